// Mail through a real vumo-hub between two vumo-headless installations, and envelopes sent
// straight to the recipient from the test process over loopback: what the history makes of
// mail and of direct messages, and of an envelope forged to look like another's.

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "chat_pair.hpp"
#include "running_hub.hpp"
#include "test_support.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/chat/direct.hpp"
#include "vumo/headless/p2p_chat.hpp"
#include "vumo/platform/p2p.hpp"

namespace vumo::headless::testing {
namespace {

namespace fs = std::filesystem;
using core::Value;

class HubMail : public ChatPair {
 protected:
  // A block for bob encrypted through the node from `wallet`, signed by `signer` when given.
  static std::string block_for_bob(const std::string& wallet, const std::string& text,
                                   std::optional<std::string> signer) {
    auto sealed = app::encrypt_to_name(*client_at(url(wallet)), "bob", text, std::move(signer));
    EXPECT_TRUE(sealed.has_value());
    return sealed ? sealed->armored : std::string();
  }
  static bool has_note(const Value& m) { return m.contains("note"); }
};

TEST_F(HubMail, MailCarriesNoDeviceNoteWhileDirectMessagesKeepTheirs) {
  RunningHub hub(url("/"));
  start(bob_, {{hub.url()}});
  ASSERT_TRUE(publish(bob_).ok);
  start(alice_, {{hub.url()}});
  bob_.stop();
  // Once before alice publishes any endpoint, once after: neither note fits mail.
  Reply r = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "no endpoint yet"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["note"], "waiting at " + hub.url() + " until they collect it");
  ASSERT_TRUE(publish(alice_).ok);
  r = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "endpoint published"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["note"], "waiting at " + hub.url() + " until they collect it");
  EXPECT_EQ(hub.waiting(), 2u);

  bob_.restart();
  (void)bob_.call("chat_collect");
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 2; })) << bob_.messages("alice");
  EXPECT_EQ(hub.waiting(), 0u);
  for (const auto& m : bob_.messages("alice")) {
    EXPECT_EQ(m["trust"], "verified") << m;
    EXPECT_FALSE(has_note(m)) << m;
  }

  // Straight from alice's own device: no note. From a device her profile does not list: the note.
  ASSERT_TRUE(alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "from my device"}}).ok);
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 3; }));
  EXPECT_FALSE(has_note(bob_.messages("alice")[2])) << bob_.messages("alice")[2];
  send_straight(bob_, {"alice", block_for_bob("/a", "from elsewhere", std::string("alice")), 5, std::nullopt});
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 4; }));
  const Value elsewhere = bob_.messages("alice")[3];
  EXPECT_EQ(elsewhere["text"], "from elsewhere");
  EXPECT_EQ(elsewhere["note"], "sent from a device alice doesn't list in their profile");
}

TEST_F(HubMail, AnEnvelopeForgedWithAGenuineMessagesTimeHidesNothingAlsoThroughABackup) {
  RunningHub hub(url("/"));
  register_name(Side("carol", "/c"));
  start(bob_, {{hub.url()}});
  ASSERT_TRUE(publish(bob_).ok);
  bob_.stop();
  start(alice_, {{hub.url()}});
  const Reply genuine = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "the genuine one"}});
  ASSERT_TRUE(genuine.ok) << genuine.value;
  const std::string id = genuine.value["id"].get<std::string>();
  const std::uint64_t sent_at = std::stoull(id.substr(0, id.find('-')));

  // bob is back, collecting nothing yet; an unsigned envelope naming alice, with the time of her
  // waiting message, comes first.
  start(bob_, {{hub.url()}, false});
  send_straight(bob_, {"alice", block_for_bob("/c", "forged words", std::nullopt), sent_at, std::nullopt});
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 1; }));
  ASSERT_TRUE(bob_.call("save_chat_settings", {{"chat", {{"hubs", {hub.url()}}, {"use_mailbox", true}}}}).ok);
  (void)bob_.call("chat_collect");
  ASSERT_TRUE(eventually([&] { return hub.waiting() == 0; }));
  const Value held = bob_.messages("alice");
  ASSERT_EQ(held.size(), 2u) << held;
  EXPECT_EQ(held[0]["id"], id);
  EXPECT_EQ(held[0]["text"], "forged words");
  EXPECT_EQ(held[0]["trust"], "unverified");
  EXPECT_EQ(held[1]["id"], id);
  EXPECT_EQ(held[1]["text"], "the genuine one");
  EXPECT_EQ(held[1]["trust"], "verified");
  // The same forged text again is a copy; another is not (envelopes are filed in order).
  send_straight(bob_, {"alice", block_for_bob("/c", "forged words", std::nullopt), sent_at, std::nullopt});
  send_straight(bob_, {"alice", block_for_bob("/c", "forged again", std::nullopt), sent_at, std::nullopt});
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() >= 3; }));
  const Value all = bob_.messages("alice");
  ASSERT_EQ(all.size(), 3u) << all;
  EXPECT_EQ(all[2]["text"], "forged again");

  // Both go into a backup, and both come out of it on another installation; merging it back
  // into bob's own adds nothing.
  const fs::path backup = bob_.dir() / "bob.vumo";
  ASSERT_TRUE(bob_.call("vault_export", {{"path", backup.string()}, {"passphrase", "twelve chars"}}).ok);
  EXPECT_EQ(bob_.call("vault_import", {{"path", backup.string()}, {"passphrase", "twelve chars"}}).value["messages_added"],
            0);
  EXPECT_EQ(bob_.messages("alice"), all);
  Side other("bob", "/b");
  other.start(url("/b"), url("/"), {{}, false, true, false});
  const Reply merged = other.call("vault_import", {{"path", backup.string()}, {"passphrase", "twelve chars"}});
  ASSERT_TRUE(merged.ok) << merged.value;
  EXPECT_EQ(merged.value["messages_added"], 3);
  const Value copied = other.messages("alice");
  ASSERT_EQ(copied.size(), 3u) << copied;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(copied[i]["id"], id);
    EXPECT_EQ(copied[i]["text"], all[i]["text"]);
    EXPECT_EQ(copied[i]["trust"], all[i]["trust"]);
  }
}

}  // namespace
}  // namespace vumo::headless::testing
