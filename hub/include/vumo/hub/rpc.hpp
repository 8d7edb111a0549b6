#pragma once
// The JSON-RPC endpoint: reading a request body, the envelopes, and the method table.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vumo/core/json.hpp"
#include "vumo/hub/http_server.hpp"
#include "vumo/hub/request.hpp"
#include "vumo/hub/store.hpp"

namespace vumo::hub {

inline constexpr std::string_view kHubVersion = "0.1.2";

core::Value rpc_result_response(const core::Value& id, core::Value result);
core::Value rpc_error_response(const core::Value& id, int code, std::string_view message);
// A parameter by position (array) or key (object); null counts as missing.
const core::Value* rpc_param(const core::Value& params, std::size_t position, std::string_view key);

core::Value build_hub_info(const HubConfig& config);
core::Value build_resolver_info(const HubConfig& config);

// Where a method runs: at once on the I/O thread, on the workers (node calls, files), or on the
// pool kept for document lookups.
enum class RunOn { Here, Workers, Lookups, Resolutions };

struct Dispatch {
  RunOn run_on = RunOn::Here;
  std::function<core::Value()> run;  // gives the response envelope
};

// Matches the method and judges its parameters; what is left to run needs the store.
Dispatch dispatch_rpc(std::shared_ptr<HubStore> store, RpcRequest request);

}  // namespace vumo::hub
