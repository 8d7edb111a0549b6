#pragma once
// Whole-file reads and atomic replacement of stored files, and the wall clock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "vumo/core/bytes.hpp"
#include "vumo/core/result.hpp"

namespace vumo::app {

// How a file-system error reads in messages and logs.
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

// The temporary file beside `path`: its extension replaced by "tmp" (settings.json → settings.tmp).
std::filesystem::path tmp_path_for(const std::filesystem::path& path);

// Writes the bytes to the temporary file, flushes it, renames it over `path` and flushes the
// folder, so a crash leaves either the old file or the new one, never a part of either.
Result<Ok, std::error_code> write_via_tmp(const std::filesystem::path& path, std::string_view bytes,
                                          const WriteOptions& options = {});

// Moves a damaged file aside to "<file>.corrupt", or "<file>.corrupt.2", ".3", … when that name
// is taken, so an earlier backup is never replaced; the backup's path. Fails rather than replace
// anything (also when every numbered name is taken).
Result<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& path);

// The whole file; the error tells a missing file (std::errc::no_such_file_or_directory) apart.
Result<std::string, std::error_code> read_file_text(const std::filesystem::path& path);
// The same for a file of the program's own, narrowed to its owner (narrow_to_owner) as it is read.
Result<std::string, std::error_code> read_own_file_text(const std::filesystem::path& path);

// Unix milliseconds; 0 when the clock lies before 1970.
std::uint64_t now_ms();

}  // namespace vumo::app
