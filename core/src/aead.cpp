#include "vumo/core/aead.hpp"

#include <openssl/evp.h>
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

namespace {

// ChaCha20 with a 32-bit block counter after the first block: this is as long as one message can be.
constexpr std::uint64_t kMessageLimit = 64 * 0xFFFFFFFEull;

}  // namespace

// XChaCha20-Poly1305 is ChaCha20-Poly1305 (the IETF construction) under the HChaCha20 subkey of
// the key and the first 16 nonce bytes, with 4 zero bytes and the last 8 nonce bytes as nonce.
// OpenSSL's ChaCha20-Poly1305 is about three times as fast as libsodium's on large files.
AeadStream::AeadStream(const AeadKey& key, const AeadNonce& nonce, Mode mode, ByteView associated_data)
    : mode_(mode) {
  ensure_sodium();
  std::uint8_t subkey[32];
  crypto_core_hchacha20(subkey, nonce.data(), key.data(), nullptr);
  std::uint8_t inner_nonce[12] = {};
  std::memcpy(inner_nonce + 4, nonce.data() + 16, 8);
  ctx_ = EVP_CIPHER_CTX_new();
  const int enc = mode == Mode::Seal ? 1 : 0;
  int unused = 0;
  ok_ = ctx_ != nullptr && EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, enc) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, sizeof inner_nonce, nullptr) == 1 &&
        EVP_CipherInit_ex(ctx_, nullptr, nullptr, subkey, inner_nonce, enc) == 1 &&
        (associated_data.empty() ||
         EVP_CipherUpdate(ctx_, nullptr, &unused, associated_data.data(), static_cast<int>(associated_data.size())) == 1);
  sodium_memzero(subkey, sizeof subkey);
}

AeadStream::~AeadStream() { EVP_CIPHER_CTX_free(ctx_); }

bool AeadStream::update(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  if (!ok_) return false;
  if (n > kMessageLimit - size_) return ok_ = false;
  size_ += n;
  // EVP takes int lengths: large pieces go in parts.
  constexpr std::size_t kMaxPart = std::size_t{1} << 30;
  while (n > 0) {
    const std::size_t part = std::min(n, kMaxPart);
    int written = 0;
    if (EVP_CipherUpdate(ctx_, out, &written, in, static_cast<int>(part)) != 1 ||
        static_cast<std::size_t>(written) != part)
      return ok_ = false;
    in += part;
    out += part;
    n -= part;
  }
  return true;
}

bool AeadStream::seal_final(std::uint8_t tag[kAeadTagSize]) {
  if (!ok_ || mode_ != Mode::Seal) return false;
  int written = 0;
  std::uint8_t rest[16];
  ok_ = EVP_CipherFinal_ex(ctx_, rest, &written) == 1 && written == 0 &&
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag) == 1;
  return ok_;
}

bool AeadStream::open_final(const std::uint8_t tag[kAeadTagSize]) {
  if (!ok_ || mode_ != Mode::Open) return false;
  std::uint8_t copy[kAeadTagSize];
  std::memcpy(copy, tag, kAeadTagSize);
  int written = 0;
  std::uint8_t rest[16];
  ok_ = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, copy) == 1 &&
        EVP_CipherFinal_ex(ctx_, rest, &written) == 1 && written == 0;
  return ok_;
}

std::optional<Bytes> aead_seal(const AeadKey& key, const AeadNonce& nonce, ByteView plaintext,
                               ByteView associated_data) {
  if (plaintext.size() > kMessageLimit) return std::nullopt;
  Bytes out(plaintext.size() + kAeadTagSize);
  if (!plaintext.empty()) std::memcpy(out.data(), plaintext.data(), plaintext.size());
  if (!aead_seal_in_place(key, nonce, out, associated_data)) return std::nullopt;
  return out;
}

std::optional<Bytes> aead_open(const AeadKey& key, const AeadNonce& nonce, ByteView sealed,
                               ByteView associated_data) {
  if (sealed.size() < kAeadTagSize) return std::nullopt;
  const std::size_t size = sealed.size() - kAeadTagSize;
  Bytes out(size);
  AeadStream aead(key, nonce, AeadStream::Mode::Open, associated_data);
  if (!aead.update(sealed.data(), out.data(), size) || !aead.open_final(sealed.data() + size)) {
    secure_zero(out);
    return std::nullopt;
  }
  return out;
}

bool aead_seal_in_place(const AeadKey& key, const AeadNonce& nonce, std::span<std::uint8_t> buffer,
                        ByteView associated_data) {
  if (buffer.size() < kAeadTagSize) return false;
  const std::size_t plain = buffer.size() - kAeadTagSize;
  if (plain > kMessageLimit) return false;
  AeadStream aead(key, nonce, AeadStream::Mode::Seal, associated_data);
  return aead.update(buffer.data(), buffer.data(), plain) && aead.seal_final(buffer.data() + plain);
}

std::optional<std::size_t> aead_open_in_place(const AeadKey& key, const AeadNonce& nonce,
                                              std::span<std::uint8_t> sealed, ByteView associated_data) {
  if (sealed.size() < kAeadTagSize) return std::nullopt;
  const std::size_t size = sealed.size() - kAeadTagSize;
  if (size > kMessageLimit) return std::nullopt;
  AeadStream aead(key, nonce, AeadStream::Mode::Open, associated_data);
  const bool updated = aead.update(sealed.data(), sealed.data(), size);
  if (!updated || !aead.open_final(sealed.data() + size)) {
    // Unverified plaintext never stays behind: ciphering again gives back the sealed bytes.
    if (updated) {
      AeadStream again(key, nonce, AeadStream::Mode::Seal, associated_data);
      again.update(sealed.data(), sealed.data(), size);
    }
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
