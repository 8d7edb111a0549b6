// Sessions that never strand a message, between two vumo-headless installations, the fake node
// and vumo-hub: both sides writing first at once (directly, through the hub and mixed), a reset on
// one side only, a first message of a session copied by someone who holds a block alice once
// signed, and ENCRYPTED blocks sent again.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "chat_pair.hpp"
#include "running_hub.hpp"
#include "small_hub.hpp"
#include "vumo/app/chat/chat_messages.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/ratchet.hpp"

namespace vumo::headless::testing {
namespace {

using core::Value;

constexpr int kEachWay = 50;

class ChatSessions : public ChatPair {
 protected:
  Reply say(Side& from, Side& to, const std::string& text) {
    return from.call("chat_send", {{"from", from.name()}, {"to", to.name()}, {"text", text}});
  }
  // The texts `reader` holds from `peer`, in stored order.
  static std::vector<std::string> received(Side& reader, const std::string& peer) {
    std::vector<std::string> out;
    for (const auto& m : reader.messages(peer))
      if (!m["from_me"].get<bool>()) out.push_back(m["text"].get<std::string>());
    return out;
  }
  static bool holds(Side& reader, const std::string& peer, const std::string& text) {
    const auto texts = received(reader, peer);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  // The incoming message of `reader` from `peer` with this text (null when there is none).
  static Value message_with(Side& reader, const std::string& peer, const std::string& text) {
    for (const auto& m : reader.messages(peer))
      if (!m["from_me"].get<bool>() && m["text"] == text) return m;
    return Value();
  }
  // Makes the next `times` signatures of `side`'s wallet wait, so that its next send holds its
  // session with the peer while the peer's first message is on its way.
  static void slow_signing(const Side& side, int times) {
    control("fake_script",
            {{"method", "sign_arbitrary_msg"}, {"path", side.wallet()}, {"times", times}, {"delay_ms", 600}});
  }

  // Both sides send first, then kEachWay messages each way, all at once: every one arrives, once
  // and verified, on both sides.
  void talk_after_crossing(Side& collector_a, Side& collector_b) {
    std::vector<int> a_ids, b_ids;
    for (int i = 0; i < kEachWay; ++i) {
      a_ids.push_back(alice_.send("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", fmt::format("a{}", i)}}));
      b_ids.push_back(bob_.send("chat_send", {{"from", "bob"}, {"to", "alice"}, {"text", fmt::format("b{}", i)}}));
    }
    for (int id : a_ids) ASSERT_TRUE(alice_.answer(id).ok);
    for (int id : b_ids) ASSERT_TRUE(bob_.answer(id).ok);
    (void)collector_a.call("chat_collect");
    (void)collector_b.call("chat_collect");
    const auto all_arrived = [&](Side& reader, const std::string& peer, char letter) {
      const auto texts = received(reader, peer);
      std::set<std::string> want{std::string("first from ") + peer};
      for (int i = 0; i < kEachWay; ++i) want.insert(fmt::format("{}{}", letter, i));
      return std::set<std::string>(texts.begin(), texts.end()) == want && texts.size() == want.size();
    };
    EXPECT_TRUE(eventually([&] { return all_arrived(bob_, "alice", 'a'); }, 20s)) << bob_.messages("alice").dump();
    EXPECT_TRUE(eventually([&] { return all_arrived(alice_, "bob", 'b'); }, 20s)) << alice_.messages("bob").dump();
    for (auto* side : {&alice_, &bob_})
      for (const auto& m : side->messages(side == &alice_ ? "bob" : "alice")) EXPECT_EQ(m["trust"], "verified") << m;
    EXPECT_EQ(alice_.log().find("could not read an incoming message"), std::string::npos) << alice_.log();
    EXPECT_EQ(bob_.log().find("could not read an incoming message"), std::string::npos) << bob_.log();
  }

  void start_both(const std::vector<std::string>& hubs) {
    start(alice_, {hubs});
    start(bob_, {hubs});
    ASSERT_TRUE(publish(alice_).ok);
    ASSERT_TRUE(publish(bob_).ok);
  }
};

TEST_F(ChatSessions, BothWritingFirstAtOnceDirectlyLosesNothingAfterwards) {
  RunningHub hub(url("/"));
  start_both({hub.url()});
  // Each side's first send holds its new session while the other's first message arrives.
  slow_signing(alice_, 2);
  slow_signing(bob_, 2);
  const int a = alice_.send("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "first from alice"}});
  const int b = bob_.send("chat_send", {{"from", "bob"}, {"to", "alice"}, {"text", "first from bob"}});
  ASSERT_TRUE(alice_.answer(a).ok);
  ASSERT_TRUE(bob_.answer(b).ok);
  ASSERT_TRUE(eventually([&] { return holds(bob_, "alice", "first from alice") && holds(alice_, "bob", "first from bob"); }));
  // Neither had opened anything from the other before: no word of a new session.
  EXPECT_FALSE(message_with(bob_, "alice", "first from alice").contains("note"));
  talk_after_crossing(alice_, bob_);
}

TEST_F(ChatSessions, BothWritingFirstThroughTheHubLosesNothingAfterwards) {
  RunningHub hub(url("/"));
  start_both({hub.url()});
  // alice writes while bob is away; then bob, with no hub to collect at yet, while alice is away.
  bob_.stop();
  ASSERT_TRUE(say(alice_, bob_, "first from alice").ok);
  alice_.stop();
  start(bob_, {{}});
  const Reply b = say(bob_, alice_, "first from bob");
  ASSERT_TRUE(b.ok) << b.value;
  EXPECT_EQ(hub.waiting(), 2u);
  start(bob_, {{hub.url()}});
  start(alice_, {{hub.url()}});
  (void)bob_.call("chat_collect");
  (void)alice_.call("chat_collect");
  ASSERT_TRUE(eventually([&] { return holds(bob_, "alice", "first from alice") && holds(alice_, "bob", "first from bob"); }));
  talk_after_crossing(alice_, bob_);
}

TEST_F(ChatSessions, OneFirstMessageThroughTheHubAndTheOtherDirectLoseNothingAfterwards) {
  RunningHub hub(url("/"));
  start_both({hub.url()});
  bob_.stop();
  ASSERT_TRUE(say(alice_, bob_, "first from alice").ok);
  // bob is back without collecting and writes straight to alice.
  start(bob_, {{hub.url()}, false});
  ASSERT_TRUE(say(bob_, alice_, "first from bob").ok);
  ASSERT_TRUE(eventually([&] { return holds(alice_, "bob", "first from bob"); }));
  ASSERT_TRUE(bob_.call("save_chat_settings", {{"chat", {{"hubs", {hub.url()}}, {"use_mailbox", true}}}}).ok);
  (void)bob_.call("chat_collect");
  ASSERT_TRUE(eventually([&] { return holds(bob_, "alice", "first from alice"); }));
  talk_after_crossing(alice_, bob_);
}

TEST_F(ChatSessions, AResetOnOneSideTellsOfEveryMessageItCannotOpenUntilANewSessionRuns) {
  for (const std::string command : {"chat_reset_session", "chat_forget"}) {
    SCOPED_TRACE(command);
    RunningHub hub(url("/"));
    start_both({hub.url()});
    // A conversation both sides have answered in: alice's messages carry no start any more.
    ASSERT_TRUE(say(alice_, bob_, command + " hello").ok);
    ASSERT_TRUE(eventually([&] { return holds(bob_, "alice", command + " hello"); }));
    ASSERT_TRUE(say(bob_, alice_, command + " hi").ok);
    ASSERT_TRUE(eventually([&] { return holds(alice_, "bob", command + " hi"); }));
    ASSERT_TRUE(say(alice_, bob_, command + " how are you").ok);
    ASSERT_TRUE(eventually([&] { return holds(bob_, "alice", command + " how are you"); }));

    const Reply reset = bob_.call(command, {{"name", "alice"}});
    ASSERT_TRUE(reset.ok) << reset.value;
    if (command == "chat_reset_session") {
      EXPECT_EQ(reset.value, true);
    }
    const std::size_t before = bob_.messages("alice").size();
    ASSERT_TRUE(say(alice_, bob_, command + " lost one").ok);
    ASSERT_TRUE(say(alice_, bob_, command + " lost two").ok);
    const std::string told = fmt::format(fmt::runtime(app::kAfterResetText), "alice");
    ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == before + 2; })) << bob_.messages("alice");
    for (std::size_t i = before; i < before + 2; ++i) {
      const Value m = bob_.messages("alice")[i];
      EXPECT_EQ(m["text"], told) << m;
      EXPECT_EQ(m["trust"], "unverified") << m;
      EXPECT_EQ(m["reason"], std::string(app::kAfterResetReason)) << m;
    }
    // bob writes: a new session, which alice's next message is sealed on.
    ASSERT_TRUE(say(bob_, alice_, command + " are you there").ok);
    ASSERT_TRUE(eventually([&] { return holds(alice_, "bob", command + " are you there"); }));
    ASSERT_TRUE(say(alice_, bob_, command + " yes, here").ok);
    ASSERT_TRUE(eventually([&] { return holds(bob_, "alice", command + " yes, here"); })) << bob_.messages("alice");
    EXPECT_EQ(message_with(bob_, "alice", command + " yes, here")["trust"], "verified");
    alice_.stop();
    bob_.stop();
  }
}

// mallory holds a block alice signed (here one she signed in her notepad, for anyone to see),
// seals it in a session of her own toward bob's published prekey and hands it to bob as alice.
class ReplayedStart : public ChatSessions {
 protected:
  std::string replayed_start(const std::string& signed_block) {
    const Value prekey_text = profile_of(bob_, "bob")["chat"]["prekey"];
    EXPECT_TRUE(prekey_text.is_string()) << prekey_text;
    auto prekey = core::parse_x25519_public_hex(prekey_text.is_string() ? prekey_text.get<std::string>() : "");
    EXPECT_TRUE(prekey.has_value());
    auto session = core::session_start(prekey.value_or(core::Key32{}));
    EXPECT_TRUE(session.has_value());
    auto sent = core::ratchet_encrypt_copy(*session, core::as_bytes(signed_block),
                                           core::as_bytes(core::conversation_label("alice", "bob")));
    EXPECT_TRUE(sent.has_value());
    core::SealedBlock b{"bob", core::hex32(sent->header.ratchet), sent->header.pn, sent->header.n,
                        core::hex32(*sent->header.ephemeral), core::hex32(*sent->header.prekey),
                        core::base64_encode(sent->ciphertext)};
    return core::armor_sealed_message(b);
  }

  void replay_leaves_the_conversation_with_alice(bool through_hub) {
    RunningHub hub(url("/"));
    test::SmallHub mallorys_hub;
    start(alice_, {{hub.url()}});
    start(bob_, {{hub.url(), mallorys_hub.url()}});
    ASSERT_TRUE(publish(alice_).ok);
    ASSERT_TRUE(publish(bob_).ok);
    ASSERT_TRUE(say(alice_, bob_, "hello bob").ok);
    ASSERT_TRUE(eventually([&] { return holds(bob_, "alice", "hello bob"); }));
    ASSERT_TRUE(say(bob_, alice_, "hello alice").ok);
    ASSERT_TRUE(eventually([&] { return holds(alice_, "bob", "hello alice"); }));

    const Reply signed_note = alice_.call("notepad_sign", {{"signer", "alice"}, {"text", "I agree"}});
    ASSERT_TRUE(signed_note.ok && signed_note.value["armored"].is_string()) << signed_note.value;
    const std::string start = replayed_start(signed_note.value["armored"].get<std::string>());
    if (through_hub) {
      mallorys_hub.leave("bob", "alice", start, 77);
      (void)bob_.call("chat_collect");
    } else {
      send_straight(bob_, {"alice", start, 77, std::nullopt});
    }
    ASSERT_TRUE(eventually([&] { return holds(bob_, "alice", "I agree"); })) << bob_.messages("alice");
    const Value replayed = message_with(bob_, "alice", "I agree");
    EXPECT_EQ(replayed["trust"], "verified");
    ASSERT_TRUE(replayed["note"].is_string()) << replayed;
    EXPECT_TRUE(replayed["note"].get<std::string>().starts_with(fmt::format(fmt::runtime(app::kNewSessionNote), "alice")))
        << replayed;

    // alice's next message still opens at bob, and bob's answer is sealed where alice reads it.
    ASSERT_TRUE(say(alice_, bob_, "still me").ok);
    ASSERT_TRUE(eventually([&] { return holds(bob_, "alice", "still me"); })) << bob_.messages("alice");
    EXPECT_EQ(message_with(bob_, "alice", "still me")["trust"], "verified");
    EXPECT_FALSE(message_with(bob_, "alice", "still me").contains("note"));
    ASSERT_TRUE(say(bob_, alice_, "good").ok);
    ASSERT_TRUE(eventually([&] { return holds(alice_, "bob", "good"); })) << alice_.messages("bob");
    EXPECT_EQ(message_with(alice_, "bob", "good")["trust"], "verified");
    // The copy again starts nothing.
    if (through_hub) {
      mallorys_hub.leave("bob", "alice", start, 78);
      (void)bob_.call("chat_collect");
      EXPECT_TRUE(eventually([&] { return mallorys_hub.mailbox("bob").empty(); }));
    } else {
      send_straight(bob_, {"alice", start, 78, std::nullopt});
    }
    ASSERT_TRUE(say(alice_, bob_, "and again").ok);
    ASSERT_TRUE(eventually([&] { return holds(bob_, "alice", "and again"); })) << bob_.messages("alice");
    EXPECT_EQ(received(bob_, "alice"), (std::vector<std::string>{"hello bob", "I agree", "still me", "and again"}));
  }
};

TEST_F(ReplayedStart, ThroughAHubLeavesTheConversationWithAlice) { replay_leaves_the_conversation_with_alice(true); }

TEST_F(ReplayedStart, SentStraightLeavesTheConversationWithAlice) { replay_leaves_the_conversation_with_alice(false); }

TEST_F(ChatSessions, AnEncryptedBlockSentAgainIsFiledOnceAlsoAfterARestart) {
  RunningHub hub(url("/"));
  // bob publishes no prekey: what reaches him is ENCRYPTED by the node.
  start(bob_, {{hub.url()}});
  const auto block = [&](const std::string& text) {
    auto sealed = app::encrypt_to_name(*client_at(url("/a")), "bob", text, std::string("alice"));
    EXPECT_TRUE(sealed.has_value());
    return sealed ? sealed->armored : std::string();
  };
  const std::string once = block("see you at noon");
  send_straight(bob_, {"alice", once, 100, std::nullopt});
  send_straight(bob_, {"alice", once, 200, std::nullopt});
  bob_.restart();
  send_straight(bob_, {"alice", once, 300, std::nullopt});
  // The same words sealed again are another message; envelopes are filed in the order they came.
  send_straight(bob_, {"alice", block("see you at noon"), 400, std::nullopt});
  ASSERT_TRUE(eventually([&] { return received(bob_, "alice").size() >= 2; })) << bob_.messages("alice");
  const Value all = bob_.messages("alice");
  ASSERT_EQ(all.size(), 2u) << all;
  EXPECT_EQ(all[0]["id"].get<std::string>().substr(0, 4), "100-");
  EXPECT_EQ(all[1]["id"].get<std::string>().substr(0, 4), "400-");
  for (const auto& m : all) EXPECT_EQ(m["trust"], "verified") << m;
}

}  // namespace
}  // namespace vumo::headless::testing
