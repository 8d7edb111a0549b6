#pragma once
// The TLS side of the transport: certificates made in memory from the endpoint's seed, and the
// check of the one certificate a peer presents.

#include <gnutls/gnutls.h>

#include <cstddef>
#include <string>
#include <unordered_map>

#include "vumo/core/result.hpp"
#include "vumo/platform/p2p.hpp"

namespace vumo::p2p::detail {

// TLS 1.3 only; the middlebox compatibility records mean nothing inside QUIC. Every peer runs
// this layer, so the key exchange is X25519 alone: a client makes one key share instead of one
// for each kind of group it offers.
inline constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:%DISABLE_TLS13_COMPAT_MODE";

// Credentials holding one self-signed certificate of `kind` (the Ed25519 one made from `seed`,
// the others from fresh keys), or no certificate at all for CertificateKind::None.
Result<gnutls_certificate_credentials_t, std::string> make_credentials(const Seed& seed, CertificateKind kind);

// Certificates that passed the check, by their exact bytes, with the key each holds: a peer that
// connects again presents the same certificate, and its signature need not be checked again.
class CheckedCertificates {
 public:
  static constexpr std::size_t kMax = 256;
  const EndpointId* find(const gnutls_datum_t& der) const;
  void add(const gnutls_datum_t& der, const EndpointId& id);

 private:
  std::unordered_map<std::string, EndpointId> by_der_;
};

// The key of the peer's certificate: exactly one self-issued Ed25519 certificate is accepted.
Result<EndpointId, std::string> peer_key(gnutls_session_t session, CheckedCertificates& checked);

std::string gnutls_text(int code);

}  // namespace vumo::p2p::detail
