// The encrypted backup: own names, saved contacts and conversations sealed under a passphrase
// into one file, and merged back without removing anything held. The key derivation runs on
// the blocking pool with no state lock held.


#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "commands/registry.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/storage/vault.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/backup.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/text.hpp"
#include "vumo/services/clock.hpp"
#include "vumo/services/files.hpp"

namespace vumo::app::commands {

namespace {

CommandOutcome vault_export(const CommandContext& ctx, Text path, Text passphrase) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  // Unlocked, a backup holds the saved contacts and conversations; while their stores cannot be
  // opened (damaged, or the vault key not read yet) it would hold none of them, answer ok, and
  // replace an earlier good backup at the same path. Locked, it holds the own names alone.
  if (!state->state_read()->is_locked) {
    if (auto refused = state->vault_write_refusal(VaultStores::Contacts | VaultStores::History))
      return Unexpected(std::move(*refused));
    // Without a vault key the program keeps this session's changes in memory only; stores
    // already on disk, sealed under the key the keychain no longer gives, are not in it.
    if (!state->current_vault_key()) {
      for (const std::string_view file : {kContactsVault, kHistoryVault}) {
        std::error_code ec;
        if (std::filesystem::exists(state->data_dir() / file, ec))
          return Unexpected(command_error_internal(
              "Your saved contacts and conversations are in " + state->data_dir().string() +
              " but cannot be opened without the vault key, which the keychain does not give now, so a backup "
              "would hold none of them; nothing was written."));
      }
    }
  }
  core::Bundle bundle;
  bundle.contacts = state->contacts_snapshot();
  bundle.history = state->history_snapshot();
  bundle.own_names = state->own_names();
  bundle.exported_at_ms = now_ms();

  std::uint64_t messages = 0;
  for (const auto& [peer, conversation] : bundle.history.conversations) messages += conversation.messages.size();
  const bool weak = (core::utf8_valid(passphrase) ? core::utf8_count(passphrase) : passphrase.size()) < 12;

  auto sealed = run_blocking(ctx.runtime, [&] { return core::write_backup(bundle, passphrase); });
  if (!sealed) return Unexpected(command_error_from_backup(std::move(sealed).error()));
  if (auto written = write_user_file(path, core::as_chars(*sealed), 0600); !written)
    return Unexpected(command_error_new(CommandErrorKind::FileIo, "Cannot write that file: " + io_text(written.error())));

  core::Doc out = core::Doc::object();
  out["path"] = path;
  out["contacts"] = static_cast<std::uint64_t>(bundle.contacts.contacts.size());
  out["conversations"] = static_cast<std::uint64_t>(bundle.history.conversations.size());
  out["messages"] = messages;
  out["weak_passphrase"] = weak;
  return out;
}

CommandOutcome vault_import(const CommandContext& ctx, Text path, Text passphrase) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  // Checked first so that a locked state does not run the derivation for nothing; checked again
  // under the write lock, where the merge happens.
  if (state->state_read()->is_locked)
    return Unexpected(command_error_new(CommandErrorKind::InvalidInput, kUnlockBeforeImportText));
  auto bytes = read_file_text(path, kLargeStoreLimit);
  if (!bytes)
    return Unexpected(command_error_new(CommandErrorKind::FileIo, "Cannot read that file: " + io_text(bytes.error())));
  auto bundle = run_blocking(ctx.runtime, [&] { return core::read_backup(core::as_bytes(*bytes), passphrase); });
  if (!bundle) return Unexpected(command_error_from_backup(std::move(bundle).error()));
  bytes->clear();
  const std::vector<std::string> current_names = state->own_names();
  const std::vector<std::string> imported_names = bundle->own_names;
  VUMO_TRY_ASSIGN(core::ImportCounts counts, state->merge_imported_backup(std::move(*bundle), current_names));
  // One write of names.json for all the names; a failed write is logged there and the rest of
  // the import stands.
  (void)remember_own_names(*state, imported_names);

  core::Doc out = core::Doc::object();
  out["contacts_added"] = counts.contacts_added;
  out["contacts_kept"] = counts.contacts_kept;
  out["names_added"] = counts.names_added;
  out["conversations"] = counts.conversations;
  out["messages_added"] = counts.messages_added;
  return out;
}

}  // namespace

void add_backup_commands(CommandTable& t) {
  t.add<Text, Text>("vault_export", {"path", "passphrase"}, vault_export);
  t.add<Text, Text>("vault_import", {"path", "passphrase"}, vault_import);
}

}  // namespace vumo::app::commands
