#pragma once
// Vault files: a value's compact JSON sealed with XChaCha20-Poly1305 under the vault key,
// stored as {"v":1,"nonce":…,"ciphertext":…}.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "vumo/app/storage/credentials.hpp"
#include "vumo/core/address_book.hpp"
#include "vumo/core/chat_keys.hpp"
#include "vumo/core/history.hpp"
#include "vumo/core/json_record.hpp"
#include "vumo/core/result.hpp"
#include "vumo/services/files.hpp"

namespace vumo::app {

inline constexpr std::string_view kContactsVault = "contacts.vault";
inline constexpr std::string_view kHistoryVault = "chat.vault";
inline constexpr std::string_view kChatKeysVault = "chat-keys.vault";
inline constexpr std::string_view kChatKeyVault = "chat-key.vault";

struct VaultFile {
  std::uint8_t v = 1;
  std::string nonce;
  std::string ciphertext;
};
const core::JsonRecord<VaultFile>& json_record(core::JsonTag<VaultFile>);

// What a command that would change a vault answers while the passphrase lock is closed.
inline constexpr std::string_view kUnlockToSaveText = "Unlock Vumo first, so this can be saved.";

struct VaultError {
  // NoKey: a seal without the vault key (nothing could be written); Locked: the state refused
  // the write because the passphrase lock is closed; Io a failed write, Unreadable a failed read.
  enum class Kind { Undecryptable, Damaged, Io, NoKey, Locked, Unreadable };
  Kind kind;
  std::filesystem::path path;
  std::string reason;  // Damaged: the reason; Io, Unreadable: the file-system error's text

  std::string display() const;
};
inline std::string fmt_vault_error(const VaultError& e) { return e.display(); }

// The steps of a sealed file that the stores build on (the contacts, the history and its journal,
// the incoming spool).

// The sealed file's text for a plaintext (wiped); only Io can fail.
Result<std::string, VaultError> sealed_file_text(const VaultKey& key, const std::filesystem::path& path,
                                                std::string& plaintext);
// A sealed file's text written to its temporary file, to be committed with other stores.
Result<PreparedFile, VaultError> prepare_sealed_text(const std::filesystem::path& path, std::string_view text);
Result<Ok, VaultError> commit_sealed_file(PreparedFile& prepared);
// Writes a sealed file's text through a temporary file, readable by its owner only.
Result<Ok, VaultError> write_sealed_text(const std::filesystem::path& path, std::string_view text);
// The plaintext of a sealed file's bytes.
Result<std::string, VaultError> open_sealed_text(const VaultKey& key, const std::filesystem::path& path,
                                                std::string_view bytes);
// The bytes of a sealed file; nothing when the file is missing.
Result<std::optional<std::string>, VaultError> read_sealed_file(const std::filesystem::path& path);
// Seals the plaintext (wiped) and writes the file.
Result<Ok, VaultError> seal_to_file(const VaultKey& key, const std::filesystem::path& path, std::string& plaintext);
// The plaintext of a vault file; nothing when the file is missing.
Result<std::optional<std::string>, VaultError> open_sealed_file(const VaultKey& key, const std::filesystem::path& path);
void wipe_plaintext(std::string& text);

// Nothing without a key or without the file; otherwise the value or what went wrong.
template <class T, class Codec = core::JsonCodec<T>>
Result<std::optional<T>, VaultError> vault_open(const std::optional<VaultKey>& key, const std::filesystem::path& path) {
  if (!key) return std::optional<T>{};
  VUMO_TRY_ASSIGN(auto plaintext, open_sealed_file(*key, path));
  if (!plaintext) return std::optional<T>{};
  auto node = core::json_parse(*plaintext);
  wipe_plaintext(*plaintext);
  if (!node) return Unexpected(VaultError{VaultError::Kind::Damaged, path, node.error().display()});
  auto value = Codec::read(*node);
  if (!value) return Unexpected(VaultError{VaultError::Kind::Damaged, path, value.error().display()});
  return std::optional<T>(std::move(*value));
}

// Without a key nothing can be written, and the seal fails: the file on disk is left as it was.
template <class T, class Codec = core::JsonCodec<T>>
Result<Ok, VaultError> vault_seal(const std::optional<VaultKey>& key, const std::filesystem::path& path, const T& value) {
  if (!key) return Unexpected(VaultError{VaultError::Kind::NoKey, path, {}});
  auto text = core::json_write(Codec::write(value));
  if (!text) return Unexpected(VaultError{VaultError::Kind::Io, path, text.error().display()});
  return seal_to_file(*key, path, *text);
}

Result<std::optional<core::AddressBook>, VaultError> open_contacts_vault(const std::optional<VaultKey>& key,
                                                                        const std::filesystem::path& path);
Result<Ok, VaultError> seal_contacts_vault(const std::optional<VaultKey>& key, const std::filesystem::path& path,
                                           const core::AddressBook& book);
// The sealed book written to its temporary file, not yet in place (commit_sealed_file).
Result<PreparedFile, VaultError> prepare_contacts_vault(const std::optional<VaultKey>& key,
                                                       const std::filesystem::path& path, const core::AddressBook& book);
Result<std::optional<core::History>, VaultError> open_history_vault(const std::optional<VaultKey>& key,
                                                                    const std::filesystem::path& path);
Result<Ok, VaultError> seal_history_vault(const std::optional<VaultKey>& key, const std::filesystem::path& path,
                                          const core::History& history);

// The peer-to-peer secret key: a list of 32 numbers.
Result<std::optional<core::Key32>, VaultError> open_chat_key_vault(const std::optional<VaultKey>& key,
                                                                   const std::filesystem::path& path);
Result<Ok, VaultError> seal_chat_key_vault(const std::optional<VaultKey>& key, const std::filesystem::path& path,
                                           const core::Key32& secret_key);
Result<std::optional<core::ChatKeys>, VaultError> open_chat_keys_vault(const std::optional<VaultKey>& key,
                                                                       const std::filesystem::path& path);
Result<Ok, VaultError> seal_chat_keys_vault(const std::optional<VaultKey>& key, const std::filesystem::path& path,
                                            const core::ChatKeys& keys);

}  // namespace vumo::app
