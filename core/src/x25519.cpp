#include "vumo/core/x25519.hpp"

#include <sodium.h>

namespace vumo::core {

namespace {
void ensure_sodium_for_x25519() {
  static const int ready = sodium_init();
  (void)ready;
}
}  // namespace

X25519Key x25519_public(const X25519Key& secret) {
  ensure_sodium_for_x25519();
  X25519Key out{};
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

std::optional<X25519Key> x25519(const X25519Key& secret, const X25519Key& peer_public) {
  ensure_sodium_for_x25519();
  X25519Key out{};
  // libsodium refuses (returns -1) exactly when the shared point is all zeros.
  if (crypto_scalarmult(out.data(), secret.data(), peer_public.data()) != 0) {
    sodium_memzero(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace vumo::core
