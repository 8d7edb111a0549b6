/*
 * Builds hub clients from an address and translates RPC errors into hub errors; both construction
 * steps report failure as a bad address.
 */
#include "vumo/rpc/hub_client.hpp"

#include "vumo/core/text.hpp"

namespace vumo::rpc {

core::HubError hub_error_from_rpc(std::string_view url, const RpcError& error) {
  // An Rpc error means the hub answered and declined; every other kind, rejected credentials
  // included, is reported as unreachable.
  if (error.kind == RpcError::Kind::Rpc) return core::HubError::refused(url, error.message);
  return core::HubError::unreachable(url, error.display());
}

HubResult<HubClient> hub_client_new(std::string_view url) { return hub_client_new(url, {}); }

HubResult<HubClient> hub_client_new(std::string_view url, std::vector<std::string> pinned) {
  const std::string trimmed(core::trim(url));
  auto endpoint = rpc_endpoint(trimmed);
  if (!endpoint) return Unexpected(core::HubError::bad_address(trimmed));
  endpoint->pinned_addresses = std::move(pinned);
  auto client = build_rpc_client(std::move(*endpoint));
  if (!client) return Unexpected(core::HubError::bad_address(trimmed));
  return HubClient{trimmed, std::move(*client)};
}

}  // namespace vumo::rpc
