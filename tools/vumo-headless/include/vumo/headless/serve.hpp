#pragma once
// The loopback bridge of `vumo-headless --serve PORT`: the embedded page and the page's calls and
// events over HTTP on 127.0.0.1, for browser tests. The run's random token is the credential; it
// travels in the page's address and in a request header, never in a cookie (cookies are not kept
// apart by port, so every other server on 127.0.0.1 would receive one):
//
//   GET  /, /index.html, …       the page (token as ?token=…, or the header X-Vumo-Token); its
//                                script, style sheet and icon need none (they hold nothing)
//   POST /ipc                    {"cmd":…,"args":{…}} with the header X-Vumo-Token
//                                → {"ok":…} or {"reject":…}, the reply's text as the backend wrote it
//   GET  /events?after=N&wait=S  the events after number N, waiting up to S seconds (at most
//                                and by default 25) for one:
//                                {"next":M,"events":[{"event":…,"payload":…},…]}; without
//                                after only events still to come
//   GET  /__vumo/ipc.js          the page's window.__VUMO_IPC__ over these two, with the token
//                                built in, for a browser-test harness to run before the page
//
// A wrong or missing token is answered 403, as is a Host header other than exactly
// "127.0.0.1:PORT" (so no other site's name can be pointed at it) and an Origin header other than
// exactly "http://127.0.0.1:PORT" (so no page of another port can use it).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/state/platform.hpp"
#include "vumo/core/result.hpp"
#include "vumo/platform/page.hpp"

namespace vumo::headless {

inline constexpr std::string_view kTokenHeader = "X-Vumo-Token";
inline constexpr std::string_view kBridgeScriptPath = "/__vumo/ipc.js";

// The port of "--serve PORT" (0: the system picks a free one); nothing without --serve.
Result<std::optional<std::uint16_t>, std::string> serve_port_from_args(int argc, char** argv);

// The first output line in serve mode: {"serve":"http://127.0.0.1:PORT/?token=…"}.
std::string serve_line(std::string_view url);

class BridgeServer {
 public:
  // Binds 127.0.0.1:port with a fresh random token; answers nothing until run().
  static Result<std::unique_ptr<BridgeServer>, std::string> listen(std::uint16_t port, platform::AssetTable assets);
  // Stops serving. Calls still in flight must have answered by then.
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  std::string url() const;

  // A sink that passes every event on to `also` and keeps it for the page to read.
  std::shared_ptr<app::EventSink> tee_events(std::shared_ptr<app::EventSink> also);

  // Starts answering on a thread of its own; calls go to `dispatcher`, which outlives the server.
  void run(app::Dispatcher& dispatcher);

  struct Core;

 private:
  explicit BridgeServer(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace vumo::headless
