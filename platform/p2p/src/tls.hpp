#pragma once
// The TLS side of the transport: certificates made in memory from the endpoint's seed, and the
// check of the one certificate a peer presents.

#include <gnutls/gnutls.h>

#include <string>

#include "vumo/core/result.hpp"
#include "vumo/platform/p2p.hpp"

namespace vumo::p2p::detail {

// TLS 1.3 only; the middlebox compatibility records mean nothing inside QUIC.
inline constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// Credentials holding one self-signed certificate of `kind` (the Ed25519 one made from `seed`,
// the others from fresh keys), or no certificate at all for CertificateKind::None.
Result<gnutls_certificate_credentials_t, std::string> make_credentials(const Seed& seed, CertificateKind kind);

// The key of the peer's certificate: exactly one self-issued Ed25519 certificate is accepted.
Result<EndpointId, std::string> peer_key(gnutls_session_t session);

std::string gnutls_text(int code);

}  // namespace vumo::p2p::detail
