// The routes of a message between two running peers: a peer that starts locked comes back
// under the endpoint its profile names, peers that just talked keep reaching each other while
// their only hub is down, and a message no route took names every route's reason.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "chat_pair.hpp"
#include "running_hub.hpp"
#include "test_support.hpp"

namespace vumo::headless::testing {
namespace {

namespace fs = std::filesystem;
using core::Value;

constexpr const char* kUnlockPassphrase = "a passphrase long enough";

class ChatRoutes : public ChatPair {
 protected:
  // The side's warnings and errors, for a failure's message.
  static std::string troubles(const Side& side) {
    std::string out;
    std::istringstream lines(side.log());
    for (std::string line; std::getline(lines, line);)
      if (line.find("WARN") != std::string::npos || line.find("ERROR") != std::string::npos) out += line + "\n";
    return out;
  }
  // The messages `side` received from `peer`, its own left out.
  static Value incoming(Side& side, const std::string& peer) {
    Value out = Value::array();
    for (const auto& m : side.messages(peer))
      if (!m["from_me"].get<bool>()) out.push_back(m);
    return out;
  }
  // Sent, and taken straight by the peer (no hub note).
  void send_directly(Side& from, Side& to, const std::string& text) {
    const Reply r = from.call("chat_send", {{"from", from.name()}, {"to", to.name()}, {"text", text}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_FALSE(r.value.contains("note")) << r.value;
  }
};

// bob sets a passphrase lock and starts again: until the unlock nothing is bound, and after it
// his endpoint is the one his profile lists, so alice reaches him directly at once and his
// messages to her carry no device note.
TEST_F(ChatRoutes, APeerStartedLockedIsReachedUnderItsPublishedEndpointAfterTheUnlock) {
  RunningHub hub(url("/"));
  start(bob_, {{hub.url()}});
  start(alice_, {{hub.url()}});
  ASSERT_TRUE(publish(bob_).ok);
  ASSERT_TRUE(publish(alice_).ok);
  const std::string published = bob_.endpoint_id();
  ASSERT_TRUE(bob_.call("lock_set", {{"passphrase", kUnlockPassphrase}}).ok);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    bob_.restart();
    EXPECT_EQ(bob_.call("lock_status").value["state"], "locked");
    EXPECT_FALSE(bob_.session().take_line(R"({"event":"chat-ready")", std::chrono::milliseconds(300)).has_value());
    ASSERT_TRUE(bob_.call("unlock", {{"passphrase", kUnlockPassphrase}}).ok);
    ASSERT_FALSE(bob_.session().wait_for_line(R"({"event":"chat-ready")").empty());
    EXPECT_EQ(bob_.endpoint_id(), published);
    EXPECT_EQ(bob_.call("chat_endpoint_published", {{"name", "bob"}}).value, true);

    const std::string to_bob = "to bob after unlock " + std::to_string(round);
    const auto before = std::chrono::steady_clock::now();
    send_directly(alice_, bob_, to_bob);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    ASSERT_TRUE(eventually([&] { return incoming(bob_, "alice").size() == static_cast<std::size_t>(round + 1); }))
        << troubles(bob_);

    send_directly(bob_, alice_, "from bob after unlock " + std::to_string(round));
    ASSERT_TRUE(eventually([&] { return incoming(alice_, "bob").size() == static_cast<std::size_t>(round + 1); }));
    const Value got = incoming(alice_, "bob")[static_cast<std::size_t>(round)];
    EXPECT_EQ(got["trust"], "verified");
    EXPECT_FALSE(got.contains("note")) << got;
  }
}

// alice and bob talk directly, then their only hub goes: each still reaches the other at the
// address it last reached them at, or was last reached from.
TEST_F(ChatRoutes, PeersThatJustTalkedReachEachOtherWhileTheirHubIsDown) {
  RunningHub hub(url("/"));
  start(bob_, {{hub.url()}});
  start(alice_, {{hub.url()}});
  ASSERT_TRUE(publish(bob_).ok);
  ASSERT_TRUE(publish(alice_).ok);
  send_directly(alice_, bob_, "while the hub is up");
  ASSERT_TRUE(eventually([&] { return incoming(bob_, "alice").size() == 1; }));

  hub.stop();
  send_directly(alice_, bob_, "while the hub is down");
  // bob never wrote to alice: he knows where she is from her message.
  send_directly(bob_, alice_, "back while the hub is down");
  ASSERT_TRUE(eventually([&] { return incoming(bob_, "alice").size() == 2; })) << troubles(bob_);
  ASSERT_TRUE(eventually([&] { return incoming(alice_, "bob").size() == 1; })) << troubles(alice_);
  EXPECT_EQ(incoming(bob_, "alice")[1]["text"], "while the hub is down");
  EXPECT_EQ(incoming(alice_, "bob")[0]["text"], "back while the hub is down");
}

// The only hub's disk is full and bob is away: the failure names the direct attempt and the
// hub's own reason.
TEST_F(ChatRoutes, AFullHubAndAnAwayPeerAreBothNamed) {
  RunningHub hub(url("/"), {.disk_bytes = 64 * 1024});
  if (!hub.running()) GTEST_SKIP() << "this system mounts no tmpfs for the hub: " << hub.errors();
  start(bob_, {{hub.url()}});
  start(alice_, {{hub.url()}});
  ASSERT_TRUE(publish(bob_).ok);
  bob_.stop();
  std::string contents(120'000, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>((i * 7919) % 251);
  const fs::path file = alice_.dir() / "large.bin";
  ASSERT_TRUE(app::write_via_tmp(file, contents));

  const Reply r = alice_.call("chat_send_file", {{"from", "alice"}, {"to", "bob"}, {"path", file.string()}});
  ASSERT_FALSE(r.ok) << r.value;
  EXPECT_EQ(r.value["kind"], "chat_undelivered");
  const std::string message = r.value["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("Couldn't get that to bob: could not reach them: ")) << message;
  const auto hub_reason = message.find("; " + hub.url() + ": ");
  ASSERT_NE(hub_reason, std::string::npos) << message;
  EXPECT_NE(message.find("No space left on device", hub_reason), std::string::npos) << message;
  EXPECT_TRUE(alice_.messages("bob").empty());
}

}  // namespace
}  // namespace vumo::headless::testing
