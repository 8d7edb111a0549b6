// Rotating an own name's chat prekey: a new pair is kept in chat-keys.vault with the replaced one
// set aside, then the name's profile is republished with the new public key.

#include <string>

#include "commands/registry.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/profiles/profiles.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/core/profile.hpp"
#include "vumo/core/ratchet.hpp"
#include "vumo/core/text.hpp"
#include "vumo/services/clock.hpp"
#include "vumo/services/files.hpp"

namespace vumo::app::commands {

namespace {

// How many replaced prekeys are kept, newest first, across all own names: first messages sealed
// toward a key that peers still see published keep opening for that long.
constexpr std::size_t kRetiredPrekeys = 4;

// Makes a new pair for `name`, retires the one it replaces, and seals the store. A pair that
// could not be kept must not be published (its secret would be lost), so every failure to store
// it is the command's.
Result<core::KeyPair, CommandError> rotate_stored_prekey(AppState& state, const std::string& name) {
  if (!state.current_vault_key()) return Unexpected(command_error_internal(std::string(kKeychainWaitText)));
  const core::KeyPair fresh = core::keypair_generate();
  auto stored = state.update_chat_keys([&](core::ChatKeys& keys) {
    auto [at, inserted] = keys.prekeys.try_emplace(name, fresh);
    if (!inserted) {
      keys.retired.insert(keys.retired.begin(), {name, at->second});
      at->second = fresh;
      if (keys.retired.size() > kRetiredPrekeys) keys.retired.resize(kRetiredPrekeys);
    }
  });
  if (!stored) return Unexpected(command_error_from_vault(stored.error()));
  return fresh;
}

CommandOutcome chat_rotate_prekey(const CommandContext& ctx, Text name) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  const ProfileSettings settings = state.profile_settings();
  auto base = own_profile_base(*client, name, profile_lookup_settings(settings));
  if (!base) return Unexpected(command_error_from_profile(std::move(base).error()));

  VUMO_TRY_ASSIGN(const core::KeyPair fresh, rotate_stored_prekey(state, name));
  const core::Value document = core::profile_set_prekey(*base, core::hex32(fresh.public_key));

  // The new key stays stored: a later publication (or rotation) takes it from here.
  if (!settings.resolver_url || core::trim(*settings.resolver_url).empty())
    return Unexpected(command_error_new(
        CommandErrorKind::Config,
        "Set a hosted resolver under Settings \u2192 Public profiles first, so the new key can be published."));
  auto job = publish_profile_doc(*client, name, now_ms(), document, Hosting::resolver(*settings.resolver_url));
  if (!job) return Unexpected(command_error_from_profile(std::move(job).error()));
  keep_profile_job(state, *job, log_chat_warn);
  return core::json_doc(*job);
}

}  // namespace

void add_chat_prekey_commands(CommandTable& t) { t.add<Text>("chat_rotate_prekey", {"name"}, chat_rotate_prekey); }

}  // namespace vumo::app::commands
