#include "vumo/hub/http_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.hpp"
#include "test_support.hpp"

namespace vumo::hub {
namespace {

using namespace std::chrono_literals;

using Client = test::LoopbackClient;

std::string get(std::string_view path, std::string_view extra = {}) {
  return std::string("GET ").append(path).append(" HTTP/1.1\r\nHost: test\r\n").append(extra).append("\r\n");
}

// A server serving on a thread of its own; requests without the header X-Let-In are refused.
// The handler answers by path: /now at once, /later from another thread after a while, /never
// not at all, /echo with the body's size; /hold keeps its responder in `held` for the test.
class Served {
 public:
  explicit Served(HttpServerOptions options = {}) {
    auto listening = HttpServer::listen(
        std::move(options),
        [this](const HttpRequest& head) -> std::optional<HttpResponse> {
          ++checked;
          if (!head.field("x-let-in")) return HttpResponse::text(403, "text/plain", "keep out");
          return std::nullopt;
        },
        [this](HttpRequest request, Responder responder) {
          ++handled;
          const std::string path(request.path());
          if (path == "/now") return responder.send(HttpResponse::text(200, "text/plain", "now"));
          if (path == "/echo") return responder.send(HttpResponse::text(200, "text/plain", std::to_string(request.body.size())));
          if (path == "/later") {
            std::thread([responder] {
              std::this_thread::sleep_for(200ms);
              responder.send(HttpResponse::text(200, "text/plain", "later"));
              responder.send(HttpResponse::text(200, "text/plain", "twice"));
            }).detach();
            return;
          }
          if (path == "/never") return;
          if (path == "/hold") {
            std::lock_guard lock(held_mutex);
            held.push_back(responder);
            return;
          }
          responder.send(HttpResponse::text(404, "text/plain", "no such path"));
        });
    if (!listening) {
      ADD_FAILURE() << listening.error();
      return;
    }
    server = std::move(*listening);
    thread_ = std::jthread([this](std::stop_token stop) { served = server->serve(stop); });
  }
  ~Served() {
    thread_.request_stop();
    thread_.join();
    EXPECT_TRUE(served) << served.error();
  }
  std::uint16_t port() const { return server->port(); }
  // Waits until the server counts `n` open connections.
  bool open_reaches(std::size_t n, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (server->open_connections() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Waits until `n` responders are held.
  bool held_reaches(std::size_t n, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(held_mutex);
        if (held.size() == n) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::unique_ptr<HttpServer> server;
  std::mutex held_mutex;
  std::vector<Responder> held;
  std::atomic<int> checked{0};
  std::atomic<int> handled{0};
  Result<Ok, std::string> served = Ok{};

 private:
  std::jthread thread_;
};

constexpr std::string_view kIn = "X-Let-In: yes\r\n";

TEST(HttpServer, HeaderCheckAndBodyLimitComeBeforeTheBody) {
  HttpServerOptions options;
  options.max_body_bytes = 1000;
  options.max_header_bytes = 2048;
  options.too_large = HttpResponse::text(413, "text/plain", "at most 1000 bytes");
  Served s(std::move(options));
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
    bool closes;
    int handled;
  };
  const std::string big(1001, 'b');
  for (const Case& c : {
           // The body is never sent: the answer must not wait for it.
           Case{"refused with a huge body announced", get("/echo", "Content-Length: 8388608\r\n"), 403, "keep out", true, 0},
           Case{"refused without a body", get("/echo"), 403, "keep out", false, 0},
           Case{"announced over the limit", get("/echo", std::string(kIn) + "Content-Length: 1001\r\n"), 413,
                "at most 1000 bytes", true, 0},
           Case{"over the limit and sent", get("/echo", std::string(kIn) + "Content-Length: 1001\r\n") + big, 413,
                "at most 1000 bytes", true, 0},
           Case{"chunked over the limit",
                get("/echo", std::string(kIn) + "Transfer-Encoding: chunked\r\n") + "3e9\r\n" + big + "\r\n0\r\n\r\n", 413,
                "at most 1000 bytes", true, 0},
           Case{"exactly the limit", get("/echo", std::string(kIn) + "Content-Length: 1000\r\n") + big.substr(1), 200,
                "1000", false, 1},
           Case{"chunked within the limit",
                get("/echo", std::string(kIn) + "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n", 200, "5",
                false, 1},
           Case{"header over its limit", get("/now", std::string(kIn) + "X-Pad: " + std::string(3000, 'p') + "\r\n"), 431,
                "request header too large", true, 0},
           Case{"not HTTP", "HELLO THERE\r\n\r\n", 400, "bad request", true, 0},
       }) {
    const int handled_before = s.handled;
    Client client(s.port());
    ASSERT_TRUE(client.send(c.request)) << c.what;
    const auto r = client.response(5s);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head;
    EXPECT_EQ(r.body, c.body) << c.what;
    EXPECT_EQ(client.closed_within(c.closes ? 5000ms : 300ms), c.closes) << c.what;
    EXPECT_EQ(s.handled - handled_before, c.handled) << c.what;
  }
}

// The same server served by one thread or by several.
class HttpServerThreads : public ::testing::TestWithParam<std::size_t> {
 protected:
  HttpServerOptions options() const {
    HttpServerOptions o;
    o.threads = GetParam();
    return o;
  }
};
INSTANTIATE_TEST_SUITE_P(Threads, HttpServerThreads, ::testing::Values(1, 4));

TEST_P(HttpServerThreads, AnswersLaterOnceAndOnAKeptConnection) {
  Served s(options());
  Client client(s.port());
  struct Step {
    std::string request;
    int status;
    std::string body;
  };
  for (const Step& step : {
           Step{get("/now", kIn), 200, "now"},
           Step{get("/later", kIn), 200, "later"},  // the second answer is dropped
           Step{get("/never", kIn), 500, "no answer"},
           Step{"HEAD /now HTTP/1.1\r\nHost: test\r\nX-Let-In: yes\r\n\r\n", 200, ""},  // the length of "now"
           Step{get("/elsewhere", kIn), 404, "no such path"},
           Step{get("/now", kIn), 200, "now"},
       }) {
    ASSERT_TRUE(client.send(step.request));
    const bool head = step.request.starts_with("HEAD");
    const auto r = client.response(10s, head);
    EXPECT_EQ(r.status, step.status) << step.request << r.head;
    EXPECT_EQ(r.body, step.body) << step.request;
    if (head) {
      EXPECT_NE(r.head.find("Content-Length: 3\r\n"), std::string::npos) << r.head;
    }
  }
  // Two requests sent together are answered in turn.
  ASSERT_TRUE(client.send(get("/later", kIn) + get("/now", kIn)));
  EXPECT_EQ(client.response().body, "later");
  EXPECT_EQ(client.response().body, "now");
  EXPECT_EQ(s.server->open_connections(), 1u);
}

TEST(HttpServer, AnAnswerAfterTheServerStoppedIsDropped) {
  std::optional<Responder> kept;
  std::promise<void> got;
  auto listening = HttpServer::listen({}, nullptr, [&](HttpRequest, Responder r) {
    kept = r;
    got.set_value();
  });
  ASSERT_TRUE(listening) << listening.error();
  auto server = std::move(*listening);
  std::jthread thread([&](std::stop_token stop) { EXPECT_TRUE(server->serve(stop)); });
  Client client(server->port());
  ASSERT_TRUE(client.send(get("/")));
  ASSERT_EQ(got.get_future().wait_for(5s), std::future_status::ready);
  thread.request_stop();
  thread.join();
  EXPECT_TRUE(client.closed_within(2s));
  server.reset();
  kept->send(HttpResponse::text(200, "text/plain", "too late"));
  kept.reset();
}

TEST_P(HttpServerThreads, ConnectionsAreCapped) {
  HttpServerOptions o = options();
  o.max_connections = 8;
  Served s(std::move(o));

  // Idle connections make room: the one idle the longest goes.
  std::vector<Client> idle;
  for (int i = 0; i < 8; ++i) {
    idle.emplace_back(s.port());
    ASSERT_TRUE(s.open_reaches(static_cast<std::size_t>(i + 1)));
  }
  for (int i = 0; i < 4; ++i) {
    idle.emplace_back(s.port());
    EXPECT_TRUE(idle[static_cast<std::size_t>(i)].closed_within(5s)) << "oldest idle " << i;
  }
  EXPECT_TRUE(s.open_reaches(8));
  for (std::size_t i = 4; i < idle.size(); ++i) EXPECT_FALSE(idle[i].closed_within(50ms)) << "younger idle " << i;
  {
    Client fresh(s.port());
    ASSERT_TRUE(fresh.send(get("/now", kIn)));
    EXPECT_EQ(fresh.response().status, 200);
  }
  idle.clear();
  ASSERT_TRUE(s.open_reaches(0));

  // A head that has not come whole counts as idle: a client trickling heads cannot hold the
  // places, the oldest of them goes first.
  std::vector<Client> trickling;
  for (int i = 0; i < 8; ++i) {
    trickling.emplace_back(s.port());
    ASSERT_TRUE(trickling.back().send("GET /now HTTP/1.1\r\nHost: t"));
    ASSERT_TRUE(s.open_reaches(static_cast<std::size_t>(i + 1)));
    std::this_thread::sleep_for(5ms);
  }
  {
    Client fresh(s.port());
    EXPECT_TRUE(trickling.front().closed_within(5s));
    ASSERT_TRUE(fresh.send(get("/now", kIn)));
    EXPECT_EQ(fresh.response().status, 200);
  }
  for (std::size_t i = 1; i < trickling.size(); ++i) EXPECT_FALSE(trickling[i].closed_within(10ms)) << i;
  trickling.clear();
  ASSERT_TRUE(s.open_reaches(0));

  // Bodies trickling in cannot hold the places either: when none waits for a request, the one
  // that has held its place the longest without sending its body whole goes.
  std::vector<Client> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back(s.port());
    ASSERT_TRUE(slow.back().send("POST /echo HTTP/1.1\r\nHost: t\r\nX-Let-In: yes\r\nContent-Length: 100\r\n\r\n{"));
    ASSERT_TRUE(s.open_reaches(static_cast<std::size_t>(i + 1)));
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);  // every one of them has its head read
  Client fresh(s.port());
  ASSERT_TRUE(fresh.send(get("/now", kIn)));
  EXPECT_EQ(fresh.response().status, 200);
  EXPECT_TRUE(slow.front().closed_within(5s));
  ASSERT_TRUE(s.open_reaches(8));
  std::this_thread::sleep_for(50ms);  // the answer is written whole: `fresh` waits for a request
  // One waiting for its next request goes before one sending a body.
  Client second(s.port());
  EXPECT_TRUE(fresh.closed_within(5s));
  ASSERT_TRUE(second.send(get("/now", kIn)));
  EXPECT_EQ(second.response().status, 200);
  for (std::size_t i = 1; i < slow.size(); ++i) EXPECT_FALSE(slow[i].closed_within(10ms)) << "younger body " << i;
  slow.clear();
}

TEST_P(HttpServerThreads, AClientThatLeavesGivesUpItsPlaceWhileItsHandlerWorks) {
  HttpServerOptions o = options();
  o.max_connections = 8;
  Served s(std::move(o));
  // Connections waiting for their handlers keep their places while their clients wait: beyond the
  // cap a new one is closed.
  std::vector<Client> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.emplace_back(s.port());
    ASSERT_TRUE(waiting.back().send(get("/hold", kIn)));
    ASSERT_TRUE(s.held_reaches(static_cast<std::size_t>(i + 1)));  // held in the clients' order
  }
  {
    Client extra(s.port());
    EXPECT_TRUE(extra.closed_within(5s));
  }
  ASSERT_TRUE(s.open_reaches(8));
  for (const auto& r : s.held) EXPECT_FALSE(r.gone());

  // A client that closes: its place is free at once and its handler can tell.
  waiting.front().close();
  ASSERT_TRUE(s.open_reaches(7));
  EXPECT_TRUE(s.held.front().gone());
  Client after(s.port());
  ASSERT_TRUE(after.send(get("/now", kIn)));
  EXPECT_EQ(after.response().status, 200);
  // The rest are answered as before; the answer for the one gone is dropped.
  for (std::size_t i = 0; i < s.held.size(); ++i) s.held[i].send(HttpResponse::text(200, "text/plain", fmt::format("held {}", i)));
  for (std::size_t i = 1; i < waiting.size(); ++i) {
    const auto r = waiting[i].response(5s);
    EXPECT_EQ(r.body, fmt::format("held {}", i));
    EXPECT_TRUE(s.held[i].gone()) << "answered";
  }
}

// Only "chunked" alone frames a body: any other transfer coding leaves the end of the body
// unknown, so the request is refused and the connection closed, and what was sent after the head
// is never served as a request of its own.
TEST(HttpServer, TransferCodingsOtherThanChunkedAloneAreRefusedAndClose) {
  Served s;
  const std::string hidden = get("/now", kIn);
  struct Case {
    std::string fields;
    int status;
  };
  for (const Case& c : {
           Case{"Transfer-Encoding: gzip\r\n", 400},
           Case{"Transfer-Encoding: xchunked\r\n", 400},
           Case{"Transfer-Encoding: chunked, gzip\r\n", 400},
           Case{"Transfer-Encoding: chunked, chunked\r\n", 400},
           Case{"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
           Case{"Transfer-Encoding: ,\r\n", 400},
           Case{"Transfer-Encoding: gzip, chunked\r\n", 501},
           Case{"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
       }) {
    const int handled_before = s.handled;
    Client client(s.port());
    ASSERT_TRUE(client.send(get("/echo", std::string(kIn) + c.fields) + "0\r\n\r\n" + hidden));
    const auto r = client.response(5s);
    EXPECT_EQ(r.status, c.status) << c.fields << r.head;
    EXPECT_NE(r.head.find("Connection: close"), std::string::npos) << c.fields << r.head;
    EXPECT_EQ(client.response(2s).status, 0) << c.fields;
    EXPECT_TRUE(client.closed_within(5s)) << c.fields;
    EXPECT_EQ(s.handled - handled_before, 0) << c.fields;
  }
  // A head that cannot be read, after a request answered on the same connection, closes it too.
  {
    const int handled_before = s.handled;
    Client kept(s.port());
    ASSERT_TRUE(kept.send(get("/now", kIn) + "GET /now HTTP/1.1\r\nHost test\r\n\r\n" + hidden));
    EXPECT_EQ(kept.response(5s).status, 200);
    EXPECT_EQ(kept.response(5s).status, 400);
    EXPECT_TRUE(kept.closed_within(5s));
    EXPECT_EQ(s.handled - handled_before, 1);
  }
  // HTTP/1.0 has no transfer codings: the framing is faulty even with chunked alone.
  Client old(s.port());
  ASSERT_TRUE(old.send("POST /echo HTTP/1.0\r\nX-Let-In: yes\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
  EXPECT_TRUE(old.closed_within(5s));
  // Chunked alone, in any case, is read as before.
  Client chunked(s.port());
  ASSERT_TRUE(chunked.send(get("/echo", std::string(kIn) + "Transfer-Encoding: Chunked\r\n") + "2\r\nhi\r\n0\r\n\r\n" + hidden));
  EXPECT_EQ(chunked.response(5s).body, "2");
  EXPECT_EQ(chunked.response(5s).body, "now");
}

// Many connections at once, each with requests answered now and later in turn: every answer
// reaches its own client, in the order asked.
TEST_P(HttpServerThreads, ManyConnectionsAtOnceEachGetTheirOwnAnswersInOrder) {
  Served s(options());
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < 32; ++c)
      clients.emplace_back([&, c] {
        Client client(s.port());
        for (int i = 0; i < 10; ++i) {
          const bool later = (c + i) % 4 == 0;
          const std::string body(static_cast<std::size_t>(c * 10 + i), 'x');
          const std::string request = later ? get("/later", kIn)
                                            : fmt::format("POST /echo HTTP/1.1\r\nHost: t\r\n{}Content-Length: {}\r\n\r\n{}",
                                                          kIn, body.size(), body);
          if (!client.send(request)) return (void)++wrong;
          const auto r = client.response(10s);
          if (r.status != 200 || r.body != (later ? std::string("later") : std::to_string(body.size()))) ++wrong;
        }
      });
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(s.open_reaches(0));
}

TEST(HttpServer, SlowClientsAreClosed) {
  HttpServerOptions options;
  options.idle_time = 300ms;
  options.header_time = 300ms;
  options.body_time = 300ms;
  Served s(std::move(options));
  struct Case {
    const char* what;
    std::string first;       // sent at once
    std::string trickled;    // then a byte every 50 ms
  };
  for (const Case& c : {
           Case{"silent", "", ""},
           Case{"stalled header", "GET /now HTTP/1.1\r\nHo", ""},
           Case{"trickled header", "GET /now HTTP/1.1\r\n", std::string("X-Let-In: yes\r\nX-Pad: ") + std::string(200, 'p')},
           Case{"stalled body", get("/echo", std::string(kIn) + "Content-Length: 10\r\n") + "12345", ""},
       }) {
    Client client(s.port());
    ASSERT_TRUE(client.send(c.first));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (char byte : c.trickled) {
      std::this_thread::sleep_for(50ms);
      if (!client.send(std::string_view(&byte, 1))) {
        closed = true;
        break;
      }
    }
    closed = closed || client.closed_within(5s);
    EXPECT_TRUE(closed) << c.what;
    // The trickle would last 10 s: it is cut off well before.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
  }
  Client prompt(s.port());
  ASSERT_TRUE(prompt.send(get("/now", kIn)));
  EXPECT_EQ(prompt.response().status, 200);
}

// Reads or writes exactly n bytes of a pipe.
bool pipe_io(int fd, void* data, std::size_t n, bool write_side) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t k = write_side ? ::write(fd, p, n) : ::read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

std::chrono::microseconds cpu_time() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// With the descriptor table full, pending connections make accept fail again and again; the
// server waits between tries instead of spinning, and serves them once descriptors are free.
TEST(HttpServer, AcceptFailuresDoNotSpin) {
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: a server in a table of 64 descriptors, filled up once it listens.
    ::close(to_child[1]);
    ::close(to_parent[0]);
    rlimit limit{64, 64};
    setrlimit(RLIMIT_NOFILE, &limit);
    auto listening = HttpServer::listen({}, nullptr, [](HttpRequest, Responder r) {
      r.send(HttpResponse::text(200, "text/plain", "ok"));
    });
    if (!listening) _exit(3);
    auto server = std::move(*listening);
    std::jthread thread([&](std::stop_token stop) { (void)server->serve(stop); });
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
    std::uint16_t port = server->port();
    char go = 0;
    if (!pipe_io(to_parent[1], &port, sizeof port, true) || !pipe_io(to_child[0], &go, 1, false)) _exit(4);
    // The clients are waiting to be taken now.
    const auto before = cpu_time();
    std::this_thread::sleep_for(1s);
    std::int64_t spent = (cpu_time() - before).count();
    for (int fd : fillers) ::close(fd);
    if (!pipe_io(to_parent[1], &spent, sizeof spent, true) || !pipe_io(to_child[0], &go, 1, false)) _exit(5);
    thread.request_stop();
    thread.join();
    _exit(0);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  std::uint16_t port = 0;
  ASSERT_TRUE(pipe_io(to_parent[0], &port, sizeof port, false));
  std::vector<Client> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(port);
    ASSERT_TRUE(clients.back().send(get("/")));
  }
  std::this_thread::sleep_for(100ms);
  char go = 1;
  ASSERT_TRUE(pipe_io(to_child[1], &go, 1, true));
  std::int64_t spent_us = -1;
  ASSERT_TRUE(pipe_io(to_parent[0], &spent_us, sizeof spent_us, false));
  // Spinning costs the whole second; waiting between tries next to nothing.
  EXPECT_LT(spent_us, 250'000) << "CPU time in microseconds over one second";
  for (auto& c : clients) {
    const auto r = c.response(5s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }
  ASSERT_TRUE(pipe_io(to_child[1], &go, 1, true));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(HttpServer, ListensWhereAsked) {
  HttpServerOptions bad;
  bad.address = "not-an-address";
  EXPECT_FALSE(HttpServer::listen(bad, nullptr, nullptr));
  auto first = HttpServer::listen({}, nullptr, nullptr);
  ASSERT_TRUE(first) << first.error();
  HttpServerOptions same;
  same.port = (*first)->port();
  const auto second = HttpServer::listen(same, nullptr, nullptr);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find(std::to_string(same.port)), std::string::npos) << second.error();
}

}  // namespace
}  // namespace vumo::hub
