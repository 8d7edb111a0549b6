#pragma once
// What the application asks of a hub: a server to run over a bound listener, and the starter the
// hub library installs, so that the application never depends on the hub itself.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "vumo/core/result.hpp"

namespace vumo::app {

// The hub's router over a bound listener; the hub subject supplies it.
class HubServer {
 public:
  virtual ~HubServer() = default;
  // Accepts and serves connections until the listener fails (its error text) or `stop` is
  // requested; the listener is closed when it returns.
  virtual Result<Ok, std::string> serve(std::stop_token stop) = 0;
};

inline constexpr std::string_view kHubTarget = "vumo_hub";

// What a hub is started with; where it listens is given beside it.
struct HubConfig {
  std::string node_url;
  std::filesystem::path data_dir;
  std::optional<std::string> hub_name;
  std::uint64_t retention_days = 14;
  std::array<std::uint8_t, 4> public_ip{127, 0, 0, 1};
  std::uint16_t public_port = 7777;
  // Whether profile fetches may reach local-network addresses.
  bool allow_private = false;
  bool mailbox = true;
};

// A listening hub, not yet serving.
struct StartedHub {
  std::shared_ptr<HubServer> server;
  std::string socket_addr;  // the bound address: "127.0.0.1:7777", "[::1]:7777"
};

// Opens the hub's store and binds its listener (an IP address literal without brackets and a
// port); the failure's text. The hub library supplies it: the application cannot depend on it.
using HubStarter = std::function<Result<StartedHub, std::string>(HubConfig config, std::string address,
                                                                 std::uint16_t port)>;
void install_hub_starter(HubStarter starter);
// Empty when none was installed.
HubStarter installed_hub_starter();

}  // namespace vumo::app
