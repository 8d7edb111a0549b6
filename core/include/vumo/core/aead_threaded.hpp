#pragma once
// XChaCha20-Poly1305 over a long message in pieces, with ChaCha20 and Poly1305 run apart: the
// keystream of a large piece is cut into ranges ciphered on threads of the stream's own (each
// range of a ChaCha20 keystream stands on its own), while Poly1305 follows in order on the
// caller's thread. The bytes are those of AeadStream and of every other XChaCha20-Poly1305.

#include <cstdint>
#include <memory>

#include "vumo/core/aead.hpp"
#include "vumo/core/bytes.hpp"

namespace vumo::core {

class ThreadedAeadStream {
 public:
  using Mode = AeadStream::Mode;
  // `workers` threads for the keystream (0: everything on the caller's thread).
  ThreadedAeadStream(const AeadKey& key, const AeadNonce& nonce, Mode mode, ByteView associated_data = {},
                     unsigned workers = 0);
  ~ThreadedAeadStream();
  ThreadedAeadStream(const ThreadedAeadStream&) = delete;
  ThreadedAeadStream& operator=(const ThreadedAeadStream&) = delete;

  // As AeadStream::update. An opened piece whose `out` is not `in` is authenticated while it
  // is being deciphered; in place, it is authenticated first.
  bool update(const std::uint8_t* in, std::uint8_t* out, std::size_t n);
  bool seal_final(std::uint8_t tag[kAeadTagSize]);
  bool open_final(const std::uint8_t tag[kAeadTagSize]);

 private:
  struct State;
  bool tag(std::uint8_t out[kAeadTagSize]);
  std::unique_ptr<State> state_;
  Mode mode_;
  std::uint64_t size_ = 0;
  bool ok_ = false;
};

}  // namespace vumo::core
