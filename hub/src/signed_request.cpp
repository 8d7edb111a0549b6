#include "vumo/hub/signed_request.hpp"

#include <chrono>

#include <fmt/format.h>

#include "vumo/core/hub.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/rpc/methods.hpp"

namespace vumo::hub {

Result<SignedRequest, std::string> check_request_form(std::string_view name, std::string_view signature,
                                                      std::uint64_t at_ms, std::uint64_t now_ms) {
  if (!is_fresh(at_ms, now_ms))
    return Unexpected(std::string("that request is too old (or your clock is wrong); sign a fresh one"));
  auto normalized = core::normalize_signature_hex(signature);
  if (!normalized) return Unexpected(normalized.error().display());
  auto hash = core::bitname_hash(name);
  if (!hash) return Unexpected(hash.error().display());
  return SignedRequest{std::move(*normalized), *hash};
}

Result<Ok, std::string> check_request_signer(rpc::RpcClient& node, std::string_view name, std::string_view statement,
                                             const SignedRequest& request) {
  auto record = rpc::bitname_data(node, request.name_hash);
  if (!record) return Unexpected(fmt::format("cannot check the signature: {}", record.error().display()));
  if (!*record) return Unexpected(core::HubError::not_registered(name).display());
  const auto& key = (*record)->data.signing_pubkey;
  if (!key) return Unexpected(core::HubError::no_signing_key(name).display());

  auto verified = rpc::verify_signature(node, request.signature, *key, rpc::SignatureKind::Arbitrary, statement);
  if (!verified) return Unexpected(fmt::format("cannot check the signature: {}", verified.error().display()));
  if (!*verified) return Unexpected(fmt::format("the signature isn't from `{}`'s current signing key", name));
  return Ok{};
}

Result<Ok, std::string> check_signed_request(rpc::RpcClient& node, std::string_view name, std::string_view statement,
                                             std::string_view signature, std::uint64_t at_ms, std::uint64_t now_ms) {
  VUMO_TRY_ASSIGN(const SignedRequest request, check_request_form(name, signature, at_ms, now_ms));
  return check_request_signer(node, name, statement, request);
}

std::uint64_t hub_now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace vumo::hub
