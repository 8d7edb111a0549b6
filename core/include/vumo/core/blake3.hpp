#pragma once
// BLAKE3 (plain, unkeyed, 32-byte output).

#include <cstdint>
#include <memory>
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

}  // namespace vumo::core
