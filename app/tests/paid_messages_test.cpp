// Paid messages read from real transfers whose memos carry blocks encrypted and signed through the
// fake node as a process, taken into a real state with a sealed chat history in a temp folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_node_fixture.hpp"
#include "test_support.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/tasks/background.hpp"
#include "vumo/app/tasks/task_hooks.hpp"
#include "vumo/app/wallet/paid_messages.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/rpc/methods.hpp"

namespace {

using namespace vumo;
using core::Value;

// Sends encrypted, mostly signed memos through a fake node to one wallet, then checks what the app
// reads, files in the chat history and lists in the inbox. The fixture plays several wallets by
// URL path: /w reads, /s sends under three names and /d belongs to an outsider. A test places
// memos with pay() or lay(), then opens a state with state(), which writes settings pointing at
// /w. The states of one test share a folder and a key, so a later one can find what an earlier one
// stored. Recorder gathers events under a lock for the maintenance test.
struct Recorder : app::EventSink {
  std::mutex mutex;
  std::vector<std::string> lines;
  void emit(std::string_view event, const Value& payload) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(event) + " " + payload.dump());
  }
};

class PaidMessages : public rpc::test_fixture::FakeNodeTest {
 protected:
  // The base set-up runs first because everything after it already talks to the fake node.
  void SetUp() override {
    FakeNodeTest::SetUp();
    // alice is the wallet's own name; bob, carl and mallory write to it; dave is someone else.
    enc_ = call_at("/w", "get_new_encryption_key").get<std::string>();
    // The 500 sats set here are the price the inbox test expects for alice.
    control("fake_name", {{"name", "alice"}, {"record", {{"encryption_pubkey", enc_}, {"paymail_fee_sats", 500}}},
                          {"path", "/w"}});
    alice_address_ = call_at("/w", "get_wallet_addresses")[0].get<std::string>();
    for (const char* name : {"bob", "carl", "mallory"}) {
      // All three signing keys are made in the /s wallet, so that one wallet can sign as any of
      // the three names.
      const std::string key = call_at("/s", "get_new_verifying_key").get<std::string>();
      control("fake_name", {{"name", name}, {"record", {{"signing_pubkey", key}}}, {"path", "/s"}});
    }
    // Made in the /d wallet, so /w lacks the key to open memos for dave. That is what the "for
    // someone else" case rests on.
    const std::string dave_enc = call_at("/d", "get_new_encryption_key").get<std::string>();
    control("fake_name", {{"name", "dave"}, {"record", {{"encryption_pubkey", dave_enc}}}, {"path", "/d"}});
    // Covers the real transfers made by pay(). Outputs placed by lay() need no funds.
    control("fake_fund", {{"path", "/s"}, {"sats", 1'000'000}});
  }

  // Uses EXPECT because gtest's ASSERT macros only work in functions returning void. A failed call
  // marks the test and returns a null value.
  static Value call_at(const std::string& path, const std::string& method, const Value& params = Value::array()) {
    auto r = rpc::call_value(*client_at(url(path)), method, params);
    EXPECT_TRUE(r.has_value()) << method;
    return r ? *r : Value();
  }
  // The memo of a block for `to` with `text`, signed as `signer` when given.
  static std::string memo(const std::string& to, const std::string& text, std::optional<std::string> signer) {
    // The sending wallet does the sealing, and the armored text is then hex encoded, the form a
    // memo has on the wire. On failure the test is marked and the memo comes back empty.
    auto sealed = app::encrypt_to_name(*client_at(url("/s")), to, text, signer);
    EXPECT_TRUE(sealed.has_value()) << (sealed ? "" : sealed.error().display());
    return sealed ? core::hex_encode(core::as_bytes(sealed->armored)) : std::string();
  }
  // A mined payment from the sending wallet to alice's address with the memo.
  std::string pay(std::uint64_t sats, const std::string& memo_text) {
    auto txid = rpc::create_transfer(*client_at(url("/s")), alice_address_, sats, 1, memo_text);
    EXPECT_TRUE(txid.has_value());
    // Mined at once, so the payment is a confirmed output before any test reads the wallet.
    control("fake_mine", Value::array());
    return txid ? *txid : std::string();
  }
  // An output laid straight into alice's address, with the memo as given.
  void lay(const std::string& memo_text, Value outpoint = nullptr, std::uint64_t count = 1) {
    // Each output is worth 7 sats, the amount the read test expects. Without an outpoint the node
    // picks one; giving one lets a test fix the txid, and count repeats the output.
    Value p = {{"address", alice_address_}, {"content", {{"BitcoinSats", 7}}}, {"memo", memo_text}, {"count", count}};
    if (!outpoint.is_null()) p["outpoint"] = std::move(outpoint);
    control("fake_output", p);
  }

  std::shared_ptr<app::AppState> state(std::string node_path = "/w") {
    const auto config = dir_ / "config", data = dir_ / "data";
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(data);
    // Written before the state is built, so the state starts with this node URL. The temporary
    // stream closes at the end of the statement, which puts the text on disk in time.
    std::ofstream(config / "settings.json") << Value{{"node", {{"url", url(node_path)}, {"timeout_secs", 5}}}}.dump();
    auto s = std::make_shared<app::AppState>(config, data, nullptr, "vumo-test", app::NodeSecret{}, key_, true);
    // Only memos to the wallet's own names are read, so without this a state would take nothing.
    EXPECT_TRUE(app::remember_own_name(*s, "alice"));
    return s;
  }

  // gtest builds a new fixture for each test, so folders are shared between the states of one test
  // but not between tests.
  test::TempDir dir_;
  // The same key goes to every state() call, so a later state can open the history an earlier one
  // sealed.
  app::VaultKey key_{1, 2, 3};
  std::string enc_, alice_address_;
};

TEST_F(PaidMessages, OnlyReadableSignedMemosToOwnNamesAreRead) {
  struct Case {
    std::string label;
    std::string memo;
    // A from of "-" means the memo must not appear in the result at all, while an empty from
    // stands for a readable but unsigned message.
    std::string from, text, reason;  // reason empty: verified
  };
  // A valid memo that three cases below spoil in one way each: the last digit cut off, the first
  // byte replaced by "zz", or "ff" put in front. The last one is still good hex, but the byte 0xff
  // never occurs in UTF-8.
  const std::string odd = memo("alice", "odd", "bob");
  std::string upper = memo("alice", "upper case digits", "bob");
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"signed by bob", memo("alice", "hello from bob", "bob"), "bob", "hello from bob", ""},
      {"hex in upper case", upper, "bob", "upper case digits", ""},
      {"unsigned", memo("alice", "who am I", std::nullopt), "", "who am I",
       "it isn't signed, so there's no proof of who sent it"},
      {"odd length", odd.substr(0, odd.size() - 1), "-", "", ""},
      {"not hex", "zz" + odd.substr(2), "-", "", ""},
      {"not UTF-8", "ff" + odd, "-", "", ""},
      {"for someone else", memo("dave", "not yours", "bob"), "-", "", ""},
      {"empty memo", "", "-", "", ""},
  };
  // Laid in table order, which is also the order the result is compared in.
  for (const auto& c : cases) lay(c.memo);
  // carl signs, then publishes another key: the message stays carl's but is not verified.
  lay(memo("alice", "carl before the change", "carl"));
  const std::string new_key = call_at("/s", "get_new_verifying_key").get<std::string>();
  control("fake_name", {{"name", "carl"}, {"record", {{"signing_pubkey", new_key}}}});

  auto read = app::read_paid_messages(*client_at(url("/w")));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  std::vector<app::WalletPaidMessage> expected;
  for (const auto& c : cases) {
    if (c.from == "-") continue;
    expected.push_back({"", c.from, c.text,
                        c.reason.empty() ? core::Trust::verified() : core::Trust::unverified(c.reason), 7});
  }
  expected.push_back({"", "carl", "carl before the change",
                      core::Trust::unverified("it isn't signed with the key carl publishes now"), 7});
  ASSERT_EQ(read->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE((*read)[i].txid.empty());
    // The node chose these txids, so each is checked to be non-empty and then copied into the
    // expectation. The comparison after it can then cover the whole struct.
    expected[i].txid = (*read)[i].txid;
    EXPECT_EQ((*read)[i], expected[i]);
  }
  // The unsigned one is never taken into the history.
  auto s = state();
  // bob has two readable messages but is named once. carl is taken although his message is
  // unverified: a changed key doesn't stop filing, a missing signature does.
  EXPECT_EQ(app::take_paid_messages(*s), (std::vector<std::string>{"bob", "carl"}));
  EXPECT_FALSE(s->history_snapshot().conversations.contains(""));
}

TEST_F(PaidMessages, TakenOncePerTransactionBlockedNeverAndListedNewestFirst) {
  const std::string paid = pay(600, memo("alice", "paid hello", "bob"));
  // Gives both outputs laid next the txid "twice". The inbox has to list the two, while the
  // history files one message for the transaction.
  const Value shared = {{"Regular", {{"txid", "twice"}, {"vout", 0}}}};
  lay(memo("alice", "two outputs", "bob"), shared, 2);
  lay(memo("alice", "let me in", "mallory"));
  auto s = state();
  // Blocked before the first take, so the message is never filed but must still be listed from the
  // wallet.
  ASSERT_TRUE(s->update_contacts([](core::AddressBook& book) { core::address_book_block(book, "mallory"); }));
  ASSERT_TRUE(app::remember_own_name(*s, "zeta"));  // not registered: no price
  // Paid notes already in the history: one newer than anything filed now, one older, one not paid.
  s->update_history([](core::History& h) {
    // The amount is read back from the note: paid_memo(11) turns into "sats":11 in the JSON below.
    // The wallet has no output y1, so the entry counts as spent.
    core::history_record(h, "yan", {"y1", false, "from the future", 9'000'000'000'000'000, {}, core::paid_memo(11), {}, false});
    core::history_record(h, "zed", {"z1", false, "long ago", 1000, {}, core::paid_memo(22), {}, false});
    // This note isn't one paid_memo() writes, so the inbox leaves the message out. Six entries
    // remain: y1, bob's three, z1 and mallory's.
    core::history_record(h, "zed", {"z2", false, "free", 2000, {}, std::string("a note"), {}, false});
  });

  auto inbox = app::build_paymail_inbox(*s);
  ASSERT_TRUE(inbox.has_value());
  std::vector<std::string> order;
  for (const auto& m : inbox->messages)
    order.push_back(m.message.txid + " " + m.message.from + (m.unspent ? " unspent" : " spent") +
                    (m.at_ms ? "" : " null"));
  ASSERT_EQ(order.size(), 6u);
  // bob's three were filed in this call, in the node's order, a millisecond apart at most.
  EXPECT_EQ(order.front(), "y1 yan spent");
  // bob's messages may share a timestamp or differ by a millisecond, so their order isn't fixed.
  // Both sides are sorted and compared as a set that keeps duplicates.
  std::vector<std::string> middle(order.begin() + 1, order.begin() + 4);
  std::sort(middle.begin(), middle.end());
  std::vector<std::string> bobs = {paid + " bob unspent", "twice bob unspent", "twice bob unspent"};
  std::sort(bobs.begin(), bobs.end());
  EXPECT_EQ(middle, bobs);
  EXPECT_EQ(order[4], "z1 zed spent");
  // Never filed, so there is no time, and an entry without one goes last. Its txid came from the
  // node, so only the end of the string is compared.
  EXPECT_TRUE(order[5].ends_with(" mallory unspent null")) << order[5];
  // Entry 0 was checked above. A missing time counts as 0 here, which fits mallory's place at the
  // end.
  for (std::size_t i = 1; i + 1 < inbox->messages.size(); ++i)
    EXPECT_GE(inbox->messages[i].at_ms.value_or(0), inbox->messages[i + 1].at_ms.value_or(0));
  const auto find = [&](const std::string& txid) {
    return std::find_if(inbox->messages.begin(), inbox->messages.end(),
                        [&](const app::PaidMessage& m) { return m.message.txid == txid; });
  };
  EXPECT_EQ(find(paid)->message.sats, 600u);
  EXPECT_EQ(find(paid)->message.text, "paid hello");
  const auto twice = find("twice");
  // Both outputs take their time from the one filed message, so they are equal and stand next to
  // each other.
  EXPECT_EQ(twice->at_ms, std::next(twice)->at_ms);
  EXPECT_EQ(inbox->prices, (std::vector<std::pair<std::string, std::uint64_t>>{{"alice", 500}}));
  const auto bob = s->history_snapshot().conversations.at("bob").messages;
  ASSERT_EQ(bob.size(), 2u);  // the two outputs of "twice" filed once
  EXPECT_EQ(bob[0].note, core::paid_memo(600));
  EXPECT_FALSE(s->history_snapshot().conversations.contains("mallory"));
  // The outputs are still unspent in the wallet, so only the record in the history keeps them from
  // being filed again.
  EXPECT_TRUE(app::take_paid_messages(*s).empty());

  // JSON form of one entry: keys in order, no reason when verified.
  const std::string text = core::json_write(app::paymail_inbox_doc(*inbox)).value();
  // Compared as raw text, because parsing first would hide the order of the keys.
  EXPECT_NE(text.find(R"({"txid":"y1","from":"yan","text":"from the future","trust":"verified","sats":11,)"
                      R"("at_ms":9000000000000000,"unspent":false,"contact":null})"),
            std::string::npos)
      << text;
  const Value doc = Value::parse(text);
  EXPECT_EQ(doc["prices"].dump(), R"([["alice",500]])");

  // With the node gone, only what the history holds is listed, and nothing is priced.
  script({{"method", "*"}, {"close", true}});
  auto offline = app::build_paymail_inbox(*s);
  ASSERT_TRUE(offline.has_value());
  order.clear();
  for (const auto& m : offline->messages) order.push_back(m.message.txid + (m.unspent ? " unspent" : " spent"));
  std::sort(order.begin(), order.end());
  // The history holds "twice" once and nothing from mallory, so four entries are left of six. All
  // count as spent, since no wallet can confirm an unspent output.
  std::vector<std::string> kept = {"y1 spent", paid + " spent", "twice spent", "z1 spent"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(order, kept);
  EXPECT_TRUE(offline->prices.empty());
  for (const auto& m : offline->messages) EXPECT_FALSE(m.contact.has_value());
}

TEST_F(PaidMessages, NothingIsTakenWhileLockedAndTheWalletKeepsItForAfterUnlock) {
  pay(600, memo("alice", "wait for me", "bob"));
  auto s = state();
  s->mark_locked();
  // Skipping loses nothing: the memo stays in its wallet output, and the take after the unlock
  // reads it from there.
  EXPECT_TRUE(app::take_paid_messages(*s).empty());
  s->unlock_state(key_);
  EXPECT_EQ(app::take_paid_messages(*s), std::vector<std::string>{"bob"});
  EXPECT_EQ(s->history_snapshot().conversations.at("bob").messages.size(), 1u);
}

TEST_F(PaidMessages, AMaintenancePassAnnouncesEachNewSenderOnce) {
  pay(600, memo("alice", "one", "bob"));
  pay(700, memo("alice", "two", "bob"));
  auto s = state();
  auto events = std::make_shared<Recorder>();
  // The context keeps a pointer to this runtime, so it is declared first and destroyed last.
  app::Runtime runtime{1, 1};
  app::TaskContext context{s, &runtime, events, nullptr, nullptr, nullptr, app::default_task_hooks()};
  // Leaves the name jobs out of the pass, which keeps the test to the paid messages.
  context.hooks.run_name_jobs = nullptr;
  const auto first = app::maintenance_pass(context, 1);
  EXPECT_EQ(first.paid_senders, std::vector<std::string>{"bob"});
  // Two payments from bob give one event. The quotes belong to the payload, which is a JSON
  // string.
  EXPECT_EQ(events->lines, std::vector<std::string>{R"(chat-message "bob")"});
  const auto second = app::maintenance_pass(context, 2);
  // The second pass sees the same outputs, finds them already filed and announces nobody.
  EXPECT_TRUE(second.paid_senders.empty());
  EXPECT_EQ(events->lines.size(), 1u);
}


TEST_F(PaidMessages, ARestartFilesNothingAgainAndNothingIsTakenWithoutTheVaultKey) {
  pay(1500, memo("alice", "pay to talk", "bob"));
  lay(memo("alice", "nobody signed this", std::nullopt));
  {
    // Without the vault key nothing filed could be kept: nothing is taken.
    const auto config = dir_ / "config", data = dir_ / "data";
    // Called for what it leaves on disk: the folders and the settings file that the keyless state
    // below uses.
    auto s = state();
    auto keyless = std::make_shared<app::AppState>(config, data, nullptr, "vumo-test", app::NodeSecret{}, std::nullopt,
                                                   false);
    // With the name known, the missing key is the only difference that can explain an empty take.
    ASSERT_TRUE(app::remember_own_name(*keyless, "alice"));
    EXPECT_TRUE(app::take_paid_messages(*keyless).empty());
    EXPECT_TRUE(keyless->history_snapshot().conversations.empty());
  }
  {
    auto s = state();
    // The keyless attempt must not have marked the payment as handled, or bob would be missing
    // here.
    EXPECT_EQ(app::take_paid_messages(*s), std::vector<std::string>{"bob"});
    const auto history = s->history_snapshot();
    ASSERT_EQ(history.conversations.size(), 1u);  // the unsigned one names nobody
    ASSERT_EQ(history.conversations.at("bob").messages.size(), 1u);
    // The note is spelled out instead of built with paid_memo(), so a changed wording fails here
    // even if writer and reader change together.
    EXPECT_EQ(history.conversations.at("bob").messages[0].note, "paid 1500 sats to reach you");
  }
  auto restarted = state();
  // Loads what the earlier state sealed in the same folder. Without it, bob's payment, still in
  // the wallet, would look new and be filed a second time.
  restarted->load_chat_history(std::string("no transport here"));
  EXPECT_TRUE(app::take_paid_messages(*restarted).empty());
  EXPECT_EQ(restarted->history_snapshot().conversations.at("bob").messages.size(), 1u);
}

}  // namespace
