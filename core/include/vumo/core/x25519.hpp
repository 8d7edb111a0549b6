#pragma once
// X25519 (RFC 7748) Diffie-Hellman on 32-byte keys.

#include <array>
#include <cstdint>
#include <optional>

namespace vumo::core {

using X25519Key = std::array<std::uint8_t, 32>;

// The public key of a secret (clamped inside the operation; the secret is not changed).
X25519Key x25519_public(const X25519Key& secret);

// The shared secret of our secret and the peer's public key, or nothing when the peer key is of
// low order (the result would be all zeros and carry no secret at all).
std::optional<X25519Key> x25519(const X25519Key& secret, const X25519Key& peer_public);

}  // namespace vumo::core
