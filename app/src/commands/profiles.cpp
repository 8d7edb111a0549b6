// The profile commands: publishing an own name's profile, the profile section of the settings, a
// receiving address for the profile's `pay` member, and reading what a name publishes. No state
// lock is held across a node or resolver call.

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/names/name_jobs.hpp"
#include "vumo/app/profiles/profiles.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/core/text.hpp"
#include "vumo/rpc/conversions.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/services/clock.hpp"
#include "vumo/services/files.hpp"

namespace vumo::app::commands {

namespace {

// Sent with the Config kind when a call names no hosting and the settings hold no resolver URL.
constexpr std::string_view kNoHosting = "Set a hosted resolver in Settings, or choose to host the profile yourself.";

// Publishes the profile under the name and answers with the job that tracks it. Hosting and the
// names store are both settled before publish_profile_doc runs, so a refusal from either check
// leaves nothing published.
CommandOutcome publish_profile(const CommandContext& ctx, Text name, rpc::ProfileData document,
                               std::optional<Hosting> hosting) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  // Hosting given in the call wins and the settings are not read. Without it the saved resolver
  // URL is used, and a URL of blanks counts as none. Past this block hosting holds a value, which
  // the dereference below relies on.
  if (!hosting) {
    const ProfileSettings settings = state.profile_settings();
    if (!settings.resolver_url || core::trim(*settings.resolver_url).empty())
      return Unexpected(command_error_new(CommandErrorKind::Config, kNoHosting));
    hosting = Hosting::resolver(*settings.resolver_url);
  }
  // A store that could not be read would lose the job while the update goes out unfollowed.
  if (auto unusable = state.state_read()->names_store.unusable)
    return Unexpected(command_error_new(CommandErrorKind::FileIo, *unusable));

  const std::uint64_t started_at_ms = now_ms();
  auto job = publish_profile_doc(*client, name, started_at_ms, rpc::document_to_value(document), *hosting);
  if (!job) return Unexpected(command_error_from_profile(std::move(job).error()));

  // Runs only once publishing has succeeded, since a job kept earlier would follow an update that
  // may not exist. The reply is the job itself and does not depend on how the keeping went.
  keep_profile_job(state, *job, log_profile_job_warn);
  return core::json_doc(*job);
}

// A missing or blank resolver URL is stored without parsing, because it means no resolver, as
// publish_profile reads it. Other URLs must parse as an endpoint, or nothing is saved.
CommandOutcome save_profile_settings(const CommandContext& ctx, ProfileSettings profiles) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  if (profiles.resolver_url && !core::trim(*profiles.resolver_url).empty())
    if (auto url = rpc::parse_endpoint_url(*profiles.resolver_url); !url)
      return Unexpected(command_error_from_rpc(std::move(url).error()));
  VUMO_TRY(state.set_profile_settings(std::move(profiles)));
  // Answered from the state, not from the argument, which was moved away on the line before.
  return profile_settings_doc(state.profile_settings());
}

CommandOutcome new_receive_address(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state_ptr->node_client());
  auto address = rpc::get_new_address(*client);
  if (!address) {
    // A missing seed gets its own kind so that it can be told apart from a node that failed. Other
    // errors keep the general RPC conversion.
    if (rpc::is_no_seed_error(address.error()))
      return Unexpected(command_error_new(CommandErrorKind::WalletNotSetUp, "Your wallet has no seed yet."));
    return Unexpected(command_error_from_rpc(std::move(address).error()));
  }
  return core::Doc(*address);
}

// Looks a name up with the lookup settings derived from the saved profile settings, and remembers
// it as recent only when the lookup succeeded.
CommandOutcome resolve_profile(const CommandContext& ctx, Text name) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  const ProfileLookupSettings settings = profile_lookup_settings(state.profile_settings());
  auto resolution = resolve_profile_doc(*client, name, settings);
  if (!resolution) return Unexpected(command_error_from_profile(std::move(resolution).error()));
  // The name stored is the one the resolution carries, not the text typed. The store is changed
  // after the node call has returned, so the update itself is short.
  state.update_names([&](NamesStore& store) { push_recent_name(store, resolution->name); });
  return profile_resolution_doc(*resolution);
}

}  // namespace

// The template types must repeat each body's parameters after the context, with one key per
// parameter.
void add_profile_commands(CommandTable& t) {
  t.add<Text, rpc::ProfileData, std::optional<Hosting>>("publish_profile", {"name", "document", "hosting"},
                                                        publish_profile);
  t.add<ProfileSettings>("save_profile_settings", {"profiles"}, save_profile_settings);
  t.add<>("new_receive_address", {}, new_receive_address);
  t.add<Text>("resolve_profile", {"name"}, resolve_profile);
}

}  // namespace vumo::app::commands
