#pragma once
// The core's view of the node, served by a node client.

#include <memory>

#include "vumo/core/node_access.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::rpc {

// Node failures reach the core as NodeFailure holding the RpcError whole (read it back with
// failure.as<rpc::RpcError>()).
class RpcNodeAccess final : public core::NodeAccess {
 public:
  explicit RpcNodeAccess(RpcClientRef client) : client_(std::move(client)) {}

  Result<std::optional<core::NameRecord>, core::NodeFailure> bitname_data(const core::Hash32& name_hash) override;
  Result<std::string, core::NodeFailure> sign_arbitrary_msg(std::string_view verifying_key,
                                                            std::string_view message) override;
  Result<core::Bytes, core::NodeFailure> decrypt_msg(std::string_view encryption_key,
                                                     std::string_view ciphertext) override;

  RpcClient& client() const { return *client_; }

 private:
  RpcClientRef client_;
};

inline core::NodeFailure node_failure(RpcError error) { return core::NodeFailure::from(std::move(error)); }

}  // namespace vumo::rpc
