#pragma once
// BLAKE3 (plain, unkeyed, 32-byte output).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vumo/core/bytes.hpp"

namespace vumo::core {

Hash32 blake3_hash(ByteView bytes);
inline Hash32 blake3_hash(std::string_view text) { return blake3_hash(as_bytes(text)); }

// 64 lower-case hexadecimal characters of the hash.
std::string blake3_hex(ByteView bytes);

// Incremental hashing, for files read as a stream.
class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;

  void update(ByteView bytes);
  Hash32 finalize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// BLAKE3 of a long stream whose whole pieces are hashed on worker threads while the caller goes
// on reading, ciphering or writing; the result is the serial hash of the same bytes.
class ParallelBlake3 {
 public:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  // `workers` threads (0: all in the calling thread); `piece` a power of two of at least 2 KiB.
  explicit ParallelBlake3(unsigned workers, std::size_t piece = kPiece);
  ~ParallelBlake3();
  ParallelBlake3(const ParallelBlake3&) = delete;
  ParallelBlake3& operator=(const ParallelBlake3&) = delete;

  // The next bytes of the input. A whole piece that starts at a piece boundary goes to a worker:
  // its bytes must stay as they are until wait() has been given the ticket returned (or
  // finalize() has run). Other bytes are hashed before update() returns.
  std::uint64_t update(ByteView bytes);
  // Returns once the bytes of `ticket` and all before them are hashed.
  void wait(std::uint64_t ticket);
  Hash32 finalize();

  // Worker threads worth having on this machine, within `most`.
  static unsigned workers_for_machine(unsigned most);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// BLAKE3 of `size` bytes that the threads read themselves, each its own pieces of `piece` bytes
// (a power of two of at least 2 KiB) at once: read(offset, out) fills `out` with the bytes at
// `offset` and returns false to stop everything. Nothing goes from thread to thread but the
// pieces' chaining values, which the caller joins in order once all are read. The result is
// the serial hash, or nullopt when a read returned false. Up to `threads` threads, the caller's
// among them.
using PieceRead = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;
std::optional<Hash32> blake3_read_in_pieces(std::uint64_t size, unsigned threads, std::size_t piece,
                                            const PieceRead& read);

}  // namespace vumo::core
