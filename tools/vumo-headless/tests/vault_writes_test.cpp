// Changes that could not be kept are refused before anything is done: two vumo-headless
// installations writing to each other through the fake node, one of them with its passphrase
// lock closed or with a vault file that does not open.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "chat_pair.hpp"
#include "test_support.hpp"

namespace vumo::headless::testing {
namespace {

namespace fs = std::filesystem;
using core::Value;

// Shared by lock_set and unlock, so that the unlock at the end of the locked test opens what the
// same test closed.
const std::string kPassphrase = "a passphrase long enough";
// Compared as the whole message, not a prefix, so a change of wording in the program has to be
// made here as well.
const std::string kUnlockFirst = "Unlock Vumo first, so this can be saved.";

// A command paired with its arguments, passed as they stand to alice_.call.
struct Change {
  std::string cmd;
  Value args;
};

// The tests share one pattern: talk_once gives both sides sessions and two messages, then
// alice_files and log_size are noted, the changes are tried, and files and node calls are compared
// with what was noted. Only then is alice opened again, to show that the old sessions still work.
class VaultWrites : public ChatPair {
 protected:
  // Both published, one message each way, so that both hold a ratchet session.
  void talk_once(test::SmallHub& hub) {
    start(bob_, {{hub.url()}});
    start(alice_, {{hub.url()}});
    // Both publish before the first send, since each is about to write to the other.
    ASSERT_TRUE(publish(bob_).ok);
    ASSERT_TRUE(publish(alice_).ok);
    ASSERT_TRUE(alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "first"}}).ok);
    ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 1; }));
    ASSERT_TRUE(bob_.call("chat_send", {{"from", "bob"}, {"to", "alice"}, {"text", "first back"}}).ok);
    // Two, because a conversation also counts the messages its owner sent: "first" and then "first
    // back".
    ASSERT_TRUE(eventually([&] { return alice_.messages("bob").size() == 2; }));
    ASSERT_TRUE(alice_.call("contact_block", {{"name", "spam"}}).ok);  // contacts.vault is written
    settle();
  }
  // Waits until alice's background work (endpoint publication, the first mail collection) has
  // made its node calls, so that what follows is the commands' own.
  static void settle() {
    // Quiet means eight rounds of 100 ms in a row with no new log entry, so the shortest wait is
    // about 0.8 s. If the log last grows in the fifth round, the loop ends after the thirteenth.
    // After 200 rounds, about 20 s, it returns without failing the test.
    std::size_t seen = log_size();
    for (int quiet = 0, rounds = 0; quiet < 8 && rounds < 200; ++rounds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::size_t now = log_size();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
  }
  // The bytes of alice's stored files, to show that nothing was written.
  std::map<std::string, std::string> alice_files() {
    std::map<std::string, std::string> out;
    for (const char* f : {"contacts.vault", "chat.vault", "chat.journal", "chat-keys.vault", "names.json"})
      out[f] = fs::exists(alice_.data() / f) ? test::read_file(alice_.data() / f) : "<none>";
    return out;
  }
  // The node calls made for alice's wallet since `from` log entries.
  static std::vector<std::string> alice_calls_since(std::size_t from) {
    // An entry without a text method is kept as "?". It still counts as a call and so still breaks
    // a comparison with the empty list.
    std::vector<std::string> out;
    const Value log = requests();
    for (std::size_t i = from; i < log.size(); ++i)
      if (log[i]["path"] == "/a") out.push_back(log[i]["method"].is_string() ? log[i]["method"].get<std::string>() : "?");
    return out;
  }
  // Every command that changes a vault file, as alice would give it.
  std::vector<Change> changes() {
    // A real file, so that chat_send_file is not refused merely for a path that leads nowhere. It
    // is not among the files that alice_files compares.
    const fs::path file = alice_.dir() / "note.txt";
    std::ofstream(file) << "a small file";
    // Some of these would change little even if let through, as bob is not a contact here. They
    // must be refused all the same.
    return {
        {"contact_add", {{"name", "bob"}, {"note", ""}}},
        {"contact_remove", {{"name", "bob"}}},
        {"contact_block", {{"name", "mallory"}}},
        {"contact_unblock", {{"name", "bob"}}},
        {"contact_set_note", {{"name", "bob"}, {"note", "x"}}},
        {"contact_trust_current_keys", {{"name", "bob"}}},
        {"chat_allow", {{"name", "carol"}, {"once", true}}},
        {"chat_disallow", {{"name", "carol"}}},
        {"channel_follow", {{"name", "news"}}},
        {"channel_unfollow", {{"name", "news"}}},
        {"chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "while it cannot be kept"}}},
        {"chat_send_file", {{"from", "alice"}, {"to", "bob"}, {"path", file.string()}}},
        {"paymail_send", {{"from", "alice"}, {"to", "bob"}, {"text", "paid"}, {"sats", 1000}, {"feeSats", 10}}},
        {"chat_forget", {{"name", "bob"}}},
        {"chat_reset_session", {{"name", "bob"}}},
        {"chat_rotate_prekey", {{"name", "alice"}}},
        {"chat_publish_endpoint", {{"name", "alice"}}},
    };
  }
  static Value refusal(const std::string& kind, const std::string& message) {
    return Value{{"kind", kind}, {"message", message}};
  }
};

TEST_F(VaultWrites, WhileLockedEveryChangeIsRefusedBeforeAnythingAndTheNextMessageOpens) {
  test::SmallHub hub;
  talk_once(hub);
  // Enough for the 1000 sats and fee of 10 in paymail_send, so that a lack of funds cannot be the
  // reason for its refusal.
  control("fake_fund", {{"path", "/a"}, {"sats", 100'000}});
  ASSERT_TRUE(alice_.call("lock_set", {{"passphrase", kPassphrase}}).ok);
  ASSERT_TRUE(alice_.call("lock_now").ok);
  settle();

  // Noted after the lock is set and the node is quiet, so that whatever setting the lock writes or
  // calls is not blamed on the commands below.
  const auto before = alice_files();
  const std::size_t log_from = log_size();
  for (const auto& c : changes()) {
    const Reply r = alice_.call(c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.cmd;
    EXPECT_EQ(r.value, refusal("invalid_input", kUnlockFirst)) << c.cmd;
  }
  EXPECT_EQ(alice_calls_since(log_from), std::vector<std::string>{});
  // Opening a conversation while locked answers and stores nothing.
  const Reply opened = alice_.call("chat_open", {{"name", "bob"}});
  EXPECT_TRUE(opened.ok) << opened.value;
  // The two messages exist but are not shown while locked; the answer is an empty list, not an
  // error.
  EXPECT_EQ(opened.value["messages"], Value::array());
  EXPECT_EQ(alice_files(), before);
  EXPECT_TRUE(hub.params_of("vumo_mailbox_deposit").empty());
  EXPECT_EQ(bob_.messages("alice").size(), 2u);

  ASSERT_TRUE(alice_.call("unlock", {{"passphrase", kPassphrase}}).ok);
  const Value overview = alice_.call("contacts_overview").value;
  // An empty list shows that the refused contact_add was not held in memory and applied at the
  // unlock. In the same way only "spam" is blocked, not "mallory".
  EXPECT_EQ(overview["contacts"], Value::array());
  EXPECT_EQ(overview["blocked"], Value::array({"spam"}));
  EXPECT_EQ(alice_.call("channels_followed").value, Value::array());
  EXPECT_EQ(alice_.messages("bob").size(), 2u);

  // The sessions are as they were before the lock: the next message opens on either side.
  const Reply next = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "after the unlock"}});
  ASSERT_TRUE(next.ok) << next.value;
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 3; }));
  Value got = bob_.messages("alice")[2];
  EXPECT_EQ(got["text"], "after the unlock");
  EXPECT_EQ(got["trust"], "verified");
  EXPECT_EQ(got["sealed"], true);
  ASSERT_TRUE(bob_.call("chat_send", {{"from", "bob"}, {"to", "alice"}, {"text", "and back"}}).ok);
  // The fourth message for alice: the two from talk_once, her own after the unlock, and this one
  // at index 3.
  ASSERT_TRUE(eventually([&] { return alice_.messages("bob").size() == 4; }));
  got = alice_.messages("bob")[3];
  EXPECT_EQ(got["text"], "and back");
  EXPECT_EQ(got["trust"], "verified");
  EXPECT_TRUE(hub.params_of("vumo_mailbox_deposit").empty());
}

TEST_F(VaultWrites, WhileAStoreDoesNotOpenTheChangesThatWouldSealItFailWithItsError) {
  test::SmallHub hub;
  talk_once(hub);
  control("fake_fund", {{"path", "/a"}, {"sats", 100'000}});
  // Names the files whose damage must make a command fail. chat_forget is tried in two rounds
  // because it needs both chat stores; the last line takes the session, prekey and endpoint
  // commands.
  const auto stores_of = [](const std::string& cmd) -> std::vector<std::string> {
    if (cmd.starts_with("contact_") || cmd.starts_with("channel_") || cmd == "chat_allow" || cmd == "chat_disallow")
      return {"contacts.vault"};
    if (cmd == "chat_send" || cmd == "chat_send_file" || cmd == "paymail_send") return {"chat.vault"};
    if (cmd == "chat_forget") return {"chat.vault", "chat-keys.vault"};
    return {"chat-keys.vault"};
  };
  for (const std::string damaged : {"chat.vault", "chat-keys.vault", "contacts.vault"}) {
    SCOPED_TRACE(damaged);
    const fs::path path = alice_.data() / damaged;
    // Alice is stopped before her file is swapped and started afterwards, so the new process meets
    // the damaged bytes and the old one cannot write over them.
    alice_.stop();
    const std::string good = test::read_file(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "damaged";
    alice_.restart();
    settle();
    const std::string reason = "the encrypted file " + path.string() + " is damaged: ";
    // Taken with the damaged file in place, so the comparison after the loop also proves that no
    // command replaced it with a fresh store.
    const auto before = alice_files();
    // A starting count instead of zero, because the hub is shared by all three rounds.
    const std::size_t deposits = hub.params_of("vumo_mailbox_deposit").size();
    for (const auto& c : changes()) {
      const auto stores = stores_of(c.cmd);
      if (std::find(stores.begin(), stores.end(), damaged) == stores.end()) continue;
      const std::size_t log_from = log_size();
      const Reply r = alice_.call(c.cmd, c.args);
      EXPECT_FALSE(r.ok) << c.cmd;
      EXPECT_EQ(r.value["kind"], "internal") << c.cmd;
      // An answer without a text message becomes "", which fails the prefix checks below with the
      // command named instead of throwing.
      const std::string message = r.value["message"].is_string() ? r.value["message"].get<std::string>() : "";
      if (damaged == "contacts.vault") {
        EXPECT_TRUE(message.starts_with("Your saved contacts couldn't be opened, so changes are not saved: " + reason))
            << c.cmd << ": " << message;
      } else {
        EXPECT_TRUE(message.starts_with(reason)) << c.cmd << ": " << message;
      }
      EXPECT_EQ(alice_calls_since(log_from), std::vector<std::string>{}) << c.cmd;
    }
    EXPECT_EQ(alice_files(), before);
    EXPECT_EQ(hub.params_of("vumo_mailbox_deposit").size(), deposits);
    EXPECT_EQ(bob_.messages("alice").size(), 2u);

    // The file as it was: everything works again, the conversation and sessions kept.
    alice_.stop();
    // The original bytes go back before the next round, so that one store at a time is damaged.
    ASSERT_TRUE(app::write_via_tmp(path, good));
    alice_.restart();
    EXPECT_EQ(alice_.messages("bob").size(), 2u);
  }
  const Reply next = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "all open again"}});
  ASSERT_TRUE(next.ok) << next.value;
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 3; }));
  EXPECT_EQ(bob_.messages("alice")[2]["trust"], "verified");
  // The same kind of change that was refused above is now accepted and can be read back.
  ASSERT_TRUE(alice_.call("contact_add", {{"name", "bob"}, {"note", "kept"}}).ok);
  EXPECT_EQ(alice_.call("contacts_overview").value["contacts"][0]["note"], "kept");
}

}  // namespace
}  // namespace vumo::headless::testing
