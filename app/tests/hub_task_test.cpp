#include "vumo/app/tasks/hub_task.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <chrono>
#include <thread>

#include "log_capture.hpp"
#include "vumo/services/log.hpp"

using namespace vumo;

namespace {

// A plain TCP server on a loopback port: accepts and closes connections until stopped or until
// its listener fails.
class LoopbackServer final : public app::HubServer {
 public:
  // The port in addr stays 0, so the kernel picks a free one and getsockname reads back which. The
  // socket already listens when the constructor returns, so a client can connect before serve has
  // run.
  LoopbackServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackServer() override {
    // A cancelled serve has closed the socket and left -1 here; after a failure return it is still
    // open and is closed now.
    if (fd_ >= 0) close(fd_);
  }

  Result<Ok, std::string> serve(std::stop_token stop) override {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long a stop request goes unnoticed while no client comes.
      const int ready = poll(&p, 1, 20);
      if (ready < 0) return Unexpected(std::string("poll failed"));
      if (ready == 0) continue;
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return Unexpected(std::string("accept failed: ") + std::strerror(errno));
      ++accepted;
      close(client);
    }
    close(fd_);  // serving ended: no new connection is taken
    fd_ = -1;
    return Ok{};
  }

  // Makes the listener fail under the running server.
  void break_listener() { shutdown(fd_, SHUT_RDWR); }
  std::uint16_t port() const { return port_; }
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// True as soon as the kernel completes the handshake, which can be before serve accepts the
// connection.
bool connects(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Polls up to 1000 times with 5 ms pauses, so it gives up after roughly five seconds.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

TEST(HubServingTask, CancellingEndsServingSilentlyAndClosesTheListener) {
  vumo::test::LogCapture logs;
  auto server = std::make_shared<LoopbackServer>();
  auto task = app::serve_hub(server);
  auto running = app::own_hub_running(task, "/tmp/hub", "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_TRUE(connects(server->port()));
  // The connection may still be waiting in the backlog, so the count is awaited rather than read
  // once.
  EXPECT_TRUE(eventually([&] { return server->accepted.load() == 1; }));
  EXPECT_FALSE(running.is_finished());

  running.abort();

  // abort only asks for the end; the port is refused only once serve has returned, so wait before
  // trying it.
  ASSERT_TRUE(task->wait_finished(std::chrono::seconds(10)));
  EXPECT_TRUE(running.is_finished());
  EXPECT_FALSE(connects(server->port()));
  EXPECT_FALSE(logs.has("hub stopped"));
}

TEST(HubServingTask, AListenerFailureEndsTheTaskWithOneErrorLine) {
  vumo::test::LogCapture logs;
  auto server = std::make_shared<LoopbackServer>();
  auto task = app::serve_hub(server);
  // Whether serve is already polling or has yet to start, poll reports the shut-down socket as
  // ready and accept then fails, which gives the error text checked below.
  server->break_listener();
  ASSERT_TRUE(task->wait_finished(std::chrono::seconds(10)));
  const auto records = logs.records();
  ASSERT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.message == "hub stopped"; }), 1);
  for (const auto& r : records)
    if (r.message == "hub stopped") {
      EXPECT_EQ(r.level, app::LogLevel::Error);
      EXPECT_EQ(r.target, "vumo_hub");
      EXPECT_TRUE(r.fields.starts_with("err=accept failed")) << r.fields;
    }
  // Neither a late abort nor dropping this reference may add a second line.
  task->abort();  // after the end: nothing more
  task.reset();
  const auto after = logs.records();
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const auto& r) { return r.message == "hub stopped"; }), 1);
}

TEST(HubServingTask, CancellingDoesNotWaitForARequestUnderWay) {
  // The request being served needs a lock the canceller holds (the state's, at shutdown).
  class Busy final : public app::HubServer {
   public:
    Result<Ok, std::string> serve(std::stop_token stop) override {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock wait(m);
      // The predicate never holds, so only the stop request ends this wait.
      cv.wait(wait, stop, [] { return false; });
      std::lock_guard held(state_lock);
      return Ok{};
    }
    std::mutex state_lock;
  };
  auto server = std::make_shared<Busy>();
  auto task = app::serve_hub(server);
  {
    // With the lock held here, serve cannot return; an abort that waited for it would deadlock.
    // The 50 ms wait must therefore time out, and the task ends once this scope releases the lock.
    std::lock_guard held(server->state_lock);
    task->abort();
    EXPECT_FALSE(task->wait_finished(std::chrono::milliseconds(50)));
  }
  EXPECT_TRUE(task->wait_finished(std::chrono::seconds(10)));
}

// Where others reach the own hub, from given interface lists.
TEST(OwnHubReach, OthersGetAnAddressTheyCanReach) {
  const core::NetworkInterface lo4{"lo", "127.0.0.1", true, true}, lo6{"lo", "::1", true, true};
  const core::NetworkInterface eth4{"eth0", "192.168.1.20", true, false}, eth6{"eth0", "2001:db8::20", true, false};
  const core::NetworkInterface ll4{"eth0", "169.254.3.4", true, false}, down4{"eth1", "10.0.0.7", false, false};
  struct Case {
    const char* name;
    std::vector<core::NetworkInterface> interfaces;
    const char* bound;
    const char* public_addr;
    std::string address;
    bool loopback_only;
  };
  const Case cases[] = {
      {"a wildcard bind: the machine's address", {lo4, eth4, eth6}, "0.0.0.0", "", "192.168.1.20:7777", false},
      {"a wildcard IPv6 bind: the machine's IPv6 address", {lo6, eth4, eth6}, "::", "", "[2001:db8::20]:7777", false},
      {"only loopback left: loopback, said so", {lo4, ll4, down4}, "0.0.0.0", "", "127.0.0.1:7777", true},
      {"no interface at all: loopback, said so", {}, "0.0.0.0", "", "127.0.0.1:7777", true},
      {"nothing in IPv6: its loopback", {eth4}, "::", "", "[::1]:7777", true},
      {"a specific bind is that address", {lo4, eth4}, "192.168.1.20", "", "192.168.1.20:7777", false},
      {"a loopback bind is this computer's only", {lo4, eth4}, "127.0.0.1", "", "127.0.0.1:7777", true},
      {"the user's public address wins, trimmed", {lo4, eth4}, "0.0.0.0", " 203.0.113.7:7000 ", "203.0.113.7:7000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const app::HubReach reach = app::own_hub_reach(c.interfaces, c.bound, 7777, c.public_addr);
    EXPECT_EQ(reach.address, c.address);
    EXPECT_EQ(reach.loopback_only, c.loopback_only);
  }
}
