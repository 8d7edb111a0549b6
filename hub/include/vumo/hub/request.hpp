#pragma once
// Reading a JSON-RPC request body: what is a request, and how a body that is none is refused.

#include <cstddef>
#include <string>
#include <string_view>

#include "vumo/core/json.hpp"
#include "vumo/core/result.hpp"

namespace vumo::hub {

inline constexpr std::size_t kMaxRequestBodyBytes = 2'097'152;

struct RpcRequest {
  core::Value id;  // null when absent
  std::string method;
  core::Value params;  // null when absent
};

// A body that is no request: the HTTP status and the plain text that answer it.
struct BodyRefusal {
  unsigned status = 400;
  std::string text;
};

// Content types of JSON: application/json, application/…+json, with parameters or not.
bool is_json_content_type(std::string_view value);

Result<RpcRequest, BodyRefusal> read_rpc_request(std::string_view body);

}  // namespace vumo::hub
