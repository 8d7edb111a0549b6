// Mailbox deposits at the hub over HTTP: 64 kept connections send 1 KiB envelopes, signed
// beforehand, to 1,000 recipients; stores a second and the 99th percentile of the answer time.
// The hub folder is on tmpfs (/dev/shm), then on disk, where the rate is set against the file
// system's own durable small-file rate measured in the same run (64 writers, each file written
// to a temporary name, fsync'd, renamed into one of 1,000 folders and the folder fsync'd: what
// the hub does for one envelope, as many files as deposits, each writer's k-th file in the folder
// of a connection's k-th deposit; a first pass is not counted, see FsYardstick). The mailbox's own
// way of storing, handed the same envelopes without HTTP or node, is set against it as well.
//
// The node is a stand-in, a thread per connection, that really checks: bitname_data answers the
// registered record (or "Missing BitName …"), verify_signature verifies Ed25519 with libsodium;
// a batch (a JSON array of calls) is answered with an array, as the node answers it, and
// node_exchanges_per_store counts the HTTP requests a stored envelope took.
// Its own rate under the same load is printed first, so it is seen not to be the limit. Each
// run also gives the CPU time an envelope cost the hub, the node and the clients, and on disk
// what a file cost the file system's own run, to show where the machine's time goes.
//   bench_hub_deposit [--benchmark_filter=…]   (VUMO_BENCH_DISK_DIR: the disk folder, /var/tmp)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vumo/core/blake3.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/hub.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/key_text.hpp"
#include "loopback_hub.hpp"
#include "vumo/hub/hub_server.hpp"
#include "vumo/hub/mailbox.hpp"
#include "vumo/hub/stripes.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/rpc/name_records.hpp"
#include "vumo/rpc/transport.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vumo::core::Value;

constexpr int kConnections = 64;
constexpr int kRecipients = 1000;
constexpr int kPerConnection = 400;
constexpr std::size_t kArmoredBytes = 1024;

std::uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string name_of(int i) { return "rcpt" + std::to_string(i); }

struct Key {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string text() const {
    vumo::core::Hash32 k{};
    std::copy(std::begin(pk), std::end(pk), k.begin());
    return vumo::core::key_text_encode(vumo::core::kVerifyingKeyPrefix, k);
  }
  std::string sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return vumo::core::hex_encode(vumo::core::ByteView(sig, sizeof sig));
  }
};

// The names, their keys and their records as the node answers them.
struct Names {
  std::vector<Key> keys;
  std::map<std::string, std::string, std::less<>> record_by_hash;  // hash hex → result JSON
  Names() : keys(kRecipients) {
    if (sodium_init() < 0) std::abort();
    for (int i = 0; i < kRecipients; ++i) {
      crypto_sign_keypair(keys[i].pk, keys[i].sk);
      const Value record{{"seq_id", std::to_string(i + 1)}, {"commitment", nullptr},   {"socket_addr_v4", nullptr},
                         {"socket_addr_v6", nullptr},       {"encryption_pubkey", nullptr},
                         {"signing_pubkey", keys[i].text()}, {"paymail_fee_sats", nullptr}};
      // The record must be one the client reads, or every deposit would fail for another reason.
      if (!vumo::rpc::deserialize_bitname_data(record)) std::abort();
      record_by_hash[vumo::core::hex_encode_32(vumo::core::blake3_hash(name_of(i)))] = vumo::core::json_write(record).value();
    }
  }
};

// The node stand-in: keep-alive HTTP, a thread for each connection (the hub keeps its own
// connections open, so these are few and long-lived), no request log. Plain blocking reads and
// writes: what a call costs here is mostly the node's real work, the lookup and the Ed25519
// verification, so the hub's share of the machine is what it would be beside a lean node.
class StandInNode {
 public:
  explicit StandInNode(const Names& names) : names_(names) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 1024) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~StandInNode() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : sessions_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  struct Count {
    std::uint64_t calls = 0, exchanges = 0;
  };
  Count count() const { return {calls_.load(), exchanges_.load()}; }
  std::uint64_t calls() const { return calls_.load(); }

 private:
  void accept_loop() {
    pthread_setname_np(pthread_self(), "node");
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      sessions_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Requests one after the other on one connection, until the client closes it.
  void serve(int fd) {
    pthread_setname_np(pthread_self(), "node");
    std::string in;
    char buf[16 * 1024];
    for (;;) {
      std::size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t length = 0;
      for (std::size_t at = in.find("\r\n"); at < head_end; at = in.find("\r\n", at + 2)) {
        constexpr std::string_view kLength = "content-length:";
        if (in.size() - (at + 2) < kLength.size()) break;
        bool same = true;
        for (std::size_t i = 0; i < kLength.size() && same; ++i)
          same = std::tolower(static_cast<unsigned char>(in[at + 2 + i])) == kLength[i];
        if (same) length = std::strtoull(in.c_str() + at + 2 + kLength.size(), nullptr, 10);
      }
      const std::size_t total = head_end + 4 + length;
      while (in.size() < total) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::string body = answer(in.substr(head_end + 4, length));
      in.erase(0, total);
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      for (std::size_t sent = 0; sent < out.size();) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  // One request, or a batch of them answered in one array.
  std::string answer(const std::string& body) {
    ++exchanges_;
    auto parsed = vumo::core::json_parse_value(body);
    if (parsed && parsed->is_array() && !parsed->empty()) {
      std::string out = "[";
      for (const Value& request : *parsed) {
        if (out.size() > 1) out += ',';
        out += answer_one(request);
      }
      return out + "]";
    }
    if (!parsed || !parsed->is_object()) return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
    return answer_one(*parsed);
  }

  std::string answer_one(const Value& request) {
    ++calls_;
    if (!request.is_object()) return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})";
    const Value& id = request.contains("id") ? request["id"] : Value(nullptr);
    const std::string method = request.value("method", "");
    const Value& params = request.contains("params") ? request["params"] : Value(nullptr);
    const std::string id_text = vumo::core::json_write(id).value();
    auto result = [&](const std::string& json) { return R"({"jsonrpc":"2.0","id":)" + id_text + R"(,"result":)" + json + "}"; };
    auto error = [&](int code, const std::string& message) {
      return R"({"jsonrpc":"2.0","id":)" + id_text + R"(,"error":{"code":)" + std::to_string(code) +
             R"(,"message":)" + vumo::core::json_write(Value(message)).value() + "}}";
    };
    if (method == "bitname_data" && params.is_array() && params.size() == 1 && params[0].is_string()) {
      const auto& hex = params[0].get_ref<const std::string&>();
      const auto it = names_.record_by_hash.find(hex);
      if (it == names_.record_by_hash.end()) return error(-32000, "Missing BitName " + hex);
      return result(it->second);
    }
    if (method == "verify_signature" && params.is_array() && params.size() == 4 &&
        std::all_of(params.begin(), params.end(), [](const Value& p) { return p.is_string(); })) {
      const auto sig = vumo::core::normalize_signature_hex(params[0].get<std::string>());
      const auto key = vumo::core::key_text_bytes(params[1].get<std::string>(), vumo::core::kVerifyingKeyPrefix);
      if (!sig || !key) return error(-32602, "invalid params");
      const auto bytes = vumo::core::hex_decode(std::string_view(*sig).substr(2));
      const auto& msg = params[3].get_ref<const std::string&>();
      const bool ok = bytes && bytes->size() == crypto_sign_BYTES &&
                      crypto_sign_verify_detached(bytes->data(), reinterpret_cast<const unsigned char*>(msg.data()),
                                                  msg.size(), key->data()) == 0;
      return result(ok ? "true" : "false");
    }
    return error(-32601, "Method not found");
  }

  const Names& names_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> sessions_;
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> exchanges_{0};  // HTTP requests: a batch of calls is one
};

using vumo::bench::connect_to;

// A deposit's answer: status 200 and a stored envelope's id as the result.
bool exchange(int fd, const std::string& request, std::string& pending) {
  std::string body;
  return vumo::bench::exchange(fd, request, pending, &body) && body.find("\"result\":\"") != std::string::npos;
}

// Every connection's deposits, signed now (they stay fresh for ten minutes).
std::vector<std::vector<std::string>> signed_deposits(const Names& names, int round) {
  std::vector<std::vector<std::string>> out(kConnections);
  const std::uint64_t at = now_ms();
  for (int c = 0; c < kConnections; ++c) {
    for (int k = 0; k < kPerConnection; ++k) {
      const int n = c * kPerConnection + k;
      const int to = n % kRecipients;
      const int from = (n * 7 + 1) % kRecipients;
      std::string armored = "round " + std::to_string(round) + " envelope " + std::to_string(n) + " ";
      armored.resize(kArmoredBytes, 'a');
      const auto statement = vumo::core::mailbox_deposit_statement(name_of(to), name_of(from), at, armored, std::nullopt);
      const Value request{{"jsonrpc", "2.0"},
                          {"id", n},
                          {"method", "vumo_mailbox_deposit"},
                          {"params", Value::array({name_of(to), name_of(from), armored, n + 1, at,
                                                   names.keys[from].sign(statement)})}};
      const std::string body = vumo::core::json_write(request).value();
      out[c].push_back("POST / HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  }
  return out;
}

// CPU time (user and system) of this process's threads so far, by thread name: the node
// stand-in's threads are "node", the load's "client", and the hub's take the process's name.
std::map<std::string, double> cpu_seconds_by_thread_name() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // After the name: state, then fields 4 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    rest >> utime >> stime;
    out[stat.substr(open + 1, close - open - 1)] += static_cast<double>(utime + stime) / tick;
  }
  return out;
}

struct Load {
  std::uint64_t stored = 0, errors = 0;
  double seconds = 0, p99_ms = 0, median_ms = 0;
  // CPU time per stored envelope, in microseconds: the hub's threads, the node's, the clients'.
  double hub_cpu_us = 0, node_cpu_us = 0, client_cpu_us = 0;
};

Load run_deposits(std::uint16_t port, const std::vector<std::vector<std::string>>& requests) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, done{false};
  std::vector<std::vector<std::uint32_t>> latencies(kConnections);
  std::vector<std::uint64_t> errors(kConnections, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "client");
      const int fd = connect_to(port);
      std::string pending;
      auto& mine = latencies[i];
      ++ready;
      while (!go) std::this_thread::yield();
      for (const auto& request : requests[i]) {
        const auto t0 = Clock::now();
        if (fd < 0 || !exchange(fd, request, pending)) {
          ++errors[i];
          continue;
        }
        mine.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
      }
      if (fd >= 0) close(fd);
      --ready;
      // Kept alive until the time spent is read.
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  while (ready < kConnections) std::this_thread::yield();
  const auto cpu_before = cpu_seconds_by_thread_name();
  const auto start = Clock::now();
  go = true;
  while (ready.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  Load out;
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Read before the clients' threads end, or their time would be gone with them.
  const auto cpu_after = cpu_seconds_by_thread_name();
  done = true;
  for (auto& t : threads) t.join();
  std::ifstream comm("/proc/self/comm");
  std::string hub_name;
  std::getline(comm, hub_name);
  auto spent = [&](const std::string& name) {
    const auto a = cpu_after.find(name), b = cpu_before.find(name);
    return (a == cpu_after.end() ? 0.0 : a->second) - (b == cpu_before.end() ? 0.0 : b->second);
  };
  std::vector<std::uint32_t> all;
  for (int i = 0; i < kConnections; ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    out.errors += errors[i];
  }
  out.stored = all.size();
  if (out.stored > 0) {
    const double per = 1e6 / static_cast<double>(out.stored);
    out.hub_cpu_us = spent(hub_name) * per;
    out.node_cpu_us = spent("node") * per;
    out.client_cpu_us = spent("client") * per;
  }
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    out.p99_ms = all[all.size() * 99 / 100] / 1000.0;
    out.median_ms = all[all.size() / 2] / 1000.0;
  }
  return out;
}

const Names& names() {
  static const Names n;
  return n;
}

fs::path disk_dir() {
  const char* env = std::getenv("VUMO_BENCH_DISK_DIR");
  return fs::path(env && *env ? env : "/var/tmp") / ("bench-hub-deposit-" + std::to_string(getpid()));
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct FsRate {
  double files_per_s = 0;
  double cpu_us_per_file = 0;  // the writers' CPU time (the node's idle threads add nothing)
};

// The file system's durable small-file rate: 64 writers, each file of an envelope's size written
// whole through a temporary name into one of 1,000 folders, file and folder fsync'd. The files
// stay until the caller removes `root` (see FsYardstick).
FsRate durable_file_rate(const fs::path& root, int files_per_writer) {
  fs::remove_all(root);
  std::vector<int> folders;
  for (int i = 0; i < kRecipients; ++i) {
    const fs::path d = root / std::to_string(i);
    fs::create_directories(d);
    folders.push_back(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  const std::string bytes(kArmoredBytes + 300, 'x');
  std::vector<std::thread> writers;
  const double cpu_start = process_cpu_seconds();
  const auto start = Clock::now();
  for (int w = 0; w < kConnections; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < files_per_writer; ++k) {
        // Writer w's k-th file goes where connection w's k-th deposit goes, so as many writers
        // meet in one folder at a time as deposits do.
        const int n = w * kPerConnection + k;
        const int folder = n % kRecipients;
        const fs::path dir = root / std::to_string(folder);
        const std::string tmp = (dir / (std::to_string(n) + ".tmp")).string();
        const std::string final_name = (dir / (std::to_string(n) + ".json")).string();
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
          std::abort();
        ::close(fd);
        if (::rename(tmp.c_str(), final_name.c_str()) != 0 || ::fsync(folders[folder]) != 0) std::abort();
      }
    });
  }
  for (auto& t : writers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = process_cpu_seconds() - cpu_start;
  for (int fd : folders) ::close(fd);
  const double files = kConnections * files_per_writer;
  return {files / seconds, cpu * 1e6 / files};
}

// The file system's rate around a measured run on disk. On ext4 without a journal a new inode
// skips, one by one, every inode freed in the last minute (longer while its table block is not
// yet written back), so the first files made after a removal (an earlier run's, or an earlier
// process's) come far slower than the rest: a first pass takes that cost and is not counted.
// Then one pass before the run and one after; their mean is the yardstick, as the file system's
// state still drifts over a run. Every file stays until the end, when all go and are synced, so
// that a later run waits a minute at most for the freed inodes to be reused at full speed.
class FsYardstick {
 public:
  FsYardstick() : first_(durable_file_rate(root(0), kPerConnection)), before_(durable_file_rate(root(1), kPerConnection)) {}
  ~FsYardstick() {
    for (int i = 0; i < 3; ++i) fs::remove_all(root(i));
    ::sync();
  }
  FsYardstick(const FsYardstick&) = delete;
  FsYardstick& operator=(const FsYardstick&) = delete;

  void take_after() { after_ = durable_file_rate(root(2), kPerConnection); }

  void report(benchmark::State& state, double stores_per_s) const {
    const double rate = (before_.files_per_s + after_.files_per_s) / 2;
    state.counters["fs_first_files_per_s"] = first_.files_per_s;
    state.counters["fs_before_files_per_s"] = before_.files_per_s;
    state.counters["fs_after_files_per_s"] = after_.files_per_s;
    state.counters["fs_durable_files_per_s"] = rate;
    state.counters["fs_cpu_us_per_file"] = (before_.cpu_us_per_file + after_.cpu_us_per_file) / 2;
    state.counters["ratio_to_fs"] = stores_per_s / rate;
  }

 private:
  static fs::path root(int pass) { return disk_dir().string() + "-fs" + std::to_string(pass); }

  FsRate first_, before_, after_;
};

void report(benchmark::State& state, const Load& load, const StandInNode& node, StandInNode::Count before) {
  state.counters["stores_per_s"] = static_cast<double>(load.stored) / load.seconds;
  state.counters["p99_ms"] = load.p99_ms;
  state.counters["median_ms"] = load.median_ms;
  state.counters["errors"] = static_cast<double>(load.errors);
  const auto after = node.count();
  state.counters["node_calls_per_s"] = static_cast<double>(after.calls - before.calls) / load.seconds;
  state.counters["node_exchanges_per_store"] =
      static_cast<double>(after.exchanges - before.exchanges) / static_cast<double>(std::max<std::uint64_t>(load.stored, 1));
  state.counters["hub_cpu_us_per_store"] = load.hub_cpu_us;
  state.counters["node_cpu_us_per_store"] = load.node_cpu_us;
  state.counters["client_cpu_us_per_store"] = load.client_cpu_us;
}

// The stand-in node alone: 64 threads of verify_signature over kept connections.
void BM_StandInNodeAlone(benchmark::State& state) {
  StandInNode node(names());
  auto endpoint = vumo::rpc::rpc_endpoint(node.url()).value();
  endpoint.idle_connections = kConnections;
  auto client = vumo::rpc::build_rpc_client(std::move(endpoint)).value();
  const std::string statement = "bench statement";
  const std::string sig = names().keys[0].sign(statement);
  const std::string key = names().keys[0].text();
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> faults{0};
    const std::uint64_t before = node.calls();
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i)
      threads.emplace_back([&] {
        while (!stop) {
          auto ok = vumo::rpc::verify_signature(*client, sig, key, vumo::rpc::SignatureKind::Arbitrary, statement);
          if (!ok || !*ok) ++faults;
        }
      });
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["node_calls_per_s"] = static_cast<double>(node.calls() - before) / seconds;
    state.counters["errors"] = static_cast<double>(faults.load());
  }
}

void BM_DepositTmpfs(benchmark::State& state) {
  StandInNode node(names());
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto requests = signed_deposits(names(), round++);
    vumo::bench::LoopbackHub hub(fs::path("/dev/shm") / ("bench-hub-deposit-" + std::to_string(getpid())), node.url());
    const auto before = node.count();
    state.ResumeTiming();
    const auto load = run_deposits(hub.port(), requests);
    report(state, load, node, before);
  }
}

void BM_DepositDisk(benchmark::State& state) {
  StandInNode node(names());
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto requests = signed_deposits(names(), round++);
    auto yardstick = std::make_unique<FsYardstick>();
    auto hub = std::make_unique<vumo::bench::LoopbackHub>(disk_dir(), node.url());
    const auto before = node.count();
    state.ResumeTiming();
    const auto load = run_deposits(hub->port(), requests);
    state.PauseTiming();
    yardstick->take_after();
    report(state, load, node, before);
    yardstick->report(state, static_cast<double>(load.stored) / load.seconds);
    hub.reset();
    yardstick.reset();
    state.ResumeTiming();
  }
}

// The mailbox's own way of storing, on disk, without HTTP or node: 64 threads hand the same
// envelopes as the deposit run straight to the mailbox. Set against the same yardstick, it shows
// how much of the file system's rate is left for the requests' path to take.
// With state.range(0) mailboxes, each filled to at most its limit: 1,000 as the deposit runs use,
// or 16 busy ones that many deposits reach at once.
void BM_MailboxStoreDisk(benchmark::State& state) {
  const std::string armored(kArmoredBytes, 'a');
  const int recipients = static_cast<int>(state.range(0));
  const int per_writer = std::min<int>(kPerConnection, recipients * static_cast<int>(vumo::hub::kMaxEnvelopesPerName) / kConnections);
  for (auto _ : state) {
    state.PauseTiming();
    auto yardstick = std::make_unique<FsYardstick>();
    const fs::path dir = disk_dir();
    fs::remove_all(dir);
    fs::create_directories(dir / "mailbox");
    vumo::hub::LockStripes stripes;
    vumo::hub::PendingItems pending;
    const vumo::hub::Mailbox mailbox{dir / "mailbox", 0, &stripes, &pending};
    std::atomic<std::uint64_t> failed{0};
    state.ResumeTiming();
    const auto start = Clock::now();
    std::vector<std::thread> writers;
    for (int c = 0; c < kConnections; ++c) {
      writers.emplace_back([&, c] {
        for (int k = 0; k < per_writer; ++k) {
          const int n = c * per_writer + k;
          if (!vumo::hub::mailbox_deposit(mailbox, name_of(n % recipients), name_of((n * 7 + 1) % kRecipients), armored,
                                          static_cast<std::uint64_t>(n) + 1, std::nullopt, now_ms()))
            ++failed;
        }
      });
    }
    for (auto& t : writers) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    yardstick->take_after();
    const double stores_per_s = kConnections * per_writer / seconds;
    state.counters["stores_per_s"] = stores_per_s;
    state.counters["errors"] = static_cast<double>(failed.load());
    yardstick->report(state, stores_per_s);
    fs::remove_all(dir);
    yardstick.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_StandInNodeAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DepositTmpfs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DepositDisk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MailboxStoreDisk)->ArgName("mailboxes")->Arg(kRecipients)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
