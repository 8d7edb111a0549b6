#pragma once
// The node connection built from the node section of the settings and the node secret.

#include <optional>
#include <string>

#include "vumo/app/dispatch/command_error.hpp"
#include "vumo/app/state/settings.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::app {

// The endpoint from `url`, the bounded time-out and the authentication of `auth_kind`
// (a missing secret gives an empty password or token).
rpc::RpcResult<rpc::RpcEndpoint> node_endpoint(const NodeSettings& node, const std::optional<std::string>& secret);

bool node_uses_auth(const NodeSettings& node);

// A client shared by every command, or the error the node settings produced.
Result<rpc::RpcClientRef, CommandError> build_node_client(const Settings& settings,
                                                         const std::optional<std::string>& secret);

}  // namespace vumo::app
