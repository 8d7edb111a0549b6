/*
 * Keeps the wrapped key in one file under the data folder and turns each failure into a
 * LockFileError with a code and a text. Whether that file exists decides if startup_task marks the
 * state locked, so the existence check leans towards "locked" when it cannot tell.
 */
#include "vumo/app/storage/lock_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "vumo/core/text.hpp"
#include "vumo/services/files.hpp"

namespace vumo::app {

namespace fs = std::filesystem;

fs::path lock_file_path(const fs::path& data_dir) { return data_dir / kLockFileName; }

Result<Ok, LockFileError> check_lock_passphrase(std::string_view passphrase) {
  // Valid UTF-8 is measured in characters, so a two-byte "é" counts once; other input falls back
  // to its byte length.
  const std::size_t chars = core::utf8_valid(passphrase) ? core::utf8_count(passphrase) : passphrase.size();
  if (chars < kMinPassphraseChars)
    return Unexpected(LockFileError{
        "invalid_input",
        fmt::format("Use at least {} characters. This is the only thing standing between someone at your machine "
                    "and every conversation in it.",
                    kMinPassphraseChars)});
  return Ok{};
}

Result<Ok, LockFileError> write_lock_file(const fs::path& data_dir, core::ByteView wrapped_key) {
  auto r = write_via_tmp(lock_file_path(data_dir), core::as_chars(wrapped_key),
                         {.create_parent = false});
  if (!r) return Unexpected(LockFileError{"file_io", "Cannot set the lock: " + io_text(r.error())});
  return Ok{};
}

Result<core::Bytes, LockFileError> read_lock_file(const fs::path& data_dir) {
  auto text = read_own_file_text(lock_file_path(data_dir), kSmallStoreLimit);
  // Any read failure ends here as not_found, not only a missing file.
  if (!text) return Unexpected(LockFileError{"not_found", "There is no lock on this Vumo."});
  return core::to_bytes(*text);
}

bool lock_file_exists(const fs::path& data_dir) {
  // lstat looks at the entry itself, so a symbolic link with no target still counts as a lock.
  struct stat st {};
  if (::lstat(lock_file_path(data_dir).c_str(), &st) == 0) return true;
  // Only a missing file or folder means no lock; another error, such as EACCES, answers true.
  return errno != ENOENT && errno != ENOTDIR;
}

Result<Ok, LockFileError> remove_lock_file(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(lock_file_path(data_dir), ec);
  // Removing a lock that is not there succeeds, so the call can be repeated.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Unexpected(LockFileError{"file_io", "Cannot remove the lock: " + io_text(ec)});
  return Ok{};
}

std::string_view lock_state_word(LockState s) {
  switch (s) {
    case LockState::Off: return "off";
    case LockState::Unlocked: return "unlocked";
    case LockState::Locked: return "locked";
  }
  return "off";
}

// Joined by hand because the state words need no escaping: 15 and Locked give
// {"state":"locked","after_minutes":15}.
std::string lock_status_to_json(std::uint64_t after_minutes, LockState state) {
  std::string out;
  out.reserve(128);
  out += R"({"state":")";
  out += lock_state_word(state);
  out += R"(","after_minutes":)";
  out += std::to_string(after_minutes);
  out += '}';
  return out;
}

}  // namespace vumo::app
