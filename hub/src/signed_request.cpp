#include "vumo/hub/signed_request.hpp"

#include <chrono>

#include <fmt/format.h>

#include "vumo/core/hub.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/rpc/methods.hpp"

namespace vumo::hub {

Result<Ok, std::string> check_signed_request(rpc::RpcClient& node, std::string_view name, std::string_view statement,
                                             std::string_view signature, std::uint64_t at_ms, std::uint64_t now_ms) {
  if (!is_fresh(at_ms, now_ms))
    return Unexpected(std::string("that request is too old (or your clock is wrong); sign a fresh one"));
  auto normalized = core::normalize_signature_hex(signature);
  if (!normalized) return Unexpected(normalized.error().display());
  auto hash = core::bitname_hash(name);
  if (!hash) return Unexpected(hash.error().display());

  auto record = rpc::bitname_data(node, *hash);
  if (!record) return Unexpected(fmt::format("cannot check the signature: {}", record.error().display()));
  if (!*record) return Unexpected(core::HubError::not_registered(name).display());
  const auto& key = (*record)->data.signing_pubkey;
  if (!key) return Unexpected(core::HubError::no_signing_key(name).display());

  auto verified = rpc::verify_signature(node, *normalized, *key, rpc::SignatureKind::Arbitrary, statement);
  if (!verified) return Unexpected(fmt::format("cannot check the signature: {}", verified.error().display()));
  if (!*verified) return Unexpected(fmt::format("the signature isn't from `{}`'s current signing key", name));
  return Ok{};
}

std::uint64_t hub_now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace vumo::hub
