#include <fmt/format.h>

#include "vumo/core/text.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::rpc {

RpcResult<Url> parse_endpoint_url(std::string_view text) {
  // Error texts quote the argument as passed, but never its user name or password.
  const auto quoted = [text] { return redact_url_text(text); };
  // A text this long is no address of a node, and the HTTP client would refuse it only at the
  // first call, naming another cause; its quote is shortened.
  if (text.size() > kMaxEndpointUrlBytes)
    return Unexpected(RpcError::invalid_endpoint(fmt::format("{}: longer than {} bytes",
                                                             core::truncate_chars(quoted(), 300), kMaxEndpointUrlBytes)));
  auto url = parse_url(text);
  if (!url) return Unexpected(RpcError::invalid_endpoint(fmt::format("{}: {}", quoted(), url.error())));
  if (url->scheme != "http" && url->scheme != "https")
    return Unexpected(RpcError::invalid_endpoint(
        fmt::format("{}: unsupported scheme `{}` (use http or https)", quoted(), url->scheme)));
  if (!url->host || url->host->empty())
    return Unexpected(RpcError::invalid_endpoint(fmt::format("{}: missing host", quoted())));
  return std::move(url).value();
}

RpcResult<RpcEndpoint> rpc_endpoint(std::string_view text) {
  VUMO_TRY_ASSIGN(Url url, parse_endpoint_url(text));
  RpcEndpoint endpoint;
  endpoint.url = std::move(url);
  return endpoint;
}

}  // namespace vumo::rpc
