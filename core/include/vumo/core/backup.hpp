#pragma once
// The encrypted backup "VUMOBAK1" (own names, address book and chat history sealed under a
// passphrase), the same container holding the vault key while a passphrase lock is set, and
// the merge of an imported backup into what is there.
//
//   "VUMOBAK1" | u32 BE L | BackupHeader JSON (L bytes) | XChaCha20-Poly1305(Bundle JSON)

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/address_book.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/argon2.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/history.hpp"
#include "vumo/core/json_record.hpp"
#include "vumo/core/result.hpp"

namespace vumo::core {

inline constexpr std::string_view kBackupMagic = "VUMOBAK1";
inline constexpr std::uint8_t kBackupVersion = 1;

// Not authenticated: a changed header gives another key or nonce, so opening fails.
struct BackupHeader {
  std::uint8_t v = kBackupVersion;
  std::string salt;   // base64 of 16 random bytes
  std::string nonce;  // base64 of 24 random bytes
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t lanes = 0;
  bool operator==(const BackupHeader&) const = default;
};

struct Bundle {
  std::uint64_t exported_at_ms = 0;     // 0 in a wrapped vault key
  std::vector<std::string> own_names;   // a wrapped vault key: exactly its base64
  AddressBook contacts;
  History history;
  bool operator==(const Bundle&) const = default;
};

const JsonRecord<BackupHeader>& json_record(JsonTag<BackupHeader>);
const JsonRecord<Bundle>& json_record(JsonTag<Bundle>);

struct BackupError {
  enum class Kind { NotABackup, NewerFormat, WrongPassphrase, Damaged, Other };
  Kind kind = Kind::Other;
  std::uint8_t version = 0;  // NewerFormat
  std::string text;          // Damaged, Other

  static BackupError not_a_backup() { return {Kind::NotABackup, 0, {}}; }
  static BackupError newer_format(std::uint8_t v) { return {Kind::NewerFormat, v, {}}; }
  static BackupError wrong_passphrase() { return {Kind::WrongPassphrase, 0, {}}; }
  static BackupError damaged(std::string_view text) { return {Kind::Damaged, 0, std::string(text)}; }
  static BackupError other(std::string_view text) { return {Kind::Other, 0, std::string(text)}; }

  std::string display() const;
  bool operator==(const BackupError&) const = default;
};

inline std::string backup_error_display(const BackupError& e) { return e.display(); }

struct ImportCounts {
  std::uint64_t contacts_added = 0;
  std::uint64_t contacts_kept = 0;
  std::uint64_t names_added = 0;
  std::uint64_t conversations = 0;
  std::uint64_t messages_added = 0;
  bool operator==(const ImportCounts&) const = default;
};

// What this system writes: 64 MiB, 3 passes, 1 lane.
inline constexpr Argon2Params kBackupKeyParams = kArgon2Sealing;

// Argon2id over the passphrase exactly as given; refused settings and salts are Damaged. Every
// derivation allocates the memory it names, so callers run it on the blocking pool.
Result<SecretKey, BackupError> backup_key(std::string_view passphrase, ByteView salt, std::uint32_t memory_kib,
                                          std::uint32_t passes, std::uint32_t lanes);

JsonResult<BackupHeader> parse_backup_header(ByteView bytes);
JsonResult<Bundle> parse_backup_bundle(ByteView bytes);

// The bundle's compact JSON, as the record writer gives it, written without a document.
JsonResult<std::string> bundle_text(const Bundle& bundle);

Result<Bytes, BackupError> write_backup(const Bundle& bundle, std::string_view passphrase);
Result<Bundle, BackupError> read_backup(ByteView container, std::string_view passphrase);

Result<Bytes, BackupError> wrap_vault_key(const AeadKey& vault_key, std::string_view passphrase);
Result<SecretKey, BackupError> unwrap_vault_key(ByteView container, std::string_view passphrase);

// Joins an imported bundle into the current address book and history; never fails. The caller
// holds both exclusively and stores them afterwards.
ImportCounts merge_bundle(const Bundle& imported, AddressBook& contacts, History& history,
                          std::span<const std::string> own_names);

}  // namespace vumo::core
