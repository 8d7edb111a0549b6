#include "vumo/core/blake3.hpp"

#include <blake3.h>

#include "vumo/core/hex.hpp"

namespace vumo::core {

struct Blake3Hasher::State {
  blake3_hasher hasher;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(ByteView bytes) { blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size()); }

Hash32 Blake3Hasher::finalize() const {
  Hash32 out{};
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

Hash32 blake3_hash(ByteView bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Hash32 out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::string blake3_hex(ByteView bytes) { return hex_encode_32(blake3_hash(bytes)); }

}  // namespace vumo::core
