/*
 * Runs a hub server on a detached thread and lets others ask it to stop, poll it or wait for its
 * end. The thread and the task object share one block of state, so either may outlive the other.
 * Also works out the address at which the hub can be reached.
 */
#include "vumo/app/tasks/hub_task.hpp"

#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vumo/core/text.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {

HubServingTask::HubServingTask(std::shared_ptr<HubServer> server) : shared_(std::make_shared<Shared>()) {
  shared_->server = std::move(server);
  // The lambda holds its own reference to the shared state, so destroying the task while serve is
  // still returning leaves the thread with valid memory.
  std::thread([shared = shared_] {
    const std::stop_token stop = shared->stop.get_token();
    Result<Ok, std::string> served = Ok{};
    try {
      served = shared->server->serve(stop);
    } catch (const std::exception& e) {
      // An exception leaving a thread would terminate the process, so it becomes an ordinary
      // failure.
      served = Unexpected(std::string(e.what()));
    }
    // A failure caused by the cancellation itself is no failure of the hub.
    if (!served && !stop.stop_requested()) log_error(kHubTarget, "hub stopped", {{"err", served.error()}});
    {
      // Set under the mutex so that wait_finished cannot miss the change between its test and its
      // sleep.
      std::lock_guard lock(shared->mutex);
      shared->finished = true;
    }
    shared->ended.notify_all();
  }).detach();
}

HubServingTask::~HubServingTask() { abort(); }

bool HubServingTask::is_finished() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->finished;
}

// Only requests the stop and returns at once; wait_finished tells whether the thread has ended.
void HubServingTask::abort() { shared_->stop.request_stop(); }

// Returns false if the limit passes first.
bool HubServingTask::wait_finished(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->ended.wait_for(lock, limit, [&] { return shared_->finished; });
}

std::shared_ptr<HubServingTask> serve_hub(std::shared_ptr<HubServer> server) {
  return std::make_shared<HubServingTask>(std::move(server));
}

// A configured public address wins, then the first reachable interface address, then loopback on
// the given port.
HubReach own_hub_reach(const std::vector<core::NetworkInterface>& interfaces, std::string_view bound_host,
                       std::uint16_t port, std::string_view public_addr) {
  const std::string_view given = core::trim(public_addr);
  if (!given.empty()) {
    const std::string_view host = given.substr(0, given.rfind(':'));
    return {std::string(given), core::is_loopback_text(host)};
  }
  const auto addresses = core::reachable_addresses(interfaces, bound_host, port);
  if (!addresses.empty()) {
    const std::string& first = addresses.front();
    std::string_view host = std::string_view(first).substr(0, first.rfind(':'));
    // "[::1]:7000" was cut at its last colon to "[::1]"; dropping the brackets leaves "::1".
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    return {first, core::is_loopback_text(host)};
  }
  const bool v6 = bound_host.find(':') != std::string_view::npos;
  return {v6 ? fmt::format("[::1]:{}", port) : fmt::format("127.0.0.1:{}", port), true};
}

OwnHubRunning own_hub_running(std::shared_ptr<HubServingTask> task, std::filesystem::path data_dir,
                              std::string socket_addr) {
  OwnHubRunning running;
  running.data_dir = std::move(data_dir);
  running.socket_addr = std::move(socket_addr);
  // Both closures own the task, whose destructor would otherwise stop the hub.
  running.is_finished = [task] { return task->is_finished(); };
  running.abort = [task] { task->abort(); };
  return running;
}

}  // namespace vumo::app
