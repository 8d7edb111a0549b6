// Kept connections against a loopback JSON-RPC server that counts, per method, every request it
// reads and every connection it takes, and that can close kept connections the way a node does
// when it ends idle ones: after its answer, or on the next request before answering it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vumo/core/json.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::rpc {
namespace {

using namespace std::chrono_literals;

enum class Closing {
  Never,             // every connection is kept until the client closes it
  AfterReply,        // the answer says keep-alive, then the server closes
  BeforeLaterReply,  // a connection's second request is read and the connection closed unanswered
};

class CountingServer {
 public:
  explicit CountingServer(Closing closing, std::chrono::milliseconds delay = 0ms) : closing_(closing), delay_(delay) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listen_fd_, 128), 0);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~CountingServer() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sessions_) t.join();
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }
  int requests(const std::string& method) {
    std::lock_guard lock(mutex_);
    return requests_[method];
  }
  int connections() const { return accepted_.load(); }
  int open_connections() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(open_fds_.size());
  }
  // Waits until the server has seen the client close all but `n` connections.
  bool settles_at(int n) {
    for (int i = 0; i < 200; ++i) {
      if (open_connections() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      ++accepted_;
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      sessions_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // One request's body, or nothing when the peer closed.
  static std::optional<std::string> read_request(int fd, std::string& pending) {
    char buf[4096];
    for (;;) {
      const auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = pending.substr(0, end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t length = 0;
        if (auto at = head.find("content-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
        if (pending.size() >= end + 4 + length) {
          std::string body = pending.substr(end + 4, length);
          pending.erase(0, end + 4 + length);
          return body;
        }
      }
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  void serve(int fd) {
    std::string pending;
    for (int nth = 1;; ++nth) {
      auto body = read_request(fd, pending);
      if (!body) break;
      auto parsed = core::json_parse_value(*body);
      if (!parsed) break;
      const std::string method = (*parsed)["method"].get<std::string>();
      {
        std::lock_guard lock(mutex_);
        ++requests_[method];
      }
      if (closing_ == Closing::BeforeLaterReply && nth > 1) break;
      std::this_thread::sleep_for(delay_);
      core::Value reply{{"jsonrpc", "2.0"}, {"id", (*parsed)["id"]}, {"result", (*parsed)["params"]}};
      const std::string text = core::json_write(reply).value();
      const std::string out = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: keep-alive\r\n\r\n{}",
          text.size(), text);
      if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
      if (closing_ == Closing::AfterReply) break;
    }
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    close(fd);
  }

  Closing closing_;
  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> sessions_;
  std::vector<int> open_fds_;
  std::map<std::string, int> requests_;
};

RpcClientRef client_of(const CountingServer& server, std::size_t idle = 8) {
  auto ep = rpc_endpoint(server.url());
  EXPECT_TRUE(ep.has_value());
  ep->idle_connections = idle;
  ep->timeout = 5s;
  return build_rpc_client(std::move(*ep)).value();
}

// A call whose answer must echo its parameters; the text says what went wrong otherwise.
std::string echo_fault(RpcClient& client, const std::string& method, const Value& params) {
  auto got = call_value(client, method, params);
  if (!got) return got.error().display();
  if (*got != params) return "answered " + core::json_write(*got).value();
  return "";
}

TEST(ConnectionReuse, NonRepeatableCallsAreNeverSentTwice) {
  // A repeatable call first leaves a kept connection; the server then closes it in each way.
  for (const Closing closing : {Closing::Never, Closing::AfterReply, Closing::BeforeLaterReply}) {
    SCOPED_TRACE(static_cast<int>(closing));
    CountingServer server(closing);
    auto client = client_of(server);
    for (const char* method : {"submit_transaction", "get_new_address", "register_bitname", "some_new_method"}) {
      SCOPED_TRACE(method);
      ASSERT_EQ(echo_fault(*client, "getblockcount", Value::array({1})), "");
      EXPECT_EQ(echo_fault(*client, method, Value::array({"tx"})), "");
      EXPECT_EQ(server.requests(method), 1);
    }
  }
}

TEST(ConnectionReuse, RepeatableCallsSucceedOverKeptAndClosedConnections) {
  struct Case {
    Closing closing;
    std::size_t idle;
    const char* method;
    int calls;
    int connections;  // what the server accepts
  };
  const Case cases[] = {
      {Closing::Never, 8, "getblockcount", 6, 1},
      {Closing::Never, 8, "bitname_data", 6, 1},
      {Closing::Never, 8, "verify_signature", 6, 1},
      {Closing::Never, 0, "bitname_data", 6, 6},
      {Closing::Never, 8, "submit_transaction", 6, 6},
      // Closed after each answer: every call needs a new connection, and gets one.
      {Closing::AfterReply, 8, "bitname_data", 6, 6},
      // Closed on the second request: libcurl sends it again on a new connection.
      {Closing::BeforeLaterReply, 8, "verify_signature", 6, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} idle {} closing {}", c.method, c.idle, static_cast<int>(c.closing)));
    CountingServer server(c.closing);
    auto client = client_of(server, c.idle);
    for (int i = 0; i < c.calls; ++i) EXPECT_EQ(echo_fault(*client, c.method, Value::array({"x", i})), "");
    EXPECT_EQ(server.connections(), c.connections);
    if (c.closing == Closing::Never) {
      EXPECT_TRUE(server.settles_at(c.connections == 1 ? 1 : 0));
    }
  }
}

TEST(ConnectionReuse, KeepsNoMoreIdleConnectionsThanItsCap) {
  // Answers are slow so that all 16 calls are out at once, each on a connection of its own.
  CountingServer server(Closing::Never, 200ms);
  auto client = client_of(server, 3);
  std::vector<std::jthread> callers;
  std::atomic<int> faults{0};
  for (int i = 0; i < 16; ++i)
    callers.emplace_back([&, i] {
      if (!echo_fault(*client, "bitname_data", Value::array({i})).empty()) ++faults;
    });
  callers.clear();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(server.connections(), 16);
  EXPECT_EQ(client->idle_count(), 3u);
  EXPECT_TRUE(server.settles_at(3)) << server.open_connections();
}

TEST(ConnectionReuse, ConcurrentCallsEachGetTheirOwnAnswer) {
  for (const Closing closing : {Closing::Never, Closing::BeforeLaterReply}) {
    SCOPED_TRACE(static_cast<int>(closing));
    CountingServer server(closing);
    auto client = client_of(server, 4);
    std::atomic<int> faults{0};
    {
      std::vector<std::jthread> callers;
      for (int t = 0; t < 12; ++t)
        callers.emplace_back([&, t] {
          for (int i = 0; i < 40; ++i) {
            const char* method = i % 5 == 0 ? "submit_transaction" : "verify_signature";
            if (!echo_fault(*client, method, Value::array({t, i})).empty()) ++faults;
          }
        });
    }
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(server.requests("submit_transaction"), 12 * 8);
    EXPECT_LE(client->idle_count(), 4u);
  }
}

TEST(ConnectionReuse, CallsInFlightKeepTheirOrderAndSendNothingTwice) {
  struct Case {
    Closing closing;
    std::size_t idle;
    bool shares;  // the repeatable calls share the join's connections
  };
  const Case cases[] = {
      {Closing::Never, 8, true},
      {Closing::Never, 0, false},
      {Closing::AfterReply, 8, false},
      {Closing::BeforeLaterReply, 8, false},
  };
  constexpr int kCalls = 60;
  constexpr std::size_t kInFlight = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("idle {} closing {}", c.idle, static_cast<int>(c.closing)));
    CountingServer server(c.closing, 2ms);
    auto client = client_of(server, c.idle);
    std::vector<RpcCallSpec> calls;
    int non_repeatable = 0;
    for (int i = 0; i < kCalls; ++i) {
      const bool submit = i % 7 == 3;
      non_repeatable += submit ? 1 : 0;
      calls.push_back({submit ? "submit_transaction" : "bitname_data", Value::array({"call", i})});
    }
    const auto results = call_values_in_flight(*client, calls, kInFlight);
    ASSERT_EQ(results.size(), calls.size());
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_TRUE(results[i].has_value()) << i << ": " << results[i].error().display();
      EXPECT_EQ(*results[i], calls[i].params) << i;
    }
    EXPECT_EQ(server.requests("submit_transaction"), non_repeatable);
    if (c.shares) {
      // Each call in flight holds a connection; only the non-repeatable ones open more.
      EXPECT_LE(server.connections(), static_cast<int>(kInFlight) + non_repeatable);
    } else if (c.closing != Closing::BeforeLaterReply) {
      EXPECT_EQ(server.connections(), kCalls);
    }
    // Nothing stays open once the join is over: the connections were the join's, not the client's.
    EXPECT_TRUE(server.settles_at(0)) << server.open_connections();
    EXPECT_EQ(client->idle_count(), 0u);
  }
}

TEST(ConnectionReuse, CallsInFlightOfAStoppedServerEachFail) {
  std::uint16_t port = 0;
  {
    CountingServer gone(Closing::Never);
    port = static_cast<std::uint16_t>(std::stoi(gone.url().substr(std::string("http://127.0.0.1:").size())));
  }
  auto ep = rpc_endpoint(fmt::format("http://127.0.0.1:{}/", port));
  ASSERT_TRUE(ep.has_value());
  ep->timeout = 5s;
  auto client = build_rpc_client(std::move(*ep)).value();
  const std::vector<RpcCallSpec> calls(20, RpcCallSpec{"bitname_data", Value::array({"x"})});
  const auto results = call_values_in_flight(*client, calls, 3);
  ASSERT_EQ(results.size(), calls.size());
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              fmt::format("cannot reach the BitNames node at http://127.0.0.1:{}/ (Connection refused)", port));
  }
  // Every call took its own id, in order.
  EXPECT_EQ(client->take_id(), calls.size() + 1);
}

}  // namespace
}  // namespace vumo::rpc
