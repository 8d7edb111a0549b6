#pragma once
// The task in which the own hub serves until serving fails or the hub is stopped.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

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

// The state's record of the running hub, bound to its task.
OwnHubRunning own_hub_running(std::shared_ptr<HubServingTask> task, std::filesystem::path data_dir,
                              std::string socket_addr);

}  // namespace vumo::app
