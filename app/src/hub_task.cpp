/*
 * Runs a hub server on its own thread for the lifetime of a task object, and wraps that task in
 * callbacks for whoever tracks the running hub. Stopping is cooperative: abort raises the stop
 * token given to serve and then waits for the thread.
 */
#include "vumo/app/hub_task.hpp"

#include <exception>
#include <utility>

#include "vumo/app/log.hpp"

namespace vumo::app {

HubServingTask::HubServingTask(std::shared_ptr<HubServer> server) : server_(std::move(server)) {
  thread_ = std::jthread([this](std::stop_token stop) {
    Result<Ok, std::string> served = Ok{};
    try {
      served = server_->serve(stop);
    } catch (const std::exception& e) {
      served = Unexpected(std::string(e.what()));
    }
    // A failure caused by the cancellation itself is no failure of the hub.
    if (!served && !stop.stop_requested()) log_error(kHubTarget, "hub stopped", {{"err", served.error()}});
    // Set last, after any failure has been logged.
    finished_.store(true);
  });
}

HubServingTask::~HubServingTask() { abort(); }

void HubServingTask::abort() {
  thread_.request_stop();
  // A thread cannot join itself, so a call from the serving thread only requests the stop. A
  // repeated call finds nothing joinable and returns.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::shared_ptr<HubServingTask> serve_hub(std::shared_ptr<HubServer> server) {
  return std::make_shared<HubServingTask>(std::move(server));
}

OwnHubRunning own_hub_running(std::shared_ptr<HubServingTask> task, std::filesystem::path data_dir,
                              std::string socket_addr) {
  OwnHubRunning running;
  running.data_dir = std::move(data_dir);
  running.socket_addr = std::move(socket_addr);
  // Both callbacks own the task, so it is not destroyed, and the hub not stopped by its
  // destructor, while either of them exists.
  running.is_finished = [task] { return task->is_finished(); };
  running.abort = [task] { task->abort(); };
  return running;
}

}  // namespace vumo::app
