// The own-names view and the node wallet's recovery phrase. The overview lists what the wallet
// holds with the names store's text for each hash; the phrase commands hand a phrase between the
// page and the node and keep it nowhere: no field of any log line carries it.

#include <set>

#include "commands/registry.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/names/identity_views.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/node_failure.hpp"
#include "vumo/core/output_records.hpp"
#include "vumo/core/wallet_rules.hpp"
#include "vumo/rpc/methods.hpp"

namespace vumo::app::commands {

namespace {

// ---- own names ----

CommandOutcome identity_overview(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  // Without the store every held name would look unknown and every job list empty.
  if (auto unusable = state.state_read()->names_store.unusable)
    return Unexpected(command_error_new(CommandErrorKind::FileIo, *unusable));

  IdentityOverview overview;
  auto has_seed = rpc::get_wallet_master_xvk(*client);
  if (!has_seed) return Unexpected(command_error_from_rpc(std::move(has_seed).error()));
  overview.has_seed = *has_seed;

  if (overview.has_seed) {
    auto outputs = rpc::get_wallet_utxos(*client);
    if (!outputs) return Unexpected(command_error_from_rpc(std::move(outputs).error()));
    std::set<core::Hash32> hashes;  // ascending bytes, each once
    for (const auto& o : *outputs)
      if (auto hash = core::content_bitname(o.output.content)) hashes.insert(*hash);
    for (const auto& hash : hashes) {
      auto record = rpc::bitname_data(*client, hash);
      if (!record) return Unexpected(command_error_from_rpc(std::move(record).error()));
      std::optional<std::string> name;
      {
        auto inner = state.state_write();
        name = find_own_name(inner->names_store, hash);
      }
      overview.names.push_back(name_view(hash, std::move(name), *record));
    }
    sort_name_views(overview.names);
  }
  {
    auto inner = state.state_write();
    overview.registrations = inner->names_store.registrations;
    overview.rotations = inner->names_store.rotations;
    overview.profile_jobs = inner->names_store.profiles;
  }
  return core::json_doc(overview);
}

CommandOutcome name_availability(const CommandContext& ctx, Text typed) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state_ptr->node_client());
  auto checked = core::check_bitname_input(typed);
  if (!checked) return Unexpected(command_error_from_core(std::move(checked).error()));
  NameAvailability reply{std::string(*checked), false};
  auto record = rpc::bitname_data(*client, core::blake3_hash(reply.name));
  if (!record) return Unexpected(command_error_from_rpc(std::move(record).error()));
  reply.available = !record->has_value();
  return core::json_doc(reply);
}

// ---- recovery phrase ----

// The node's own error message goes along, so its texts about seeds and phrases are recognised.
core::NameError seed_error(rpc::RpcError error) {
  std::optional<std::string> reported;
  if (error.kind == rpc::RpcError::Kind::Rpc) reported = error.message;
  return core::wallet_error_from_node(core::NodeFailure::from(std::move(error)), reported);
}

CommandError seed_command_error(core::NameError error) { return command_error_from_seed(std::move(error)); }

// The typed phrase as the node takes it, or the count the page is told about.
Result<std::string, CommandError> checked_phrase(std::string_view typed) {
  std::string phrase = core::normalize_phrase(typed);
  if (auto counted = core::check_phrase_word_count(phrase); !counted)
    return Unexpected(seed_command_error(std::move(counted).error()));
  return phrase;
}

// Whether the wallet has a seed; any failure but the node's no-seed answer is the node's.
Result<bool, CommandError> wallet_has_seed(rpc::RpcClient& client) {
  auto has_seed = rpc::get_wallet_master_xvk(client);
  if (!has_seed) return Unexpected(seed_command_error(core::NameError{core::NodeFailure::from(std::move(has_seed).error())}));
  return *has_seed;
}

CommandOutcome wallet_new_phrase(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state_ptr->node_client());
  auto phrase = rpc::generate_mnemonic(*client);
  if (!phrase) return Unexpected(command_error_from_rpc(std::move(phrase).error()));
  return core::Doc(std::move(*phrase));
}

CommandOutcome wallet_restore(const CommandContext& ctx, Text typed) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state_ptr->node_client());
  VUMO_TRY_ASSIGN(std::string phrase, checked_phrase(typed));
  VUMO_TRY_ASSIGN(bool has_seed, wallet_has_seed(*client));
  // Even the wallet's own phrase is refused: setting it again would change nothing the user meant.
  if (has_seed) return Unexpected(seed_command_error(core::NameError{core::NameError::SeedAlreadySet{}}));
  if (auto set = rpc::set_seed_from_mnemonic(*client, phrase); !set)
    return Unexpected(seed_command_error(seed_error(std::move(set).error())));
  return core::Doc(nullptr);
}

CommandOutcome wallet_check_backup(const CommandContext& ctx, Text typed) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state_ptr->node_client());
  VUMO_TRY_ASSIGN(std::string phrase, checked_phrase(typed));
  VUMO_TRY_ASSIGN(bool has_seed, wallet_has_seed(*client));
  // Without a seed the call below would set one: checking must never do that.
  if (!has_seed) return Unexpected(seed_command_error(core::NameError{core::NameError::NoSeed{}}));
  // A seeded node takes the phrase of the seed it holds and refuses every other one.
  auto set = rpc::set_seed_from_mnemonic(*client, phrase);
  if (set) return core::Doc(true);
  core::NameError error = seed_error(std::move(set).error());
  if (std::holds_alternative<core::NameError::SeedAlreadySet>(error.value)) return core::Doc(false);
  return Unexpected(seed_command_error(std::move(error)));
}

}  // namespace

void add_identity_wallet_commands(CommandTable& t) {
  t.add<>("identity_overview", {}, identity_overview);
  t.add<Text>("name_availability", {"name"}, name_availability);
  t.add<>("wallet_new_phrase", {}, wallet_new_phrase);
  t.add<Text>("wallet_restore", {"phrase"}, wallet_restore);
  t.add<Text>("wallet_check_backup", {"phrase"}, wallet_check_backup);
}

}  // namespace vumo::app::commands
