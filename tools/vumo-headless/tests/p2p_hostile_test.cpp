// vumo-headless's direct-message endpoint against hostile peers on loopback: half-open
// handshakes that never finish, connections that never open a stream, streams that are never
// ended, and handshakes the endpoint refuses. A good peer must still get through, memory must
// stay bounded, and every refused handshake is logged.

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "dm_probe_process.hpp"
#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/headless/p2p_chat.hpp"
#include "vumo/platform/p2p.hpp"

namespace vumo::headless {
namespace {

using namespace std::chrono_literals;

// Starts one headless process per test on a loopback port and puts its direct-message listener
// under load from a separate probe process or an in-process peer. SetUp waits for the chat to be
// ready and takes the listener's id and address from the stderr log; the tests dial that target.
// Whether the listener still serves others is judged by a well-behaved peer sending a small
// request and getting the expected refusal text back. Memory is read from the process's status in
// /proc, and refused handshakes are counted in the log.
struct HostileTarget {
  std::string endpoint;  // 64 hex digits
  std::string address;   // "127.0.0.1:PORT"
  p2p::EndpointId id{};
};

// vumo-headless bound on loopback, logging the listener's debug events.
class HostileP2p : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<testing::HeadlessSession>(
        dir_.path(), std::vector<std::string>{std::string(kP2pBindVariable) + "=127.0.0.1:0",
                                              "VUMO_LOG=info,vumo_chat=debug", "NO_COLOR=1"});
    ASSERT_FALSE(session_->wait_for_line(R"({"event":"chat-ready")").empty());
    static const std::regex line(R"(peer-to-peer endpoint bound endpoint=([0-9a-f]{64}) addresses=(\S*))");
    std::smatch m;
    // The log is read once, without polling, so this relies on the bound line being written before
    // chat-ready is announced.
    const std::string text = test::read_file(dir_ / "stderr.log");
    ASSERT_TRUE(std::regex_search(text, m, line)) << text;
    target_.endpoint = m[1];
    target_.address = m[2];
    std::size_t n = 0;
    // The regex has already fixed the length at 64 hex digits, which decode to exactly the 32
    // bytes of the id.
    ASSERT_EQ(sodium_hex2bin(target_.id.data(), 32, target_.endpoint.data(), 64, nullptr, &n, nullptr), 0);
  }

  // A good peer's endpoint, quick to give up.
  static std::shared_ptr<p2p::Endpoint> good_peer() {
    p2p::Seed seed;
    randombytes_buf(seed.data(), seed.size());
    p2p::Options quick;
    quick.handshake_timeout = 3s;
    auto ep = p2p::Endpoint::bind(seed, {std::string(kDirectProtocol)}, {"127.0.0.1:0"}, quick);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
    // failed bind yields null, which callers check before using the peer.
    EXPECT_TRUE(ep.has_value());
    return ep ? *ep : nullptr;
  }

  // One request from a good peer: an envelope that is not one, which the listener reads and
  // answers "malformed envelope".
  std::string good_request(p2p::Endpoint& peer) {
    const std::string body = "{}";
    // The body follows a four-byte length, highest byte first: "{}" goes out as 0 0 0 2 and then
    // the two characters. Just the last byte is filled in, so the body must stay under 256 bytes.
    std::vector<std::uint8_t> request{0, 0, 0, static_cast<std::uint8_t>(body.size())};
    request.insert(request.end(), body.begin(), body.end());
    auto answered = peer.request(p2p::PeerAddress{target_.id, {target_.address}, {}}, kDirectProtocol, request, 64);
    if (!answered) return "failed: " + answered.error().text;
    answered->connection.close(0, "done");
    return std::string(answered->answer.begin(), answered->answer.end());
  }

  // Resident memory in KiB. stoull skips the blanks after "VmRSS:" and stops at the unit; 0 means
  // that the file or the line was not found.
  std::uint64_t rss_kib() {
    std::ifstream in("/proc/" + std::to_string(session_->process().pid()) + "/status");
    for (std::string l; std::getline(in, l);)
      if (l.starts_with("VmRSS:")) return std::stoull(l.substr(6));
    return 0;
  }

  // Members are destroyed in reverse order, so the session goes before the folder it runs in.
  test::TempDir dir_;
  std::unique_ptr<testing::HeadlessSession> session_;
  HostileTarget target_;
};

TEST_F(HostileP2p, HalfOpenHandshakesDoNotKeepAGoodPeerOut) {
  auto peer = good_peer();
  ASSERT_TRUE(peer);
  test::Probe flood({"initials", "--addr", target_.address, "--count", "70", "--rounds", "3", "--every-ms", "1500"});
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto line = flood.line(20s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "round " + std::to_string(round) + " sent 70");
    std::this_thread::sleep_for(100ms);  // the Initials are in
    // The peer gives up on a handshake after 3 s, so a listener clogged by the flood shows up here
    // as a "failed: " text instead of the expected answer.
    EXPECT_EQ(good_request(*peer), "malformed envelope");
  }
  flood.finish();
}

TEST_F(HostileP2p, AConnectionThatOpensNoStreamIsClosed) {
  auto peer = good_peer();
  ASSERT_TRUE(peer);
  auto conn = peer->connect(p2p::PeerAddress{target_.id, {target_.address}, {}}, kDirectProtocol);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  std::stop_source bound;
  // Ends the wait below after 150 × 100 ms, or 15 s. If the connection closes sooner, the
  // jthread's destructor requests a stop and joins within about one 100 ms step. `bound` is
  // declared first so that it outlives the thread using it.
  std::jthread stopper([&](std::stop_token st) {
    for (int i = 0; i < 150 && !st.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    bound.request_stop();
  });
  const auto info = conn->wait_closed(bound.get_token());
  EXPECT_NE(info.kind, p2p::CloseInfo::Kind::Open) << "still open after 15 s";
  // An idle timeout would also end the connection, but the test wants the listener to have closed
  // it.
  EXPECT_NE(info.kind, p2p::CloseInfo::Kind::Idle) << info.text;
}

TEST_F(HostileP2p, StreamsThatNeverEndParkLittle) {
  // The baseline has to be taken before the probe connects, as the later reading is compared with
  // it.
  const std::uint64_t idle = rss_kib();
  ASSERT_GT(idle, 0u);
  test::Probe park({"park", "--id", target_.endpoint, "--addr", target_.address, "--conns", "8", "--streams", "100",
                    "--prefix", "262144", "--fill", "200000", "--hold-ms", "2500"});
  auto parked = park.line(60s);
  ASSERT_TRUE(parked.has_value());
  std::smatch m;
  static const std::regex counts(R"(parked (\d+) streams on (\d+) connections)");
  ASSERT_TRUE(std::regex_match(*parked, m, counts)) << *parked;
  EXPECT_EQ(std::stoul(m[2]), 8u);
  // One stream at a time per connection: the rest are never granted.
  EXPECT_LE(std::stoul(m[1]), 8u);
  // Gives sent data time to arrive, yet stays well inside the 2500 ms the probe is told to hold
  // its streams.
  std::this_thread::sleep_for(500ms);
  const std::uint64_t held = rss_kib();
  // The allowance is 12 MiB. Eight streams of 200,000 bytes come to about 1.5 MiB, whereas all 800
  // would come to about 153 MiB, so buffering them all would clearly exceed it.
  EXPECT_LT(held, idle + 12 * 1024) << "idle " << idle << " KiB, held " << held << " KiB";
  park.finish(30s);
  // A good peer still gets through afterwards.
  auto peer = good_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(good_request(*peer), "malformed envelope");
}

TEST_F(HostileP2p, RefusedHandshakesAreLogged) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"another protocol", {"--alpn", "vumo/other/1"}},
      {"no certificate", {"--cert", "none"}},
      {"an RSA certificate", {"--cert", "rsa"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"dial", "--id", target_.endpoint, "--addr", target_.address, "--handshake-ms", "3000",
                                  "--send", "body=x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::Probe dial(args);
    auto [lines, rc] = dial.finish(30s);
    ASSERT_FALSE(lines.empty());
    // In TLS 1.3 a client can finish its side of the handshake before the server has judged its
    // certificate. A refusal may therefore appear as no connection or as a connection that gets no
    // answer, and the check accepts either; the log below is the stricter test.
    EXPECT_TRUE(lines[0].starts_with("no connection") || lines[0].find("no answer") != std::string::npos ||
                lines.size() > 1)
        << lines[0];
  }
  // The dot does not match a newline, so both parts must be on one log line, and \S after "err="
  // demands a reason that is not blank.
  static const std::regex logged(R"(vumo_chat.*a connection was not established err=\S)");
  std::size_t found = 0;
  // The log may lag behind the dialler's exit, so it is reread for up to 50 × 100 ms until there
  // is one match for each of the three cases.
  for (int i = 0; i < 50 && found < 3; ++i) {
    const std::string text = test::read_file(dir_ / "stderr.log");
    found = std::distance(std::sregex_iterator(text.begin(), text.end(), logged), std::sregex_iterator());
    if (found < 3) std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(found, 3u) << test::read_file(dir_ / "stderr.log");
}

}  // namespace
}  // namespace vumo::headless
