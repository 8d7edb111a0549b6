// Starting and clearing the name jobs: registering a name, replacing its keys, dismissing
// finished jobs. The runner takes the jobs on from here. No lock is held across a node call.

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/names/name_jobs.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/wallet_rules.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/services/clock.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app::commands {

namespace {

// Turns three commands into changes of the stored name jobs. Registering and rotating share one
// order: get the node client, check the typed name, refuse when the names store is unusable, ask
// the node for a transaction, and only then build a job around the returned txid. Because the job
// is recorded after the node has answered, a failed save cannot take the transaction back, so it
// does not fail the command either. Dismissing asks the node nothing and only edits the store.
constexpr std::string_view kNameJobCommandsLogTarget = "vumo_lib::commands::identity";

CommandError name_command_error(core::NameError error) { return command_error_from_seed(std::move(error)); }

// Returns an owned copy of what the check accepted, not the typed text; the hash, the node calls
// and the job must all use this one string.
Result<std::string, CommandError> checked_name(std::string_view typed) {
  auto checked = core::check_bitname_input(typed);
  if (!checked) return Unexpected(name_command_error(core::name_error_from(std::move(checked).error())));
  return std::string(*checked);
}

// A store that could not be read takes no job: the job would be lost with the run, and the
// node would have sent a transaction nobody follows.
Result<Ok, CommandError> names_store_usable(AppState& state) {
  // The text is copied out by this initializer, so the temporary from state_read() is gone before
  // the error is built.
  if (auto unusable = state.state_read()->names_store.unusable)
    return Unexpected(command_error_new(CommandErrorKind::FileIo, *unusable));
  return Ok{};
}

CommandOutcome register_name(const CommandContext& ctx, Text typed, Publish publish) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  // Taken before the first node call, so the job carries the time the command began and not the
  // time the txid came back.
  const std::uint64_t started_at_ms = now_ms();
  VUMO_TRY_ASSIGN(const std::string name, checked_name(typed));
  VUMO_TRY(names_store_usable(state));

  // The lookup goes by the BLAKE3 hash of the name, while the reservation below sends the name
  // itself.
  auto record = rpc::bitname_data(*client, core::blake3_hash(name));
  if (!record) return Unexpected(command_error_from_rpc(std::move(record).error()));
  // Two layers: the result says whether the question worked, the optional inside whether a record
  // exists. Asking first means a name already taken starts no reservation.
  if (*record) return Unexpected(name_command_error(core::NameError{core::NameError::AlreadyRegistered{name}}));

  auto txid = rpc::reserve_bitname(*client, name);
  if (!txid) return Unexpected(name_command_error(name_error_from_rpc(std::move(txid).error())));

  const Registration job{name, std::move(publish), StageReserving{std::move(*txid)}, started_at_ms};
  (void)save_registration(state, job);  // a failed write is logged; the job stays in memory
  return core::json_doc(job);
}

CommandOutcome rotate_keys(const CommandContext& ctx, Text typed, bool signing, bool encryption) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  const std::uint64_t started_at_ms = now_ms();
  VUMO_TRY_ASSIGN(const std::string name, checked_name(typed));
  // Without this test the update below would retain all six fields and still be submitted.
  if (!signing && !encryption)
    return Unexpected(name_command_error(core::NameError{core::NameError::Other{"Choose at least one key to replace."}}));
  VUMO_TRY(names_store_usable(state));

  // These decide set or retain further down and are also kept in the job, so an empty one means
  // that key was not replaced.
  std::optional<std::string> signing_key;
  std::optional<std::string> encryption_key;
  if (signing) {
    auto key = rpc::get_new_verifying_key(*client);
    if (!key) return Unexpected(name_command_error(name_error_from_rpc(std::move(key).error())));
    signing_key = std::move(*key);
  }
  // If this key cannot be had, the command ends with no update submitted, even when a new signing
  // key was already fetched.
  if (encryption) {
    auto key = rpc::get_new_encryption_key(*client);
    if (!key) return Unexpected(name_command_error(name_error_from_rpc(std::move(key).error())));
    encryption_key = std::move(*key);
  }

  // Both keys travel in one update. With signing true and encryption false, signing_pubkey is set
  // and the other five fields are retained.
  rpc::BitNameUpdate update;
  update.commitment = rpc::Update<core::Hash32>::retain();
  update.socket_addr_v4 = rpc::Update<rpc::SocketAddrV4>::retain();
  update.socket_addr_v6 = rpc::Update<rpc::SocketAddrV6>::retain();
  update.encryption_pubkey =
      encryption_key ? rpc::Update<std::string>::set(*encryption_key) : rpc::Update<std::string>::retain();
  update.signing_pubkey = signing_key ? rpc::Update<std::string>::set(*signing_key) : rpc::Update<std::string>::retain();
  update.paymail_fee_sats = rpc::Update<std::uint64_t>::retain();
  auto txid = rpc::submit_bitname_update(*client, core::blake3_hash(name), update);
  if (!txid) return Unexpected(name_command_error(name_error_from_rpc(std::move(txid).error())));
  // The call worked but gave no txid, which is reported as the name not being held.
  if (!*txid) return Unexpected(name_command_error(core::NameError{core::NameError::NotHeld{name}}));

  const KeyRotation job{name, std::move(**txid), signing_key, encryption_key, UpdateStage::pending(), started_at_ms};
  (void)remember_own_name(state, name);  // its failure is logged there
  state.update_names([&](NamesStore& store) {
    // Pruning comes before the append; the other way round, the new job would be in the list being
    // pruned.
    remove_rotation_jobs(store.rotations, job);
    store.rotations.push_back(job);
    if (auto saved = save_names_store(store); !saved)
      log_warn(kNameJobCommandsLogTarget, "cannot save key rotation", {{"err", saved.error()}});
  });
  return core::json_doc(job);
}

// Only finished jobs go; the name is taken exactly as sent, so " carol" is not "carol".
CommandOutcome dismiss_name_job(const CommandContext& ctx, Text name) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  // All three lists change within one update and are saved once, even when no job matched. A
  // failed save is logged and the command still answers null.
  state_ptr->update_names([&](NamesStore& store) {
    dismiss_registration_job(store.registrations, name);
    dismiss_rotation_job(store.rotations, name);
    dismiss_profile_job(store.profiles, name);
    if (auto saved = save_names_store(store); !saved) log_warn(kNameJobCommandsLogTarget, "cannot save names", {{"err", saved.error()}});
  });
  return core::Doc(nullptr);
}

}  // namespace

void add_name_job_commands(CommandTable& t) {
  t.add<Text>("dismiss_name_job", {"name"}, dismiss_name_job);
  t.add<Text, Publish>("register_name", {"name", "publish"}, register_name);
  t.add<Text, bool, bool>("rotate_keys", {"name", "signing", "encryption"}, rotate_keys);
}

}  // namespace vumo::app::commands
