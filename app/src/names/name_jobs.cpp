/*
 * Carries name registrations, key rotations and profile publishes forward by asking the node what
 * became of their transactions. `NameJobRunner::pass` copies the stored jobs under a read lock,
 * releases it for the node calls, and lets the `advance_` functions decide one step per active
 * job. A step is an error (tried again on a later pass), an empty optional (nothing to change yet)
 * or a new stage. New stages are stored through `write_back`, which drops a result whose job has
 * changed meanwhile. The runner's `keys_` hold fetched keys between passes, so that a repeated
 * reveal publishes the same ones.
 */
#include "vumo/app/names/name_jobs.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "vumo/app/routines.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/output_records.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {

namespace {

constexpr std::string_view kNameJobsLogTarget = "vumo_lib::commands::identity";

core::NameError name_node_error(rpc::RpcError error) { return core::NameError{core::NodeFailure::from(std::move(error))}; }

// The stored job of this name still being the copy a pass worked on: anything else was
// replaced or dismissed meanwhile and must not be overwritten or brought back.
template <class Job>
bool still_stored(const std::vector<Job>& list, const Job& copy) {
  // The name alone finds the job, then the whole job is compared, so one saved again under the
  // same name with a new txid counts as stale.
  auto it = std::find_if(list.begin(), list.end(), [&](const Job& j) { return j.name == copy.name; });
  return it != list.end() && *it == copy;
}

// Compare-and-replace of one job under the write lock; false when the copy is stale.
template <class Job, class Remove>
bool write_back(AppState& state, std::vector<Job> NamesStore::*list, const Job& before, const Job& after,
                Remove remove, std::string_view warning) {
  return state.update_names([&](NamesStore& store) {
    auto& jobs = store.*list;
    if (!still_stored(jobs, before)) return false;
    // Every job of this name goes before the new one is appended, so the name keeps a single
    // entry, which moves to the end of the list.
    remove(jobs, after);
    jobs.push_back(after);
    // A failed save is only logged: the list in memory has changed already, so the caller is still
    // told true.
    if (auto saved = save_names_store(store); !saved) log_warn(kNameJobsLogTarget, warning, {{"err", saved.error()}});
    return true;
  });
}

void log_not_advanced(std::string_view what, const core::NameError& error, std::string_view name) {
  log_debug(kNameJobsLogTarget, what, {{"err", error.display()}, {"name", std::string(name)}});
}

// Looks for a wallet output whose content is this name hash, which is how a reveal tells its own
// registration from somebody else's. A failed query is an error and not false, because false would
// end the job as failed.
Result<bool, core::NameError> wallet_holds(rpc::RpcClient& client, const core::Hash32& hash) {
  auto outputs = rpc::get_wallet_utxos(client);
  if (!outputs) return Unexpected(name_error_from_rpc(std::move(outputs).error()));
  return std::any_of(outputs->begin(), outputs->end(),
                     [&](const rpc::PointedOutput& o) { return core::content_bitname(o.output.content) == hash; });
}

// Errors of another kind never match, whatever their text. The search is a case-sensitive
// substring match, so the callers depend on the node's exact wording.
bool rpc_message_has(const rpc::RpcError& error, std::string_view text) {
  return error.kind == rpc::RpcError::Kind::Rpc && error.message.find(text) != std::string::npos;
}

}  // namespace

std::string someone_registered_first(std::string_view name) { return fmt::format("Someone registered `{}` first.", name); }

core::NameError name_error_from_rpc(rpc::RpcError error) {
  std::optional<std::string> reported;
  // Copied here because `error` is moved from in the next statement.
  if (error.kind == rpc::RpcError::Kind::Rpc) reported = error.message;
  return core::wallet_error_from_node(core::NodeFailure::from(std::move(error)), reported);
}

// Active stages are the ones `pass` still works on; a job in a different stage is left as it is
// and may be dismissed.
bool registration_active(const Registration& job) {
  return std::holds_alternative<StageReserving>(job.stage) || std::holds_alternative<StageRegistering>(job.stage);
}
bool update_active(const UpdateStage& stage) { return stage.kind == UpdateStage::Kind::Pending; }

// Runs once the reservation has its `txin`. The chain is checked first, then the requested keys
// are fetched, and the registration is sent last, so a retry after a lost reply can recognise a
// registration that is already on chain.
RegistrationStep reveal_registration(rpc::RpcClient& client, const Registration& job, RevealKeys& keys) {
  const core::Hash32 hash = core::blake3_hash(job.name);
  auto record = rpc::bitname_data(client, hash);
  if (!record) return Unexpected(name_node_error(std::move(record).error()));
  if (*record) {
    // On chain already: ours when a registration went through although its reply was lost.
    VUMO_TRY_ASSIGN(const bool held, wallet_holds(client, hash));
    if (held) return std::optional<Stage>(StageDone{(*record)->seq_id});
    return std::optional<Stage>(StageFailed{someone_registered_first(job.name)});
  }
  // For a reserving job `keys` outlives this call: a key fetched before a later step failed is
  // used again on the next pass, instead of asking the node for another new one.
  if (job.publish.signing_key && !keys.signing_key) {
    auto key = rpc::get_new_verifying_key(client);
    if (!key) return Unexpected(name_error_from_rpc(std::move(key).error()));
    keys.signing_key = std::move(*key);
  }
  if (job.publish.encryption_key && !keys.encryption_key) {
    auto key = rpc::get_new_encryption_key(client);
    if (!key) return Unexpected(name_error_from_rpc(std::move(key).error()));
    keys.encryption_key = std::move(*key);
  }
  // The same two values go into the transaction data and into `StageRegistering`, so the stored
  // job names exactly the keys that were sent.
  const std::optional<std::string> signing = job.publish.signing_key ? keys.signing_key : std::nullopt;
  const std::optional<std::string> encryption = job.publish.encryption_key ? keys.encryption_key : std::nullopt;
  rpc::MutableBitNameData data;
  if (job.publish.socket_addr_v4) data.socket_addr_v4 = rpc::SocketAddrV4{job.publish.socket_addr_v4->ip, job.publish.socket_addr_v4->port};
  data.encryption_pubkey = encryption;
  data.signing_pubkey = signing;
  auto txid = rpc::register_bitname(client, job.name, data);
  if (!txid) {
    const rpc::RpcError& error = txid.error();
    // The node does not see the reservation yet.
    if (rpc_message_has(error, "could not find bitname reservation")) return std::optional<Stage>();
    // The name is not on chain yet, so this is a registration in the mempool, possibly our own
    // whose reply was lost: the block that takes it tells whose it is.
    if (rpc_message_has(error, "already registered")) return std::optional<Stage>();
    return Unexpected(name_error_from_rpc(std::move(txid).error()));
  }
  return std::optional<Stage>(StageRegistering{std::move(*txid), signing, encryption});
}

// In both active stages an unknown transaction fails the job and one without `txin` leaves it
// waiting. With `txin`, a reserving job goes on to the reveal, and a registering job is done as
// soon as the record of the name can be read. A job in a different stage gives an empty step.
RegistrationStep advance_registration(rpc::RpcClient& client, const Registration& job, RevealKeys& keys) {
  if (const auto* reserving = std::get_if<StageReserving>(&job.stage)) {
    auto info = rpc::get_transaction_info(client, reserving->txid);
    if (!info) return Unexpected(name_node_error(std::move(info).error()));
    if (!*info) return std::optional<Stage>(StageFailed{std::string(kReservationDropped)});
    if (!(*info)->txin) return std::optional<Stage>();
    return reveal_registration(client, job, keys);
  }
  if (const auto* registering = std::get_if<StageRegistering>(&job.stage)) {
    auto info = rpc::get_transaction_info(client, registering->txid);
    if (!info) return Unexpected(name_node_error(std::move(info).error()));
    if (!*info) return std::optional<Stage>(StageFailed{std::string(kRegistrationDropped)});
    if (!(*info)->txin) return std::optional<Stage>();
    auto record = rpc::bitname_data(client, core::blake3_hash(job.name));
    if (!record) return Unexpected(name_node_error(std::move(record).error()));
    // The transaction has its `txin` but the name has no record yet, so the job waits here rather
    // than failing.
    if (!*record) return std::optional<Stage>();
    return std::optional<Stage>(StageDone{(*record)->seq_id});
  }
  return std::optional<Stage>();
}

// Decides once and for all when the transaction has its `txin`: done if the record carries the
// keys the job asked for, otherwise failed. Unlike a registration, a missing record is not waited
// for.
UpdateStep advance_key_rotation(rpc::RpcClient& client, const KeyRotation& job) {
  auto info = rpc::get_transaction_info(client, job.txid);
  if (!info) return Unexpected(name_node_error(std::move(info).error()));
  if (!*info) return std::optional(UpdateStage::failed(std::string(kKeyUpdateDropped)));
  if (!(*info)->txin) return std::optional<UpdateStage>();
  auto record = rpc::bitname_data(client, core::blake3_hash(job.name));
  if (!record) return Unexpected(name_node_error(std::move(record).error()));
  const auto published = [&](const std::optional<std::string>& wanted, const std::optional<std::string>& on_chain) {
    // A key the job did not set counts as published: a job with only a signing key is judged by
    // that key, whatever encryption key the chain holds.
    return !wanted || on_chain == wanted;
  };
  if (*record && published(job.signing_key, (*record)->data.signing_pubkey) &&
      published(job.encryption_key, (*record)->data.encryption_pubkey))
    return std::optional(UpdateStage::done());
  return std::optional(UpdateStage::failed(std::string(kKeysNotPublished)));
}

// Follows the same path as `advance_key_rotation`, with the commitment in the record as the proof
// of success.
UpdateStep advance_profile_publish(rpc::RpcClient& client, const ProfilePublish& job) {
  auto info = rpc::get_transaction_info(client, job.txid);
  if (!info) return Unexpected(name_node_error(std::move(info).error()));
  if (!*info) return std::optional(UpdateStage::failed(std::string(kProfileUpdateDropped)));
  if (!(*info)->txin) return std::optional<UpdateStage>();
  auto record = rpc::bitname_data(client, core::blake3_hash(job.name));
  if (!record) return Unexpected(name_node_error(std::move(record).error()));
  // The comparison is between texts, so `job.commitment` has to be in the form `hex_encode_32`
  // gives, letter case included.
  if (*record && (*record)->data.commitment && core::hex_encode_32(*(*record)->data.commitment) == job.commitment)
    return std::optional(UpdateStage::done());
  return std::optional(UpdateStage::failed(std::string(kProfileNotCommitted)));
}

// Matches by name alone, whatever the stage, so that an older job of the name makes room for the
// one the caller appends next.
void remove_registration_jobs(std::vector<Registration>& list, const Registration& job) {
  std::erase_if(list, [&](const Registration& j) { return j.name == job.name; });
}
void remove_rotation_jobs(std::vector<KeyRotation>& list, const KeyRotation& job) {
  std::erase_if(list, [&](const KeyRotation& j) { return j.name == job.name; });
}
void remove_profile_jobs(std::vector<ProfilePublish>& list, const ProfilePublish& job) {
  std::erase_if(list, [&](const ProfilePublish& j) { return j.name == job.name; });
}
// An active job stays in the list, as its transaction is still being followed; only one that has
// ended is removed.
void dismiss_registration_job(std::vector<Registration>& list, std::string_view name) {
  std::erase_if(list, [&](const Registration& j) { return j.name == name && !registration_active(j); });
}
void dismiss_rotation_job(std::vector<KeyRotation>& list, std::string_view name) {
  std::erase_if(list, [&](const KeyRotation& j) { return j.name == name && !update_active(j.stage); });
}
void dismiss_profile_job(std::vector<ProfilePublish>& list, std::string_view name) {
  std::erase_if(list, [&](const ProfilePublish& j) { return j.name == name && !update_active(j.stage); });
}

// Unlike `write_back`, this replaces the job of that name without comparing, even an active one.
// When the save fails the job stays in memory and the error goes to the caller.
Result<Ok, std::string> save_registration(AppState& state, const Registration& job) {
  return state.update_names([&](NamesStore& store) -> Result<Ok, std::string> {
    remove_registration_jobs(store.registrations, job);
    store.registrations.push_back(job);
    auto saved = save_names_store(store);
    if (!saved) log_warn(kNameJobsLogTarget, "cannot save registration", {{"err", saved.error()}});
    return saved;
  });
}

namespace {

// Key rotations or profile jobs: each active one advanced a step and written back if unchanged.
template <class Job, class Advance, class Remove>
bool advance_update_jobs(AppState& state, const std::vector<Job>& jobs, std::vector<Job> NamesStore::*list,
                         Advance advance, Remove remove, std::string_view not_advanced, std::string_view cannot_save) {
  bool changed = false;
  for (const auto& job : jobs) {
    if (!update_active(job.stage)) continue;
    auto step = advance(job);
    // One failing job does not hold up the others, and its stored stage is untouched, so the next
    // pass tries it again.
    if (!step) {
      log_not_advanced(not_advanced, step.error(), job.name);
      continue;
    }
    if (!*step) continue;
    Job after = job;
    after.stage = std::move(**step);
    // `write_back` stands to the left of `||` so that it runs even when `changed` is already true.
    changed = write_back(state, list, job, after, remove, cannot_save) || changed;
  }
  return changed;
}

}  // namespace

// Gives true when at least one job was stored with a new stage. No active job or no node client
// gives false, and a failed save still counts as a change.
bool NameJobRunner::pass(AppState& state) {
  std::vector<Registration> registrations;
  std::vector<KeyRotation> rotations;
  std::vector<ProfilePublish> profiles;
  {
    auto inner = state.state_read();
    const NamesStore& store = inner->names_store;
    const bool any = std::any_of(store.registrations.begin(), store.registrations.end(), registration_active) ||
                     std::any_of(store.rotations.begin(), store.rotations.end(),
                                 [](const KeyRotation& j) { return update_active(j.stage); }) ||
                     std::any_of(store.profiles.begin(), store.profiles.end(),
                                 [](const ProfilePublish& j) { return update_active(j.stage); });
    if (!any) {
      // With no active job left, no reveal can ask for its keys again.
      keys_.clear();
      return false;
    }
    registrations = store.registrations;
    rotations = store.rotations;
    profiles = store.profiles;
  }
  // Keys of reveals whose job is no longer waiting for its reservation are not needed again.
  std::set<std::pair<std::string, std::string>> waiting;
  for (const auto& job : registrations)
    if (const auto* r = std::get_if<StageReserving>(&job.stage)) waiting.emplace(job.name, r->txid);
  std::erase_if(keys_, [&](const auto& entry) { return !waiting.contains(entry.first); });

  auto client = state.node_client();
  if (!client) return false;
  rpc::RpcClient& node = **client;

  bool changed = false;
  for (const auto& job : registrations) {
    if (!registration_active(job)) continue;
    const auto* reserving = std::get_if<StageReserving>(&job.stage);
    // The txid is part of the slot, so a second reservation of the same name starts with keys of
    // its own instead of those fetched for the first.
    const std::pair<std::string, std::string> key_slot = {job.name, reserving ? reserving->txid : std::string()};
    // Only the reserving stage reads or fills the keys; a registering job gets this empty holder,
    // which is thrown away after the call.
    RevealKeys scratch;
    RevealKeys& keys = reserving ? keys_[key_slot] : scratch;
    auto step = advance_registration(node, job, keys);
    if (!step) {
      log_not_advanced("registration not advanced", step.error(), job.name);
      continue;
    }
    if (!*step) continue;
    // A new stage ends the reserving one, so its keys are dropped. After an error or an empty step
    // this line is not reached and they stay for the next try.
    if (reserving) keys_.erase(key_slot);
    Registration after = job;
    after.stage = std::move(**step);
    // Checked before `remember_own_name`, which must not run for a job replaced or dismissed
    // during the node calls. The two updates are separate, so `write_back` compares once more.
    const bool current = state.update_names([&](NamesStore& store) { return still_stored(store.registrations, job); });
    if (!current) continue;
    // The name is remembered before the done stage is stored, because later passes skip a done job
    // and would never get back to this line.
    if (std::holds_alternative<StageDone>(after.stage)) (void)remember_own_name(state, after.name);
    const bool written = write_back(state, &NamesStore::registrations, job, after,
                                    [](auto& list, const auto& j) { remove_registration_jobs(list, j); },
                                    "cannot save registration");
    changed = changed || written;
  }
  // Rotations, and profiles after them, are advanced even if a registration has changed, since the
  // call is evaluated before `changed`.
  changed = advance_update_jobs(
                state, rotations, &NamesStore::rotations, [&](const KeyRotation& j) { return advance_key_rotation(node, j); },
                [](auto& list, const auto& j) { remove_rotation_jobs(list, j); }, "rotation not advanced",
                "cannot save key rotation") ||
            changed;
  changed = advance_update_jobs(
                state, profiles, &NamesStore::profiles,
                [&](const ProfilePublish& j) { return advance_profile_publish(node, j); },
                [](auto& list, const auto& j) { remove_profile_jobs(list, j); }, "profile publish not advanced",
                "cannot save profile job") ||
            changed;
  return changed;
}

}  // namespace vumo::app
