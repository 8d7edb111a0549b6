// vumo-headless binds its peer-to-peer endpoint where VUMO_HEADLESS_P2P_BIND says, and a peer
// on loopback reaches it under the id it announces.

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>
#include <thread>

#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/headless/p2p_chat.hpp"
#include "vumo/platform/p2p.hpp"

namespace vumo::headless {
namespace {

using namespace std::chrono_literals;

// Runs the headless program with its peer-to-peer bind variable set and checks where the endpoint
// ends up. The first test reads the endpoint's id and address back from the program's stderr log,
// then dials them from a fresh peer, once under the right id and once under a wrong one. The
// second gives addresses that cannot be bound and looks for the start failure in the same log. The
// last calls the variable's parser directly, without a process.
struct Bound {
  std::string endpoint;
  std::string addresses;
};

// The endpoint's log line, once it is in the process's error output.
std::optional<Bound> bound_line(const std::filesystem::path& log) {
  // The id must be exactly 64 lowercase hex digits; the address part runs to the next whitespace,
  // so a comma-separated list would be captured whole.
  static const std::regex line(R"(peer-to-peer endpoint bound endpoint=([0-9a-f]{64}) addresses=(\S*))");
  // Polls for up to 100 × 50 ms, about 5 s, and rereads the whole file each time, since the log
  // may not exist yet or may still lack the line.
  for (int i = 0; i < 100; ++i) {
    std::smatch m;
    const std::string text = std::filesystem::exists(log) ? test::read_file(log) : "";
    if (std::regex_search(text, m, line)) return Bound{m[1], m[2]};
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::optional<p2p::EndpointId> id_of(const std::string& hex) {
  p2p::EndpointId id{};
  std::size_t n = 0;
  // With no end pointer given, sodium fails on any character it cannot parse; comparing n also
  // rejects valid hex that is too short to fill the id.
  if (sodium_hex2bin(id.data(), id.size(), hex.data(), hex.size(), nullptr, &n, nullptr) != 0 || n != id.size())
    return std::nullopt;
  return id;
}

TEST(HeadlessP2p, TheEndpointIsBoundAndReachedOnlyWhereTheVariableSays) {
  struct Case {
    const char* bind;
    const char* published;  // the address published, port left out
    const char* dial_from;
  };
  const Case cases[] = {{"127.0.0.1:0", "127.0.0.1:", "127.0.0.1:0"}, {"[::1]:0", "[::1]:", "[::1]:0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    test::TempDir dir;
    testing::HeadlessSession session(dir.path(), {std::string(kP2pBindVariable) + "=" + c.bind, "VUMO_LOG=info"});
    ASSERT_FALSE(session.wait_for_line(R"({"event":"chat-ready")").empty());
    auto bound = bound_line(dir / "stderr.log");
    ASSERT_TRUE(bound.has_value());
    // One address only: the one bound, with the port the system chose.
    ASSERT_TRUE(bound->addresses.starts_with(c.published)) << bound->addresses;
    EXPECT_EQ(bound->addresses.find(','), std::string::npos);
    EXPECT_NE(bound->addresses, std::string(c.published) + "0");
    auto id = id_of(bound->endpoint);
    ASSERT_TRUE(id.has_value());

    p2p::Seed seed;
    randombytes_buf(seed.data(), seed.size());
    p2p::Options quick;
    quick.handshake_timeout = 2s;
    auto peer = p2p::Endpoint::bind(seed, {kDirectProtocol}, {c.dial_from}, quick);
    ASSERT_TRUE(peer.has_value()) << peer.error();
    auto conn = (*peer)->connect(p2p::PeerAddress{*id, {bound->addresses}, {}}, kDirectProtocol);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_EQ(conn->remote_id(), *id);
    conn->close(0, "done");
    // Under another id the same address is refused.
    p2p::EndpointId other = *id;
    // Flipping one bit guarantees an id different from the real one while the address stays
    // correct.
    other[0] ^= 1;
    auto refused = (*peer)->connect(p2p::PeerAddress{other, {bound->addresses}, {}}, kDirectProtocol);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("not the id that was dialled"), std::string::npos) << refused.error();
  }
}

TEST(HeadlessP2p, AnAddressThatDoesNotBindIsTheStartFailure) {
  struct Case {
    const char* bind;
    const char* error;
  };
  // The first entry is a host name, which is not accepted as a socket address. The second parses,
  // but lies in a range reserved for documentation, so the bind itself fails; its expected text
  // stops before the system's own reason.
  const Case cases[] = {
      {"localhost:0", "cannot start peer-to-peer networking: `localhost:0` is not a socket address"},
      {"192.0.2.1:0", "cannot start peer-to-peer networking: cannot bind 192.0.2.1:0: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    test::TempDir dir;
    {
      testing::HeadlessSession session(dir.path(), {std::string(kP2pBindVariable) + "=" + c.bind, "VUMO_LOG=info"});
      ASSERT_FALSE(session.wait_for_line(R"({"event":"keychain-ready")").empty());
      // The keychain still comes up, so the process is running; chat-ready must stay away for the
      // 500 ms watched.
      EXPECT_FALSE(session.take_line(R"({"event":"chat-ready")", 500ms).has_value());
    }
    const std::string err = test::read_file(dir / "stderr.log");
    EXPECT_NE(err.find("peer-to-peer networking did not start"), std::string::npos) << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

TEST(HeadlessP2p, TheVariableNamesAddressesSeparatedByCommas) {
  EXPECT_EQ(p2p_bind_choice(nullptr), std::nullopt);
  EXPECT_EQ(p2p_bind_choice(""), std::nullopt);
  // A lone comma holds no address and counts as unset, like null and the empty string.
  EXPECT_EQ(p2p_bind_choice(","), std::nullopt);
  EXPECT_EQ(p2p_bind_choice("127.0.0.1:0"), (std::vector<std::string>{"127.0.0.1:0"}));
  EXPECT_EQ(p2p_bind_choice("127.0.0.1:0,[::1]:0"), (std::vector<std::string>{"127.0.0.1:0", "[::1]:0"}));
}

}  // namespace
}  // namespace vumo::headless
