#pragma once
// The managed node as a child process: its command line, its launch with the log file as its
// output, the child's handle (exit question without waiting, termination, reaping), the log's
// last lines, and the peer dialling that keeps it connected.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "vumo/app/node_setup/node_setup.hpp"
#include "vumo/app/state/settings.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/core/result.hpp"
#include "vumo/rpc/transport.hpp"
#include "vumo/services/clock.hpp"

namespace vumo::app {

inline constexpr std::uint16_t kDefaultMainchainGrpcPort = 50051;
inline constexpr std::uint64_t kPeerDialPeriodMs = 60'000;
inline constexpr std::size_t kNodeLogTailLines = 20;
inline constexpr std::string_view kNodeSetupTarget = "vumo_lib::commands::nodesetup";

struct MainchainEndpoint {
  std::string host;
  std::uint16_t port = kDefaultMainchainGrpcPort;
  bool operator==(const MainchainEndpoint&) const = default;
};
// Split at the last ":"; a port that is not a decimal number up to 65535 (one "+" allowed) is 50051.
MainchainEndpoint mainchain_endpoint(std::string_view grpc);

// The node's arguments after the program, in the order the node expects them.
std::vector<std::string> node_command_line(const NetworkSettings& network, const std::filesystem::path& data_folder);

std::string managed_rpc_url(std::uint16_t rpc_port);

// A child made by posix_spawn. Signals go only to a child not yet reaped.
class ChildProcess final : public ManagedNodeProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() override;
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  Result<bool, std::error_code> has_ended() override;
  // SIGTERM, up to 10 seconds, then SIGKILL; reaped in every case.
  void terminate_and_wait() override;

 private:
  std::mutex mutex_;
  pid_t pid_;
  bool reaped_ = false;
};

// Creates "data" and truncates "node.log" beside it, then starts `program` with input from
// "/dev/null", output and error to the log and no other descriptor of ours.
Result<ManagedNodeRunning, std::error_code> launch_node(const std::filesystem::path& program,
                                                        const std::filesystem::path& data_folder,
                                                        const NetworkSettings& network);

// The last lines of the file: "\n" ends a line, a "\r" before it is dropped; a file that is
// missing, unreadable or not UTF-8 gives "".
std::string log_tail(const std::filesystem::path& path, std::size_t lines = kNodeLogTailLines);

// One dialling pass: every configured peer, in order, when the node reports none or cannot say.
// The peers dialled (whatever the outcome).
std::vector<std::string> peer_dial_pass(rpc::RpcClient& client, const std::vector<std::string>& peers);

// The dial tasks of this run: each passes every 60 seconds on the clock until stop().
class PeerDialTasks {
 public:
  explicit PeerDialTasks(std::shared_ptr<Clock> clock);
  ~PeerDialTasks();
  PeerDialTasks(const PeerDialTasks&) = delete;
  PeerDialTasks& operator=(const PeerDialTasks&) = delete;

  void start(std::vector<std::string> peers, rpc::RpcClientRef client);
  // Asks every task to end and waits for them; later starts run nothing.
  void stop();
  std::size_t started() const;

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::jthread> tasks_;
};

// What the managed-node commands take beside the state: the release row (the build's unless a
// test program gives one), the download's limits, and the dial tasks.
struct NodeSetupServices {
  std::optional<NodeRelease> release;
  DownloadLimits limits;
  std::shared_ptr<PeerDialTasks> dial_tasks;
  // Installs run one at a time, starts too.
  std::mutex install_mutex;
  std::mutex start_mutex;
};

// The build's row and limits, the system clock.
std::shared_ptr<NodeSetupServices> default_node_setup_services();

}  // namespace vumo::app
