// Keeping the managed node connected: while it reports no peer, the configured ones are dialled.

#include "vumo/app/node_setup/managed_node.hpp"
#include "vumo/app/tasks/background.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {

std::vector<std::string> peer_dial_pass(rpc::RpcClient& client, const std::vector<std::string>& peers) {
  // A node that cannot say how many peers it has is dialled as one that has none.
  if (auto reported = rpc::list_peers(client); reported && !reported->empty()) return {};
  std::vector<std::string> dialled;
  for (const auto& peer : peers) {
    if (auto answer = rpc::connect_peer(client, peer))
      log_info(kNodeSetupTarget, "dialled", {{"peer", peer}});
    else
      log_warn(kNodeSetupTarget, "could not reach peer", {{"peer", peer}, {"err", answer.error().display()}});
    dialled.push_back(peer);
  }
  return dialled;
}

PeerDialTasks::PeerDialTasks(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

PeerDialTasks::~PeerDialTasks() { stop(); }

void PeerDialTasks::start(std::vector<std::string> peers, rpc::RpcClientRef client) {
  std::lock_guard lock(mutex_);
  if (stopped_ || !client) return;
  tasks_.emplace_back([clock = clock_, peers = std::move(peers), client = std::move(client)](std::stop_token stop) {
    run_periodic(*clock, kPeerDialPeriodMs, stop, [&] { peer_dial_pass(*client, peers); });
  });
}

void PeerDialTasks::stop() {
  std::vector<std::jthread> ending;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ending.swap(tasks_);
  }
  for (auto& t : ending) t.request_stop();
  // The jthreads join as `ending` goes; a pass under way ends with its node call.
}

std::size_t PeerDialTasks::started() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

std::shared_ptr<NodeSetupServices> default_node_setup_services() {
  // The desktop program ends without unwinding, so the tasks of this one are never joined.
  static auto* services = [] {
    auto* s = new std::shared_ptr<NodeSetupServices>(std::make_shared<NodeSetupServices>());
    (*s)->release = release_for_platform();
    (*s)->dial_tasks = std::make_shared<PeerDialTasks>(system_clock());
    return s;
  }();
  return *services;
}

}  // namespace vumo::app
