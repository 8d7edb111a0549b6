// vumo-hub as a stranger on the network meets it: large stores, damaged files, outside text in
// its log, and bodies at the edge of what the layer takes.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "endpoint_device.hpp"
#include "hub_fixture.hpp"
#include "hub_program.hpp"
#include "mail_requests.hpp"
#include "name_servers.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/canonical_json.hpp"

namespace vumo::hub::test {
namespace {

namespace fs = std::filesystem;

// One vumo-hub over a folder, started and restarted as a process.
class HubProcess {
 public:
  HubProcess(fs::path data, std::string node_url, fs::path work, std::vector<std::string> extra = {},
             std::vector<std::string> launcher = {})
      : data_(std::move(data)),
        node_url_(std::move(node_url)),
        work_(std::move(work)),
        extra_(std::move(extra)),
        launcher_(std::move(launcher)) {
    start();
  }
  void start() {
    fs::remove(work_ / "port");
    std::vector<std::string> args{"--data", data_.string(), "--node", node_url_, "--listen", "127.0.0.1:0",
                                  "--port-file", (work_ / "port").string()};
    args.insert(args.end(), extra_.begin(), extra_.end());
    program_.emplace(args, err_file(), launcher_);
    const auto port = wait_for_port(work_ / "port");
    if (!port) {
      ADD_FAILURE() << "vumo-hub did not start: " << log();
      return;
    }
    port_ = *port;
  }
  // SIGTERM and the exit status (-1 when it did not end within `limit`).
  int stop(std::chrono::milliseconds limit = 15s) {
    program_->terminate();
    return program_->wait(limit);
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return program_->pid(); }
  // A line of /proc/PID/status or /proc/PID/limits that starts with `key`.
  std::string proc_line(std::string_view file, std::string_view key) const {
    std::ifstream in(fmt::format("/proc/{}/{}", pid(), file));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(key)) return line;
    return {};
  }
  // VmHWM in KiB: the most memory the process has held.
  std::uint64_t peak_kib() const {
    const std::string line = proc_line("status", "VmHWM:");
    return line.empty() ? 0 : std::stoull(line.substr(6));
  }
  fs::path err_file() const { return work_ / "hub.err"; }
  std::string log() const { return vumo::test::read_file(err_file()); }
  core::Value call(std::string_view method, const core::Value& params) {
    LoopbackClient c(port_);
    core::Value req{{"id", 1}, {"method", std::string(method)}, {"params", params}};
    c.send(http_request("POST", "/", req.dump()));
    auto v = core::Value::parse(c.response(30s).body, nullptr, false);
    return v.is_discarded() ? core::Value() : v;
  }
  Response get(std::string_view path) {
    LoopbackClient c(port_);
    c.send(http_request("GET", path, {}, {}));
    return c.response(30s);
  }

 private:
  fs::path data_;
  std::string node_url_;
  fs::path work_;
  std::vector<std::string> extra_;
  std::vector<std::string> launcher_;
  std::optional<HubProgram> program_;
  std::uint16_t port_ = 0;
};

std::string hex_of(const core::Value& doc) { return core::hex_encode_32(core::canonical_commitment(doc)); }

class HostileHub : public ::testing::Test {
 protected:
  void register_name(const std::string& name, const Signer& signer) {
    ASSERT_TRUE(
        node_call(node.port(), "fake_name", {{"name", name}, {"record", {{"signing_pubkey", signer.key_text()}}}})
            .is_string());
  }
  core::Value publish(HubProcess& hub, const Signer& signer, const std::string& name, const core::Value& doc) {
    const std::string statement =
        fmt::format("vumo-resolver publish v1\nname: {}\ncommitment: {}", name, hex_of(doc));
    return hub.call("vumo_publish", core::Value::array({name, doc, "0x" + signer.sign(statement)}));
  }
  // A signed deposit from alice to bob.
  core::Value deposit(HubProcess& hub, std::string_view armored) {
    const std::uint64_t at = unix_ms();
    return hub.call("vumo_mailbox_deposit", core::Value::array({"bob", "alice", armored, 1, at,
                                                               alice.sign(deposit_statement("bob", "alice", at, armored))}));
  }
  void register_mail_names() {
    register_name("alice", alice);
    register_name("bob", bob);
  }
  static std::uint64_t unix_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }
  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  vumo::test::TempDir dir;
  fs::path data = dir.path() / "hub";
  Signer alice, bob;
};

bool answered_ok(const core::Value& reply) { return reply.contains("result") && reply["result"].is_string(); }

core::Value parsed_index(const fs::path& data) {
  return core::Value::parse(vumo::test::read_file(data / "index.json"), nullptr, false);
}

TEST_F(HostileHub, ALargeIndexSurvivesRestartAndPublication) {
  // 8,000 names with 8 documents each: an index of nearly 5 MB.
  constexpr int kNames = 8000;
  fs::create_directories(data / "docs");
  std::string index = "{\n  \"names\": {";
  std::vector<std::string> probes;
  for (int n = 0; n < kNames; ++n) {
    index += fmt::format("{}\n    \"name{}\": [", n > 0 ? "," : "", n);
    for (int k = 0; k < 8; ++k) {
      const core::Value doc{{"n", n}, {"k", k}};
      const std::string hex = hex_of(doc);
      std::ofstream(data / "docs" / (hex + ".json"), std::ios::binary) << core::canonical_json(doc);
      index += fmt::format("{}\n      \"{}\"", k > 0 ? "," : "", hex);
      if (k == 7 && n % 2000 == 1999) probes.push_back(hex);
    }
    index += "\n    ]";
  }
  index += "\n  }\n}";
  ASSERT_GT(index.size(), 4u * 1024 * 1024);
  std::ofstream(data / "index.json", std::ios::binary) << index;

  register_name("alice", alice);
  HubProcess hub(data, node.url(), dir.path());
  for (const auto& hex : probes) EXPECT_EQ(hub.get("/v1/commitments/" + hex).status, 200) << hex;
  const core::Value fresh{{"fresh", true}};
  EXPECT_EQ(publish(hub, alice, "alice", fresh)["result"], hex_of(fresh));
  const auto written = parsed_index(data);
  ASSERT_TRUE(written.is_object());
  EXPECT_EQ(written["names"].size(), static_cast<std::size_t>(kNames + 1));
  EXPECT_EQ(written["names"]["name7999"].size(), 8u);

  ASSERT_EQ(hub.stop(), 0);
  hub.start();
  for (const auto& hex : probes) EXPECT_EQ(hub.get("/v1/commitments/" + hex).status, 200) << hex;
  EXPECT_EQ(hub.get("/v1/commitments/" + hex_of(fresh)).status, 200);
  EXPECT_EQ(hub.log().find("WARN"), std::string::npos) << hub.log();
}

TEST_F(HostileHub, ADamagedIndexIsMovedAsideNeverOverwritten) {
  fs::create_directories(data);
  const std::string damaged = "{\n  \"names\": {\n    \"bob\": [\n      \"ab";
  std::ofstream(data / "index.json", std::ios::binary) << damaged;
  std::ofstream(data / "index.json.corrupt", std::ios::binary) << "an earlier one";

  register_name("alice", alice);
  HubProcess hub(data, node.url(), dir.path());
  const core::Value doc{{"a", 1}};
  EXPECT_EQ(publish(hub, alice, "alice", doc)["result"], hex_of(doc));

  EXPECT_EQ(vumo::test::read_file(data / "index.json.corrupt.2"), damaged);
  EXPECT_EQ(vumo::test::read_file(data / "index.json.corrupt"), "an earlier one");
  const auto written = parsed_index(data);
  EXPECT_EQ(written["names"], (core::Value{{"alice", {hex_of(doc)}}}));

  std::istringstream lines(hub.log());
  std::string line, warn;
  while (std::getline(lines, line))
    if (line.find("WARN") != std::string::npos && line.find(" vumo_hub: ") != std::string::npos) warn = line;
  EXPECT_NE(warn.find("index is damaged, starting with no names"), std::string::npos) << hub.log();
  EXPECT_NE(warn.find(fmt::format("backup=\"{}\"", (data / "index.json.corrupt.2").string())), std::string::npos)
      << warn;
}

TEST_F(HostileHub, OutsideTextInALoggedFieldCannotStartALine) {
  const std::string forged = "evil\n2026-01-01T00:00:00.000000Z ERROR vumo_hub: hub stopped\r\t\x01\x7f";
  register_name(forged, alice);
  HubProcess hub(data, node.url(), dir.path());
  const core::Value doc{{"b", 2}};
  EXPECT_EQ(publish(hub, alice, forged, doc)["result"], hex_of(doc));
  ASSERT_EQ(hub.stop(), 0);

  std::istringstream lines(hub.log());
  std::string line, stored;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_FALSE(line.starts_with("2026-01-01T")) << line;
    if (line.find("stored profile") != std::string::npos) stored = line;
  }
  EXPECT_EQ(count, 2) << hub.log();  // "hub listening" and "stored profile"
  EXPECT_NE(stored.find("name=evil\\n2026-01-01T00:00:00.000000Z ERROR vumo_hub: hub stopped\\r\\t\\u0001\\u007f "
                        "commitment="),
            std::string::npos)
      << stored;
}

TEST_F(HostileHub, AnUnreadableBodyIsAnsweredWithItsCause) {
  HubProcess hub(data, node.url(), dir.path());
  const std::string head =
      "POST / HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string body : {"zz\r\n{}\r\n0\r\n\r\n", "2\r\n{}XX0\r\n\r\n"}) {
    LoopbackClient c(hub.port());
    c.send(head + body);
    const auto r = c.response();
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "Failed to buffer the request body: bad chunk") << body;
    EXPECT_EQ(header_of(r, "Access-Control-Allow-Origin"), "*");
  }
  // A well-formed chunked body is read as any other.
  LoopbackClient c(hub.port());
  c.send(head + "1a\r\n{\"method\":\"vumo_hub_info\"}\r\n0\r\n\r\n");
  EXPECT_EQ(c.response().status, 200);
}

// Some nodes (or proxies before them) close the connection on a JSON-RPC batch.
TEST_F(HostileHub, DepositsGoThroughANodeThatDropsBatchedRequests) {
  register_mail_names();
  HubProcess hub(data, node.url(), dir.path());
  ASSERT_EQ(node_call(node.port(), "fake_batches", {{"take", false}, {"close", true}}), true);
  for (const char* armored : {"first", "second", "third"}) {
    const auto reply = deposit(hub, armored);
    EXPECT_TRUE(answered_ok(reply)) << reply;
  }
  for (const auto& entry : node_call(node.port(), "fake_requests", nullptr))
    EXPECT_TRUE(entry["body"].get<std::string>().starts_with("{")) << entry["body"];
}

// A client whose socket takes little unread, so what it does not read stays with the hub and not
// in the system's buffers (which on loopback can take a whole answer).
class ShallowReader {
 public:
  explicit ShallowReader(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int size = 256 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  }
  ShallowReader(ShallowReader&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~ShallowReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Whether something came (a first piece of the answer, or the close) by `deadline`.
  bool stirred_by(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) > 0;
  }
  bool send(std::string_view text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()); }
  // The status and body size of a whole answer; status 0 when it ended short or not in time.
  std::pair<int, std::size_t> answer(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto end = got.find("\r\n\r\n"); end != std::string::npos) {
        const auto at = got.find("Content-Length: ");
        const std::size_t length = at < end ? std::stoul(got.substr(at + 16)) : 0;
        if (got.size() >= end + 4 + length) return {std::atoi(got.c_str() + 9), length};
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return {0, 0};
  }

 private:
  int fd_ = -1;
};

// Sixteen clients replay one signed fetch of a mailbox whose items are control characters (six
// bytes each as written) and never read the answers.
TEST_F(HostileHub, FetchersThatNeverReadHoldBoundedMemory) {
  register_mail_names();
  const auto now = unix_ms();
  const fs::path bob_dir = data / "mailbox" / blake3_hex("bob");
  fs::create_directories(bob_dir);
  for (int i = 0; i < 64; ++i) {
    const std::string armored = fmt::format("{:06}", i) + std::string(262'144 - 6, '\x01');
    const std::string id = item_id(1, armored);
    core::Doc item{{"id", id}, {"from", "alice"}, {"armored", armored}, {"sent_at_ms", 1}, {"stored_at_ms", now - 100 + i}};
    std::ofstream(bob_dir / (id + ".json"), std::ios::binary) << item.dump();
  }
  HubProcess hub(data, node.url(), dir.path());
  const std::uint64_t before = hub.peak_kib();
  const auto at = unix_ms();
  const std::string request = http_request(
      "POST", "/",
      core::Value{{"id", 1}, {"method", "vumo_mailbox_fetch"}, {"params", core::Value::array({"bob", at, bob.sign(fetch_statement("bob", at))})}}
          .dump());
  std::vector<ShallowReader> fetchers;
  for (int i = 0; i < 16; ++i) {
    fetchers.emplace_back(hub.port());
    ASSERT_TRUE(fetchers.back().send(request));
  }
  // Every answer made (held or already cut off) before any is read.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (auto& f : fetchers) EXPECT_TRUE(f.stirred_by(deadline));
  std::this_thread::sleep_for(500ms);
  const std::uint64_t peak = hub.peak_kib();
  EXPECT_GT(before, 0u);
  // Unbounded, each answer is 96 MiB and the hub passes 1.5 GiB.
  EXPECT_LT(peak, 512u * 1024) << "before " << before << " KiB";
  // The bound on unsent answers cut some of them off: read now, they end short.
  std::vector<std::future<std::pair<int, std::size_t>>> answers;
  for (auto& f : fetchers) {
    answers.push_back(std::async(std::launch::async, [&f] { return f.answer(20s); }));
  }
  int whole = 0, cut = 0;
  for (auto& a : answers) {
    const auto [status, size] = a.get();
    if (status == 200) {
      ++whole;
      EXPECT_LE(size, 16'777'216u + 64);
    } else {
      ++cut;
    }
  }
  EXPECT_GE(whole, 1);
  EXPECT_GE(cut, 4) << "peak " << peak << " KiB";
  LoopbackClient probe(hub.port());
  probe.send(http_request("GET", "/health", {}, {}));
  EXPECT_EQ(probe.response().body, "ok");
}

// With few descriptors the hub raises its soft limit and keeps descriptors for its node calls:
// 600 idle connections against a limit of 512 leave deposits working.
TEST_F(HostileHub, IdleConnectionsLeaveDescriptorsForNodeCalls) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 800 && own.rlim_max >= 800) {
    own.rlim_cur = 800;
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  if (own.rlim_cur < 800) GTEST_SKIP() << "the test itself needs 800 descriptors";
  register_mail_names();
  HubProcess hub(data, node.url(), dir.path(), {}, {"/usr/bin/prlimit", "--nofile=300:512", "--"});
  const std::string limits = hub.proc_line("limits", "Max open files");
  EXPECT_NE(limits.find("512                  512"), std::string::npos) << limits;

  std::vector<LoopbackClient> idle;
  for (int i = 0; i < 600; ++i) idle.emplace_back(hub.port());
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 3; ++i) {
    const auto reply = deposit(hub, fmt::format("while crowded {}", i));
    EXPECT_TRUE(answered_ok(reply)) << reply;
  }
  EXPECT_EQ(hub.get("/health").body, "ok");
}

// A disk that takes no more (a file size limit: writes stop part-way through an item) fails every
// deposit under way at once with the system's text and leaves no item or temporary file behind;
// an envelope that fits is then stored as before.
TEST_F(HostileHub, DepositsOnAFullDiskFailAllTogetherAndLeaveNothingHalfWritten) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  register_mail_names();
  // The limit's signal is ignored, as the hub inherits it; the write then fails with EFBIG.
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  HubProcess hub(data, node.url(), dir.path(), {}, {"/usr/bin/prlimit", "--fsize=2048", "--"});
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
  ASSERT_GT(hub.port(), 0);

  std::vector<core::Value> replies(32);
  {
    std::vector<std::jthread> senders;
    for (std::size_t i = 0; i < replies.size(); ++i)
      senders.emplace_back([&, i] { replies[i] = deposit(hub, std::string(3000, static_cast<char>('a' + i % 26)) + std::to_string(i)); });
  }
  for (const auto& reply : replies) EXPECT_EQ(reply["error"]["message"], "cannot store it: File too large") << reply;
  const fs::path bob_folder = data / "mailbox" / blake3_hex("bob");
  std::string left;
  if (fs::exists(bob_folder))
    for (const auto& e : fs::directory_iterator(bob_folder)) left += e.path().filename().string() + " ";
  EXPECT_EQ(left, "");

  const auto small = deposit(hub, "fits");
  ASSERT_TRUE(answered_ok(small)) << small;
  EXPECT_TRUE(fs::exists(bob_folder / (small["result"].get<std::string>() + ".json")));
}

// One client holding more than the cap of idle and trickling connections cannot keep others out.
TEST_F(HostileHub, IdleAndTricklingConnectionsCannotLockOthersOut) {
  HubProcess hub(data, node.url(), dir.path(), {"--max-connections", "64"});
  std::vector<LoopbackClient> held;
  for (int i = 0; i < 100; ++i) held.emplace_back(hub.port());
  for (int i = 0; i < 100; ++i) {
    held.emplace_back(hub.port());
    held.back().send("GET /health HTTP/1.1\r\nHost: h");
  }
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 11; ++i) {
    LoopbackClient probe(hub.port());
    probe.send(http_request("GET", "/health", {}, {}));
    EXPECT_EQ(probe.response(5s).body, "ok") << i;
  }
}

// However slowly it trickles, a head must come whole within 10 s of its first byte, whatever
// time the hub gives a whole request.
TEST_F(HostileHub, AHeadMustComeWholeWithinTenSeconds) {
  HubProcess hub(data, node.url(), dir.path(), {"--request-timeout", "60"});
  LoopbackClient slow(hub.port());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.send("GET /health HTTP/1.1\r\n"));
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 14s) {
    closed = slow.closed_within(500ms);
    if (!closed) slow.send("X-Slow: a\r\n");
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GT(took, 9s);
  EXPECT_LT(took, 12s);
  EXPECT_EQ(hub.get("/health").body, "ok");
}

// A record as large as a body at the size limit can make it (control characters, written as six
// bytes each) is answered as stored and read back.
TEST_F(HostileHub, ALargestEndpointRecordReadsBack) {
  HubProcess hub(data, node.url(), dir.path());
  Device device;
  const std::string relay = "https://relay.example/" + std::string(280'000, '\x01');
  const core::Value record = device.record(device.hex(), unix_ms(), {"1.2.3.4:5"}, relay);
  ASSERT_LT(record.dump().size(), 2'097'152u - 200);
  const auto stored = hub.call("vumo_endpoint_put", core::Value::array({record}));
  ASSERT_TRUE(stored.contains("result") && stored["result"].is_null()) << stored.dump().substr(0, 300);
  ASSERT_GT(fs::file_size(data / "endpoints" / (device.hex() + ".json")), 1'600'000u);
  EXPECT_EQ(hub.call("vumo_endpoint_get", core::Value::array({device.hex()}))["result"], record);
}

class HostileHubNames : public HostileHub {
 protected:
  // Names whose documents lie on a server that never answers.
  void register_silent(int count) {
    for (int i = 0; i < count; ++i) {
      const core::Value record{{"commitment", std::string(64, 'a')}, {"socket_addr_v4", silent.addr()}};
      ASSERT_TRUE(node_call(node.port(), "fake_name", {{"name", fmt::format("slow{}", i)}, {"record", record}}).is_string());
    }
  }
  SilentListener silent;
};

// Name lookups stalled on a silent name server do not hold up the mail.
TEST_F(HostileHubNames, StalledLookupsLeaveDepositsAnswered) {
  register_mail_names();
  register_silent(128);
  HubProcess hub(data, node.url(), dir.path(), {"--allow-private"});
  std::vector<LoopbackClient> lookups;
  for (int i = 0; i < 128; ++i) {
    lookups.emplace_back(hub.port());
    lookups.back().send(http_request("GET", fmt::format("/v1/names/slow{}", i), {}, {}));
  }
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 3; ++i) {
    const auto reply = deposit(hub, fmt::format("beside lookups {}", i));
    EXPECT_TRUE(answered_ok(reply)) << reply;
  }
  // Every lookup is still waiting for its name server: the deposits did not wait for them.
  for (auto& l : lookups) EXPECT_EQ(l.response(10ms).status, 0);
}

// Resolutions in flight are bounded: the others wait their turn, however many clients ask.
TEST_F(HostileHubNames, ResolutionsInFlightAreBounded) {
  HoldingListener holding;
  for (int i = 0; i < 128; ++i) {
    const core::Value record{{"commitment", std::string(64, 'a')}, {"socket_addr_v4", holding.addr()}};
    ASSERT_TRUE(node_call(node.port(), "fake_name", {{"name", fmt::format("held{}", i)}, {"record", record}}).is_string());
  }
  HubProcess hub(data, node.url(), dir.path(), {"--allow-private"});
  std::vector<LoopbackClient> lookups;
  for (int i = 0; i < 128; ++i) {
    lookups.emplace_back(hub.port());
    lookups.back().send(http_request("GET", fmt::format("/v1/names/held{}", i), {}, {}));
  }
  std::this_thread::sleep_for(2s);
  EXPECT_GE(holding.taken(), 16);
  EXPECT_LE(holding.most_at_once(), 32);
  EXPECT_EQ(hub.get("/health").body, "ok");
}

// Stopping ends the lookups under way, so the hub exits (and lets go of its folder) at once.
TEST_F(HostileHubNames, StoppingDoesNotWaitForLookups) {
  register_silent(4);
  HubProcess hub(data, node.url(), dir.path(), {"--allow-private"});
  std::vector<LoopbackClient> lookups;
  for (int i = 0; i < 4; ++i) {
    lookups.emplace_back(hub.port());
    lookups.back().send(http_request("GET", fmt::format("/v1/names/slow{}", i), {}, {}));
  }
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  // A lookup takes 6 s to time out; the hub must not wait for it.
  EXPECT_EQ(hub.stop(4s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  hub.start();
  EXPECT_EQ(hub.get("/health").body, "ok");
}

}  // namespace
}  // namespace vumo::hub::test
