#include "vumo/core/aead.hpp"

#include <sodium.h>

#include <mutex>

#include "vumo/core/text.hpp"

namespace vumo::core {

namespace {
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no secure random source: nothing can be sealed safely
  });
}
}  // namespace

std::optional<Bytes> aead_seal(const AeadKey& key, const AeadNonce& nonce, ByteView plaintext,
                               ByteView associated_data) {
  ensure_sodium();
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return std::nullopt;
  Bytes out(plaintext.size() + kAeadTagSize);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                                 associated_data.data(), associated_data.size(), nullptr,
                                                 nonce.data(), key.data()) != 0)
    return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<Bytes> aead_open(const AeadKey& key, const AeadNonce& nonce, ByteView sealed,
                               ByteView associated_data) {
  ensure_sodium();
  if (sealed.size() < kAeadTagSize) return std::nullopt;
  Bytes out(sealed.size() - kAeadTagSize);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, sealed.data(), sealed.size(),
                                                 associated_data.data(), associated_data.size(),
                                                 nonce.data(), key.data()) != 0) {
    secure_zero(out);
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

bool aead_seal_in_place(const AeadKey& key, const AeadNonce& nonce, std::span<std::uint8_t> buffer,
                        ByteView associated_data) {
  ensure_sodium();
  if (buffer.size() < kAeadTagSize) return false;
  const std::size_t plain = buffer.size() - kAeadTagSize;
  if (plain > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return false;
  unsigned long long written = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(buffer.data(), &written, buffer.data(), plain,
                                                    associated_data.data(), associated_data.size(), nullptr,
                                                    nonce.data(), key.data()) == 0;
}

std::optional<std::size_t> aead_open_in_place(const AeadKey& key, const AeadNonce& nonce,
                                              std::span<std::uint8_t> sealed, ByteView associated_data) {
  ensure_sodium();
  if (sealed.size() < kAeadTagSize) return std::nullopt;
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(sealed.data(), &written, nullptr, sealed.data(), sealed.size(),
                                                 associated_data.data(), associated_data.size(), nonce.data(),
                                                 key.data()) != 0)
    return std::nullopt;
  return static_cast<std::size_t>(written);
}

std::string base64_encode(ByteView bytes) {
  ensure_sodium();
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  ensure_sodium();
  const std::string_view t = trim(text);
  if (t.size() % 4 != 0) return std::nullopt;
  Bytes out(t.size() / 4 * 3);
  std::size_t len = 0;
  // No ignored characters and no end pointer: libsodium then refuses partial decodes,
  // missing or misplaced padding and non-zero trailing bits.
  if (sodium_base642bin(out.data(), out.size(), t.data(), t.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

void random_fill(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  random_fill(b);
  return b;
}

}  // namespace vumo::core
