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

#include "vumo/app/state/state.hpp"
#include "vumo/core/network_interfaces.hpp"
#include "vumo/core/result.hpp"
#include "vumo/services/hub_service.hpp"

namespace vumo::app {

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
