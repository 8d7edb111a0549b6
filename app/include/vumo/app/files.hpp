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

struct WriteOptions {
  // Vault, lock, key and backup files are readable by their owner only.
  bool owner_only = false;
  // Settings and stores create their folder; the lock file does not.
  bool create_parent = true;
};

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

// Unix milliseconds; 0 when the clock lies before 1970.
std::uint64_t now_ms();

}  // namespace vumo::app
