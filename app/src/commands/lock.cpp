// The passphrase lock: the vault key moves from the credential store into vault-lock.vumo,
// sealed under a passphrase, and back. Key derivations and credential-store calls run on the
// blocking pool with no state lock held; the state itself changes only through unlock_state and
// lock_and_forget. The commands that move the key take the state's lock_changes() first, so one
// runs at a time.

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "commands/registry.hpp"
#include "vumo/app/chat/incoming_spool.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/dispatch/events.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/storage/lock_file.hpp"
#include "vumo/core/backup.hpp"

namespace vumo::app::commands {

namespace {

inline constexpr std::uint64_t kMaxIdleMinutes = 1440;

CommandError from_lock_file(const LockFileError& e) {
  const CommandErrorKind kind = e.kind == "invalid_input" ? CommandErrorKind::InvalidInput
                                : e.kind == "not_found"   ? CommandErrorKind::NotFound
                                : e.kind == "file_io"     ? CommandErrorKind::FileIo
                                                          : CommandErrorKind::Internal;
  return command_error_new(kind, e.message);
}

CommandOutcome lock_status_reply(AppState& state) { return lock_status_doc(lock_status_view(state)); }

// What the listener kept while it could not be filed is tried again once the vault is open,
// on the blocking pool: the reply does not wait for the node.
void retry_kept_after_unlock(const CommandContext& ctx) {
  if (!ctx.runtime || !ctx.state) return;
  ctx.runtime->blocking().post([state = ctx.state, events = ctx.events, desktop = ctx.desktop] {
    for (const auto& sender : retry_kept_envelopes(*state, receive_envelopes))
      announce_incoming_message(desktop.get(), events.get(), sender);
  });
}

// The vault key inside the lock file, opened with the passphrase.
Result<VaultKey, CommandError> open_lock_file(AppState& state, const CommandContext& ctx, const std::string& passphrase) {
  auto wrapped = read_lock_file(state.data_dir());
  if (!wrapped) return Unexpected(from_lock_file(wrapped.error()));
  auto key = run_blocking(ctx.runtime, [&] { return core::unwrap_vault_key(*wrapped, passphrase); });
  if (!key) return Unexpected(command_error_from_backup(std::move(key).error()));
  VaultKey out;
  std::copy(key->bytes().begin(), key->bytes().end(), out.begin());
  return out;
}

CommandOutcome lock_status(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  return lock_status_reply(*state);
}

CommandOutcome lock_set(const CommandContext& ctx, Text passphrase) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  std::lock_guard changing(state->lock_changes());
  if (state->lock_state() != LockState::Off)
    return Unexpected(command_error_new(CommandErrorKind::InvalidInput,
                                        "A lock is already set. Remove it first to choose a different passphrase."));
  std::optional<VaultKey> key = state->current_vault_key();
  if (!key)
    return Unexpected(command_error_internal(
        "Vumo hasn't opened its vault yet, so there is no key to protect. Try again in a moment."));
  // The length is checked before the long derivation.
  if (auto ok = check_lock_passphrase(passphrase); !ok) return Unexpected(from_lock_file(ok.error()));
  auto wrapped = run_blocking(ctx.runtime, [&] { return core::wrap_vault_key(*key, passphrase); });
  core::secure_zero(*key);
  if (!wrapped) return Unexpected(command_error_from_backup(std::move(wrapped).error()));
  if (auto written = write_lock_file(state->data_dir(), *wrapped); !written)
    return Unexpected(from_lock_file(written.error()));
  auto deleted = run_blocking(ctx.runtime, [&] { return delete_vault_key(state->credential_store(), state->service()); });
  if (!deleted) {
    // A key left in the store beside the lock would make the lock pointless.
    (void)remove_lock_file(state->data_dir());
    return Unexpected(command_error_internal("Cannot take the key out of the keychain, so the lock was not set: " +
                                             deleted.error().display()));
  }
  return lock_status_reply(*state);
}

CommandOutcome lock_remove(const CommandContext& ctx, Text passphrase) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  std::lock_guard changing(state->lock_changes());
  VUMO_TRY_ASSIGN(VaultKey key, open_lock_file(*state, ctx, passphrase));
  auto stored = run_blocking(ctx.runtime, [&] { return store_vault_key(state->credential_store(), state->service(), key); });
  if (!stored) {
    core::secure_zero(key);
    // The lock file stays: it is still the only place that holds the key.
    return Unexpected(command_error_internal("Cannot put the key back: " + stored.error().display()));
  }
  if (auto removed = remove_lock_file(state->data_dir()); !removed) {
    core::secure_zero(key);
    return Unexpected(from_lock_file(removed.error()));
  }
  state->unlock_state(key);
  core::secure_zero(key);
  retry_kept_after_unlock(ctx);
  return lock_status_reply(*state);
}

CommandOutcome unlock(const CommandContext& ctx, Text passphrase) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  std::lock_guard changing(state->lock_changes());
  VUMO_TRY_ASSIGN(VaultKey key, open_lock_file(*state, ctx, passphrase));
  state->unlock_state(key);
  core::secure_zero(key);
  retry_kept_after_unlock(ctx);
  return lock_status_reply(*state);
}

CommandOutcome lock_now(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  if (state->lock_state() == LockState::Off)
    return Unexpected(command_error_new(CommandErrorKind::InvalidInput,
                                        "There is no lock to close. Set one under Settings → Lock."));
  state->lock_and_forget();
  return lock_status_reply(*state);
}

CommandOutcome lock_set_idle(const CommandContext& ctx, std::uint64_t after_minutes) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY(state->set_lock_after_minutes(std::min(after_minutes, kMaxIdleMinutes)));
  return lock_status_reply(*state);
}

CommandOutcome lock_touch(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  state->touch_activity();
  return core::Doc(nullptr);
}

}  // namespace

void add_lock_commands(CommandTable& t) {
  t.add<>("lock_status", {}, lock_status);
  t.add<Text>("lock_set", {"passphrase"}, lock_set);
  t.add<Text>("lock_remove", {"passphrase"}, lock_remove);
  t.add<Text>("unlock", {"passphrase"}, unlock);
  t.add<>("lock_now", {}, lock_now);
  t.add<std::uint64_t>("lock_set_idle", {"afterMinutes"}, lock_set_idle);
  t.add<>("lock_touch", {}, lock_touch);
}

}  // namespace vumo::app::commands
