#pragma once
// Whole-file reads and atomic replacement of stored files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vumo/core/bytes.hpp"
#include "vumo/core/result.hpp"

namespace vumo::app {

// How an operating system's error reads in messages and logs: "{text} (os error {number})".
std::string os_error_text(const std::error_code& ec);
// How a file-system error reads in messages and logs: the OS error's text, "the disk is full: "
// before a full disk's, and what became of the data folder when it is gone.
std::string io_text(const std::error_code& ec);

// Every file the program writes for itself is its owner's only (0600), every folder it makes 0700,
// whatever the umask.
struct WriteOptions {
  // Settings and stores create their folder; the lock file does not.
  bool create_parent = true;
};

// Makes `dir` and every missing folder above it, each one it makes 0700 from the start; folders
// that are there already are left as they are.
Result<Ok, std::error_code> create_private_dirs(const std::filesystem::path& dir);

// A folder of the program's own: made 0700 when missing (its missing parents too); one that an
// earlier build left open to others is closed now.
Result<Ok, std::error_code> make_own_folder(const std::filesystem::path& folder);

// A file or folder of the program's own that an earlier build left open to others loses the
// group's and others' rights. Links are not followed; a missing path is no error.
Result<Ok, std::error_code> narrow_to_owner(const std::filesystem::path& path);

// The steps every durable write is made of: once one answers, a crash keeps what it did.
// All the bytes written to `fd` (short writes and interrupts retried), then flushed to disk.
std::error_code write_all_flushed(int fd, std::string_view bytes);
// The folder's entries (a file renamed into it or made in it) flushed to disk; "" is ".".
std::error_code flush_folder(const std::filesystem::path& folder);
// `from` renamed over `to`, then their folder flushed.
std::error_code rename_flushed(const std::filesystem::path& from, const std::filesystem::path& to);

// The temporary file beside `path`: its extension replaced by "tmp" (settings.json → settings.tmp).
std::filesystem::path tmp_path_for(const std::filesystem::path& path);

// A whole file written to its temporary file and flushed, waiting to replace its target: several
// stores that must change together are all prepared before any is committed. Dropped without a
// commit, the temporary file is removed.
class PreparedFile {
 public:
  PreparedFile(std::filesystem::path path, std::filesystem::path tmp);
  PreparedFile(PreparedFile&& other) noexcept;
  PreparedFile& operator=(PreparedFile&& other) noexcept;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  ~PreparedFile();
  // Renames it over the target and flushes the folder.
  Result<Ok, std::error_code> commit();
  const std::filesystem::path& path() const { return path_; }

 private:
  void discard();
  std::filesystem::path path_, tmp_;
};
Result<PreparedFile, std::error_code> prepare_via_tmp(const std::filesystem::path& path, std::string_view bytes,
                                                      const WriteOptions& options = {});

// Writes the bytes to the temporary file, flushes it, renames it over `path` and flushes the
// folder, so a crash leaves either the old file or the new one, never a part of either; a
// failure removes the temporary file.
Result<Ok, std::error_code> write_via_tmp(const std::filesystem::path& path, std::string_view bytes,
                                          const WriteOptions& options = {});

// Writes a file into a folder the user chose: the bytes go to a file of the program's own that
// cannot meet one of the user's (an unnamed file, or a hidden name with a random part taken
// exclusively where the file system has none), which replaces `target` only once it is whole on
// disk. A failure leaves nothing behind and `target` as it was.
Result<Ok, std::error_code> write_user_file(const std::filesystem::path& target, std::string_view bytes,
                                            unsigned mode);

// The data folder this program holds: once it is removed or replaced while the program runs
// (its folder or its lock file is no longer the one locked), every durable write into it fails,
// so nothing is answered as saved that went to a deleted file. Set by the one who locks it.
void watch_data_folder(const std::filesystem::path& folder, int lock_fd, const std::filesystem::path& lock_path);
void unwatch_data_folder();
// The error for a write to `path` while the watched folder it lies in is gone; nothing otherwise.
std::optional<std::error_code> data_folder_gone(const std::filesystem::path& path);
std::error_code data_folder_gone_error();
const std::error_category& data_folder_category();
std::optional<std::filesystem::path> watched_data_folder();

// Moves a damaged file aside to "<file>.corrupt", or "<file>.corrupt.2", ".3", … when that name
// is taken, so an earlier backup is never replaced; the backup's path. Fails rather than replace
// anything (also when every numbered name is taken).
Result<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& path);

// The whole file; the error tells a missing file (std::errc::no_such_file_or_directory) apart.
// Only a regular file is read (a device or a pipe is not_a_regular_file_error(), and opening
// one never waits), and only up to `limit` bytes: a larger file is std::errc::file_too_large,
// refused before anything is read, as memory is no place for it.
Result<std::string, std::error_code> read_file_text(const std::filesystem::path& path, std::uint64_t limit);
// The same for a file of the program's own, narrowed to its owner (narrow_to_owner) as it is
// read; one that is a symbolic link is read where it points, and that file is left as it is.
Result<std::string, std::error_code> read_own_file_text(const std::filesystem::path& path, std::uint64_t limit);
// The last `most` bytes of a regular file (all of a shorter one); `whole` says whether that is all.
Result<std::string, std::error_code> read_file_tail(const std::filesystem::path& path, std::uint64_t most,
                                                    bool* whole = nullptr);
std::error_code not_a_regular_file_error();
const std::error_category& file_kind_category();

// What the stores may hold, read whole: small records (settings, own names, the name log, the
// lock file), and the stores that grow with the user's data (the vaults, the history's journal,
// backups, a hub's index). Ours never come near them; a file larger is damaged.
inline constexpr std::uint64_t kSmallStoreLimit = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kLargeStoreLimit = std::uint64_t{1} << 30;

}  // namespace vumo::app
