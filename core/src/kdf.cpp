#include "vumo/core/kdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>

namespace vumo::core {

namespace {
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// OpenSSL's params take non-const pointers even for inputs it only reads.
void* mutable_data(ByteView v) {
  static std::uint8_t empty = 0;
  return v.empty() ? &empty : const_cast<std::uint8_t*>(v.data());
}
// Fetched once: a fetch looks the algorithm up among the providers under a lock, which costs more
// than the MAC itself on short inputs. Fetched algorithms are shared safely between threads.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}
}  // namespace

Hash32 hmac_sha256(ByteView key, ByteView message) {
  Hash32 out{};
  EVP_MAC* mac = hmac_algorithm();
  std::unique_ptr<EVP_MAC_CTX, KdfFree> ctx(mac ? EVP_MAC_CTX_new(mac) : nullptr);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::size_t written = 0;
  // An empty key is valid HMAC; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t zero = 0;
  const std::uint8_t* key_ptr = key.empty() ? &zero : key.data();
  if (!ctx || EVP_MAC_init(ctx.get(), key_ptr, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
    // Only a broken OpenSSL installation gets here; a zero tag must never pass for a real one.
    std::abort();
  }
  return out;
}

std::optional<Bytes> hkdf_sha256(ByteView salt, ByteView input_key, ByteView info, std::size_t length) {
  if (length == 0 || length > 255 * 32) return std::nullopt;
  EVP_KDF* kdf = hkdf_algorithm();
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(kdf ? EVP_KDF_CTX_new(kdf) : nullptr);
  if (!ctx) return std::nullopt;
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutable_data(input_key), input_key.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutable_data(salt), salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutable_data(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    secure_zero(out);
    return std::nullopt;
  }
  return out;
}

}  // namespace vumo::core
