#pragma once
// BLAKE3 of files and other inputs read in pieces, the pieces hashed as subtrees on every core.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "vumo/core/bytes.hpp"
#include "vumo/core/files.hpp"
#include "vumo/core/helper_threads.hpp"
#include "vumo/core/result.hpp"

namespace vumo::core {

// Inputs hashed side by side, each read in pieces of `piece` bytes (a power of two of at least
// 2 KiB) by whichever thread is free: the pieces of a large input are spread over the threads as
// BLAKE3 subtrees and joined in order, so one large input or many small ones keep every thread
// busy, and nothing is held but each thread's piece and the chaining values not yet joined.
// Every function may be called from any of the threads, for different inputs at once.
class PieceInputs {
 public:
  virtual ~PieceInputs() = default;
  virtual std::size_t count() const = 0;
  // Called once, before any read of input i: its size, or nullopt when it cannot be hashed (the
  // input keeps its own reason); finish is not called for it then.
  virtual std::optional<std::uint64_t> open(std::size_t i) = 0;
  // Fills `out` with the bytes of input i at `offset`; false to give up the input.
  virtual bool read(std::size_t i, std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // Called once when every piece of input i is in: its hash, or nullopt after a read gave up.
  // `scratch` is the calling thread's buffer, free to use. False to leave every later input
  // unopened (those opened already are still finished).
  virtual bool finish(std::size_t i, std::optional<Hash32> hash, std::span<std::uint8_t> scratch) = 0;
};

// Hashes every input on up to `threads` threads, the caller's among them; the inputs are opened
// in order, each once the pieces of those before it are all taken.
void blake3_hash_inputs(PieceInputs& inputs, unsigned threads, std::size_t piece);

// The BLAKE3 digest of a file and the state the file was in while it was hashed.
struct FileDigest {
  Hash32 blake3{};
  SourceFile::Identity identity;
};

// Files hashed side by side, each in pieces that are hashed as BLAKE3 subtrees on every core, so
// that a few large files keep the machine as busy as many small ones. Pieces of kFileHashPiece
// bytes are read with pread into each thread's own page-aligned buffer and hashed from the core's
// cache (a memory map of the file cost more: its faults and its calls to map and unmap queue for
// the process's address space, behind any library being loaded meanwhile). What is held is one
// piece per thread, whatever the files' sizes. Each file is opened as SourceFile::open opens it,
// with `limit`; one that grew, shrank or changed while it was read is refused with
// file_changed_error, one that grew past the limit with the size error for the bytes found. One
// result per path, in order; with `stop_at_failure`, files after one that failed may be left
// unhashed (nullopt). Once `stop` is set, every read gives up and the files not finished fail.
inline constexpr std::size_t kFileHashPiece = std::size_t{128} << 10;
std::vector<std::optional<Result<FileDigest, FileError>>> hash_files(std::span<const std::filesystem::path> paths,
                                                                     std::uint64_t limit, bool stop_at_failure = false,
                                                                     const std::atomic<bool>* stop = nullptr);
Result<FileDigest, FileError> hash_file(const std::filesystem::path& path, std::uint64_t limit = kFileSizeLimit);

// hash_file on helper threads (helper_threads.hpp), started at once, so that a command can wait for something
// else (the node's secret, a signature file) while its file is hashed. take() waits for the
// result, given once; a task dropped before that stops at its next piece.
class FileHashTask {
 public:
  FileHashTask(std::filesystem::path path, std::uint64_t limit);
  FileHashTask(const FileHashTask&) = delete;
  FileHashTask& operator=(const FileHashTask&) = delete;
  ~FileHashTask();
  Result<FileDigest, FileError> take();

 private:
  std::atomic<bool> stop_{false};
  std::optional<Result<FileDigest, FileError>> result_;
  HelperJob done_;  // last: the job starts once the members it uses are made
};

}  // namespace vumo::core
