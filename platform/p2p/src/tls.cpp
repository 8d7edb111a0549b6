/*
 * Makes the TLS credentials an endpoint presents and turns a peer's certificate into the id it is
 * known by. make_credentials loads or generates a key, self-signs a certificate over it and hands
 * the credentials to the caller, who then owns them. peer_key asks the cache first, checks a
 * certificate it does not find there, and adds it once every check has passed. Failures come back
 * as text in a Result.
 */
#include "tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <cstring>
#include <ctime>

namespace vumo::p2p::detail {

std::string gnutls_text(int code) { return gnutls_strerror(code); }

namespace {

template <class T, void (*Free)(T)>
struct Owned {
  T value{};
  ~Owned() {
    if (value) Free(value);
  }
};

Result<Ok, std::string> check(int rv, const char* what) {
  if (rv < 0) return Unexpected(std::string(what) + ": " + gnutls_strerror(rv));
  return Ok{};
}

}  // namespace

Result<gnutls_certificate_credentials_t, std::string> make_credentials(const Seed& seed, CertificateKind kind) {
  gnutls_certificate_credentials_t cred = nullptr;
  VUMO_TRY(check(gnutls_certificate_allocate_credentials(&cred), "cannot allocate TLS credentials"));
  if (kind == CertificateKind::None) return cred;
  // From here on a failure has to leave through `fail`: `cred` is a plain handle, unlike the key
  // and the certificate in Owned, and would leak.
  auto fail = [&](Result<Ok, std::string> r) -> Result<gnutls_certificate_credentials_t, std::string> {
    gnutls_certificate_free_credentials(cred);
    return Unexpected(r.error());
  };

  Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit> key;
  if (auto r = check(gnutls_x509_privkey_init(&key.value), "cannot make a key"); !r) return fail(r);
  if (kind == CertificateKind::Ed25519) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    // libsodium's secret key is the seed followed by the public key. The import below needs only
    // `pk` and the seed, so this copy is wiped at once.
    sodium_memzero(sk, sizeof sk);
    gnutls_datum_t x{pk, 32};
    gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
    if (auto r = check(gnutls_x509_privkey_import_ecc_raw(key.value, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k),
                       "cannot load the Ed25519 key");
        !r)
      return fail(r);
  } else {
    const auto pk = kind == CertificateKind::Rsa ? GNUTLS_PK_RSA : GNUTLS_PK_ECDSA;
    // For ECDSA this is a curve packed into the bits argument, not a key size.
    const unsigned bits = kind == CertificateKind::Rsa ? 2048 : GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1);
    if (auto r = check(gnutls_x509_privkey_generate(key.value, pk, bits, 0), "cannot make a key"); !r) return fail(r);
  }

  Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit> crt;
  if (auto r = check(gnutls_x509_crt_init(&crt.value), "cannot make a certificate"); !r) return fail(r);
  const unsigned char serial[] = {0x01};
  const std::time_t now = std::time(nullptr);
  const char cn[] = "vumo";
  // One `rv` runs through the chain: the first negative code skips the later steps and reaches the
  // single check after signing.
  int rv = gnutls_x509_crt_set_version(crt.value, 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt.value, serial, sizeof serial);
  // Valid from one day ago to 3,650 days ahead, so a clock up to a day behind still finds it
  // begun.
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt.value, now - 24 * 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt.value, now + 10LL * 365 * 24 * 3600);
  // Subject and issuer get the same name, which the issuer check in peer_key needs.
  if (rv >= 0) rv = gnutls_x509_crt_set_dn_by_oid(crt.value, GNUTLS_OID_X520_COMMON_NAME, 0, cn, sizeof cn - 1);
  if (rv >= 0) rv = gnutls_x509_crt_set_issuer_dn_by_oid(crt.value, GNUTLS_OID_X520_COMMON_NAME, 0, cn, sizeof cn - 1);
  if (rv >= 0) rv = gnutls_x509_crt_set_key(crt.value, key.value);
  // Signing comes last because the signature covers the fields set above. Ed25519 fixes its own
  // hash, so none is named for it.
  if (rv >= 0)
    rv = gnutls_x509_crt_sign2(crt.value, crt.value, key.value,
                               kind == CertificateKind::Ed25519 ? GNUTLS_DIG_UNKNOWN : GNUTLS_DIG_SHA256, 0);
  if (auto r = check(rv, "cannot make the certificate"); !r) return fail(r);
  if (auto r = check(gnutls_certificate_set_x509_key(cred, &crt.value, 1, key.value), "cannot use the certificate"); !r)
    return fail(r);
  return cred;
}

namespace {

std::string der_bytes(const gnutls_datum_t& der) { return std::string(reinterpret_cast<const char*>(der.data), der.size); }

}  // namespace

// The pointer leads into the map and holds only until `add` clears it; peer_key copies the id at
// once.
const EndpointId* CheckedCertificates::find(const gnutls_datum_t& der) const {
  auto it = by_der_.find(der_bytes(der));
  return it == by_der_.end() ? nullptr : &it->second;
}

void CheckedCertificates::add(const gnutls_datum_t& der, const EndpointId& id) {
  // Bounded: many peers seen once each start it afresh.
  if (by_der_.size() >= kMax) by_der_.clear();
  // With 256 held, the next certificate becomes the only entry.
  by_der_.emplace(der_bytes(der), id);
}

Result<EndpointId, std::string> peer_key(gnutls_session_t session, CheckedCertificates& checked) {
  unsigned count = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &count);
  if (list == nullptr || count == 0) return Unexpected(std::string("the peer presented no certificate"));
  if (count != 1) return Unexpected(std::string("the peer presented a chain of certificates, not one"));
  if (const EndpointId* known = checked.find(list[0])) return *known;
  Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit> crt;
  if (gnutls_x509_crt_init(&crt.value) < 0 || gnutls_x509_crt_import(crt.value, &list[0], GNUTLS_X509_FMT_DER) < 0)
    return Unexpected(std::string("the peer's certificate does not read"));
  if (gnutls_x509_crt_get_pk_algorithm(crt.value, nullptr) != GNUTLS_PK_EDDSA_ED25519)
    return Unexpected(std::string("the peer's certificate does not hold an Ed25519 key"));
  if (gnutls_x509_crt_check_issuer(crt.value, crt.value) == 0)
    return Unexpected(std::string("the peer's certificate is not self-signed"));
  // Possession of the key is proven by the handshake itself; this holds the certificate to
  // being its own issuer.
  unsigned status = 0;
  // A negative return means the verification could not run, a nonzero status that it ran and found
  // against the certificate; either refuses the peer. With the time checks off, an expired
  // certificate or a wrong clock is no reason to refuse.
  if (gnutls_x509_crt_verify(crt.value, &crt.value, 1,
                             GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS,
                             &status) < 0 ||
      status != 0)
    return Unexpected(std::string("the peer's certificate is not self-signed"));
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  if (gnutls_x509_crt_get_pk_ecc_raw(crt.value, &curve, &x, &y) < 0)
    return Unexpected(std::string("the peer's certificate does not read"));
  EndpointId id{};
  // The exact length is required before the copy, so it can neither overrun `id` nor leave its
  // tail zero. Both buffers are freed before the result is judged.
  const bool fits = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == id.size();
  if (fits) std::memcpy(id.data(), x.data, id.size());
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (!fits) return Unexpected(std::string("the peer's certificate does not hold an Ed25519 key"));
  checked.add(list[0], id);
  return id;
}

}  // namespace vumo::p2p::detail
