#include "vumo/app/node/node_client.hpp"

#include "vumo/app/dispatch/error_conversions.hpp"

namespace vumo::app {

rpc::RpcResult<rpc::RpcEndpoint> node_endpoint(const NodeSettings& node, const std::optional<std::string>& secret) {
  VUMO_TRY_ASSIGN(auto endpoint, rpc::rpc_endpoint(node.url));
  endpoint.timeout = std::chrono::seconds(node_timeout_secs(node));
  // Repeatable calls (reads, verifications, signatures) keep their connections between commands;
  // every other call still opens its own, so a node that closes one unanswered is shown to the
  // user rather than hidden by a resend.
  switch (node.auth_kind) {
    case AuthKind::None: endpoint.auth = rpc::RpcAuth::none(); break;
    case AuthKind::Basic: endpoint.auth = rpc::RpcAuth::basic(node.username, secret.value_or(std::string())); break;
    case AuthKind::Bearer: endpoint.auth = rpc::RpcAuth::bearer(secret.value_or(std::string())); break;
  }
  return endpoint;
}

bool node_uses_auth(const NodeSettings& node) { return node.auth_kind != AuthKind::None; }

Result<rpc::RpcClientRef, CommandError> build_node_client(const Settings& settings,
                                                         const std::optional<std::string>& secret) {
  auto endpoint = node_endpoint(settings.node, secret);
  if (!endpoint) return Unexpected(command_error_from_rpc(std::move(endpoint).error()));
  auto client = rpc::build_rpc_client(std::move(*endpoint));
  if (!client) return Unexpected(command_error_from_rpc(std::move(client).error()));
  return std::move(*client);
}

}  // namespace vumo::app
