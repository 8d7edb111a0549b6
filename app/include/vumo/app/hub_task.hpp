#pragma once
// The task in which the own hub serves until serving fails or the hub is stopped.

#include <atomic>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "vumo/app/state.hpp"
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

class HubServingTask {
 public:
  explicit HubServingTask(std::shared_ptr<HubServer> server);
  ~HubServingTask();
  HubServingTask(const HubServingTask&) = delete;
  HubServingTask& operator=(const HubServingTask&) = delete;

  bool is_finished() const { return finished_.load(); }
  // Cancels serving and waits for the task to end; a cancelled task logs nothing.
  void abort();

 private:
  std::shared_ptr<HubServer> server_;
  std::atomic<bool> finished_{false};
  std::jthread thread_;
};

// Spawns the serving task: ERROR "hub stopped" {err} when serving fails, nothing when cancelled.
std::shared_ptr<HubServingTask> serve_hub(std::shared_ptr<HubServer> server);

// The state's record of the running hub, bound to its task.
OwnHubRunning own_hub_running(std::shared_ptr<HubServingTask> task, std::filesystem::path data_dir,
                              std::string socket_addr);

}  // namespace vumo::app
