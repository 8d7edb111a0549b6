// vumo-hub as a process against hostile clients on loopback, a timed tool (run by hand), with
// bitnames-fake as its node; each part on a hub of its own, all in one run:
//   1. 3,000 idle connections, then 1,100 slowloris ones (a head trickled a line a second, never
//      finished), each kept up by reopening what the hub closes: fresh GET /health probes must
//      all be answered, the 99th percentile within 2 s; set against the same probes on a quiet hub;
//   2. 16 readers that send one signed fetch of a mailbox whose answer is capped at 16 MiB
//      (control characters, six bytes each as written) and never read: the hub's peak resident
//      memory within 300 MiB;
//   3. the hub under a descriptor limit of 1,024 (soft and hard) with 1,100 idle connections:
//      signed deposits must succeed;
//   4. 128 name lookups stalled on a name server that never answers: signed deposits' 99th
//      percentile within 200 ms, set against the same deposits with no lookups;
//   5. SIGTERM while a lookup of 90 s is under way (a document with 15 links to a silent
//      server, 6 s each): the hub must exit within 2 s.
// Prints one line a figure and "FAIL" beside a goal missed; exits 1 when one was.
//   bench_hub_hostile [--only N]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake_node_process.hpp"
#include "mail_requests.hpp"
#include "test_support.hpp"
#include "vumo/core/canonical_json.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/hub/http_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using vumo::core::Value;
using vumo::hub::test::deposit_statement;
using vumo::hub::test::fetch_statement;
using vumo::hub::test::item_id;

// Set by figure() and check() on a miss and never cleared, so one miss in any part decides the
// exit status. Only the main thread touches it, hence a plain bool; a call from a probe or crowd
// thread would need an atomic.
bool g_failed = false;

// Without `at_most` the line is for information and cannot fail the run. The goal is inclusive and
// compared before rounding: 2000.0 against 2000 passes, while 2000.04 fails though it prints as
// 2000.0. A goal of 0 is how counts of failures are held to none at all.
void figure(const std::string& what, double value, const char* unit, std::optional<double> at_most = {}) {
  const bool missed = at_most && value > *at_most;
  if (missed) g_failed = true;
  if (at_most)
    std::printf("  %-58s %10.1f %-4s (goal <= %.0f)%s\n", what.c_str(), value, unit, *at_most, missed ? "  FAIL" : "");
  else
    std::printf("  %-58s %10.1f %s\n", what.c_str(), value, unit);
  std::fflush(stdout);
}

void check(const std::string& what, bool ok) {
  if (!ok) g_failed = true;
  std::printf("  %-58s %s\n", what.c_str(), ok ? "yes" : "NO  FAIL");
  std::fflush(stdout);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Nearest rank on a sorted copy: the index is p * (n - 1), rounded half up. For 400 samples at
// 0.99 that is 395.01, so index 395, with four slower samples above it; for 50 samples it is
// 48.51, so index 49, the slowest one. An empty sample gives 0, so read the figure beside the
// count of failures.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// A loopback connection, made without blocking; -1 when none could be made. `rcvbuf` > 0 sets
// the receive buffer before connecting (a reader that takes little).
int dial(std::uint16_t port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect() because the window offered in the handshake follows from this size. Linux
  // doubles the value it is given, so the buffer is small but not exactly `rcvbuf`.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // EINPROGRESS is the usual result of a non-blocking connect; anything else has already failed.
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    // Made before anything is sent, so a first partial head is never lost.
    pollfd p{fd, POLLOUT, 0};
    // A socket turns writable when connecting fails as well as when it succeeds, so the outcome
    // has to be read from SO_ERROR. The wait is at most 2 s, whatever deadline the caller keeps.
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, 2000) <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// True means that the kernel took all the bytes, not that the hub read them. An fd of -1 from a
// failed dial() makes send() fail with EBADF, which returns false at once. The deadline is looked
// at only when a send makes no progress.
bool send_all(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long>(left, 100)));
  }
  return true;
}

struct Answer {
  int status = 0;  // 0: none came whole
  std::string body;
};

// One whole answer by its Content-Length, or status 0 when none came by `deadline`.
Answer read_answer(int fd, Clock::time_point deadline) {
  std::string got;
  char buf[65536];
  // Each turn parses what has arrived before looking at the clock, so an answer already complete
  // in `got` is returned even when the deadline has just passed. A timeout or an interrupted
  // poll() comes back here and is ended by the deadline test.
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      std::string head = got.substr(0, end);
      // Header names may come in any case, so a lowered copy is searched; the body is cut from
      // `got` and keeps its bytes.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // With no Content-Length the length stays 0 and the answer counts as whole once its head has
      // ended.
      if (auto at = head.find("content-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      // The 4 is the blank line's "\r\n\r\n": a head of 100 bytes with a length of 2 is whole at
      // 106 bytes.
      if (got.size() >= end + 4 + length) {
        Answer a;
        // The status digits start at byte 9, just after "HTTP/1.1 ".
        a.status = std::atoi(got.c_str() + 9);
        a.body = got.substr(end + 4, length);
        return a;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      // The hub closed or reset the connection before the answer was whole; what came so far is
      // dropped and the caller sees status 0.
      return {};
    }
  }
}

std::string http_post(std::string_view body) {
  return fmt::format("POST / HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

// One request on a fresh connection: the answer, or status 0 when none came within `limit`.
Answer exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit = 10s) {
  // Fixed before dialing, so time spent connecting and sending comes out of what is left for the
  // answer.
  const auto deadline = Clock::now() + limit;
  const int fd = dial(port);
  if (fd < 0) return {};
  Answer a;
  if (send_all(fd, request, deadline)) a = read_answer(fd, deadline);
  ::close(fd);
  return a;
}

// A failed exchange has an empty body, which does not parse; that and any other malformed answer
// become a null Value rather than an exception, so callers need only look for "result".
Value rpc(std::uint16_t port, std::string_view method, const Value& params) {
  const Answer a = exchange(port, http_post(Value{{"jsonrpc", "2.0"}, {"id", 1}, {"method", std::string(method)}, {"params", params}}.dump()), 30s);
  auto v = Value::parse(a.body, nullptr, false);
  return v.is_discarded() ? Value() : v;
}

// Wall-clock time, for the timestamps in signed statements and stored envelopes. Durations are
// measured with the steady Clock instead, which a clock adjustment cannot move.
std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A fresh Ed25519 key pair for each object. sodium_init() must have run first, which is why main
// makes its Mail after that call.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Signer() { crypto_sign_keypair(pk, sk); }
  std::string key_text() const {
    vumo::core::Hash32 k{};
    std::copy(std::begin(pk), std::end(pk), k.begin());
    return vumo::core::key_text_encode(vumo::core::kVerifyingKeyPrefix, k);
  }
  // Signs the bytes of `message` exactly as given and returns the 64-byte signature as 128 hex
  // characters.
  std::string sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return vumo::core::hex_encode(vumo::core::ByteView(sig, sizeof sig));
  }
};

// vumo-hub as a child process with its stderr in a file, under a descriptor limit when given.
class Hub {
 public:
  // Returns only once the hub has written its port, so port() is usable from then on; a hub that
  // does not manage it within 15 s ends the whole tool with status 2. Data already under work/hub
  // is left in place, which lets part 2 fill a mailbox beforehand.
  Hub(const fs::path& work, const std::string& node_url, std::vector<std::string> extra = {},
      std::optional<rlim_t> nofile = std::nullopt)
      : work_(work) {
    fs::create_directories(work_);
    // Must go before the fork: a port file left in this directory would be taken for the new hub's
    // by the loop below.
    fs::remove(work_ / "port");
    // Port 0 lets the kernel choose a free port, so hubs never compete for one; the file tells
    // which it was.
    std::vector<std::string> args{VUMO_HUB_BIN, "--data", (work_ / "hub").string(), "--node", node_url,
                                  "--listen", "127.0.0.1:0", "--port-file", (work_ / "port").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      if (nofile) {
        // Set in the child, between fork and exec, so the tool keeps its own high limit. With soft
        // and hard equal, an unprivileged hub cannot raise it again.
        rlimit r{*nofile, *nofile};
        ::setrlimit(RLIMIT_NOFILE, &r);
      }
      const int err = ::open((work_ / "hub.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      std::vector<char*> argv;
      // These pointers lead into the strings of `args`, which must stay unchanged until execv()
      // has taken them.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline && port_ == 0) {
      std::ifstream in(work_ / "port");
      unsigned p = 0;
      // A file that is missing or still empty fails the read or leaves p at 0, and is tried again
      // after 20 ms.
      if (in >> p && p > 0) port_ = static_cast<std::uint16_t>(p);
      else std::this_thread::sleep_for(20ms);
    }
    if (port_ == 0) {
      std::fprintf(stderr, "vumo-hub did not start\n");
      std::exit(2);
    }
  }
  ~Hub() {
    // The guard matters: kill(-1, ...) would signal every process this user may signal, and pid_
    // is -1 once terminate() has reaped the hub. Otherwise the hub is killed outright and reaped,
    // so that no zombie or listener outlasts its part.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  // A figure of /proc/PID/status in KiB (VmRSS, VmHWM).
  double status_mib(std::string_view key) const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    for (std::string l; std::getline(in, l);)
      if (l.starts_with(key)) return std::stod(l.substr(key.size() + 1)) / 1024.0;
    return 0;
  }
  std::size_t descriptors() const {
    std::size_t n = 0;
    std::error_code ec;
    // The error_code forms keep a hub that has exited from throwing here; the count then simply
    // stops where it was.
    for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid_), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  std::size_t threads() const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    for (std::string l; std::getline(in, l);)
      if (l.starts_with("Threads:")) return std::stoul(l.substr(8));
    return 0;
  }
  // SIGTERM; the time until the process ended (none within `limit`).
  std::optional<double> terminate(std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    ::kill(pid_, SIGTERM);
    while (Clock::now() - start < limit) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // The pid has been reaped and may be reused by the system, so the destructor must not
        // signal it.
        pid_ = -1;
        return ms_since(start);
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  fs::path data() const { return work_ / "hub"; }

 private:
  fs::path work_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Holds `count` connections to the hub, reopening those it closes (at most `reopen_per_s` a
// second); a slowloris one sends a partial head and then a header line a second, never ending it.
class Crowd {
 public:
  // Dials every connection on the caller's thread before the worker starts. From then until the
  // destructor's join, fds_ belongs to the worker alone and needs no lock. A dial that failed
  // leaves -1 in its slot, which run() tries again.
  Crowd(std::uint16_t port, std::size_t count, bool slowloris, double reopen_per_s = 2000)
      : port_(port), slowloris_(slowloris), reopen_per_s_(reopen_per_s) {
    fds_.assign(count, -1);
    for (auto& fd : fds_) open_one(fd);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Crowd() {
    // The worker must be joined before the descriptors are closed, or it could poll or write to a
    // number since given to something else. It sees the stop once its current pass is done, with a
    // poll of at most 50 ms.
    thread_.request_stop();
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  std::size_t reopened() const { return reopened_.load(); }
  std::size_t open_now() const { return open_.load(); }

 private:
  void open_one(int& fd) {
    fd = dial(port_);
    if (fd >= 0 && slowloris_) {
      // There is no blank line at the end, so the hub has a request that has begun but is not
      // complete.
      static constexpr std::string_view kStart = "GET /health HTTP/1.1\r\nHost: hub\r\n";
      (void)::send(fd, kStart.data(), kStart.size(), MSG_NOSIGNAL);
    }
  }
  // Each pass polls all the connections, refills the reopening budget, then walks the slots to
  // notice closes, trickle a line and reopen what is gone.
  void run(std::stop_token stop) {
    std::vector<pollfd> polls(fds_.size());
    auto last_trickle = Clock::now();
    double budget = 0;
    auto last_budget = Clock::now();
    char sink[4096];
    while (!stop.stop_requested()) {
      // Rebuilt on each pass because slots change descriptors; poll() skips the slots holding -1
      // and reports nothing for them.
      for (std::size_t i = 0; i < fds_.size(); ++i) polls[i] = {fds_[i], POLLIN | POLLRDHUP, 0};
      ::poll(polls.data(), polls.size(), 50);
      const auto now = Clock::now();
      // A token bucket that starts empty and holds at most one second's worth. At 2,000 a second a
      // pass of 50 ms adds 100, so 100 slots can be reopened then and the others stay at -1 until
      // a later pass.
      budget = std::min(reopen_per_s_, budget + reopen_per_s_ * std::chrono::duration<double>(now - last_budget).count());
      last_budget = now;
      const bool trickle = slowloris_ && now - last_trickle >= 1s;
      if (trickle) last_trickle = now;
      std::size_t open = 0;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        int& fd = fds_[i];
        bool gone = fd < 0;
        if (!gone && (polls[i].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
          // Takes whatever the hub sent, such as an answer before it closes, so that the end of
          // the stream can be reached. A slot with data still to read is kept; 0 bytes, an error
          // or a hang-up marks it gone.
          const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
          gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || (polls[i].revents & (POLLHUP | POLLERR));
        }
        if (!gone && trickle) {
          static constexpr std::string_view kLine = "X-Slow: a\r\n";
          const ssize_t n = ::send(fd, kLine.data(), kLine.size(), MSG_NOSIGNAL);
          // A full send buffer only skips this line; other errors mean that the hub has dropped
          // the connection.
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) gone = true;
        }
        if (gone) {
          if (fd >= 0) ::close(fd);
          fd = -1;
          if (budget >= 1) {
            budget -= 1;
            open_one(fd);
            if (fd >= 0) ++reopened_;
          }
        }
        if (fd >= 0) ++open;
      }
      open_ = open;
    }
  }
  std::uint16_t port_;
  bool slowloris_;
  double reopen_per_s_;
  std::vector<int> fds_;
  // Written by the worker and read by the main thread while the crowd runs. `open_` is stored once
  // a pass, so it can lag by a pass.
  std::atomic<std::size_t> reopened_{0}, open_{0};
  std::jthread thread_;
};

// `ms` holds answered probes only. One that timed out would not raise the percentile, so
// `unanswered` has to be judged beside it.
struct ProbeFigures {
  std::vector<double> ms;
  int unanswered = 0;
};

// `count` fresh GET /health probes from 8 threads, each given 10 s.
ProbeFigures probe_health(std::uint16_t port, int count) {
  ProbeFigures out;
  std::mutex m;
  std::vector<std::jthread> probers;
  // The threads draw tickets from one counter, so exactly `count` probes are made however unevenly
  // the threads progress.
  std::atomic<int> next{0};
  for (int t = 0; t < 8; ++t) {
    probers.emplace_back([&] {
      while (next.fetch_add(1) < count) {
        const auto start = Clock::now();
        const Answer a = exchange(port, "GET /health HTTP/1.1\r\nHost: hub\r\n\r\n", 10s);
        const double took = ms_since(start);
        std::lock_guard lock(m);
        if (a.status == 200 && a.body == "ok") out.ms.push_back(took);
        else ++out.unanswered;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // Destroying the jthreads joins them; only after that is `out` complete and free of references
  // from the probers.
  probers.clear();
  return out;
}

struct Names {
  std::uint16_t node_port;
  // Goes to the fake node, not to a hub. A refusal ends the tool with status 2, since later
  // figures would rest on a name that does not exist.
  void register_name(const std::string& name, const Value& record) const {
    const Value r = rpc(node_port, "fake_name", Value{{"name", name}, {"record", record}});
    if (!r.contains("result")) {
      std::fprintf(stderr, "fake_name %s: %s\n", name.c_str(), r.dump().c_str());
      std::exit(2);
    }
  }
};

struct Mail {
  // A mailbox holds at most 256 envelopes: deposits go round several recipients.
  static constexpr int kRecipients = 8;
  Signer alice, bob;
  void registered(const Names& names) const {
    names.register_name("alice", Value{{"signing_pubkey", alice.key_text()}});
    names.register_name("bob", Value{{"signing_pubkey", bob.key_text()}});
    // The additional recipients share bob's key; they exist to spread the deposits, not to be
    // separate people. Numbering starts at 1 because slot 0 is plain "bob".
    for (int i = 1; i < kRecipients; ++i) names.register_name(fmt::format("bob{}", i), Value{{"signing_pubkey", bob.key_text()}});
  }
  std::string deposit_request(const std::string& armored) const {
    const std::uint64_t at = unix_ms();
    // Shared by all hubs and parts. In part 4 its 400 deposits to one hub come to 50 a recipient,
    // well below the 256 a mailbox holds.
    static std::atomic<int> next{0};
    const int n = next.fetch_add(1) % kRecipients;
    const std::string to = n == 0 ? "bob" : fmt::format("bob{}", n);
    // The signature covers recipient, sender, time and text, so the values signed must be the very
    // ones sent; `at` is read once for that reason.
    const Value params = Value::array({to, "alice", armored, 1, at, alice.sign(deposit_statement(to, "alice", at, armored))});
    return http_post(Value{{"id", 1}, {"method", "vumo_mailbox_deposit"}, {"params", params}}.dump());
  }
  // `count` deposits one after another, each on a fresh connection: the times of those stored.
  std::vector<double> deposits(std::uint16_t port, int count, int& failed, const std::string& tag) const {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
      // Tag, index and time make each text different. The request is built and signed before the
      // clock starts, so the figure leaves out the tool's own signing.
      const std::string request = deposit_request(fmt::format("{} {} {}", tag, i, unix_ms()));
      const auto start = Clock::now();
      const Answer a = exchange(port, request, 10s);
      const double took = ms_since(start);
      auto v = Value::parse(a.body, nullptr, false);
      if (!v.is_discarded() && v.contains("result") && v["result"].is_string()) ms.push_back(took);
      else ++failed;
    }
    return ms;
  }
};

// Takes connections into its backlog and never reads them: a name server that does not answer.
class SilentListener {
 public:
  SilentListener() {
    // The kernel completes handshakes for the backlog without an accept(), so a client connects
    // normally, sends its request and then waits.
    fd_ = vumo::test::listen_loopback(4096, port_);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

void crowd_part(const fs::path& root, const std::string& node_url, const std::string& label, std::size_t count,
                bool slowloris, double quiet_p99) {
  // Declared before the crowd, so the crowd is torn down first and its worker never redials a hub
  // that is gone.
  Hub hub(root / label, node_url);
  std::printf("%s: %zu %s connections\n", label.c_str(), count, slowloris ? "slowloris" : "idle");
  Crowd crowd(hub.port(), count, slowloris);
  // The crowd keeps running through this pause and the probes; for slowloris, 3 s leaves room for
  // several trickled lines before measuring begins.
  std::this_thread::sleep_for(slowloris ? 3s : 1500ms);
  const auto probes = probe_health(hub.port(), 400);
  figure("GET /health p99 under the crowd", percentile(probes.ms, 0.99), "ms", 2000);
  figure("  against a quiet hub's p99 (ratio)", quiet_p99 > 0 ? percentile(probes.ms, 0.99) / quiet_p99 : 0, "x");
  figure("probes unanswered within 10 s (of 400)", probes.unanswered, "", 0);
  figure("crowd connections reopened after the hub closed them", static_cast<double>(crowd.reopened()), "");
  figure("hub descriptors / threads", static_cast<double>(hub.descriptors()), "");
  figure("  threads", static_cast<double>(hub.threads()), "");
  figure("hub resident memory", hub.status_mib("VmRSS:"), "MiB");
}

}  // namespace

// Returns 0 when all goals were met, 1 when one was missed and 2 when the setup failed. The parts
// share one fake node and one set of keys, and each starts hubs with a directory of their own.
int main(int argc, char** argv) {
  // 0 runs every part, and so does text that is not a number, since atoi gives 0 for it.
  int only = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--only") only = std::atoi(argv[i + 1]);
  if (sodium_init() < 0) return 2;
  // The helpers pass MSG_NOSIGNAL themselves; this covers other writes in the process. An ignored
  // signal stays ignored across execv, so the hubs start that way too.
  signal(SIGPIPE, SIG_IGN);
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  // The tool holds up to 3,000 crowd sockets at once, beyond many default soft limits. Hubs
  // inherit the raised limit unless they are given one of their own.
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 5000) {
    std::fprintf(stderr, "this tool needs 5,000 descriptors; the hard limit is %llu\n",
                 static_cast<unsigned long long>(own.rlim_max));
    return 2;
  }

  vumo::test::TempDir dir;
  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  const Names names{node.port()};
  Mail mail;
  mail.registered(names);
  const fs::path root = dir.path();

  // 1. Crowds of idle and trickling connections.
  if (only == 0 || only == 1) {
    double quiet_p99 = 0;
    {
      // In a block of its own, so this hub has ended before the crowds begin.
      Hub hub(root / "quiet", node.url());
      const auto probes = probe_health(hub.port(), 400);
      quiet_p99 = percentile(probes.ms, 0.99);
      std::printf("quiet hub\n");
      figure("GET /health p99", quiet_p99, "ms");
    }
    crowd_part(root, node.url(), "idle", 3000, false, quiet_p99);
    crowd_part(root, node.url(), "slowloris", 1100, true, quiet_p99);
  }

  // 2. Readers that never read a capped fetch.
  if (only == 0 || only == 2) {
    std::printf("fetchers that never read\n");
    const fs::path work = root / "fetch";
    const fs::path box = work / "hub" / "mailbox" / vumo::hub::test::blake3_hex("bob");
    // The mailbox is written straight to disk, in the directory named by the recipient's hash,
    // before the hub starts.
    fs::create_directories(box);
    const auto now = unix_ms();
    for (int i = 0; i < 64; ++i) {
      const std::string armored = fmt::format("{:06}", i) + std::string(262'144 - 6, '\x01');
      const std::string id = item_id(1, armored);
      const Value item{{"id", id}, {"from", "alice"}, {"armored", armored}, {"sent_at_ms", 1}, {"stored_at_ms", now - 100 + i}};
      std::ofstream(box / (id + ".json"), std::ios::binary) << item.dump();
    }
    Hub hub(work, node.url());
    const double idle_mib = hub.status_mib("VmRSS:");
    const auto at = unix_ms();
    const std::string request = http_post(
        Value{{"id", 1}, {"method", "vumo_mailbox_fetch"}, {"params", Value::array({"bob", at, mail.bob.sign(fetch_statement("bob", at))})}}
            .dump());
    // One reader that reads: the answer's size.
    const Answer one = exchange(hub.port(), request, 30s);
    figure("one fetch answer, as written", static_cast<double>(one.body.size()) / (1024.0 * 1024.0), "MiB", 16.0);
    std::vector<int> readers;
    for (int i = 0; i < 16; ++i) {
      // With so small a receive buffer the kernel takes little of the answer, and the rest has to
      // wait on the hub's side.
      const int fd = dial(hub.port(), 4096);
      send_all(fd, request, Clock::now() + 5s);
      readers.push_back(fd);
    }
    double peak_rss = 0;
    // Sampling every 100 ms can miss a spike. VmHWM is the kernel's own highest mark since the hub
    // started, so the goal is set on that and this figure only shows what was held.
    for (auto until = Clock::now() + 8s; Clock::now() < until; std::this_thread::sleep_for(100ms))
      peak_rss = std::max(peak_rss, hub.status_mib("VmRSS:"));
    figure("hub resident memory idle", idle_mib, "MiB");
    figure("hub peak resident memory (VmHWM) with 16 readers", hub.status_mib("VmHWM:"), "MiB", 300);
    figure("  highest VmRSS seen while they held", peak_rss, "MiB");
    int whole = 0, cut = 0;
    // The readers start to read only now, one after another, each with 20 s of its own. Whatever
    // does not arrive whole with status 200 counts as cut off, including connections the hub has
    // already ended.
    for (int fd : readers) {
      const Answer a = read_answer(fd, Clock::now() + 20s);
      (a.status == 200 ? whole : cut)++;
      ::close(fd);
    }
    figure("answers taken whole afterwards / cut off", whole, "");
    figure("  cut off", cut, "");
    std::this_thread::sleep_for(1s);
    figure("hub resident memory after", hub.status_mib("VmRSS:"), "MiB");
    check("GET /health answered afterwards", exchange(hub.port(), "GET /health HTTP/1.1\r\nHost: hub\r\n\r\n").body == "ok");
  }

  // 3. A descriptor limit of 1,024 and 1,100 idle connections.
  if (only == 0 || only == 3) {
    std::printf("descriptor limit of 1,024 with 1,100 idle connections\n");
    Hub hub(root / "nofile", node.url(), {}, 1024);
    // More connections than the hub may have descriptors, and the crowd redials those it loses, so
    // the pressure lasts through the deposits.
    Crowd crowd(hub.port(), 1100, false);
    std::this_thread::sleep_for(1500ms);
    int failed = 0;
    const auto ms = mail.deposits(hub.port(), 50, failed, "crowded");
    figure("signed deposits failed (of 50)", failed, "", 0);
    figure("signed deposit p99", percentile(ms, 0.99), "ms");
    figure("hub descriptors (limit 1,024)", static_cast<double>(hub.descriptors()), "", 1024);
    check("GET /health answered", exchange(hub.port(), "GET /health HTTP/1.1\r\nHost: hub\r\n\r\n").body == "ok");
  }

  // 4. Lookups stalled on a silent name server beside signed deposits.
  SilentListener silent;
  if (only == 0 || only == 4) {
    std::printf("128 name lookups stalled on a silent name server\n");
    // Each lookup gets a name of its own, so no two ask for the same one. The commitment is a
    // filler, as the silent server never sends a document to compare with it.
    for (int i = 0; i < 128; ++i)
      names.register_name(fmt::format("slow{}", i),
                          Value{{"commitment", std::string(64, 'a')}, {"socket_addr_v4", silent.addr()}});
    Hub hub(root / "stalled", node.url(), {"--allow-private"});
    int failed = 0;
    // The baseline comes from the same hub before any lookup starts, so the two percentiles differ
    // by the lookups and not by the process.
    const auto quiet = mail.deposits(hub.port(), 200, failed, "quiet");
    std::vector<int> lookups;
    for (int i = 0; i < 128; ++i) {
      const int fd = dial(hub.port());
      send_all(fd, fmt::format("GET /v1/names/slow{} HTTP/1.1\r\nHost: hub\r\n\r\n", i), Clock::now() + 5s);
      lookups.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    const auto stalled = mail.deposits(hub.port(), 200, failed, "stalled");
    const double window = ms_since(start);
    int answered = 0;
    for (int fd : lookups) {
      pollfd p{fd, POLLIN, 0};
      // A zero timeout only asks about the present. Readable means answered or closed, so this
      // tells how many lookups no longer stalled while the deposits ran.
      if (::poll(&p, 1, 0) > 0) ++answered;
    }
    figure("signed deposit p99, no lookups", percentile(quiet, 0.99), "ms");
    figure("signed deposit p99 beside 128 stalled lookups", percentile(stalled, 0.99), "ms", 200);
    figure("  ratio", percentile(quiet, 0.99) > 0 ? percentile(stalled, 0.99) / percentile(quiet, 0.99) : 0, "x");
    figure("deposits failed (of 400)", failed, "", 0);
    figure(fmt::format("lookups answered during the {:.0f} ms of deposits", window), answered, "");
    for (int fd : lookups) ::close(fd);
  }

  // 5. SIGTERM with a 90 s lookup under way.
  if (only == 0 || only == 5) {
    std::printf("SIGTERM with a lookup of 90 s under way\n");
    Value document = Value::object();
    for (int i = 0; i < 15; ++i) {
      // Hashing a different text for each link gives 15 distinct targets, under the keys l00 to
      // l14, all at the server that stays silent.
      const std::string hash = vumo::core::hex_encode_32(vumo::core::blake3_hash(fmt::format("link {}", i)));
      document[fmt::format("l{:02}", i)] = Value{{"$commit", {{"hash", hash}, {"at", silent.addr()}}}};
    }
    auto server = vumo::hub::HttpServer::listen(
        vumo::hub::HttpServerOptions{}, [](const vumo::hub::HttpRequest&) { return std::optional<vumo::hub::HttpResponse>(); },
        [document](vumo::hub::HttpRequest request, vumo::hub::Responder responder) {
          auto body = Value::parse(request.body, nullptr, false);
          const Value id = body.is_object() && body.contains("id") ? body["id"] : Value(nullptr);
          responder.send(vumo::hub::HttpResponse::text(
              200, "application/json", Value{{"jsonrpc", "2.0"}, {"id", id}, {"result", document}}.dump()));
        });
    if (!server) {
      std::fprintf(stderr, "name server: %s\n", server.error().c_str());
      return 2;
    }
    // Declared after `server`, so it is stopped and joined before the server it uses is destroyed.
    std::jthread serving([&](std::stop_token stop) { (void)(*server)->serve(stop); });
    // The commitment is computed from the same document the server sends, so the two agree.
    names.register_name("deep", Value{{"commitment", vumo::core::hex_encode_32(vumo::core::canonical_commitment(document))},
                                      {"socket_addr_v4", fmt::format("127.0.0.1:{}", (*server)->port())}});
    Hub hub(root / "stop", node.url(), {"--allow-private"});
    const int fd = dial(hub.port());
    send_all(fd, "GET /v1/names/deep HTTP/1.1\r\nHost: hub\r\n\r\n", Clock::now() + 5s);
    std::this_thread::sleep_for(1500ms);
    pollfd p{fd, POLLIN, 0};
    // Guards the figure that follows: had the lookup already ended, SIGTERM would only be timing
    // an idle hub. A poll result of 0 means neither an answer nor a close has come.
    check("the lookup is still under way after 1.5 s", ::poll(&p, 1, 0) == 0);
    // Longer than the 90 s lookup, so a hub that waits it out still gets a measured time. One that
    // outlasts even this is entered as 100,000 ms, which misses the goal.
    const auto took = hub.terminate(100s);
    figure("SIGTERM to exit", took.value_or(100'000), "ms", 2000);
    ::close(fd);
    serving.request_stop();
  }

  std::printf(g_failed ? "some goal was missed\n" : "every goal met\n");
  return g_failed ? 1 : 0;
}
