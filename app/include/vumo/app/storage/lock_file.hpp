#pragma once
// The passphrase lock's file "vault-lock.vumo": the vault key wrapped with the passphrase.
// The wrapping itself is the backup format's; these operations move its bytes.

#include <filesystem>
#include <string>
#include <string_view>

#include "vumo/core/bytes.hpp"
#include "vumo/core/result.hpp"

namespace vumo::app {

inline constexpr std::string_view kLockFileName = "vault-lock.vumo";
inline constexpr std::size_t kMinPassphraseChars = 12;

// A refusal of a lock-file operation: a command error's kind word and its message.
struct LockFileError {
  std::string kind;  // "invalid_input", "file_io" or "not_found"
  std::string message;
  std::string display() const { return message; }
  bool operator==(const LockFileError&) const = default;
};

std::filesystem::path lock_file_path(const std::filesystem::path& data_dir);

// At least 12 characters, counted as Unicode scalar values; checked before any other work.
Result<Ok, LockFileError> check_lock_passphrase(std::string_view passphrase);

// Writes the wrapped key (owner-only) through vault-lock.tmp; the data folder is not created.
Result<Ok, LockFileError> write_lock_file(const std::filesystem::path& data_dir, core::ByteView wrapped_key);
// The wrapped key; any failure to read it is "There is no lock on this Vumo."
Result<core::Bytes, LockFileError> read_lock_file(const std::filesystem::path& data_dir);
// True when anything is at the path, and also when the file system cannot say: a lock that
// cannot be checked must not be taken for no lock.
bool lock_file_exists(const std::filesystem::path& data_dir);
// A file that is already gone counts as removed.
Result<Ok, LockFileError> remove_lock_file(const std::filesystem::path& data_dir);

// The reply of every lock command.
enum class LockState { Off, Unlocked, Locked };
std::string_view lock_state_word(LockState s);
std::string lock_status_to_json(std::uint64_t after_minutes, LockState state);

}  // namespace vumo::app
