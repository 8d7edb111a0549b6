// The chat commands that work on stored conversations and lists, PayMail and asking a hub about
// itself, end to end: vumo-headless as a process against the fake node as a process, with the
// vault files sealed under a key kept in a credential file.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "answer_texts.hpp"
#include "fake_node_fixture.hpp"
#include "headless_session.hpp"
#include "test_support.hpp"
#include "vault_fixture.hpp"
#include "vumo/app/storage/credentials.hpp"
#include "vumo/app/storage/vault.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/address_book.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/history.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/text.hpp"
#include "vumo/headless/file_credential_store.hpp"

namespace vumo::headless {
namespace {

namespace fs = std::filesystem;
using core::Value;
using testing::error_json;
using testing::HeadlessSession;
using testing::json_text;
using testing::parsed_json;
using testing::stored_message;

// Seeds a vault, starts a session on one wallet path of the fake node, sends commands and compares
// the raw JSON answers, then looks for the effects in the node's log, the exported file or the
// contacts vault. Settings are written before the process starts. Tests that work on stored data
// wait for the keychain-ready event first, because a change is refused until the credentials have
// been read. The PayMail tests register names and fund alice's wallet in their set-up, and mine
// after a payment so that the next step can build on it.
const std::string kKeychainWait = "Vumo is still waiting for access to your keychain; try again in a moment.";
// The largest amount a request can carry. It shows that a quote's total stops here instead of
// wrapping, and that a price of this size reaches the node unchanged.
constexpr std::uint64_t kMaxSats = std::numeric_limits<std::uint64_t>::max();

// Holds one session at a time. Starting another ends the one before it but leaves the data folder
// alone, so a vault seeded once serves several starts within a test.
class ChatManage : public testing::VaultSessionTest {
 protected:
  // Reads the contacts vault from disk with the test's key, past the running process, so it shows
  // what was saved and not what the session has in memory.
  core::AddressBook stored_book() {
    auto book = app::open_contacts_vault(key_, data() / "contacts.vault");
    EXPECT_TRUE(book && book->has_value());
    // The outer result tells whether the vault opened, the inner one whether it held a book; both
    // must hold before the double dereference. Otherwise the test has already failed and an empty
    // book lets the caller's comparison run.
    return book && *book ? **book : core::AddressBook{};
  }

  // Returns without waiting for the keychain, which suits tests of the time before it is read and
  // commands that need no stored data. Others use start_ready().
  HeadlessSession& start(const std::string& wallet, std::vector<std::string> env = {}) {
    // The old session goes before its settings are replaced, so the new process is the one that
    // reads them.
    session_.reset();
    write_settings(node_settings(url(wallet)));
    env.push_back(keychain_env());
    return restart(env);
  }
  // Returns once the session has reported that its credentials were read. A command that saves
  // before that would be answered with kKeychainWait.
  HeadlessSession& start_ready(const std::string& wallet = "/w") {
    auto& h = start(wallet);
    EXPECT_FALSE(h.wait_for_line(R"({"event":"keychain-ready")").empty());
    return h;
  }

  // The wallet at `path` makes the key itself, so a name registered with it belongs with that
  // path: alice's signing key comes from `/a`, bob's encryption key from `/b`.
  static std::string new_key(const std::string& path, const char* method) {
    return rpc::call_value(*client_at(url(path)), method, Value::array()).value().get<std::string>();
  }

  // The fake's log entries of requests to its "/hub" path (the session's own node calls go elsewhere).
  static std::vector<Value> hub_requests() {
    std::vector<Value> out;
    // A prefix test: `/hub` and paths that begin with it count, `/w` does not. The entries stay in
    // the order of the log.
    for (const Value& entry : requests())
      if (entry["path"].get<std::string>().starts_with("/hub")) out.push_back(entry);
    return out;
  }
};

// ---- search ----

TEST_F(ChatManage, SearchMatchesTextInAnyCaseNewestFirstAndAtMostFifty) {
  core::History history;
  auto& alice = history.conversations["alice"].messages;
  // The times are chosen to collide: a2 shares 20 with b1, and a5 and a6 share 50 with b2. That
  // tests the order of equal times both within a conversation and across two.
  alice = {stored_message("a1", false, "say hello there", 10), stored_message("a2", true, "HeLLo!", 20),
           stored_message("a3", false, "plain words", 30),     stored_message("a4", false, "so viel \xC3\xA4rger", 40),
           stored_message("a5", false, "tie one", 50),         stored_message("a6", false, "tie two", 50)};
  // The text of a3 has neither "hello" nor "png" in it, so it would turn up below only if the
  // search also looked at notes or file names.
  alice[2].note = "hello in a note";
  alice[2].file = "hello.png";
  history.conversations["bob"].messages = {stored_message("b1", false, "hello from me", 20),
                                           stored_message("b2", false, "tie zero", 50)};
  auto& many = history.conversations["many"].messages;
  // Times run from 1000 to 1059 and are stored oldest first. With 60 matches the limit of 50 has
  // to drop the ten oldest, 1000 to 1009.
  for (int i = 0; i < 60; ++i)
    many.push_back(stored_message("m" + std::to_string(i), false, "batch " + std::to_string(i), 1000 + i));
  seed_vault(history);
  auto& h = start_ready();

  struct Case {
    std::string query;
    std::vector<std::string> ids;  // the hits' message ids in answer order
  };
  // The query is trimmed and compared without regard to case. For "hello", a2 and b1 are both at
  // 20 and alice sorts before bob, then a1 follows at 10. A blank query finds nothing rather than
  // everything.
  const std::vector<Case> cases = {
      {"  HeLLo ", {"a2", "b1", "a1"}},  // equal times: peer byte order
      {"\xC3\x84RGER", {"a4"}},          // lowered beyond A to Z
      {"tie", {"a5", "a6", "b2"}},       // equal times in one conversation: stored order
      {"alice", {}},                     // a peer name only
      {"in a note", {}},                 // a note only
      {"png", {}},                       // a file only
      {"   ", {}},
      {"", {}},
  };
  int id = 1;
  for (const auto& c : cases) {
    const auto a = h.call(id++, "chat_search", Value{{"query", c.query}}.dump());
    ASSERT_TRUE(a.ok) << a.json;
    const Value hits = parsed_json(a.json);
    std::vector<std::string> ids;
    for (const auto& hit : hits) ids.push_back(hit["message"]["id"].get<std::string>());
    EXPECT_EQ(ids, c.ids) << c.query;
  }

  // A hit in its JSON form, keys in order.
  const auto hello = h.call(id++, "chat_search", R"({"query":"hello!"})");
  // Compared as text, so the order of the keys counts, and so does what is left out: a message
  // without a note or a file has no such keys.
  EXPECT_EQ(
      hello.json,
      R"([{"name":"alice","message":{"id":"a2","from_me":true,"text":"HeLLo!","at_ms":20,"trust":"verified","sealed":false}}])");

  // 60 hits: the 50 newest.
  const Value batch = parsed_json(h.call(id++, "chat_search", R"({"query":"BATCH"})").json);
  // Newest first, so 1059 leads and the fiftieth hit is 1059 - 49 = 1010.
  ASSERT_EQ(batch.size(), 50u);
  EXPECT_EQ(batch[0]["message"]["at_ms"], 1059);
  EXPECT_EQ(batch[49]["message"]["at_ms"], 1010);
  EXPECT_EQ(batch[0]["name"], "many");
}

// ---- export ----

fs::path fixture(const std::string& name) { return fs::path(VUMO_HEADLESS_FIXTURES) / name; }

TEST_F(ChatManage, ExportWritesTheConversationAsTheFixtureHasIt) {
  core::History history;
  auto& bob = history.conversations["bob"].messages;
  // These texts are awkward in a file made of lines: CRLF and trailing line ends, a message at
  // time zero, and empty texts that have just a file or a note to show.
  bob = {stored_message("1", false, "Hi there\r\nsecond line\n", 951'782'400'000), stored_message("2", true, "a\r\nb\n", 0),
         stored_message("3", false, "trust me", 951'782'460'000), stored_message("4", false, "", 1'700'000'000'000),
         stored_message("5", true, "", 1'700'000'060'000)};
  bob[2].trust = core::Trust::unverified("it doesn't say who signed it");
  bob[3].file = "photo.jpg";
  bob[3].note = "sent from a device bob doesn't list";
  bob[4].note = "paid 500 sats to reach them";
  // The subscript alone creates a conversation without messages, to set it apart from a name that
  // was never stored. Both get the same answer below.
  history.conversations["empty"];
  seed_vault(history);
  auto& h = start_ready();

  const fs::path out = dir_ / "bob.txt";
  // The temporary stream closes at the end of the statement, before the export runs. The file gets
  // ordinary permissions, so the check further down shows that replacing it narrows them.
  std::ofstream(out) << "an older export that is replaced";
  auto a = h.call(1, "chat_export", Value{{"name", "bob"}, {"path", out.string()}, {"me", "alice"}}.dump());
  ASSERT_TRUE(a.ok) << a.json;
  // The answer is the path written to, as a JSON string.
  EXPECT_EQ(a.json, json_text(out.string()));
  const std::string expected = test::read_file(fixture("conversation_export.txt"));
  EXPECT_EQ(test::read_file(out), expected);
  // A conversation in clear text is the owner's only, also where an older export was readable.
  EXPECT_EQ(fs::status(out).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Without `me`: no "As" line and own messages are "you".
  std::string as_you = expected;
  // "As alice" and its line end are 9 characters. If the fixture had no such line, find() would
  // return npos and erase() would throw, so a changed fixture can't pass unnoticed.
  as_you.erase(as_you.find("As alice\n"), 9);
  // "] alice (" is 9 characters as well. The replacement doesn't contain the text searched for, so
  // the loop ends once the last own message is renamed.
  for (std::size_t at; (at = as_you.find("] alice (")) != std::string::npos;) as_you.replace(at, 9, "] you (");
  const fs::path plain = dir_ / "plain.txt";
  // A null `me` and one left out, as in the next call, have to give the same file.
  ASSERT_TRUE(h.call(2, "chat_export", Value{{"name", "bob"}, {"path", plain.string()}, {"me", nullptr}}.dump()).ok);
  EXPECT_EQ(test::read_file(plain), as_you);
  ASSERT_TRUE(h.call(3, "chat_export", Value{{"name", "bob"}, {"path", plain.string()}}.dump()).ok);
  EXPECT_EQ(test::read_file(plain), as_you);

  // Nothing to export: no file. A folder that does not exist: the system's reason.
  for (const char* name : {"nobody", "empty", "Bob"}) {
    const fs::path none = dir_ / (std::string(name) + ".txt");
    // Three ways to have nothing to export: a name never stored, a conversation without messages,
    // and `Bob`, which is not `bob` because names are matched with their case.
    EXPECT_EQ(h.call(4, "chat_export", Value{{"name", name}, {"path", none.string()}}.dump()).json,
              error_json("not_found", "There is nothing to export yet."));
    EXPECT_FALSE(fs::exists(none)) << name;
  }
  // The export doesn't create folders on the way to its file; the check after the answer makes
  // sure that `no` was not left behind.
  const auto missing =
      h.call(5, "chat_export", Value{{"name", "bob"}, {"path", (dir_ / "no/such/dir.txt").string()}}.dump());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json, error_json("file_io", "Cannot write that file: No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(dir_ / "no"));
  // bob.txt was written above and is a plain file, so using it as a folder fails with "Not a
  // directory" and not with "No such file".
  const auto under_file =
      h.call(6, "chat_export", Value{{"name", "bob"}, {"path", (dir_ / "bob.txt/inside.txt").string()}}.dump());
  EXPECT_EQ(under_file.json, error_json("file_io", "Cannot write that file: Not a directory (os error 20)"));
}

// ---- allowed names and followed channels ----

TEST_F(ChatManage, ListsAreStoredTrimmedAndWaitForTheKeychain) {
  seed_vault({});
  {
    // The delay holds the credentials back for 4 seconds so that the calls below arrive first.
    // start_ready() would wait past the very state being tested.
    auto& h = start("/w", {"VUMO_HEADLESS_KEYCHAIN_DELAY_MS=4000"});
    // Before the credential store was read nothing can be saved.
    EXPECT_EQ(h.call(1, "chat_allow", R"({"name":"carol","once":true})").json, error_json("internal", kKeychainWait));
    EXPECT_EQ(h.call(2, "chat_disallow", R"({"name":"carol"})").json, error_json("internal", kKeychainWait));
    EXPECT_EQ(h.call(3, "channel_follow", R"({"name":"news"})").json, error_json("internal", kKeychainWait));
    EXPECT_EQ(h.call(4, "channel_unfollow", R"({"name":"news"})").json, error_json("internal", kKeychainWait));
    // Listing is not refused while the keychain is awaited; it answers with an empty list.
    EXPECT_EQ(h.call(5, "channels_followed", "{}").json, "[]");
  }
  // A new process without the delay. Its first follow answers with News alone, so the refused
  // follow of news was not kept for later.
  auto& h = start_ready();
  struct Step {
    std::string cmd, args, answer;
  };
  // Names lose their outer blanks but keep their case, so News and news are two channels, and
  // capitals sort first: Alpha, News, news. Following a channel twice or leaving one that isn't
  // followed succeeds and answers with the list as it is.
  const std::vector<Step> steps = {
      {"chat_allow", R"({"name":"  carol ","once":true})", "null"},
      {"chat_allow", R"({"name":"carol","once":false})", "null"},
      {"chat_allow", R"({"name":"dave","once":true})", "null"},
      {"chat_allow", R"({"name":"erin","once":true})", "null"},
      {"chat_disallow", R"({"name":" dave  "})", "null"},
      {"chat_disallow", R"({"name":"erin"})", "null"},
      {"channel_follow", R"({"name":" News "})", R"(["News"])"},
      {"channel_follow", R"({"name":"news"})", R"(["News","news"])"},
      {"channel_follow", R"({"name":"News"})", R"(["News","news"])"},
      {"channel_unfollow", R"({"name":"nope"})", R"(["News","news"])"},
      {"channel_follow", R"({"name":"Alpha"})", R"(["Alpha","News","news"])"},
      {"channel_unfollow", R"({"name":"news "})", R"(["Alpha","News"])"},
      {"channels_followed", "{}", R"(["Alpha","News"])"},
  };
  int id = 10;
  for (const auto& s : steps) {
    const auto a = h.call(id++, s.cmd, s.args);
    EXPECT_TRUE(a.ok) << s.cmd << " " << s.args;
    EXPECT_EQ(a.json, s.answer) << s.cmd << " " << s.args;
  }
  const core::AddressBook book = stored_book();
  // carol was allowed twice, first once and then for good. The second replaces the first under the
  // trimmed name instead of adding an entry, and dave and erin are gone.
  EXPECT_EQ(book.allowed, (decltype(book.allowed){{"carol", core::AllowMode::Always}}));
  EXPECT_EQ(book.followed, (decltype(book.followed){"Alpha", "News"}));

  // A change that changes nothing still rewrites the store.
  const std::string before = test::read_file(data() / "contacts.vault");
  EXPECT_EQ(h.call(id++, "chat_disallow", R"({"name":"nobody"})").json, "null");
  // Sealing the same book again gives different bytes, which is how a rewrite can be told from no
  // write at all. The book read back has to be equal.
  EXPECT_NE(test::read_file(data() / "contacts.vault"), before);
  EXPECT_EQ(stored_book(), book);
}

// ---- PayMail ----

class PayMail : public ChatManage {
 protected:
  // Four names for four situations: alice at `/a` signs and pays, bob at `/b` can be encrypted to
  // and asks 500 sats, carl has an empty record and so no price, and unheld is registered without
  // a wallet path, so no output holds it. Only alice's wallet is funded.
  void SetUp() override {
    ChatManage::SetUp();
    control(
        "fake_name",
        {{"name", "alice"}, {"record", {{"signing_pubkey", new_key("/a", "get_new_verifying_key")}}}, {"path", "/a"}});
    control("fake_name",
            {{"name", "bob"},
             {"record", {{"encryption_pubkey", new_key("/b", "get_new_encryption_key")}, {"paymail_fee_sats", 500}}},
             {"path", "/b"}});
    control("fake_name", {{"name", "carl"}, {"record", Value::object()}, {"path", "/c"}});
    control("fake_name", {{"name", "unheld"}, {"record", Value::object()}});
    control("fake_fund", {{"path", "/a"}, {"sats", 100'000}});
  }
  // The address of the output that holds `name`.
  static std::string holder_of(const std::string& name) {
    // Outputs carry the hash of a name and not the name itself, so the hash is what gets compared.
    const std::string hash = testing::hash_hex(name);
    // Asked at the root path instead of a wallet's, because callers need the addresses of names
    // held by different wallets.
    const Value all = rpc::call_value(*client_at(url("/")), "list_utxos", Value::array()).value();
    for (const auto& u : all)
      if (u["output"]["content"].contains("BitName") && u["output"]["content"]["BitName"] == hash)
        return u["output"]["address"].get<std::string>();
    // Fails the test but still returns, so the caller compares against an empty address.
    ADD_FAILURE() << "no output holds " << name;
    return {};
  }
  // bob's own installation in `bob_dir` (its names store `names_json`, none when empty) files the
  // paid messages its wallet's outputs hold: by its first maintenance pass, or else by collecting
  // now. Its conversation with alice after that.
  static Value bob_files_paid_mail(const test::TempDir& bob_dir, const std::string& names_json) {
    // The folders have to exist first, as opening an output stream creates the file but not the
    // path to it.
    fs::create_directories(bob_dir / "config");
    fs::create_directories(bob_dir / "data");
    // An empty `names_json` leaves the file out altogether, which is a different case from a store
    // that lists no names.
    if (!names_json.empty()) std::ofstream(bob_dir / "data/names.json") << names_json;
    std::ofstream(bob_dir / "config/settings.json") << node_settings(url("/b")).dump();
    // bob gets a credential file in his own folder, so this installation shares neither key nor
    // data with alice's session.
    HeadlessSession bob(bob_dir.path(), {"VUMO_HEADLESS_KEYCHAIN=file:" + (bob_dir / "keychain.json").string()});
    EXPECT_FALSE(bob.wait_for_line(R"({"event":"keychain-ready")").empty());
    const auto collected = bob.call(1, "paymail_collect", "{}");
    // Either this call filed the message and names alice, or the maintenance pass was quicker and
    // nothing is left to collect. In the second case the event may still be on its way, so it is
    // given five seconds.
    if (collected.json != R"(["alice"])") {
      EXPECT_EQ(collected.json, "[]");
      EXPECT_TRUE(bob.take_line(R"({"event":"chat-message","payload":"alice"})", std::chrono::seconds(5)).has_value());
    }
    return parsed_json(bob.call(2, "chat_open", R"({"name":"alice"})").json);
  }
};

TEST_F(PayMail, QuotesRaiseTheAmountToThePriceAndSaturate) {
  seed_vault({});
  auto& h = start_ready("/a");
  const std::string bob = holder_of("bob"), carl = holder_of("carl");
  struct Case {
    std::string to;
    std::uint64_t sats, fee;
    std::string answer;
    bool ok = true;
  };
  const auto quote = [](const std::string& to, const std::string& address, std::uint64_t price, std::uint64_t sats,
                        std::uint64_t fee, std::uint64_t total) {
    // In the reply's own order.
    return core::Doc{{"to", to},     {"address", address}, {"price_sats", price},
                     {"sats", sats}, {"fee_sats", fee},    {"total_sats", total}}
        .dump();
  };
  // bob's price is 500: an offer of 100 is raised to 500, and 500 + 10 = 510, while 800 stays and
  // gives 810. The largest amount plus a fee of 1 stays at the largest amount instead of wrapping
  // to 0. Recipients are not trimmed, so ` bob` is looked up with its blank and not found.
  const std::vector<Case> cases = {
      {"bob", 100, 10, quote("bob", bob, 500, 500, 10, 510)},
      {"bob", 800, 10, quote("bob", bob, 500, 800, 10, 810)},
      {"bob", kMaxSats, 1, quote("bob", bob, 500, kMaxSats, 1, kMaxSats)},
      {"carl", 0, 0, quote("carl", carl, 0, 0, 0, 0)},
      {" bob", 100, 10, error_json("not_found", "no BitName called ` bob` is registered"), false},
      {"unheld", 100, 10, error_json("not_found", "`unheld` is registered but nothing on-chain holds it right now"),
       false},
  };
  int id = 1;
  for (const auto& c : cases) {
    const auto a = h.call(id++, "paymail_quote", Value{{"to", c.to}, {"sats", c.sats}, {"feeSats", c.fee}}.dump());
    EXPECT_EQ(a.ok, c.ok) << c.to;
    EXPECT_EQ(a.json, c.answer) << c.to;
  }
}

TEST_F(PayMail, SendPaysTheQuoteWithTheSealedBlockAsMemoAndTheReceiverFilesIt) {
  seed_vault({});
  {
    auto& h = start_ready("/a");
    // Offers 100 sats, less than bob's price, so a payment that goes through must have been raised
    // to 500 on the way.
    const auto send = [&](int id, const std::string& to, const std::string& text) {
      return h.call(id, "paymail_send",
                    Value{{"from", "alice"}, {"to", to}, {"text", text}, {"sats", 100}, {"feeSats", 10}}.dump());
    };
    // Blocked wins over an empty text; a blank text makes no node call.
    ASSERT_TRUE(h.call(1, "contact_block", R"({"name":"bob"})").ok);
    EXPECT_EQ(send(2, "bob", "").json,
              error_json("blocked", "You blocked bob. Unblock them in Contacts to write to them."));
    ASSERT_TRUE(h.call(3, "contact_unblock", R"({"name":"bob"})").ok);
    const std::size_t before = log_size();
    EXPECT_EQ(send(4, "bob", " \n\t ").json, error_json("invalid_input", "Write something first."));
    for (const Value& call : calls_since(before))
      for (const char* step : {"list_utxos", "sign_arbitrary_msg", "encrypt_msg", "create_transfer"})
        EXPECT_NE(call[0], step);

    // Marks the log anew, so that the loop below sees the calls of this payment and none from the
    // refused attempts.
    const std::size_t from = log_size();
    const auto paid = send(5, "bob", "hello bob, this one is paid");
    ASSERT_TRUE(paid.ok) << paid.json;
    const Value m = parsed_json(paid.json);
    std::string transfer_memo;
    // Were there no create_transfer among the calls, the checks in this loop would be passed over,
    // but the memo would stay empty and the prefix check after it would fail.
    for (const Value& call : calls_since(from)) {
      if (call[0] != "create_transfer") continue;
      EXPECT_EQ(call[1]["dest"], holder_of("bob"));
      EXPECT_EQ(call[1]["value_sats"], 500);
      EXPECT_EQ(call[1]["fee_sats"], 10);
      transfer_memo = call[1]["memo"].get<std::string>();
    }
    ASSERT_TRUE(transfer_memo.starts_with("2d2d2d2d2d424547494e")) << transfer_memo;
    EXPECT_EQ(transfer_memo.find_first_not_of("0123456789abcdef"), std::string::npos);
    const auto block = core::hex_decode(transfer_memo);
    ASSERT_TRUE(block.has_value());
    EXPECT_TRUE(core::to_string(*block).starts_with(core::kEncryptedBegin));
    // The id and the time can't be known beforehand and are taken from the answer. The rest is
    // fixed, and its key order counts because the dumps are compared as text.
    EXPECT_EQ(paid.json, core::Doc({{"id", m["id"].get<std::string>()},
                                    {"from_me", true},
                                    {"text", "hello bob, this one is paid"},
                                    {"at_ms", m["at_ms"].get<std::uint64_t>()},
                                    {"trust", "verified"},
                                    {"note", "paid 500 sats to reach them"},
                                    {"sealed", false}})
                             .dump());
    EXPECT_FALSE(m["id"].get<std::string>().empty());
    // What the send answered must also be what was stored, as the one message of the conversation.
    const Value thread = parsed_json(h.call(6, "chat_open", R"({"name":"bob"})").json);
    ASSERT_EQ(thread["messages"].size(), 1u);
    EXPECT_EQ(thread["messages"][0], m);

    control("fake_mine", Value::array());  // the change is spendable again

    // The memo limit is on the block's bytes: find the texts whose blocks lie either side of it.
    const auto block_size = [&](std::size_t n) {
      // Seals a text of `n` letters for bob without paying and measures the armored block. The
      // refusal below is compared with this size, so sealing texts of equal length has to give
      // blocks of equal size.
      auto sealed = app::encrypt_to_name(*client_at(url("/a")), "bob", std::string(n, 'x'), std::string("alice"));
      EXPECT_TRUE(sealed.has_value());
      return sealed ? sealed->armored.size() : 0;
    };
    // Grows the text by one letter at a time until the next would pass the limit, leaving `n` as
    // the longest that fits. Armor may grow in steps, so the two sizes need not be 4096 and 4097.
    std::size_t n = 1000;
    while (block_size(n + 1) <= 4096) ++n;
    const std::size_t fits = block_size(n), over = block_size(n + 1);
    // The loop tries n + 1 and not n, so this catches a start value that is already too long.
    ASSERT_LE(fits, 4096u);
    // The refusal reports the size of the armored block, not the length of the text.
    EXPECT_EQ(send(7, "bob", std::string(n + 1, 'x')).json,
              error_json("invalid_input", "that message is too long for a payment memo (" + std::to_string(over) +
                                              " bytes; the limit is 4096)"));
    const auto largest = send(8, "bob", std::string(n, 'x'));
    EXPECT_TRUE(largest.ok) << largest.json;
    control("fake_mine", Value::array());
  }
  // bob's own installation finds the payment among its wallet's outputs.
  test::TempDir bob_dir;
  const Value thread = bob_files_paid_mail(bob_dir, R"({"own":["bob"],"registrations":[],"rotations":[],"profiles":[]})");
  ASSERT_GE(thread["messages"].size(), 1u) << thread.dump();
  bool found = false;
  // The longest message was paid for too and may be in the thread as well, so the short one is
  // looked for by its text and not by position.
  for (const auto& msg : thread["messages"]) found = found || msg["text"] == "hello bob, this one is paid";
  EXPECT_TRUE(found) << thread.dump();
}

TEST_F(PayMail, AWalletWhoseNamesStoreListsNoOwnNameStillFilesItsPaidMessages) {
  seed_vault({});
  {
    auto& h = start_ready("/a");
    const auto paid = h.call(
        1, "paymail_send",
        Value{{"from", "alice"}, {"to", "bob"}, {"text", "found on a new machine"}, {"sats", 100}, {"feeSats", 10}}.dump());
    ASSERT_TRUE(paid.ok) << paid.json;
    control("fake_mine", Value::array());
  }
  // bob's wallet restored on another machine: names.json is missing, or lists no own name.
  for (const bool empty_store : {false, true}) {
    SCOPED_TRACE(empty_store ? "an empty names.json" : "no names.json");
    // A new folder in each round gives an installation that knows nothing of the one before. The
    // second must find the same payment again from the wallet's outputs.
    test::TempDir bob_dir;
    const Value thread =
        bob_files_paid_mail(bob_dir, empty_store ? R"({"own":[],"registrations":[],"rotations":[],"profiles":[]})" : "");
    ASSERT_EQ(thread["messages"].size(), 1u) << thread.dump();
    EXPECT_EQ(thread["messages"][0]["text"], "found on a new machine");
    // The receiver's wording differs from the sender's "to reach them", and the amount is the 500
    // sats paid, not the 100 offered.
    EXPECT_EQ(thread["messages"][0]["note"], "paid 500 sats to reach you");
    EXPECT_EQ(thread["messages"][0]["trust"], "verified");
  }
}

TEST_F(PayMail, SetPriceSendsANameUpdateThatChangesOnlyThePrice) {
  seed_vault({});
  auto& h = start_ready("/a");
  const Value retain = "Retain";
  // The update names its other fields as Retain, so a change that touched a key or an address
  // would not match.
  const auto update_with = [&](const Value& price) {
    return Value{{"commitment", retain},        {"socket_addr_v4", retain}, {"socket_addr_v6", retain},
                 {"encryption_pubkey", retain}, {"signing_pubkey", retain}, {"paymail_fee_sats", price}};
  };
  struct Case {
    std::uint64_t price;
    Value update;
  };
  // A price of 0 is sent as Delete, not as a stored zero, while 1 is the smallest that is Set. The
  // largest value shows that the number isn't rounded on its way.
  const std::vector<Case> cases = {{0, update_with("Delete")},
                                   {1, update_with(Value{{"Set", 1}})},
                                   {kMaxSats, update_with(Value{{"Set", kMaxSats}})}};
  int id = 1;
  for (const auto& c : cases) {
    const std::size_t from = log_size();
    const auto a = h.call(id++, "paymail_set_price", Value{{"name", "alice"}, {"priceSats", c.price}}.dump());
    ASSERT_TRUE(a.ok) << a.json;
    ASSERT_TRUE(a.json.starts_with("\"")) << a.json;
    Value sent;
    // If nothing was signed, `sent` stays null and the search below fails, so a missing update
    // can't pass.
    for (const Value& call : calls_since(from))
      if (call[0] == "sign_transaction") sent = call[1];
    // Looks for the update inside the dump of the whole signing request, so the parts of the
    // transaction around it don't matter here.
    EXPECT_NE(sent.dump().find(c.update.dump()), std::string::npos) << sent.dump() << "\nwanted " << c.update.dump();
    control("fake_mine", Value::array());
  }
  // A name with a trailing blank, one held by another wallet and one that isn't registered get the
  // same refusal, and none of them gets as far as signing.
  for (const char* name : {"alice ", "bob", "ghost"}) {
    const std::size_t from = log_size();
    EXPECT_EQ(h.call(id++, "paymail_set_price", Value{{"name", name}, {"priceSats", 5}}.dump()).json,
              error_json("invalid_input",
                         std::string("Your wallet doesn't hold `") + name + "`, so its price is not yours to set."));
    for (const Value& call : calls_since(from)) EXPECT_NE(call[0], "sign_transaction") << name;
  }
}

// ---- hub information ----

TEST_F(ChatManage, HubInfoPassesTheDescriptionOnAndNamesWhatWentWrong) {
  // No vault is seeded and the keychain isn't awaited: asking a hub about itself needs neither.
  auto& h = start("/w");
  const std::string hub = url("/hub");
  struct Case {
    Value script;  // the fake's answer to vumo_hub_info
    bool ok;
    std::string answer;
  };
  const std::string full =
      R"({"name":"Town hub","roles":["mailbox","channels"],"relay_url":"https://relay.example","retention_days":30,"max_envelope_bytes":262144,"max_envelopes_per_name":256,"version":"0.1.2"})";
  // What follows the bracket depends on the failure, so just this beginning and the closing
  // bracket are compared in such cases.
  const std::string cannot = "cannot reach the hub at " + hub + " (";
  // Missing fields become null, an empty list or 0, and unknown ones are dropped. An array is read
  // by position and may be short, but an eighth element is refused. A null is accepted for the
  // name, not for retention_days. An error object from the hub passes its message on; a bad shape
  // or an HTTP status gives the "cannot reach" form.
  const std::vector<Case> cases = {
      {{{"result", parsed_json(full)}}, true, full},
      {{{"result", parsed_json(R"({"version":"9","extra":1,"name":null})")}},
       true,
       R"({"name":null,"roles":[],"relay_url":null,"retention_days":0,"max_envelope_bytes":0,"max_envelopes_per_name":0,"version":"9"})"},
      {{{"result", parsed_json(R"(["Small", ["mailbox"]])")}},
       true,
       R"({"name":"Small","roles":["mailbox"],"relay_url":null,"retention_days":0,"max_envelope_bytes":0,"max_envelopes_per_name":0,"version":null})"},
      {{{"result", parsed_json(R"(["a",[],null,1,2,3,"v","eighth"])")}}, false, cannot},
      {{{"result", parsed_json(R"({"retention_days":null})")}}, false, cannot},
      {{{"result", nullptr}}, false, cannot},
      {{{"error", {{"code", -32601}, {"message", "Method not found: vumo_hub_info"}}}},
       false,
       error_json("unreachable", "Method not found: vumo_hub_info")},
      {{{"http", {{"status", 401}, {"body", "who are you"}}}}, false, cannot},
      {{{"http", {{"status", 403}, {"body", "no"}}}}, false, cannot},
  };
  int id = 1;
  for (const auto& c : cases) {
    // Clears the last round's rule and log, so that one scripted answer is in force and the count
    // of requests below is this round's.
    control("fake_reset", Value::array());
    Value rule = c.script;
    rule["method"] = "vumo_hub_info";
    script(rule);
    // The blanks and the line end around the address must be trimmed off, or the request would not
    // arrive at `/hub`.
    const auto a = h.call(id++, "hub_info", Value{{"url", "  " + hub + " \n"}}.dump());
    EXPECT_EQ(a.ok, c.ok) << c.script.dump();
    if (c.answer == cannot) {
      // json_text() puts quotes around the text. Taking one character more than the text's length
      // keeps the opening quote and leaves out the closing one, which holds as long as nothing in
      // the address needs escaping.
      EXPECT_TRUE(
          a.json.starts_with(R"({"kind":"unreachable","message":)" + json_text(cannot).substr(0, cannot.size() + 1)))
          << a.json;
      EXPECT_TRUE(a.json.ends_with(")\"}")) << a.json;
    } else {
      EXPECT_EQ(a.json, c.answer) << c.script.dump();
    }
    const std::vector<Value> asked = hub_requests();
    // Exactly one request, also after an error or a refused status: the command does not try
    // again.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["method"], "vumo_hub_info");
    EXPECT_EQ(asked[0]["params"], Value::array());
  }

  // Addresses that make no client: nothing is sent, not even to a server that is there.
  control("fake_reset", Value::array());
  // The second argument is a length, so the 7 characters of the scheme come off the position of
  // `/hub`. With host:5000 that is 16 - 7 = 9.
  const std::string host_port = hub.substr(std::string("http://").size(), hub.find("/hub") - 7);
  // The first two name the server that is running, with a wrong scheme and with none, so a request
  // sent by mistake would show in its log.
  for (const std::string& address :
       {"ftp://" + host_port + "/hub", " " + host_port + "/hub ", std::string("ftp://x"), std::string("   ")}) {
    // The refusal quotes the address without its outer blanks; the one made of blanks leaves
    // nothing between the backquotes.
    const std::string trimmed(core::trim(address));
    EXPECT_EQ(h.call(id++, "hub_info", Value{{"url", address}}.dump()).json,
              error_json("config", "`" + trimmed + "` is not a usable hub address"));
  }
  EXPECT_TRUE(hub_requests().empty());
}

TEST_F(ChatManage, HubInfoGivesUpAfterTheClientsTimeOut) {
  auto& h = start("/w");
  // The fake holds its answer back for 12 seconds, longer than the client is expected to wait.
  script({{"method", "vumo_hub_info"}, {"delay_ms", 12'000}, {"result", Value::object()}});
  // Sent and awaited separately, so that the wait can have a limit of its own: 30 seconds leave
  // room for the client to give up first.
  h.send(1, "hub_info", Value{{"url", url("/slow")}}.dump());
  const auto a = HeadlessSession::answer_of(h.wait_for(1, std::chrono::seconds(30)));
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.json.starts_with(R"({"kind":"unreachable","message":"cannot reach the hub at )" + url("/slow") + " ("))
      << a.json;
}

}  // namespace
}  // namespace vumo::headless
