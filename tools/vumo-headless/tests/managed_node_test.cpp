// The managed node end to end: vumo-headless as a process installs a copy of bitnames-fake
// served by the fake node on loopback, then runs it as its child, which plays the node.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_node_fixture.hpp"
#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/app/node_setup/node_setup.hpp"
#include "vumo/core/json.hpp"

namespace vumo::headless {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::Value;
using testing::HeadlessSession;

// Has to lie below the `/rel` that start() hands over as the download location. The version and
// target in it are the ones the status reports.
constexpr const char* kAssetPath = "/rel/v0.17.2/bitnames-0.17.2-x86_64-unknown-linux-gnu";
constexpr std::uint64_t kMiB = 1'048'576;

// A loopback port nobody listens on at the moment (the child binds it next).
std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so bind() lets the system choose one and getsockname() then reads it
  // back into the same struct.
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    ADD_FAILURE() << "no free port";
  close(fd);
  return ntohs(a.sin_port);
}

// A child that has died but has not been waited for keeps its entry in /proc, so this is true only
// once the process has also been reaped.
bool process_gone(std::uint32_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Checks the condition before the clock, so it is tried at least once, and then every 20 ms. False
// means that the limit had passed and the condition still did not hold.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A newline at the end of the text adds no empty last line: `a\nb\n` gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs the life of a managed node from outside. The base class's fake node serves the program as a
// download, start() launches the process that fetches it, and the installed copy then acts as the
// node at a port of its own. There are thus two fake nodes: control() talks to the serving one and
// child_control() to the child. The usual order is start(), install(), save_network(),
// start_node().
class ManagedNodeHeadless : public rpc::test_fixture::FakeNodeTest {
 protected:
  // The served program: bitnames-fake, padded with zeros to over 4 MiB so a download gives
  // several progress steps however small the build made it (bytes after an ELF file's last
  // section are never loaded, so the copy still runs).
  static const std::string& asset_bytes() {
    static const std::string bytes = [] {
      std::string b = test::read_file(BITNAMES_FAKE_PATH);
      // A padded program is 4,198,625 bytes long, four whole MiB and 4,321 bytes, so a download
      // also has a last step shorter than a MiB.
      if (b.size() < 4 * kMiB) b.resize(4 * kMiB + 4321, '\0');  // not a whole number of MiB
      return b;
    }();
    return bytes;
  }
  // Written once and shared by the tests. `folder` has to be declared before `path`, whose
  // initialiser puts the file into it, and it lasts until the program ends.
  static const std::string& asset_path() {
    static const test::TempDir folder;
    static const std::string path = [] {
      const fs::path p = folder / "bitnames-asset";
      std::ofstream(p, std::ios::binary) << asset_bytes();
      fs::permissions(p, fs::perms::owner_all);
      return p.string();
    }();
    return path;
  }
  static const std::string& asset_digest() {
    static const std::string digest = app::sha256_hex(asset_bytes());
    return digest;
  }

  // Nothing listens at this address, so a download that went through the proxy would fail, and the
  // installs in these tests would fail with it.
  static std::string dead_proxy() {
    static const std::string proxy = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
    return proxy;
  }

  fs::path data() const { return dir_.path() / "data"; }
  fs::path node_folder() const { return data() / "node"; }
  fs::path program() const { return node_folder() / "bitnames.exe"; }
  fs::path node_log() const { return node_folder() / "node.log"; }

  // `digest` is what the process will demand of the download. A test passes another one to provoke
  // a refusal or to serve a different file. Calling this again ends the running process first and
  // starts a new one on the same folder, so what was installed stays there.
  HeadlessSession& start(const std::string& digest = asset_digest()) {
    session_.reset();
    session_ = std::make_unique<HeadlessSession>(
        dir_.path(), std::vector<std::string>{"VUMO_HEADLESS_NODE_BASE=" + url("/rel"),
                                              "VUMO_HEADLESS_NODE_SHA256=" + digest,
                                              // Proxies of the environment are never used.
                                              "http_proxy=" + dead_proxy(), "HTTPS_PROXY=" + dead_proxy(),
                                              "ALL_PROXY=" + dead_proxy()});
    session_->wait_for_line(R"({"event":"keychain-ready")");
    return *session_;
  }
  // Returns once the session is destroyed. Tests use it to see what becomes of the child, and to
  // read stderr.log when nothing more can be added to it.
  void end_session() { session_.reset(); }

  // The ids come from one counter for the whole test, so they keep rising even when the session is
  // replaced.
  HeadlessSession::Answer raw(const std::string& cmd, const std::string& args = "{}") {
    return session_->call(next_id_++, cmd, args);
  }
  // An unexpected error is recorded without stopping the test, and the caller then gets the
  // error's JSON. An empty answer is read as null, since an empty text would not parse.
  Value ok(const std::string& cmd, const std::string& args = "{}") {
    auto a = raw(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.json;
    return Value::parse(a.json.empty() ? "null" : a.json);
  }
  // The counterpart of ok(): expects a refusal and returns the error object with its `kind` and
  // `message`.
  Value rejected(const std::string& cmd, const std::string& args = "{}") {
    auto a = raw(cmd, args);
    EXPECT_FALSE(a.ok) << cmd << ": " << a.json;
    return Value::parse(a.json.empty() ? "null" : a.json);
  }

  // The progress payloads sent before the last answer.
  std::vector<Value> progress_events() {
    std::vector<Value> out;
    // The wait of 0 ms is enough because the events go out before the command's answer, which the
    // caller has already received. Taking the lines also removes them, so the next install starts
    // with none left over.
    while (auto line = session_->take_line(R"({"event":"node-install-progress")", 0ms))
      out.push_back(Value::parse(*line)["payload"]);
    return out;
  }

  static void serve_asset(Value spec) {
    spec["path"] = kAssetPath;
    control("fake_asset", spec);
  }

  // Network settings with the child's RPC port free and no peers.
  Value network(std::uint16_t rpc_port, const std::string& grpc = "127.0.0.1:50051",
                Value peers = Value::array()) {
    // The network and zmq ports are fixed and turn up again in the command line that
    // StartRunsTheNodeWithItsCommandLine expects. The RPC port varies, because the tests connect
    // to it.
    return {{"network", "regtest"}, {"magic", "0a0b0c0d"}, {"mainchain_grpc", grpc}, {"peers", std::move(peers)},
            {"rpc_port", rpc_port},   {"net_port", 4100},      {"zmq_port", 28100}};
  }
  void save_network(const Value& n) { ok("save_network_settings", Value{{"update", {{"network", n}}}}.dump()); }

  // Needs a session started with the default digest, which is the one of the file served here. The
  // progress events are thrown away so that they do not mix with later ones.
  void install() {
    serve_asset({{"file", asset_path()}});
    ok("managed_node_install");
    progress_events();
  }

  // Started and answering at its RPC port.
  Value start_node(std::uint16_t port) {
    // The reply of the start command itself, taken before the child is known to listen. The wait
    // below is there so that callers can talk to the child straight away.
    Value status = ok("managed_node_start");
    EXPECT_TRUE(wait_until([&] {
      const int fd = test::connect_loopback(port);
      if (fd >= 0) close(fd);
      return fd >= 0;
    })) << "the child never listened";
    return status;
  }

  // The child is a copy of the fake node, so it takes the same `fake_` methods at its RPC port.
  // This sets or reads its state without going through the process under test.
  static Value child_control(std::uint16_t port, const std::string& method, const Value& params) {
    auto c = client_at("http://127.0.0.1:" + std::to_string(port) + "/");
    auto r = rpc::call_value(*c, method, params);
    EXPECT_TRUE(r.has_value()) << method;
    return r ? *r : Value();
  }

  // Outlives the session declared below it, so the process and its child are gone before the
  // folder with the program and the log is removed.
  test::TempDir dir_;
  std::unique_ptr<HeadlessSession> session_;
  int next_id_ = 1;
};

// With nothing installed, the fields about a program or a run are null or false, but the saved
// network settings come back unchanged. The build's version, target and digest are known before
// any download.
TEST_F(ManagedNodeHeadless, StatusBeforeInstall) {
  start();
  const Value n = network(6555, "h:1", Value::array({"a:1"}));
  save_network(n);
  const Value s = ok("managed_node_status");
  const Value expected = {{"supported", true}, {"version", "0.17.2"},       {"target", "x86_64-unknown-linux-gnu"},
                          {"sha256", asset_digest()}, {"installed", false}, {"path", nullptr},
                          {"running", false},         {"rpc_url", nullptr}, {"pid", nullptr},
                          {"log", nullptr},           {"network", n}};
  EXPECT_EQ(s, expected);
  // The declared key order of the reply.
  std::vector<std::string> keys;
  // Doc is used here because walking through it gives the keys in the order of the reply.
  const core::Doc ordered = core::Doc::parse(raw("managed_node_status").json);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"supported", "version", "target", "sha256", "installed", "path",
                                            "running", "rpc_url", "pid", "log", "network"}));
}

// A location set to nothing: no published build for this platform, so nothing to fetch.
TEST_F(ManagedNodeHeadless, NoPublishedBuild) {
  // Builds the session by hand, because start() would pass a real location. A digest is still
  // given, to show that it is not reported without a build.
  session_ = std::make_unique<HeadlessSession>(
      dir_.path(), std::vector<std::string>{"VUMO_HEADLESS_NODE_BASE=", "VUMO_HEADLESS_NODE_SHA256=" + asset_digest()});
  session_->wait_for_line(R"({"event":"keychain-ready")");
  const Value s = ok("managed_node_status");
  EXPECT_EQ(s["supported"], false);
  EXPECT_EQ(s["target"], nullptr);
  EXPECT_EQ(s["sha256"], nullptr);
  EXPECT_EQ(s["installed"], false);
  const Value refused = rejected("managed_node_install");
  EXPECT_EQ(refused["kind"], "unsupported");
  EXPECT_EQ(refused["message"], "there is no published BitNames node for linux on x86_64");
  // The refusal comes before the node folder is created.
  EXPECT_FALSE(fs::exists(node_folder()));
  EXPECT_TRUE(progress_events().empty());
}

// A progress event is a pair of the bytes received and the total, the latter null when the server
// states no length. One comes after at least another MiB, and a download of known length also ends
// with one at its full size.
TEST_F(ManagedNodeHeadless, InstallReportsProgressAndPutsTheProgramInPlace) {
  test::TempDir files;
  const std::string short_body(kMiB - 1, 'n');
  std::ofstream(files / "short", std::ios::binary) << short_body;
  const std::uint64_t total = asset_bytes().size();
  // The step counts below mean little for a small file, so the test stops here if the padding is
  // missing.
  ASSERT_GT(total, 3 * kMiB);
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    bool sized;
  } cases[] = {
      {"sized", asset_path(), asset_bytes(), true},
      {"unsized", asset_path(), asset_bytes(), false},
      {"unsized, one byte short of a MiB", (files / "short").string(), short_body, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Left over from an earlier install and an earlier failure: both are replaced.
    fs::create_directories(node_folder());
    // The program already in place is no reason to skip the download: its content has to be that
    // of the new file afterwards.
    std::ofstream(program()) << "old build";
    std::ofstream(node_folder() / "bitnames.part") << "half";
    serve_asset({{"file", c.file}, {"sized", c.sized}});
    // The digest belongs to this case's file, as the short one is not the usual program. It is not
    // runnable either, which does not matter because installing does not run it.
    start(app::sha256_hex(c.bytes));
    const Value s = ok("managed_node_install");
    const auto events = progress_events();
    EXPECT_EQ(s["installed"], true);
    EXPECT_EQ(s["path"], program().string());
    EXPECT_EQ(test::read_file(program()), c.bytes);
    EXPECT_FALSE(fs::exists(node_folder() / "bitnames.part"));
    struct stat st {};
    ASSERT_EQ(stat(program().c_str(), &st), 0);
    // The mask drops the file type and leaves the rights: read, write and execute for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::uint64_t last = 0;
    for (const auto& e : events) {
      ASSERT_TRUE(e.is_array() && e.size() == 2) << e.dump();
      EXPECT_EQ(e[1], c.sized ? Value(c.bytes.size()) : Value(nullptr)) << e.dump();
      const std::uint64_t n = e[0].get<std::uint64_t>();
      // The one step that may be shorter than a MiB is the last of a sized download. For a padded
      // program it goes from about 4 MiB to 4,198,625 bytes.
      const bool final_sized = c.sized && n == c.bytes.size();
      EXPECT_TRUE(n - last >= kMiB || final_sized) << "step " << last << " → " << n;
      last = n;
    }
    if (c.sized) {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), Value::array({c.bytes.size(), c.bytes.size()}));
      EXPECT_GE(events.size(), c.bytes.size() / kMiB);
    } else if (c.bytes.size() < kMiB) {
      // 1,048,575 bytes do not complete a single step, and without a known total there is no
      // closing event.
      EXPECT_TRUE(events.empty());
    } else {
      // The unsized download of a padded program gives exactly four events. The 4,321 bytes left
      // over are not reported.
      EXPECT_EQ(events.size(), c.bytes.size() / kMiB);
    }
  }
}

// Each refusal has to leave the node folder uncreated, not merely without a program. The digest in
// capitals is no failure: it is compared without regard to case. The oversized file has a body of
// one byte and a stated length of 314,572,800, so it is the stated length that gets it refused.
TEST_F(ManagedNodeHeadless, InstallFailuresWriteNothing) {
  const std::string wrong(64, '0');
  std::string upper = asset_digest();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string digest;
    Value asset;
    std::optional<Value> error;  // none: the install succeeds
  } cases[] = {
      {"wrong digest", wrong, {{"file", asset_path()}},
       Value{{"kind", "damaged_file"},
             {"message", "the downloaded file is not the build Vumo expects (wanted " + wrong + ", got " +
                             asset_digest() + "). Nothing was installed."}}},
      {"upper-case digest", upper, {{"file", asset_path()}}, std::nullopt},
      {"404", asset_digest(), {{"body_hex", "6e6f"}, {"status", 404}},
       Value{{"kind", "unreachable"},
             {"message", "could not download the node: The requested URL returned error: 404"}}},
      {"stated size over the cap", asset_digest(), {{"body_hex", "00"}, {"content_length", 300 * kMiB}},
       Value{{"kind", "unreachable"}, {"message", "could not download the node: the file is larger than 268435456 bytes"}}},
      {"redirect to plain http", asset_digest(),
       {{"status", 302}, {"headers", {{"Location", url("/elsewhere")}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, and an earlier one installs successfully. Without this its files
    // would still be there when a later case checks that nothing was written.
    fs::remove_all(node_folder());
    // Also clears the list of requested files, which the redirect case compares in full.
    control("fake_reset", Value::array());
    serve_asset(c.asset);
    start(c.digest);
    const auto answer = raw("managed_node_install");
    // Has to come before the test for a missing `error`. This case has none either, but here that
    // means the text is checked in parts, not that the install succeeds.
    if (std::string(c.name) == "redirect to plain http") {
      ASSERT_FALSE(answer.ok) << answer.json;
      const Value e = Value::parse(answer.json);
      EXPECT_EQ(e["kind"], "unreachable");
      // The redirect is refused for its scheme, not followed to a missing file.
      EXPECT_TRUE(e["message"].get<std::string>().starts_with("could not download the node: ")) << e.dump();
      EXPECT_NE(e["message"].get<std::string>().find("\"http\""), std::string::npos) << e.dump();
      // One request, for the asset itself: the target of the redirect was not asked for.
      EXPECT_EQ(control("fake_asset_requests", Value::array()), Value::array({kAssetPath}));
      EXPECT_FALSE(fs::exists(node_folder()));
      continue;
    }
    if (!c.error) {
      EXPECT_TRUE(answer.ok) << answer.json;
      EXPECT_EQ(test::read_file(program()), asset_bytes());
      continue;
    }
    ASSERT_FALSE(answer.ok) << answer.json;
    EXPECT_EQ(Value::parse(answer.json), *c.error);
    EXPECT_FALSE(fs::exists(node_folder()));
  }
}

// The program's digest is checked again at each launch, not just after the download. One byte
// added to the file is enough for a refusal.
TEST_F(ManagedNodeHeadless, NothingInstalledOrAChangedProgramDoesNotStart) {
  start();
  EXPECT_EQ(rejected("managed_node_start"),
            (Value{{"kind", "not_found"}, {"message", "There is no node installed yet. Set one up first."}}));
  install();
  std::ofstream(program(), std::ios::app) << "x";
  const std::string changed = app::sha256_hex(asset_bytes() + "x");
  EXPECT_EQ(rejected("managed_node_start"),
            (Value{{"kind", "damaged_file"},
                   {"message", "The installed node is not the build Vumo expects (wanted " + asset_digest() +
                                   ", got " + changed + "). Install it again."}}));
  // The log file is made when a child is launched, so its absence shows that the changed program
  // was refused before that.
  EXPECT_FALSE(fs::exists(node_log()));
  EXPECT_EQ(ok("managed_node_status")["running"], false);
}

TEST_F(ManagedNodeHeadless, StartRunsTheNodeWithItsCommandLine) {
  start();
  install();
  // The gRPC address is split into host and port. `h` has no port and gets 50051, `[::1]:+8080`
  // keeps its brackets and loses the plus sign, and in `h:99999` the number is above 65535, so
  // 50051 is used again.
  struct Case {
    const char* grpc;
    const char* host;
    const char* port;
  } cases[] = {{"h", "h", "50051"}, {"[::1]:+8080", "[::1]", "8080"}, {"h:99999", "h", "50051"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grpc);
    const std::uint16_t port = free_port();
    save_network(network(port, c.grpc));
    const Value s = start_node(port);
    const std::string rpc_url = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(s["running"], true);
    EXPECT_EQ(s["rpc_url"], rpc_url);
    ASSERT_TRUE(s["pid"].is_number_unsigned());
    const auto pid = s["pid"].get<std::uint32_t>();

    const std::string p = std::to_string(port);
    // The child reports where its descriptors really point, so the expected path has to have its
    // links resolved as well.
    const std::string log_real = fs::canonical(node_log()).string();
    const std::vector<std::string> expected = {
        "--headless", "--network=regtest", "--datadir=" + (node_folder() / "data").string(),
        "--network-magic=0a0b0c0d", std::string("--mainchain-grpc-host=") + c.host,
        std::string("--mainchain-grpc-port=") + c.port, "--rpc-addr=127.0.0.1:" + p,
        "--private-rpc-addr=127.0.0.1:" + p, "--net-addr=0.0.0.0:4100", "--zmq-addr=127.0.0.1:28100",
        "--log-level=info",
        // What the child started with: nothing of ours beyond its input and its log.
        "fd 0 /dev/null", "fd 1 " + log_real, "fd 2 " + log_real};
    // The whole log is compared. In the second and third round this also shows that a start
    // empties the log of the previous run.
    EXPECT_EQ(lines_of(test::read_file(node_log())), expected);
    EXPECT_TRUE(fs::is_directory(node_folder() / "data"));

    // The node connection now points at the child.
    EXPECT_EQ(ok("get_settings")["node"]["url"], rpc_url);
    // The count depends on the port and lies between 41 and 47 (port 40000 gives 43), so the reply
    // read below can be matched to this very child.
    child_control(port, "fake_set_block_count", Value::array({41 + port % 7}));
    const Value node = ok("node_status");
    EXPECT_EQ(node["reachable"], true) << node.dump();
    EXPECT_EQ(node["block_count"], 41 + port % 7);

    const Value stopped = ok("managed_node_stop");
    EXPECT_EQ(stopped["running"], false);
    EXPECT_EQ(stopped["pid"], nullptr);
    EXPECT_EQ(stopped["rpc_url"], nullptr);
    EXPECT_EQ(stopped["log"], nullptr);
    // Checked without waiting: by the time the stop command answers, the child has ended and been
    // reaped.
    EXPECT_TRUE(process_gone(pid));
  }
}

// A child that dies by itself is treated differently from one that is stopped. The status then
// keeps its pid and address and shows the end of its log, until the next start replaces it.
TEST_F(ManagedNodeHeadless, ChildThatDiesIsReapedAndReplaced) {
  start();
  install();
  const std::uint16_t port = free_port();
  save_network(network(port));
  const auto first = start_node(port)["pid"].get<std::uint32_t>();

  // A second start launches nothing.
  const Value again = ok("managed_node_start");
  EXPECT_EQ(again["pid"], first);
  EXPECT_EQ(again["running"], true);

  // Twenty-five lines with Windows line ends take the place of the child's own log, so the
  // expected tail is known exactly.
  std::string crlf;
  for (int i = 1; i <= 25; ++i) crlf += "l" + std::to_string(i) + "\r\n";
  std::ofstream(node_log(), std::ios::binary | std::ios::trunc) << crlf;
  std::string tail;
  // The last 20 of the 25 lines, `l6` to `l25`, joined by plain newlines, with no carriage returns
  // and no newline at the end.
  for (int i = 6; i <= 25; ++i) tail += (i > 6 ? "\n" : "") + std::string("l") + std::to_string(i);

  // SIGKILL cannot be caught, so the child gets no chance to tidy up or to write to the log.
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  Value dead;
  ASSERT_TRUE(wait_until([&] {
    dead = ok("managed_node_status");
    return dead["running"] == false;
  }));
  EXPECT_EQ(dead["pid"], first);
  EXPECT_EQ(dead["rpc_url"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(dead["log"], tail);
  // The status reaped it: no zombie is left.
  EXPECT_TRUE(process_gone(first));

  const auto second = start_node(port)["pid"].get<std::uint32_t>();
  EXPECT_NE(second, first);
  EXPECT_FALSE(process_gone(second));
  // The end of the input ends the node with the program.
  end_session();
  EXPECT_TRUE(process_gone(second));
}

// Links planted at the names of the part file and the log are replaced, never followed: the
// files they point at keep their bytes and their rights.
TEST_F(ManagedNodeHeadless, PlantedLinksAtItsFilesAreNotFollowed) {
  const fs::path victim_part = dir_.path() / "victim-part";
  const fs::path victim_log = dir_.path() / "victim-log";
  for (const auto& v : {victim_part, victim_log}) {
    std::ofstream(v) << "precious";
    // These rights are 0644. They differ from the 0700 of the program and the 0600 of the log, so
    // a change made through a link would show.
    fs::permissions(v, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  // The links have to be in place before the process starts, so the folder it would otherwise
  // create itself is made here.
  fs::create_directories(node_folder());
  fs::create_symlink(victim_part, node_folder() / "bitnames.part");
  fs::create_symlink(victim_log, node_log());
  // Uses lstat() because stat() would follow a link and report on the file behind it.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  };

  start();
  install();
  EXPECT_EQ(test::read_file(program()), asset_bytes());
  // Asks about the link itself. A plain exists() would follow a link that was left behind and look
  // at its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(node_folder() / "bitnames.part")));
  EXPECT_EQ(mode_of(program()) & 0777, 0700u);

  const std::uint16_t port = free_port();
  save_network(network(port));
  start_node(port);
  const auto log_mode = mode_of(node_log());
  // A regular file now stands where the link was.
  EXPECT_TRUE(S_ISREG(log_mode));
  EXPECT_EQ(log_mode & 0777, 0600u);
  EXPECT_NE(test::read_file(node_log()).find("--headless"), std::string::npos);
  ok("managed_node_stop");

  for (const auto& v : {victim_part, victim_log}) {
    SCOPED_TRACE(v.string());
    EXPECT_EQ(test::read_file(v), "precious");
    EXPECT_EQ(mode_of(v) & 0777, 0644u);
  }
}

// Each start command, even for a node already running, begins a task that asks the child for its
// peers. It dials the configured ones in order if the list is empty or the question fails, and
// nobody if there is a peer. The same child serves all the cases.
TEST_F(ManagedNodeHeadless, PeersAreDialledWhileTheNodeReportsNone) {
  start();
  install();
  const std::uint16_t port = free_port();
  save_network(network(port));
  const auto pid = start_node(port)["pid"].get<std::uint32_t>();
  const std::string cmdline_path = "/proc/" + std::to_string(pid) + "/cmdline";
  // /proc separates the arguments by zero bytes, which a std::string can hold, so the later
  // comparison covers the full command line.
  const std::string cmdline = test::read_file(cmdline_path);
  ASSERT_NE(cmdline.find("--network=regtest"), std::string::npos);

  struct Case {
    const char* name;
    std::optional<Value> list_peers;  // a script for the child; none: its own empty list
    std::vector<std::string> dialled;
  } cases[] = {
      {"no peers", std::nullopt, {"p1:1", "p2:2"}},
      {"list_peers fails", Value{{"method", "list_peers"}, {"error", {{"code", -1}, {"message", "down"}}}},
       {"p1:1", "p2:2"}},
      {"one peer", Value{{"method", "list_peers"}, {"result", Value::array({{{"address", "q"}, {"status", "Connected"}}})}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the scripts and the request log of the child, so that dials from the case before are
    // not counted again.
    child_control(port, "fake_reset", Value::array());
    if (c.list_peers) child_control(port, "fake_script", *c.list_peers);
    // New settings reach the status at once and the running node only at its next start.
    Value n = network(port, "changed:1", Value::array({"p1:1", "p2:2"}));
    // A different network name in each case shows that the status returns the settings just saved
    // and not those of the case before.
    n["network"] = std::string("net-") + c.name;
    save_network(n);
    const Value s = ok("managed_node_start");  // already running: only a dial task starts
    EXPECT_EQ(s["network"], n);
    EXPECT_EQ(s["pid"], pid);
    // The running child still has its old command line although the gRPC address and the network
    // name have changed.
    EXPECT_EQ(test::read_file(cmdline_path), cmdline);

    std::vector<std::string> dialled;
    ASSERT_TRUE(wait_until([&] {
      const Value log = child_control(port, "fake_requests", Value::array());
      // The log is read from its beginning on each try, so the list is rebuilt rather than added
      // to.
      dialled.clear();
      bool asked = false;
      for (const auto& r : log) {
        if (r["method"] == "list_peers") asked = true;
        if (r["method"] == "connect_peer") dialled.push_back(r["params"][0].get<std::string>());
      }
      // With nobody to dial, the size test holds from the outset, so the wait then ends once
      // list_peers has been asked.
      return asked && dialled.size() >= c.dialled.size();
    }));
    // A pass that dials nobody has nothing more to wait for; give a wrong dial time to show.
    if (c.dialled.empty()) std::this_thread::sleep_for(300ms);
    // Read once more after the wait, so that a dial beyond the expected ones is caught by the
    // comparison.
    const Value log = child_control(port, "fake_requests", Value::array());
    dialled.clear();
    for (const auto& r : log)
      if (r["method"] == "connect_peer") dialled.push_back(r["params"][0].get<std::string>());
    EXPECT_EQ(dialled, c.dialled);
  }
  ok("managed_node_stop");
  // The process has to be over before its log is read, or the lines about the last dials might
  // still be missing.
  end_session();
  const std::string err = test::read_file(dir_.path() / "stderr.log");
  // The three parts have to stand on the same line: the module, the word `dialled` and the second
  // peer.
  bool logged = false;
  for (const auto& line : lines_of(err))
    if (line.find("vumo_lib::commands::nodesetup") != std::string::npos && line.find("dialled") != std::string::npos &&
        line.find("peer=p2:2") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged) << err;
}

}  // namespace
}  // namespace vumo::headless
