#pragma once
// A JSON-RPC client bound to one hub, whose failures are hub errors.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vumo/core/hub.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::rpc {

template <class T>
using HubResult = Result<T, core::HubError>;

// A JSON-RPC error object from the hub is Refused with the hub's message; any other failure is
// Unreachable with the failure's text.
core::HubError hub_error_from_rpc(std::string_view url, const RpcError& error);

struct HubClient {
  std::string url;  // as the caller gave it, trimmed
  RpcClientRef client;

  // One hub call with a result conversion (see conversions.hpp).
  template <class Reader>
  auto call(std::string_view method, const Value& params, Reader&& read) const
      -> HubResult<typename std::invoke_result_t<Reader, Value>::value_type> {
    auto r = rpc::call(*client, method, params, std::forward<Reader>(read));
    if (!r) return Unexpected(hub_error_from_rpc(url, r.error()));
    return std::move(*r);
  }
};

// BadAddress with the trimmed text when it is not a usable http or https URL.
HubResult<HubClient> hub_client_new(std::string_view url);
// The same, its host name reached only at `pinned` (numeric addresses); none pins nothing.
HubResult<HubClient> hub_client_new(std::string_view url, std::vector<std::string> pinned);

}  // namespace vumo::rpc
