// The managed node's child process: its command line, its launch and its end.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "vumo/app/node_setup/managed_node.hpp"
#include "vumo/core/text.hpp"
#include "vumo/services/files.hpp"

extern char** environ;

namespace vumo::app {
namespace {

constexpr auto kTermGrace = std::chrono::seconds(10);
constexpr auto kExitPoll = std::chrono::milliseconds(20);

std::error_code last_process_error() { return {errno, std::generic_category()}; }

std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Posix spawn attributes and actions, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

MainchainEndpoint mainchain_endpoint(std::string_view grpc) {
  const auto colon = grpc.rfind(':');
  if (colon == std::string_view::npos) return {std::string(grpc), kDefaultMainchainGrpcPort};
  return {std::string(grpc.substr(0, colon)), port_number(grpc.substr(colon + 1)).value_or(kDefaultMainchainGrpcPort)};
}

std::string managed_rpc_url(std::uint16_t rpc_port) { return "http://127.0.0.1:" + std::to_string(rpc_port); }

std::vector<std::string> node_command_line(const NetworkSettings& network, const std::filesystem::path& data_folder) {
  const MainchainEndpoint mainchain = mainchain_endpoint(network.mainchain_grpc);
  const std::string rpc = std::to_string(network.rpc_port);
  return {
      "--headless",
      "--network=" + network.network,
      "--datadir=" + data_folder.string(),
      "--network-magic=" + network.magic,
      "--mainchain-grpc-host=" + mainchain.host,
      "--mainchain-grpc-port=" + std::to_string(mainchain.port),
      "--rpc-addr=127.0.0.1:" + rpc,
      "--private-rpc-addr=127.0.0.1:" + rpc,
      "--net-addr=0.0.0.0:" + std::to_string(network.net_port),
      "--zmq-addr=127.0.0.1:" + std::to_string(network.zmq_port),
      "--log-level=info",
  };
}

// --- The child ---

ChildProcess::~ChildProcess() { terminate_and_wait(); }

Result<bool, std::error_code> ChildProcess::has_ended() {
  std::lock_guard lock(mutex_);
  if (reaped_) return true;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    reaped_ = true;
    return true;
  }
  if (got == 0) return false;
  return Unexpected(last_process_error());
}

void ChildProcess::terminate_and_wait() {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  // Signals go only to our own child while it is unreaped, so its pid cannot have been reused.
  ::kill(pid_, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + kTermGrace;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_ || (got < 0 && errno != EINTR)) {
      reaped_ = true;
      return;
    }
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(kExitPoll);
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

// --- The launch ---

namespace {

// Each launch starts the log empty: a new file, made exclusively beside it and renamed over it,
// so a link planted at the log's name is replaced rather than followed into its target.
Result<int, std::error_code> fresh_log(const std::filesystem::path& log_path) {
  auto fresh = log_path;
  fresh += ".new";
  if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) return Unexpected(last_process_error());
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(last_process_error());
  if (::rename(fresh.c_str(), log_path.c_str()) != 0) {
    const auto ec = last_process_error();
    ::close(fd);
    ::unlink(fresh.c_str());
    return Unexpected(ec);
  }
  return fd;
}

}  // namespace

Result<ManagedNodeRunning, std::error_code> launch_node(const std::filesystem::path& program,
                                                        const std::filesystem::path& data_folder,
                                                        const NetworkSettings& network) {
  VUMO_TRY(make_own_folder(data_folder));
  const auto log_path = data_folder.parent_path() / "node.log";
  auto opened = fresh_log(log_path);
  if (!opened) return Unexpected(opened.error());
  const int log_fd = *opened;

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, log_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, log_fd, 2);
  // Nothing else of ours reaches the node: no listening socket, no pipe, no store.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // Our blocked and ignored signals are not the node's: it must hear SIGTERM and SIGPIPE.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) {
    ::close(log_fd);
    return Unexpected(std::error_code(rc, std::generic_category()));
  }

  std::vector<std::string> args = node_command_line(network, data_folder);
  std::string program_text = program.string();
  std::vector<char*> argv{program_text.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  rc = posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  ::close(log_fd);
  if (rc != 0) return Unexpected(std::error_code(rc, std::generic_category()));
  return ManagedNodeRunning{std::make_unique<ChildProcess>(pid), managed_rpc_url(network.rpc_port), log_path};
}

// --- The log ---

std::string log_tail(const std::filesystem::path& path, std::size_t lines) {
  // The end of a log that may have grown for months: no line worth showing is longer than this.
  constexpr std::uint64_t kTailBytes = std::uint64_t{1} << 20;
  bool whole = true;
  auto text = read_file_tail(path, kTailBytes, &whole);
  if (!text) return {};
  std::string_view rest = *text;
  if (!whole) {
    // Read from inside a line: what comes before the first line break is half a line.
    const auto first = rest.find('\n');
    rest.remove_prefix(first == std::string_view::npos ? rest.size() : first + 1);
  }
  if (!core::utf8_valid(rest)) return {};
  std::vector<std::string_view> all;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    all.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const std::size_t from = all.size() > lines ? all.size() - lines : 0;
  std::string out;
  for (std::size_t i = from; i < all.size(); ++i) {
    if (i > from) out += '\n';
    out += all[i];
  }
  return out;
}

}  // namespace vumo::app
