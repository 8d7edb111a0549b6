#pragma once
// The task in which the own hub serves until serving fails or the hub is stopped.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "vumo/app/state.hpp"
#include "vumo/core/network_interfaces.hpp"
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

// Cancelling never waits: the state's shutdown cancels the hub under the write lock while a
// request being served may be waiting for that lock. The thread owns what it uses, so it can
// finish after the handle is gone.
class HubServingTask {
 public:
  explicit HubServingTask(std::shared_ptr<HubServer> server);
  // Cancels serving.
  ~HubServingTask();
  HubServingTask(const HubServingTask&) = delete;
  HubServingTask& operator=(const HubServingTask&) = delete;

  bool is_finished() const;
  // Asks serving to end and returns at once; a cancelled task logs nothing.
  void abort();
  // Waits up to `limit` for the task to end; true when it has.
  bool wait_finished(std::chrono::milliseconds limit);

  struct Shared {
    std::shared_ptr<HubServer> server;
    std::stop_source stop;
    mutable std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
  };

 private:
  std::shared_ptr<Shared> shared_;
};

// Spawns the serving task: ERROR "hub stopped" {err} when serving fails, nothing when cancelled.
std::shared_ptr<HubServingTask> serve_hub(std::shared_ptr<HubServer> server);

// Where others reach a hub listening on `bound_host` (an address literal without brackets) and
// `port`: the user's public address when one is given; else the listening address when it is a
// specific one; for a wildcard, the first address of the machine in that family (loopback only
// when it has no other). "192.0.2.7:7777" or "[2001:db8::7]:7777".
struct HubReach {
  std::string address;
  bool loopback_only = false;
};
HubReach own_hub_reach(const std::vector<core::NetworkInterface>& interfaces, std::string_view bound_host,
                       std::uint16_t port, std::string_view public_addr);

// The state's record of the running hub, bound to its task.
OwnHubRunning own_hub_running(std::shared_ptr<HubServingTask> task, std::filesystem::path data_dir,
                              std::string socket_addr);

}  // namespace vumo::app
