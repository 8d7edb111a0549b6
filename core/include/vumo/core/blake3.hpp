#pragma once
// BLAKE3 (plain, unkeyed, 32-byte output).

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

}  // namespace vumo::core
