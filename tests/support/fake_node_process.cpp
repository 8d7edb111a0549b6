/*
 * Runs the fake node as a child process and learns its port through a file in a temporary
 * directory. The constructor returns only once that port is known, so url() is usable from then
 * on. The destructor asks the child to end, then forces it, and reaps it either way.
 */
#include "fake_node_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace vumo::test {

// A constructor that throws gets no destructor call, so the failing paths after the spawn reap the
// child themselves.
FakeNodeProcess::FakeNodeProcess(const std::string& executable, std::vector<std::string> extra_args) {
  const auto port_file = dir_ / "port";
  std::vector<std::string> args = {executable, "--listen", "127.0.0.1:0", "--port-file", port_file.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, executable.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + executable);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(port_file);
    unsigned port = 0;
    // A file that is missing, still empty or holds 0 means not ready yet, and is opened afresh 5
    // ms later.
    if (in >> port && port != 0) {
      port_ = static_cast<std::uint16_t>(port);
      return;
    }
    int status = 0;
    // Noticing an early exit here saves waiting out the 10 seconds.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(executable + " ended before it listened");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error(executable + " did not report its port");
}

FakeNodeProcess::~FakeNodeProcess() {
  // kill with -1 would signal every process the caller may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child stopped by SIGSTOP doesn't act on SIGTERM until continued, but SIGKILL ends it, so the
  // blocking wait returns.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string FakeNodeProcess::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::uint16_t unused_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("cannot open a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then writes the chosen port back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot bind a loopback socket");
  }
  // The socket stays bound and never listens until the process ends: connections to the port are
  // refused, and no server of a test running beside this one can take the port meanwhile.
  return ntohs(addr.sin_port);
}

}  // namespace vumo::test
