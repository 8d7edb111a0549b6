// The hub's HTTP server against a bare Beast hello-world on one I/O thread each: requests a
// second over kept connections, the 99th percentile of the answer time, errors; and the hub's
// resident memory over a long run of /health at 200 connections.
//   bench_hub_server [--benchmark_filter=…]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_hub.hpp"
#include "vumo/hub/hub_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The reference: keep-alive, one thread, "hello" to everything.
class BareHello {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. accept() has to queue its
  // first wait before the thread starts: io_context::run() returns at once when it has no work.
  BareHello() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return with connections still open, and the join must follow before the
  // members go, since destroying a joinable std::thread ends the process.
  ~BareHello() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // One kept connection. No list holds the sessions: each pending handler carries a shared_ptr to
  // its session, so a session is freed once a read or write fails and no new operation is started.
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : stream(std::move(s)) {}
    void read() {
      // Start from an empty message so nothing of the previous request remains. The buffer is
      // kept, because it may already hold bytes of the next request.
      req = {};
      http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        // async_write keeps only a reference to the response, so the handler captures the
        // shared_ptr to hold it alive until the write completes.
        auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, self->req.version());
        res->set(http::field::content_type, "text/plain");
        res->body() = "hello";
        res->keep_alive(self->req.keep_alive());
        res->prepare_payload();
        http::async_write(self->stream, *res, [self, res](beast::error_code ec2, std::size_t) {
          if (!ec2) self->read();
        });
      });
    }
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
  };
  // Each completion queues the next accept, after an error too, so one failed accept does not end
  // the listening.
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Session>(std::move(s))->read();
      accept();
    });
  }
  // Declared first because the acceptor is built on it and must be destroyed before it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

using vumo::bench::connect_to;
using vumo::bench::exchange;

// requests counts completed exchanges only; a failed connect or exchange goes to errors instead.
struct Load {
  std::uint64_t requests = 0, errors = 0;
  double p99_us = 0;
};

// Closed-loop load: one thread per connection, each sending its next request only after the last
// answer has come. Every thread writes only its own slot of the two vectors, which are sized
// beforehand, so no lock is needed; the slots are read after the joins.
Load run_load(std::uint16_t port, const std::string& request, int connections, std::chrono::milliseconds duration) {
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(connections));
  std::vector<std::uint64_t> errors(static_cast<std::size_t>(connections), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      const int fd = connect_to(port);
      auto& mine = latencies[static_cast<std::size_t>(i)];
      // Room for 65,536 samples up front, so that growing the vector seldom falls between
      // requests.
      mine.reserve(1 << 16);
      std::string pending;
      while (!go) std::this_thread::yield();
      while (!stop) {
        if (fd < 0) {
          // A connection that fails is counted once and given up, so errors can't exceed the
          // number of connections.
          ++errors[static_cast<std::size_t>(i)];
          break;
        }
        const auto t0 = Clock::now();
        if (!exchange(fd, request, pending)) {
          ++errors[static_cast<std::size_t>(i)];
          break;
        }
        mine.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
      }
      if (fd >= 0) close(fd);
    });
  }
  go = true;
  std::this_thread::sleep_for(duration);
  // The flag is checked only between exchanges, so one already under way is finished and counted
  // before its thread can be joined.
  stop = true;
  for (auto& t : threads) t.join();
  Load out;
  std::vector<std::uint32_t> all;
  for (std::size_t i = 0; i < latencies.size(); ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    out.errors += errors[i];
  }
  out.requests = all.size();
  if (!all.empty()) {
    // With 200 samples the index is 200 * 99 / 100 = 198, the second largest value; with one
    // sample it is 0. It stays below the size for every non-empty run. nth_element places that
    // value without sorting the rest.
    const auto at = all.begin() + static_cast<std::ptrdiff_t>(all.size() * 99 / 100);
    std::nth_element(all.begin(), at, all.end());
    out.p99_us = *at;
  }
  return out;
}

std::string post_info() {
  const std::string body = R"({"id":1,"method":"vumo_hub_info"})";
  return "POST / HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}
const std::string kGetHealth = "GET /health HTTP/1.1\r\nHost: b\r\n\r\n";

void report(benchmark::State& state, const Load& load, std::chrono::milliseconds duration) {
  // The rate uses the nominal duration: 90,000 requests in 3000 ms give 30,000 a second.
  state.counters["req_per_s"] = static_cast<double>(load.requests) * 1000.0 / static_cast<double>(duration.count());
  state.counters["p99_us"] = load.p99_us;
  state.counters["errors"] = static_cast<double>(load.errors);
}

constexpr std::chrono::milliseconds kRun{3000};

void BM_BareHello(benchmark::State& state) {
  BareHello server;
  // range(0) is the Arg given at registration, here the number of connections. The server is built
  // outside the loop, so its start is not timed.
  for (auto _ : state) report(state, run_load(server.port(), kGetHealth, static_cast<int>(state.range(0)), kRun), kRun);
}
void BM_HubInfo(benchmark::State& state) {
  vumo::bench::LoopbackHub hub(std::filesystem::temp_directory_path() / ("bench-hub-" + std::to_string(getpid())), "http://127.0.0.1:1");
  for (auto _ : state) report(state, run_load(hub.port(), post_info(), static_cast<int>(state.range(0)), kRun), kRun);
}
void BM_HubHealth(benchmark::State& state) {
  vumo::bench::LoopbackHub hub(std::filesystem::temp_directory_path() / ("bench-hub-" + std::to_string(getpid())), "http://127.0.0.1:1");
  for (auto _ : state) report(state, run_load(hub.port(), kGetHealth, static_cast<int>(state.range(0)), kRun), kRun);
}

// substr(6) drops the label "VmRSS:"; stoull then skips the blanks and stops at the unit. Gives 0
// when the file or the line can't be read.
std::uint64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  return 0;
}

// Twenty seconds of /health at 200 connections; the growth of resident memory after the first two.
void BM_HubHealthSoak(benchmark::State& state) {
  vumo::bench::LoopbackHub hub(std::filesystem::temp_directory_path() / ("bench-hub-" + std::to_string(getpid())), "http://127.0.0.1:1");
  for (auto _ : state) {
    std::uint64_t at_two = 0;
    // run_load blocks this thread, so a second one takes the early reading. Joining it before
    // at_two is used makes the plain variable safe to read.
    std::thread probe([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      at_two = rss_kib();
    });
    const auto load = run_load(hub.port(), kGetHealth, 200, std::chrono::seconds(20));
    probe.join();
    report(state, load, std::chrono::seconds(20));
    // Subtracted as doubles, so memory that shrank shows as a negative figure instead of wrapping
    // round. Both readings cover the whole process, the load threads' included.
    state.counters["rss_growth_kib"] = static_cast<double>(rss_kib()) - static_cast<double>(at_two);
  }
}

// One iteration is enough, since each already lasts a fixed time. Real time is used because the
// calling thread mostly sleeps in run_load.
BENCHMARK(BM_BareHello)->Arg(64)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HubInfo)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HubHealth)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HubHealthSoak)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
