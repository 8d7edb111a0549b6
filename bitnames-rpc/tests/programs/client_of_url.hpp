#pragma once
// The node client of the URL a test program was given on its command line.

#include <cstdio>

#include "vumo/rpc/transport.hpp"

namespace vumo::rpc::testing {

// The client, or null after printing why the URL gives none.
inline RpcClientRef client_of_url(const char* url) {
  auto endpoint = rpc_endpoint(url);
  if (!endpoint) {
    std::fprintf(stderr, "%s\n", endpoint.error().display().c_str());
    return nullptr;
  }
  auto client = build_rpc_client(std::move(*endpoint));
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().display().c_str());
    return nullptr;
  }
  return std::move(*client);
}

}  // namespace vumo::rpc::testing
