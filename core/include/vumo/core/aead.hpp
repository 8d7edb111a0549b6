#pragma once
// The one authenticated cipher of the core (XChaCha20-Poly1305), base64 and randomness.

#include <optional>
#include <string>
#include <string_view>

#include "vumo/core/bytes.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's cipher context

namespace vumo::core {

using AeadKey = std::array<std::uint8_t, 32>;
using AeadNonce = std::array<std::uint8_t, 24>;
inline constexpr std::size_t kAeadTagSize = 16;

// Ciphertext followed by the 16-byte tag; nothing when the plaintext is beyond the cipher's limit.
std::optional<Bytes> aead_seal(const AeadKey& key, const AeadNonce& nonce, ByteView plaintext,
                               ByteView associated_data = {});
// The plaintext, or nothing when the tag does not verify (no detail on purpose).
std::optional<Bytes> aead_open(const AeadKey& key, const AeadNonce& nonce, ByteView sealed,
                               ByteView associated_data = {});

// The same cipher over one buffer, for large files (no second copy of the contents in memory).
// Sealing: `buffer` holds the plaintext followed by kAeadTagSize spare bytes; false when the
// plaintext is beyond the cipher's limit. Opening: the plaintext's length, now at the start of
// `sealed`, or nothing when the tag does not verify.
bool aead_seal_in_place(const AeadKey& key, const AeadNonce& nonce, std::span<std::uint8_t> buffer,
                        ByteView associated_data = {});
std::optional<std::size_t> aead_open_in_place(const AeadKey& key, const AeadNonce& nonce,
                                              std::span<std::uint8_t> sealed, ByteView associated_data = {});

// The same cipher over a message that arrives in pieces (files streamed through a small buffer).
// Any piece size; `in` and `out` may be the same bytes. The tag comes at the end: seal_final
// writes it, open_final checks it (until then an opened piece is unverified).
class AeadStream {
 public:
  enum class Mode { Seal, Open };
  AeadStream(const AeadKey& key, const AeadNonce& nonce, Mode mode, ByteView associated_data = {});
  ~AeadStream();
  AeadStream(const AeadStream&) = delete;
  AeadStream& operator=(const AeadStream&) = delete;

  // False once the message passes the cipher's limit or the library failed.
  bool update(const std::uint8_t* in, std::uint8_t* out, std::size_t n);
  bool seal_final(std::uint8_t tag[kAeadTagSize]);
  bool open_final(const std::uint8_t tag[kAeadTagSize]);

 private:
  ::evp_cipher_ctx_st* ctx_ = nullptr;
  Mode mode_;
  std::uint64_t size_ = 0;
  bool ok_ = false;
};

// Standard alphabet, "=" padding, one line.
std::string base64_encode(ByteView bytes);
// Canonical base64 only, after trimming white space at both ends.
std::optional<Bytes> base64_decode(std::string_view text);

// Bytes from the system's secure random source.
void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> a{};
  random_fill(a);
  return a;
}

}  // namespace vumo::core
