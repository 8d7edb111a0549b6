#pragma once
// The hub's HTTP server: its router over the store, served on one listener.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vumo/core/result.hpp"
#include "vumo/hub/http_server.hpp"
#include "vumo/hub/store.hpp"
#include "vumo/services/hub_service.hpp"

namespace vumo::hub {

struct HubServerOptions {
  // Never more than the descriptor limit leaves (connection_cap).
  std::size_t max_connections = 1024;
  // A request must arrive whole within this of the connection's start or the previous answer;
  // an answer must be taken within it.
  std::chrono::milliseconds request_time{30'000};
  // Node calls and file work; document lookups have a small pool of their own, so a hub that
  // resolves its own documents never waits behind its own slow calls.
  std::size_t workers = 64;
  // Threads that read requests and write answers (the HTTP layer's own work), at most one for
  // each of the machine's cores.
  std::size_t http_threads = 4;
  std::size_t lookup_workers = 4;
  // Name resolutions (the name routes, the profile checks of channel posts) in flight at once;
  // further ones wait. Apart from the workers, so mail and publications never wait behind a
  // slow name server.
  std::size_t resolution_workers = 32;
  OpenOptions open;
  // The announced public port is the one bound (a hub asked to listen on port 0).
  bool public_port_is_bound = false;
};

inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

// Router answers that need no store: CORS preflight, 404 and 405, the content type check.
// None when the request goes on to have its body read.
std::optional<HttpResponse> route_head(const HttpRequest& head);
// Percent-decodes one path segment; none when the bytes are not UTF-8.
std::optional<std::string> decode_segment(std::string_view segment);

// Opens the store (its failure text), then binds `address` (an IP literal without brackets).
Result<app::StartedHub, std::string> start_hub_server(HubConfig config, const std::string& address, std::uint16_t port,
                                                      HubServerOptions options = {});

// Lets the application start hubs (own-hub commands).
void install_hub_server();

}  // namespace vumo::hub
