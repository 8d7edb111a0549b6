/*
 * Stores address books, histories and chat keys as sealed files. A value becomes text, is
 * encrypted under the vault key with a fresh nonce, and is wrapped in a small JSON envelope that
 * goes to disk through a temporary file; opening walks the same steps backwards. Writing can also
 * be split into a prepare and a commit step. An absent file is an empty optional rather than an
 * error, and failures come back as a VaultError carrying the path.
 */
#include "vumo/app/storage/vault.hpp"

#include <fmt/format.h>

#include "vumo/app/dispatch/base64_text.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/services/files.hpp"

namespace vumo::app {

// Used when reading only. The field names must match the ones sealed_file_text writes by hand, or
// files sealed here would no longer open. The record is built on the first call and shared
// afterwards.
const core::JsonRecord<VaultFile>& json_record(core::JsonTag<VaultFile>) {
  static const auto r = core::JsonRecord<VaultFile>("struct Envelope")
                            .field("v", &VaultFile::v)
                            .field("nonce", &VaultFile::nonce)
                            .field("ciphertext", &VaultFile::ciphertext);
  return r;
}

// The reason appears only for Damaged, Io and Unreadable; the other kinds have a fixed sentence,
// which is why they are created with an empty reason.
std::string VaultError::display() const {
  switch (kind) {
    case Kind::Undecryptable:
      return fmt::format("the encrypted file {} could not be decrypted (wrong keychain entry?)", path.string());
    case Kind::Damaged: return fmt::format("the encrypted file {} is damaged: {}", path.string(), reason);
    case Kind::Io: return fmt::format("cannot write {}: {}", path.string(), reason);
    case Kind::Unreadable: return fmt::format("cannot read {}: {}", path.string(), reason);
    case Kind::NoKey: return fmt::format("cannot write {}: no vault key is held", path.string());
    case Kind::Locked: return std::string(kUnlockToSaveText);
  }
  return reason;
}

// Takes the string by reference so that the caller's own buffer is cleared, not a copy of it.
void wipe_plaintext(std::string& text) { core::secure_zero(text); }

// Consumes the plaintext: it is wiped whether or not sealing succeeds, so a caller that wants to
// retry has to serialize its value again. The path is used only for the error.
Result<std::string, VaultError> sealed_file_text(const VaultKey& key, const std::filesystem::path& path,
                                                std::string& plaintext) {
  // Each call draws a new nonce, because using one twice under the same key would break the
  // encryption. It is no secret and travels in the envelope.
  const core::AeadNonce nonce = core::random_array<24>();
  auto sealed = core::aead_seal(key, nonce, core::as_bytes(plaintext));
  // Must stay after the seal, which reads this buffer, and before the check, so that the failure
  // path clears it too.
  wipe_plaintext(plaintext);
  if (!sealed) return Unexpected(VaultError{VaultError::Kind::Io, path, "the value is too large to seal"});
  // The record's text, written straight: base64 needs no escapes and is always UTF-8, and a
  // large sealed text is then neither copied into a document nor scanned again.
  const std::string ciphertext = core::base64_encode(*sealed);
  std::string text;
  // The 80 covers everything but the ciphertext: 34 characters of fixed JSON plus 32 for the
  // base64 of a 24-byte nonce make 66, so the appends below do not reallocate.
  text.reserve(ciphertext.size() + 80);
  text += R"({"v":1,"nonce":")";
  text += core::base64_encode(nonce);
  text += R"(","ciphertext":")";
  text += ciphertext;
  text += "\"}";
  return text;
}

// First half of a two-step write; the text must already be sealed. The result goes to
// commit_sealed_file to finish the write.
Result<PreparedFile, VaultError> prepare_sealed_text(const std::filesystem::path& path, std::string_view text) {
  auto prepared = prepare_via_tmp(path, text, {.create_parent = true});
  if (!prepared) return Unexpected(VaultError{VaultError::Kind::Io, path, io_text(prepared.error())});
  return std::move(*prepared);
}

Result<Ok, VaultError> commit_sealed_file(PreparedFile& prepared) {
  if (auto done = prepared.commit(); !done)
    return Unexpected(VaultError{VaultError::Kind::Io, prepared.path(), io_text(done.error())});
  return Ok{};
}

// One-step counterpart of prepare_sealed_text and commit_sealed_file. It writes the text as given,
// so passing plaintext here would put it on disk unencrypted.
Result<Ok, VaultError> write_sealed_text(const std::filesystem::path& path, std::string_view text) {
  auto written = write_via_tmp(path, text, {.create_parent = true});
  if (!written) return Unexpected(VaultError{VaultError::Kind::Io, path, io_text(written.error())});
  return Ok{};
}

// The plaintext is gone before the disk is touched, so it is wiped even when the write then fails.
Result<Ok, VaultError> seal_to_file(const VaultKey& key, const std::filesystem::path& path, std::string& plaintext) {
  VUMO_TRY_ASSIGN(const std::string text, sealed_file_text(key, path, plaintext));
  return write_sealed_text(path, text);
}

// Tells two failures apart: an envelope that cannot be parsed or decoded is Damaged, while a
// well-formed one that the key does not open is Undecryptable.
Result<std::string, VaultError> open_sealed_text(const VaultKey& key, const std::filesystem::path& path,
                                                std::string_view bytes) {
  auto damaged = [&](std::string reason) {
    return Unexpected(VaultError{VaultError::Kind::Damaged, path, std::move(reason)});
  };
  auto file = core::json_from_text<VaultFile>(bytes);
  if (!file) return damaged(file.error().display());
  auto nonce = base64_decode_strict(file->nonce);
  if (!nonce) return damaged(nonce.error());
  auto sealed = base64_decode_strict(file->ciphertext);
  if (!sealed) return damaged(sealed.error());
  // The length check has to come before the copy below, which would run past the 24-byte array if
  // the decoded nonce were longer.
  if (file->v != 1 || nonce->size() != 24) return damaged("unsupported format");
  core::AeadNonce n{};
  std::copy(nonce->begin(), nonce->end(), n.begin());
  // aead_open refuses a text shorter than the tag as it refuses a tag that does not match.
  auto plain = core::aead_open(key, n, *sealed);
  if (!plain) return Unexpected(VaultError{VaultError::Kind::Undecryptable, path, {}});
  // The decrypted bytes are copied into a string and their buffer is then zeroed; the returned
  // text is the remaining copy, and clearing it is up to the caller.
  std::string text = core::to_string(*plain);
  core::secure_zero(*plain);
  return text;
}

// Returns the envelope still sealed, so no key is needed. Only a file that is truly absent gives
// an empty optional; any other failure is Unreadable, which keeps a caller from taking an
// unreadable store for a new one.
Result<std::optional<std::string>, VaultError> read_sealed_file(const std::filesystem::path& path) {
  auto bytes = read_own_file_text(path, kLargeStoreLimit);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      // Missing because the whole data folder went away is no empty store.
      if (auto gone = data_folder_gone(path)) return Unexpected(VaultError{VaultError::Kind::Unreadable, path, io_text(*gone)});
      return std::optional<std::string>{};
    }
    return Unexpected(VaultError{VaultError::Kind::Unreadable, path, io_text(bytes.error())});
  }
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<std::string>, VaultError> open_sealed_file(const VaultKey& key, const std::filesystem::path& path) {
  VUMO_TRY_ASSIGN(auto bytes, read_sealed_file(path));
  // No file means nothing to decrypt, so the key goes unused and the caller sees an empty store.
  if (!bytes) return std::optional<std::string>{};
  VUMO_TRY_ASSIGN(std::string text, open_sealed_text(key, path, *bytes));
  return std::optional<std::string>(std::move(text));
}


// Reads through the generic vault_open, while sealing uses address_book_serialize; the two must
// agree on the text format.
Result<std::optional<core::AddressBook>, VaultError> open_contacts_vault(const std::optional<VaultKey>& key,
                                                                        const std::filesystem::path& path) {
  return vault_open<core::AddressBook>(key, path);
}

Result<Ok, VaultError> seal_contacts_vault(const std::optional<VaultKey>& key, const std::filesystem::path& path,
                                           const core::AddressBook& book) {
  // Checked before serializing, so that without a key no plaintext is produced at all.
  if (!key) return Unexpected(VaultError{VaultError::Kind::NoKey, path, {}});
  // A large book is written as text directly; the text is the record writer's.
  std::string text;
  // A value that cannot be serialized is reported as Io with the serializer's own reason, and the
  // existing file is left alone.
  if (auto written = core::address_book_serialize(book, text); !written)
    return Unexpected(VaultError{VaultError::Kind::Io, path, written.error().display()});
  return seal_to_file(*key, path, text);
}

// Same steps as seal_contacts_vault up to the write, which stays pending until the caller passes
// the result to commit_sealed_file.
Result<PreparedFile, VaultError> prepare_contacts_vault(const std::optional<VaultKey>& key,
                                                       const std::filesystem::path& path, const core::AddressBook& book) {
  if (!key) return Unexpected(VaultError{VaultError::Kind::NoKey, path, {}});
  std::string text;
  if (auto written = core::address_book_serialize(book, text); !written)
    return Unexpected(VaultError{VaultError::Kind::Io, path, written.error().display()});
  VUMO_TRY_ASSIGN(const std::string sealed, sealed_file_text(*key, path, text));
  return prepare_sealed_text(path, sealed);
}

Result<std::optional<core::History>, VaultError> open_history_vault(const std::optional<VaultKey>& key,
                                                                    const std::filesystem::path& path) {
  return vault_open<core::History>(key, path);
}

// Follows seal_contacts_vault: key check, serialize, then seal_to_file, which wipes the text.
Result<Ok, VaultError> seal_history_vault(const std::optional<VaultKey>& key, const std::filesystem::path& path,
                                          const core::History& history) {
  if (!key) return Unexpected(VaultError{VaultError::Kind::NoKey, path, {}});
  // A long history is written as text directly; the text is the record writer's.
  std::string text;
  if (auto written = core::history_serialize(history, text); !written)
    return Unexpected(VaultError{VaultError::Kind::Io, path, written.error().display()});
  return seal_to_file(*key, path, text);
}

Result<std::optional<core::Key32>, VaultError> open_chat_key_vault(const std::optional<VaultKey>& key,
                                                                   const std::filesystem::path& path) {
  // The codec named here must be the one seal_chat_key_vault uses, or the stored key would not
  // read back.
  return vault_open<core::Key32, core::KeyBytesCodec>(key, path);
}

Result<Ok, VaultError> seal_chat_key_vault(const std::optional<VaultKey>& key, const std::filesystem::path& path,
                                           const core::Key32& secret_key) {
  return vault_seal<core::Key32, core::KeyBytesCodec>(key, path, secret_key);
}

Result<std::optional<core::ChatKeys>, VaultError> open_chat_keys_vault(const std::optional<VaultKey>& key,
                                                                       const std::filesystem::path& path) {
  // No codec is named, unlike for the single key, so both this call and seal_chat_keys_vault rely
  // on the default one.
  return vault_open<core::ChatKeys>(key, path);
}

Result<Ok, VaultError> seal_chat_keys_vault(const std::optional<VaultKey>& key, const std::filesystem::path& path,
                                            const core::ChatKeys& keys) {
  return vault_seal<core::ChatKeys>(key, path, keys);
}

}  // namespace vumo::app
