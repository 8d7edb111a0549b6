// The managed node's pieces on their own: the release table and paths, the digests, the
// mainchain endpoint and command line, the log's last lines, and peer dialling against the fake
// node as a process.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fake_node_fixture.hpp"
#include "log_capture.hpp"
#include "vumo/services/log.hpp"
#include "test_support.hpp"
#include "vumo/app/node_setup/managed_node.hpp"
#include "vumo/app/node_setup/node_setup.hpp"
#include "vumo/app/state/settings.hpp"
#include "vumo/services/testing/fake_clock.hpp"

namespace vumo::app {
namespace {

namespace fs = std::filesystem;
using core::Value;

// Checks the managed node's helpers from outside: text and path functions against fixed tables,
// file helpers in a fresh temp folder, and peer dialling against a fake node process. The dialling
// tests judge a pass by the fake node's call log, read from a given position, next to what the
// pass itself returns or logs. In the periodic one a fake clock triggers the passes, so it has to
// wait for the expected number of calls and for the task to be asleep before it moves time on.
TEST(NodeRelease, TableRowsAndTheAssetLocation) {
  const auto rows = node_releases();
  // Stops the test on another size, because the loop indexes expected with the same i and the
  // checks below use rows[2] and rows[3] directly.
  ASSERT_EQ(rows.size(), 4u);
  const std::vector<std::vector<std::string>> expected = {{"macos", "aarch64", "aarch64-apple-darwin"},
                                                          {"macos", "x86_64", "x86_64-apple-darwin"},
                                                          {"linux", "x86_64", "x86_64-unknown-linux-gnu"},
                                                          {"windows", "x86_64", "x86_64-pc-windows-gnu.exe"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ((std::vector<std::string>{rows[i].os, rows[i].arch, rows[i].target}), expected[i]);
    // A digest the build was not given is a stand-in that never matches a real one.
    if (rows[i].sha256 == kUnknownDigest) EXPECT_FALSE(digests_match(rows[i].sha256, sha256_hex("")));
    else EXPECT_EQ(rows[i].sha256.size(), 64u);
  }
  // These two tie the test to a Linux x86_64 build, which is why row 2 is the one
  // release_for_platform() is compared with.
  EXPECT_EQ(build_os_name(), "linux");
  EXPECT_EQ(build_arch_name(), "x86_64");
  // Without a release location the build offers no managed node.
  if (rows[2].base.empty()) EXPECT_FALSE(release_for_platform().has_value());
  else EXPECT_EQ(release_for_platform(), rows[2]);

  // Works on a copy so that only the base differs from the table. The base brings its own trailing
  // slash, and this row's target already ends in .exe, so the URL must show each of them once.
  NodeRelease windows = rows[3];
  windows.base = "https://example.org/releases/download/";
  EXPECT_EQ(node_asset_url(windows),
            "https://example.org/releases/download/v0.17.2/bitnames-0.17.2-x86_64-pc-windows-gnu.exe");
}

TEST(NodeRelease, FilesOfTheNodeFolder) {
  vumo::test::TempDir dir;
  EXPECT_EQ(node_binary_path(dir.path()), dir.path() / "node" / "bitnames.exe");
  EXPECT_EQ(node_part_path(dir.path()), dir.path() / "node" / "bitnames.part");
  EXPECT_EQ(node_log_path(dir.path()), dir.path() / "node" / "node.log");
  EXPECT_EQ(node_data_path(dir.path()), dir.path() / "node" / "data");

  EXPECT_FALSE(installed_node_path(dir.path()));
  fs::create_directories(node_binary_path(dir.path()));  // a folder of that name is no program
  EXPECT_FALSE(installed_node_path(dir.path()));
  // Removes only the empty folder itself. Its parent "node" stays, and the next line needs it,
  // since an ofstream creates no folders.
  fs::remove(node_binary_path(dir.path()));
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // looked up. One byte is enough: the lookup doesn't judge the content.
  std::ofstream(node_binary_path(dir.path())) << "x";
  EXPECT_EQ(installed_node_path(dir.path()), node_binary_path(dir.path()));
}

TEST(NodeDigest, PublishedVectorsFileDigestAndComparison) {
  // FIPS 180-4 example digests.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This message is 56 bytes long. With the padding byte and the 8-byte length it needs 65 bytes,
  // so it spills into a second 64-byte block, which the two shorter inputs don't do.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

  vumo::test::TempDir dir;
  std::string big(200'000, '\0');
  // Keeps the low byte of i * 7, so index 37 gives 259, stored as 3. As 7 is odd, all 256 byte
  // values turn up in every 256 bytes, line ends and NUL included; the file is therefore written
  // in binary mode.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::ofstream(dir / "f", std::ios::binary) << big;
  EXPECT_EQ(file_sha256_hex(dir / "f").value(), sha256_hex(big));
  // A file that can't be read must give no digest at all, not the digest of empty input.
  EXPECT_FALSE(file_sha256_hex(dir / "missing").has_value());

  // Letter case doesn't matter but length does: 15 digits that are a prefix of the 16 don't match,
  // nor does "unknown" against "unknown0". An empty expected digest doesn't match a real one
  // either.
  struct Case {
    const char* expected;
    const char* got;
    bool match;
  } cases[] = {
      {"ba7816bf8f01cfea", "ba7816bf8f01cfea", true},
      {"BA7816BF8F01CFEA", "ba7816bf8f01cfea", true},
      {"ba7816bf8f01cfe", "ba7816bf8f01cfea", false},
      {"ba7816bf8f01cfeb", "ba7816bf8f01cfea", false},
      {"unknown", "unknown0", false},
      {"", "e3b0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(digests_match(c.expected, c.got), c.match) << c.expected << " " << c.got;
}

// The split is at the last colon, so "a:b:7" gives host "a:b" and port 7. A port that is missing,
// out of range or not wholly a number falls back to 50051 while the host is still cut off before
// the colon: "h:8o" gives "h". One leading plus is accepted, two are not, and an empty host is
// kept as it is.
TEST(NodeCommandLine, MainchainEndpointParts) {
  struct Case {
    const char* grpc;
    const char* host;
    // Sixteen bits, so 65535 is the highest port. Merely narrowing 99999 would give 34463; the
    // table demands the fallback instead.
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:50051", "127.0.0.1", 50051}, {"h", "h", 50051},        {"h:99999", "h", 50051},
      {"[::1]:+8080", "[::1]", 8080},          {"h:", "h", 50051},       {"h:-1", "h", 50051},
      {"h:8o", "h", 50051},                    {"h:65535", "h", 65535},  {"h:++1", "h", 50051},
      {"a:b:7", "a:b", 7},                     {"", "", 50051},          {":9", "", 9},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mainchain_endpoint(c.grpc), (MainchainEndpoint{c.host, c.port})) << c.grpc;
}

TEST(NodeCommandLine, ArgumentsInTheNodesOrder) {
  // Network, magic, endpoint and ports are all overwritten below, so those expected arguments
  // don't depend on the defaults.
  NetworkSettings n = default_network_settings();
  n.network = "regtest";
  n.magic = "0a0b";
  // Shows that the endpoint is parsed before it is passed on: the plus disappears from the port
  // argument, while the brackets stay on the host.
  n.mainchain_grpc = "[::1]:+8080";
  n.rpc_port = 6013;
  n.net_port = 4013;
  n.zmq_port = 28013;
  // Comparing whole vectors makes a missing, extra or moved argument fail. The RPC port is used
  // twice, for the public and the private address.
  EXPECT_EQ(node_command_line(n, "/d/node/data"),
            (std::vector<std::string>{"--headless", "--network=regtest", "--datadir=/d/node/data",
                                      "--network-magic=0a0b", "--mainchain-grpc-host=[::1]",
                                      "--mainchain-grpc-port=8080", "--rpc-addr=127.0.0.1:6013",
                                      "--private-rpc-addr=127.0.0.1:6013", "--net-addr=0.0.0.0:4013",
                                      "--zmq-addr=127.0.0.1:28013", "--log-level=info"}));
  EXPECT_EQ(managed_rpc_url(6012), "http://127.0.0.1:6012");
}

TEST(NodeLog, LastLines) {
  std::string crlf25;
  for (int i = 1; i <= 25; ++i) crlf25 += "line " + std::to_string(i) + "\r\n";
  std::string lines6to25;
  for (int i = 6; i <= 25; ++i) lines6to25 += (i > 6 ? "\n" : "") + std::string("line ") + std::to_string(i);
  // Lines are joined with LF and no final one is added, so two empty lines ("\n\n") come back as a
  // single "\n". One invalid UTF-8 byte empties the whole tail, the readable "ok" line included.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string tail;
  } cases[] = {
      {"25 CR LF lines", crlf25, lines6to25},
      {"last line without newline", std::string("a\nb"), "a\nb"},
      {"one final newline adds no line", std::string("a\n"), "a"},
      {"empty lines count", std::string("\n\n"), "\n"},
      {"a CR inside a line stays", std::string("a\rb\r\n"), "a\rb"},
      {"empty file", std::string(), ""},
      {"missing file", std::nullopt, ""},
      {"not UTF-8", std::string("ok\n\xff\n"), ""},
  };
  vumo::test::TempDir dir;
  for (const auto& c : cases) {
    const fs::path p = dir / "node.log";
    // Clears the file of the case before, or the missing-file case would read it. In the first
    // round there is nothing to remove, which fs::remove doesn't treat as an error.
    fs::remove(p);
    if (c.content) std::ofstream(p, std::ios::binary) << *c.content;
    EXPECT_EQ(log_tail(p), c.tail) << c.name;
  }
}

// --- Peer dialling against the fake node ---

class PeerDialling : public rpc::test_fixture::FakeNodeTest {
 protected:
  // The connect_peer addresses since `from`, and whether list_peers was asked first.
  static std::vector<std::string> dialled_since(std::size_t from) {
    // A logged call is a pair of method name and parameter array, so call[1][0] is the address
    // dialled. Order and repeats are kept as logged.
    std::vector<std::string> out;
    for (const auto& call : calls_since(from))
      if (call[0] == "connect_peer") out.push_back(call[1][0].get<std::string>());
    return out;
  }
  static bool wait_for_calls(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
    // Real time, not the fake clock, limits the wait, so a hung task ends in false. More calls
    // than asked for also count as success.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (log_size() < count)
      if (std::chrono::steady_clock::now() > end) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  }
};

TEST_F(PeerDialling, OnePassDialsOnlyANodeWithoutPeers) {
  const std::vector<std::string> peers = {"p1:4000", "p2:4000"};
  struct Case {
    const char* name;
    std::optional<Value> list_peers_script;  // none: the node's own (empty) list
    std::vector<std::string> dialled;
  } cases[] = {
      {"no peers", std::nullopt, peers},
      {"list_peers fails", Value{{"method", "list_peers"}, {"error", {{"code", -1}, {"message", "down"}}}}, peers},
      {"list_peers not JSON-RPC", Value{{"method", "list_peers"}, {"http", {{"status", 500}, {"body", "x"}}}}, peers},
      {"one peer reported",
       Value{{"method", "list_peers"}, {"result", Value::array({{{"address", "q:1"}, {"status", "Connected"}}})}},
       {}},
  };
  for (const auto& c : cases) {
    // The checks below read the log from position 0, so each case must start with an empty one.
    control("fake_reset", Value::array());
    if (c.list_peers_script) script(*c.list_peers_script);
    auto client = client_at(url("/"));
    // The returned list says what the pass tried; the log check after it shows that those calls
    // really reached the node.
    EXPECT_EQ(peer_dial_pass(*client, peers), c.dialled) << c.name;
    EXPECT_EQ(dialled_since(0), c.dialled) << c.name;
    EXPECT_EQ(calls_since(0).at(0)[0], "list_peers") << c.name;
  }
}

TEST_F(PeerDialling, FailedDialIsLoggedAndTheNextPeerStillDialled) {
  // Limited to one use, so only the first dial fails and the second gets the node's normal answer.
  script({{"method", "connect_peer"}, {"times", 1}, {"error", {{"code", -1}, {"message", "no route"}}}});
  test::LogCapture logs;
  auto client = client_at(url("/"));
  // The failed p1:1 is still returned: the result lists the peers tried, not those reached.
  EXPECT_EQ(peer_dial_pass(*client, {"p1:1", "p2:2"}), (std::vector<std::string>{"p1:1", "p2:2"}));
  // Other code may log during the pass too, so only records of the node setup target are counted.
  std::vector<std::string> seen;
  for (const auto& r : logs.records())
    if (r.target == kNodeSetupTarget) seen.push_back(r.message + " | " + r.fields);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("could not reach peer | peer=p1:1 err=")) << seen[0];
  EXPECT_NE(seen[0].find("no route"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[1], "dialled | peer=p2:2");
}

TEST_F(PeerDialling, TaskPassesEverySixtySecondsUntilStopped) {
  auto clock = std::make_shared<testing::FakeClock>();
  auto client = client_at(url("/"));
  // Calls add up as follows: pass one logs list_peers and two dials (3), pass two only list_peers
  // (4), pass three list_peers and two dials (7).
  PeerDialTasks tasks(clock);
  tasks.start({"p1:1", "p2:2"}, client);
  // First pass at once: the node has no peers, so both are dialled (and the fake keeps them).
  ASSERT_TRUE(wait_for_calls(3));
  // The task must be waiting on the clock before time moves, or the advance could come before the
  // sleep it is meant to end.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(dialled_since(0), (std::vector<std::string>{"p1:1", "p2:2"}));

  // Second pass: the node reports the two peers, nobody is dialled.
  clock->advance(kPeerDialPeriodMs);
  // The second list_peers must be in the log before the single-use failure is scripted, or the
  // second pass could use it up instead of the third.
  ASSERT_TRUE(wait_for_calls(4));
  // Third pass: list_peers fails, so everybody is dialled again.
  script({{"method", "list_peers"}, {"times", 1}, {"error", {{"code", -1}, {"message", "busy"}}}});
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(kPeerDialPeriodMs);
  ASSERT_TRUE(wait_for_calls(7));
  // Position 3 is the second pass's list_peers, so this range covers both later passes and also
  // shows that the second dialled nobody.
  EXPECT_EQ(dialled_since(3), (std::vector<std::string>{"p1:1", "p2:2"}));

  tasks.stop();
  EXPECT_EQ(tasks.started(), 0u);
  // Taken after stop(), so that any later call shows up as growth.
  const std::size_t after_stop = log_size();
  tasks.start({"p3:3"}, client);  // a stopped set runs nothing more
  clock->advance(10 * kPeerDialPeriodMs);
  // That nothing happens can only be seen by waiting: this gives a wrongly started task real time
  // to reach the node.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log_size(), after_stop);
}

}  // namespace
}  // namespace vumo::app
