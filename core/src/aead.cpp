#include "vumo/core/aead.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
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

namespace {

// The XChaCha20-Poly1305 construction run over the buffer in slices, so that each slice is
// ciphered and authenticated while it is still in the cache (one pass over large files instead
// of libsodium's two). The bytes are the same as crypto_aead_xchacha20poly1305_ietf_*.
constexpr std::size_t kSlice = 64 * 1024;  // a multiple of the 64-byte ChaCha20 block
static_assert(kSlice % 64 == 0);

class SlicedAead {
 public:
  SlicedAead(const AeadKey& key, const AeadNonce& nonce, ByteView associated_data) {
    crypto_core_hchacha20(subkey_, nonce.data(), key.data(), nullptr);
    std::memcpy(inner_nonce_ + 4, nonce.data() + 16, 8);
    std::uint8_t block0[64];
    crypto_stream_chacha20_ietf(block0, sizeof block0, inner_nonce_, subkey_);
    crypto_onetimeauth_poly1305_init(&mac_, block0);
    sodium_memzero(block0, sizeof block0);
    crypto_onetimeauth_poly1305_update(&mac_, associated_data.data(), associated_data.size());
    pad(associated_data.size());
    ad_size_ = associated_data.size();
  }
  ~SlicedAead() {
    sodium_memzero(subkey_, sizeof subkey_);
    sodium_memzero(&mac_, sizeof mac_);
  }
  SlicedAead(const SlicedAead&) = delete;
  SlicedAead& operator=(const SlicedAead&) = delete;

  // Ciphers `n` bytes at `offset` of the message in place (a multiple of kSlice, except the last).
  void cipher(std::uint8_t* p, std::size_t n, std::size_t offset) {
    crypto_stream_chacha20_ietf_xor_ic(p, p, n, inner_nonce_, static_cast<std::uint32_t>(1 + offset / 64), subkey_);
  }
  void authenticate(const std::uint8_t* p, std::size_t n) { crypto_onetimeauth_poly1305_update(&mac_, p, n); }
  void tag(std::size_t message_size, std::uint8_t out[kAeadTagSize]) {
    pad(message_size);
    std::uint8_t lengths[16];
    store_le64(lengths, ad_size_);
    store_le64(lengths + 8, message_size);
    crypto_onetimeauth_poly1305_update(&mac_, lengths, sizeof lengths);
    crypto_onetimeauth_poly1305_final(&mac_, out);
  }

 private:
  static void store_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void pad(std::size_t size) {
    static const std::uint8_t zeros[16] = {};
    crypto_onetimeauth_poly1305_update(&mac_, zeros, (0x10 - size) & 0xf);
  }

  std::uint8_t subkey_[32]{};
  std::uint8_t inner_nonce_[12]{};
  crypto_onetimeauth_poly1305_state mac_{};
  std::size_t ad_size_ = 0;
};

}  // namespace

bool aead_seal_in_place(const AeadKey& key, const AeadNonce& nonce, std::span<std::uint8_t> buffer,
                        ByteView associated_data) {
  ensure_sodium();
  if (buffer.size() < kAeadTagSize) return false;
  const std::size_t plain = buffer.size() - kAeadTagSize;
  if (plain > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return false;
  SlicedAead aead(key, nonce, associated_data);
  for (std::size_t at = 0; at < plain; at += kSlice) {
    const std::size_t n = std::min(kSlice, plain - at);
    aead.cipher(buffer.data() + at, n, at);
    aead.authenticate(buffer.data() + at, n);
  }
  aead.tag(plain, buffer.data() + plain);
  return true;
}

std::optional<std::size_t> aead_open_in_place(const AeadKey& key, const AeadNonce& nonce,
                                              std::span<std::uint8_t> sealed, ByteView associated_data) {
  ensure_sodium();
  if (sealed.size() < kAeadTagSize) return std::nullopt;
  const std::size_t size = sealed.size() - kAeadTagSize;
  if (size > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return std::nullopt;
  SlicedAead aead(key, nonce, associated_data);
  for (std::size_t at = 0; at < size; at += kSlice) {
    const std::size_t n = std::min(kSlice, size - at);
    aead.authenticate(sealed.data() + at, n);
    aead.cipher(sealed.data() + at, n, at);
  }
  std::uint8_t expected[kAeadTagSize];
  aead.tag(size, expected);
  if (crypto_verify_16(expected, sealed.data() + size) != 0) {
    // Unverified plaintext never stays behind: ciphering again gives back the sealed bytes.
    for (std::size_t at = 0; at < size; at += kSlice) aead.cipher(sealed.data() + at, std::min(kSlice, size - at), at);
    return std::nullopt;
  }
  return size;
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
