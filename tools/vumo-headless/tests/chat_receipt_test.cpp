// Nothing a recipient answered "ok" for, or acknowledged at a hub, is lost: bob's node that
// stops answering for a while, bob killed between the answer and the filing, a chat.vault that
// does not open, a vault key that was replaced, the lock closed in the middle of a collection,
// and hostile bursts of envelopes that must leave no memory behind.

#include <signal.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "chat_pair.hpp"
#include "test_support.hpp"
#include "headless_process.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/chat/direct.hpp"
#include "vumo/core/backup.hpp"
#include "vumo/platform/p2p.hpp"
#include "vumo/rpc/error.hpp"

namespace vumo::headless::testing {
namespace {

using core::Value;
namespace fs = std::filesystem;

constexpr const char* kFastMaintenance = "VUMO_HEADLESS_MAINTENANCE_MS=300";
// Every change of the history folds the journal into chat.vault (a string object: GCC 12 warns
// falsely where the literal is made into the argument's string inline).
const std::string kFoldEveryChange = "VUMO_HEADLESS_JOURNAL_COMPACT_BYTES=1";
constexpr std::size_t kSeededMessages = 4000;

using vumo::test::count_of;

std::size_t kept_entries(const Side& side) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(side.data() / "incoming", ec); !ec && it != fs::directory_iterator(); ++it)
    if (it->path().extension() == ".msg") ++n;
  return n;
}

std::vector<std::string> texts_of(const Value& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m["text"].get<std::string>());
  return out;
}

class ChatReceipt : public ChatPair {
 protected:
  // The endpoint the side announced in its log at its last start.
  static std::optional<core::PeerAddress> address_of(const Side& side) {
    static const std::regex line(R"(peer-to-peer endpoint bound endpoint=([0-9a-f]{64}) addresses=(\S*))");
    std::smatch m;
    const std::string text = side.log();
    if (!std::regex_search(text, m, line)) return std::nullopt;
    core::PeerAddress peer;
    const std::string hex = m[1];
    std::size_t n = 0;
    if (sodium_hex2bin(peer.endpoint_id.data(), 32, hex.data(), hex.size(), nullptr, &n, nullptr) != 0)
      return std::nullopt;
    peer.addresses = {m[2]};
    return peer;
  }
  // A peer of the test's own that sends envelopes straight to a side.
  static std::shared_ptr<p2p::Endpoint> sender() {
    p2p::Seed seed;
    randombytes_buf(seed.data(), seed.size());
    auto peer = p2p::Endpoint::bind(seed, {kDirectProtocol}, {"127.0.0.1:0"}, {});
    EXPECT_TRUE(peer.has_value()) << (peer ? "" : peer.error());
    return peer ? std::move(*peer) : nullptr;
  }
  // Encrypted to bob by the node and signed as alice.
  static app::Envelope from_alice(const std::string& text, std::uint64_t at) {
    auto sealed = app::encrypt_to_name(*client_at(url("/a")), "bob", text, std::string("alice"));
    EXPECT_TRUE(sealed.has_value());
    return app::Envelope{"alice", sealed ? sealed->armored : std::string(), at, std::nullopt};
  }
  static void script(const Value& params) { control("fake_script", params); }

  // Gives `side` a long conversation with carol through a backup, so that writing chat.vault
  // whole takes a while.
  static void seed_long_history(Side& side) {
    core::Bundle bundle;
    auto& carol = bundle.history.conversations["carol"];
    for (std::size_t i = 0; i < kSeededMessages; ++i) {
      core::Message m;
      m.id = std::to_string(1'600'000'000'000 + i) + "-seed";
      m.from_me = i % 2 == 0;
      m.text = "an earlier message of a long conversation, number " + std::to_string(i);
      m.at_ms = 1'600'000'000'000 + i;
      m.sealed = true;
      carol.messages.push_back(std::move(m));
    }
    auto sealed = core::write_backup(bundle, "a passphrase for the seed");
    ASSERT_TRUE(sealed);
    const fs::path file = side.dir() / "seed.vumo";
    std::ofstream(file, std::ios::binary) << std::string(sealed->begin(), sealed->end());
    const Reply imported = side.call("vault_import", {{"path", file.string()}, {"passphrase", "a passphrase for the seed"}});
    ASSERT_TRUE(imported.ok) << imported.value;
  }

  // bob, started, killed at random moments while envelopes arrive, thirty times: every envelope
  // answered "ok" is in the history after the last start, none twice.
  void kill_during_receipt(unsigned seed) {
    bob_.set_log_level("info");
    constexpr int kRounds = 30;
    constexpr int kPerRound = 6;
    std::vector<app::Envelope> envelopes;
    for (int i = 0; i < kRounds * kPerRound; ++i)
      envelopes.push_back(from_alice("envelope " + std::to_string(i), 1000 + static_cast<std::uint64_t>(i)));
    auto peer = sender();
    ASSERT_NE(peer, nullptr);
    std::mt19937 random(seed);
    std::set<std::string> answered_ok;
    for (int r = 0; r < kRounds; ++r) {
      bob_.restart();
      const auto bob = address_of(bob_);
      ASSERT_TRUE(bob.has_value());
      // Nothing more is sent once bob is gone: a send to no one only waits for its answer.
      std::atomic<bool> killed = false;
      std::thread sending([&, r] {
        for (int i = 0; i < kPerRound && !killed; ++i) {
          const app::Envelope& e = envelopes[static_cast<std::size_t>(r * kPerRound + i)];
          if (chat::send_direct(*peer, *bob, e, {.answer_wait = std::chrono::seconds(3)}))
            answered_ok.insert(e.armored);
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
      bob_.session().process().kill_now();
      killed = true;
      sending.join();
    }
    bob_.restart();
    ASSERT_FALSE(answered_ok.empty());
    ASSERT_TRUE(eventually([&] { return kept_entries(bob_) == 0; }, std::chrono::seconds(60)));
    std::map<std::string, int> seen;
    for (const auto& m : bob_.messages("alice")) ++seen[m["text"].get<std::string>()];
    for (const auto& [text, n] : seen) EXPECT_EQ(n, 1) << text;
    std::size_t found = 0;
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
      if (!answered_ok.contains(envelopes[i].armored)) continue;
      ++found;
      EXPECT_TRUE(seen.contains("envelope " + std::to_string(i))) << "answered ok but missing: " << i;
    }
    EXPECT_EQ(found, answered_ok.size());
    EXPECT_EQ(count_of(bob_.log(), "cannot read chat history"), 0u);
  }
};

// The node drops bob's calls for a while: the direct message waits on bob's disk and is filed
// once the node answers again, also when bob is killed after its "ok".
TEST_F(ChatReceipt, AMessageAnsweredOkWaitsForTheNodeAndOutlivesAKill) {
  test::SmallHub hub;
  bob_.add_env(kFastMaintenance);
  start(bob_, {{hub.url()}});
  start(alice_, {{hub.url()}});
  ASSERT_TRUE(publish(bob_).ok);

  script({{"method", "verify_signature"}, {"path", "/b"}, {"times", 6}, {"close", true}});
  const Reply sent = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "while the node is away"}});
  ASSERT_TRUE(sent.ok) << sent.value;
  EXPECT_FALSE(sent.value.contains("note")) << sent.value;  // delivered directly: bob said "ok"
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(bob_.messages("alice")[0]["text"], "while the node is away");
  EXPECT_EQ(bob_.messages("alice")[0]["trust"], "verified");
  EXPECT_TRUE(eventually([&] { return kept_entries(bob_) == 0; }));

  // Killed while the node is slow to answer: after the restart the message is there, once.
  script({{"method", "verify_signature"}, {"path", "/b"}, {"times", 1}, {"delay_ms", 4000}});
  const Reply second = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "before the kill"}});
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_FALSE(second.value.contains("note")) << second.value;
  EXPECT_EQ(kept_entries(bob_), 1u);
  bob_.session().process().kill_now();
  bob_.restart();
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(texts_of(bob_.messages("alice")), (std::vector<std::string>{"while the node is away", "before the kill"}));
  // The sessions moved on with the filed messages: the next one opens too.
  const Reply third = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "and after"}});
  ASSERT_TRUE(third.ok) << third.value;
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 3; }));
  EXPECT_EQ(bob_.messages("alice")[2]["trust"], "verified");
  EXPECT_EQ(kept_entries(bob_), 0u);
}

// A message that could not be opened when the lock closed is filed right after the unlock,
// without waiting for a maintenance pass.
TEST_F(ChatReceipt, WhatWaitedWhenTheLockClosedIsFiledAfterTheUnlock) {
  test::SmallHub hub;
  start(bob_, {{hub.url()}});
  start(alice_, {{hub.url()}});
  ASSERT_TRUE(publish(bob_).ok);
  ASSERT_TRUE(bob_.call("lock_set", {{"passphrase", "a passphrase long enough"}}).ok);
  script({{"method", "verify_signature"}, {"path", "/b"}, {"times", 1000}, {"close", true}});
  const Reply sent = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "before the lock"}});
  ASSERT_TRUE(sent.ok) << sent.value;
  EXPECT_FALSE(sent.value.contains("note")) << sent.value;
  ASSERT_TRUE(eventually([&] { return bob_.log().find("could not read an incoming message") != std::string::npos; }));
  ASSERT_TRUE(bob_.call("lock_now").ok);
  // The node answers again: the scripted drops are used up here.
  auto node = client_at(url("/b"));
  for (int i = 0; i < 1000; ++i) {
    auto answered = rpc::call_value(*node, "verify_signature", Value::array({"x", "y"}));
    if (answered || answered.error().kind == rpc::RpcError::Kind::Rpc) break;
  }
  EXPECT_TRUE(bob_.messages("alice").empty());
  ASSERT_TRUE(bob_.call("unlock", {{"passphrase", "a passphrase long enough"}}).ok);
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 1; }, std::chrono::seconds(15)));
  EXPECT_EQ(bob_.messages("alice")[0]["text"], "before the lock");
  EXPECT_EQ(kept_entries(bob_), 0u);
}

// A chat.vault that does not open, or a vault key that is not the one it was sealed with: the
// listener says "busy" (so the mail waits at the hub), collection acknowledges nothing, and all
// of it arrives once the file or the key is back.
TEST_F(ChatReceipt, NothingIsTakenInWhileChatVaultDoesNotOpen) {
  enum class Damage { ChatVault, VaultKey };
  for (const Damage damage : {Damage::ChatVault, Damage::VaultKey}) {
    SCOPED_TRACE(damage == Damage::ChatVault ? "chat.vault" : "vault key");
    Side bob{"bob", "/b"};
    Side alice{"alice", "/a"};
    test::SmallHub hub;
    // Collections every 300 ms: none of them may acknowledge while the store is shut.
    bob.add_env(kFastMaintenance);
    start(bob, {{hub.url()}});
    start(alice, {{hub.url()}});
    ASSERT_TRUE(publish(bob).ok);
    ASSERT_TRUE(alice.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "kept before"}}).ok);
    ASSERT_TRUE(eventually([&] { return bob.messages("alice").size() == 1; }));
    bob.stop();

    const fs::path original = damage == Damage::ChatVault ? bob.data() / "chat.vault" : bob.dir() / "keychain.json";
    const std::string kept = test::read_file(original);
    if (damage == Damage::ChatVault) {
      ASSERT_TRUE(app::write_via_tmp(original, "{\"v\":1,\"nonce\":\"AAAA\",\"ciphertext\":\"damaged\"}"));
    } else {
      fs::remove(original);  // the store lost the key: a new one is made at start
    }
    // Under another key the chat key does not open either, so chat networking cannot start.
    bob.restart(damage == Damage::ChatVault);
    hub.clear_calls();
    for (int i = 0; i < 3; ++i) {
      const Reply r = alice.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "away " + std::to_string(i)}});
      ASSERT_TRUE(r.ok) << r.value;
      EXPECT_EQ(r.value["note"], "waiting at " + hub.url() + " until they collect it") << r.value;
    }
    EXPECT_EQ(bob.call("chat_collect").value, Value::array());
    EXPECT_TRUE(hub.params_of("vumo_mailbox_ack").empty());
    EXPECT_EQ(hub.mailbox("bob").size(), 3u);
    EXPECT_EQ(kept_entries(bob), 0u);
    bob.stop();

    ASSERT_TRUE(app::write_via_tmp(original, kept));
    bob.restart();
    ASSERT_TRUE(eventually([&] { return bob.messages("alice").size() == 4; }, std::chrono::seconds(20)))
        << bob.messages("alice").dump();
    EXPECT_EQ(texts_of(bob.messages("alice")), (std::vector<std::string>{"kept before", "away 0", "away 1", "away 2"}));
    EXPECT_TRUE(eventually([&] { return hub.mailbox("bob").empty(); }));
    alice.stop();
    bob.stop();
  }
}

// The lock closes while a collection opens its items one second each: nothing acknowledged
// is missing after the unlock, and the rest is still at the hub.
TEST_F(ChatReceipt, LockingDuringACollectionAcknowledgesOnlyWhatWasStored) {
  test::SmallHub hub;
  start(bob_, {{hub.url()}});
  start(alice_, {{}});
  ASSERT_TRUE(publish(bob_).ok);
  ASSERT_TRUE(bob_.call("lock_set", {{"passphrase", "a passphrase long enough"}}).ok);
  bob_.stop();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "mail " + std::to_string(i)}}).ok);
  ASSERT_EQ(hub.mailbox("bob").size(), 5u);
  // Locked at start: the first maintenance pass collects nothing.
  bob_.restart();
  for (const char* method : {"verify_signature", "decrypt_msg"})
    script({{"method", method}, {"path", "/b"}, {"times", 5}, {"delay_ms", 1000}});
  ASSERT_TRUE(bob_.call("unlock", {{"passphrase", "a passphrase long enough"}}).ok);

  hub.clear_calls();
  const int collecting = bob_.send("chat_collect", Value::object());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(bob_.call("lock_now").ok);
  const Reply collected = bob_.answer(collecting);
  ASSERT_TRUE(collected.ok) << collected.value;

  std::set<std::string> acked;
  for (const auto& p : hub.params_of("vumo_mailbox_ack"))
    for (const auto& id : p[1]) acked.insert(id.get<std::string>());
  EXPECT_LT(acked.size(), 5u);
  ASSERT_TRUE(bob_.call("unlock", {{"passphrase", "a passphrase long enough"}}).ok);
  std::set<std::string> stored;
  for (const auto& m : bob_.messages("alice")) stored.insert(m["text"].get<std::string>());
  EXPECT_EQ(stored.size() + hub.mailbox("bob").size(), 5u) << bob_.messages("alice").dump();
  EXPECT_EQ(acked.size(), stored.size());

  // The rest comes with the next collection, each message once.
  EXPECT_EQ(bob_.call("chat_collect").ok, true);
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 5; }, std::chrono::seconds(20)));
  EXPECT_EQ(texts_of(bob_.messages("alice")), (std::vector<std::string>{"mail 0", "mail 1", "mail 2", "mail 3", "mail 4"}));
}

// Envelopes under thousands of different long names, each a sealed block that does not open:
// a second round leaves the memory where the first left it.
TEST_F(ChatReceipt, ManySendersLeaveNoMemoryBehind) {
  test::SmallHub hub;
  start(bob_, {{hub.url()}});
  bob_.set_log_level("info");
  bob_.restart();
  start(alice_, {{}});
  ASSERT_TRUE(publish(bob_).ok);
  bob_.stop();
  ASSERT_TRUE(alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "a sealed block"}}).ok);
  ASSERT_EQ(hub.mailbox("bob").size(), 1u);
  std::string armored = hub.mailbox("bob")[0]["armored"].get<std::string>();
  // A body character changed: the header still reads, the block no longer opens.
  const auto body = armored.find("\n\n");
  ASSERT_NE(body, std::string::npos);
  armored[body + 10] = armored[body + 10] == 'A' ? 'B' : 'A';
  bob_.restart();
  const auto bob = address_of(bob_);
  ASSERT_TRUE(bob.has_value());
  auto peer = sender();
  ASSERT_NE(peer, nullptr);

  const pid_t pid = bob_.session().process().pid();
  std::uint64_t at = 1;
  auto round = [&](int n) {
    for (int i = 0; i < 2000; ++i, ++at) {
      const app::Envelope junk{"junk-" + std::to_string(at) + "-" + std::string(8000, 'x'), armored, at, std::nullopt};
      ASSERT_TRUE(chat::send_direct(*peer, *bob, junk)) << i;
    }
    ASSERT_TRUE(eventually([&] { return count_of(bob_.log(), "could not read an incoming message") >= 2000u * n; },
                           std::chrono::seconds(120)));
  };
  round(1);
  const long first = proc_status_kib(pid, "VmRSS");
  round(2);
  const long second = proc_status_kib(pid, "VmRSS");
  ASSERT_GT(first, 0);
  RecordProperty("rss_after_first_round_kib", std::to_string(first));
  RecordProperty("rss_after_second_round_kib", std::to_string(second));
  EXPECT_LE(second - first, 5 * 1024) << "first " << first << " KiB, second " << second << " KiB";
  EXPECT_EQ(kept_entries(bob_), 0u);
}

// Killed at random moments while envelopes arrive, thirty times: every envelope answered "ok"
// is in the history after the last start, none twice.
TEST_F(ChatReceipt, KillsDuringReceiptLoseNothingAnsweredOk) {
  start(bob_, {{}});
  kill_during_receipt(54);
}

// The same with the history journal folded into chat.vault at every filing, over a long
// conversation, so that most kills land while chat.vault is written whole or its journal begun.
TEST_F(ChatReceipt, KillsWhileTheJournalIsFoldedLoseNothingAnsweredOk) {
  bob_.add_env(kFoldEveryChange);
  start(bob_, {{}});
  seed_long_history(bob_);
  kill_during_receipt(55);
}

// alice killed at random moments while her own messages go out, thirty times: every chat_send
// that answered is in her history after the last start, none twice; with the journal kept, and
// with it folded at every save.
TEST_F(ChatReceipt, KillsWhileSendingLoseNoMessageThatWasAnswered) {
  for (const bool fold : {false, true}) {
    SCOPED_TRACE(fold ? "folded at every save" : "journal kept");
    Side alice("alice", "/a");
    if (fold) alice.add_env(kFoldEveryChange);
    alice.set_log_level("info");
    // The hub tells alice where bob's endpoint is.
    test::SmallHub hub;
    start(bob_, {{hub.url()}});
    start(alice, {{hub.url()}});
    ASSERT_TRUE(publish(bob_).ok);
    if (fold) seed_long_history(alice);
    constexpr int kRounds = 30;
    constexpr int kPerRound = 6;
    std::mt19937 random(fold ? 57 : 56);
    std::set<std::string> answered;
    for (int r = 0; r < kRounds; ++r) {
      if (r > 0) alice.restart();
      std::vector<std::pair<int, std::string>> calls;
      for (int i = 0; i < kPerRound; ++i) {
        const std::string text = "sent " + std::to_string(r) + "." + std::to_string(i);
        calls.emplace_back(alice.send("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", text}}), text);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 250));
      alice.session().process().kill_now();
      for (const auto& [id, text] : calls) {
        const auto line = alice.session().take_line("{\"id\":" + std::to_string(id) + ",", std::chrono::seconds(2));
        if (line && line->find(",\"ok\":") != std::string::npos) answered.insert(text);
      }
    }
    alice.restart();
    ASSERT_FALSE(answered.empty());
    std::map<std::string, int> seen;
    for (const auto& m : alice.messages("bob")) ++seen[m["text"].get<std::string>()];
    for (const auto& [text, n] : seen) EXPECT_EQ(n, 1) << text;
    for (const auto& text : answered) EXPECT_TRUE(seen.contains(text)) << "answered but missing: " << text;
    EXPECT_EQ(count_of(alice.log(), "cannot read chat history"), 0u);
    if (fold) {
      EXPECT_EQ(alice.messages("carol").size(), kSeededMessages);
    }
    bob_.stop();
  }
}

}  // namespace
}  // namespace vumo::headless::testing
