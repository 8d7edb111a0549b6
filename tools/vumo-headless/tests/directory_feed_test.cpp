// The lookup view and the activity feed end to end: vumo-headless as a process against the fake
// node as a process, with names.json, namelog.json and contacts.vault left in the data folder
// between runs as the program leaves them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "answer_texts.hpp"
#include "fake_node_fixture.hpp"
#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/app/storage/credentials.hpp"
#include "vumo/app/storage/vault.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/json.hpp"
#include "vumo/headless/file_credential_store.hpp"
#include "vumo/rpc/error.hpp"

namespace vumo::headless {
namespace {

using testing::error_json;
using testing::hash_hex;
// The name binds to the function itself, so q(text) gives the text quoted and escaped as JSON. The
// expected strings below are spliced together by hand, and each free text that goes into one has
// to pass through it.
const auto& q = testing::json_text;

namespace fs = std::filesystem;
using core::Value;
using testing::HeadlessSession;
using Answer = HeadlessSession::Answer;

// One feed event as the answer writes it; every field already JSON text.
struct Ev {
  // A value left at "null" prints as a JSON null, so a caller sets only what the event carries.
  // Strings must arrive already quoted through q() and numbers as bare digits. `kind` and `detail`
  // are the exceptions: they are plain text here, and json() quotes them itself.
  std::string kind, detail, name = "null", hash = "null", txid = "null", seq_id = "null", sats = "null",
                                at_ms = "null";
  // When this is false, json() leaves the key out altogether instead of writing false, which is
  // how the feed marks an event it did not witness.
  bool seen = false;
  std::string position = "null";
  bool mine = false;
  // The keys stand in the order of the real answer. That matters where this text is searched for
  // in a raw answer; the other comparisons go through Value, which sorts keys on both sides.
  std::string json() const {
    return R"({"kind":")" + kind + R"(","detail":)" + q(detail) + R"(,"name":)" + name + R"(,"hash":)" + hash +
           R"(,"txid":)" + txid + R"(,"seq_id":)" + seq_id + R"(,"sats":)" + sats + R"(,"at_ms":)" + at_ms +
           (seen ? R"(,"seen":true)" : "") + R"(,"position":)" + position + R"(,"mine":)" + (mine ? "true" : "false") +
           "}";
  }
};

// The hash is filled in even when the text is unknown, because the node's list always gives it;
// only `name` and the sentence fall back. `position` is passed as JSON text, "3" or "null", while
// `seq_id` is quoted here. The time stays null, so a caller expecting a dated registration sets
// at_ms and seen afterwards.
Ev registered(const std::string& name, bool known, const std::string& seq_id, std::string position, bool mine = false) {
  Ev e{"name_registered", known ? name + " was registered" : "A name was registered"};
  if (known) e.name = q(name);
  e.hash = q(hash_hex(name));
  e.seq_id = q(seq_id);
  e.position = std::move(position);
  e.mine = mine;
  return e;
}
// `sentence` has to begin with a space, since it is joined straight onto the name or onto "A
// name". A change is always one that a pass witnessed, so it carries a time and `seen` but no
// sequence id and no position.
Ev changed(const std::string& name, bool known, const std::string& sentence, std::uint64_t at_ms, bool mine = false) {
  Ev e{"name_changed", (known ? name : std::string("A name")) + sentence};
  if (known) e.name = q(name);
  e.hash = q(hash_hex(name));
  e.at_ms = std::to_string(at_ms);
  e.seen = true;
  e.mine = mine;
  return e;
}
// `txid` is taken as JSON text, so callers pass "null" or q("r1"), not a bare id. Jobs are the
// user's own, hence `mine`, and they carry no hash.
Ev job(const std::string& detail, const std::string& name, std::string txid, std::uint64_t at_ms) {
  Ev e{"job", detail, q(name)};
  e.txid = std::move(txid);
  e.at_ms = std::to_string(at_ms);
  e.mine = true;
  return e;
}

// A length above 1 means something already follows the opening bracket, so a comma goes before
// each event but the first. An empty list gives "[]".
std::string events_json(const std::vector<Ev>& events) {
  std::string out = "[";
  for (const auto& e : events) out += (out.size() > 1 ? "," : "") + e.json();
  return out + "]";
}

// A function that returns a value cannot use the ASSERT macros, so a failed answer is recorded as
// a test failure and a null value comes back. The test goes on after that, and later checks may
// fail as a consequence.
Value parsed(const Answer& a) {
  EXPECT_TRUE(a.ok) << a.json;
  auto v = core::json_parse_value(a.json);
  EXPECT_TRUE(v.has_value()) << a.json;
  return v ? *v : Value();
}

// The answer's events, each as compact JSON text.
std::vector<std::string> event_texts(const Value& feed) {
  // Comparing a vector of texts, not one long string, lets a failure show which event differs.
  std::vector<std::string> out;
  for (const auto& e : feed["events"]) out.push_back(e.dump());
  return out;
}
// Parsing and dumping the expected text gives it the same sorted keys as the answer's events, so
// the two overloads can be compared directly.
std::vector<std::string> event_texts(const std::vector<Ev>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(Value::parse(e.json()).dump());
  return out;
}

// One temporary folder lasts for the whole test while sessions come and go on it, so a later
// start() reads what an earlier process left. Tests prepare files with write_names_file() and
// save_contacts() before start(), steer the node with control() and script(), and then compare
// answers.
class DirectoryFeedHeadless : public rpc::test_fixture::FakeNodeTest {
 protected:
  static constexpr const char* kWallet = "/w";

  // An empty address stands for the fake node at the test wallet's path. The returned reference
  // dies with the next start() or reset of session_, so it must not be used past either.
  HeadlessSession& start(std::string node_url = {}, const std::vector<std::string>& extra_env = {}) {
    if (node_url.empty()) node_url = url(kWallet);
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config/settings.json") << Value{{"node", {{"url", node_url}, {"timeout_secs", 5}}}}.dump(2);
    // The old process has to be gone before the new one opens the same folder. Assigning over the
    // pointer would not do, because the new session would be built first and both would run at
    // once.
    session_.reset();
    session_ = std::make_unique<HeadlessSession>(dir_.path(), extra_env);
    return *session_;
  }
  // names.json with these own names and jobs (finished ones, so the job runner leaves them).
  void write_names_file(const std::vector<std::string>& own, const Value& registrations = Value::array(),
                        const Value& rotations = Value::array(), const Value& profiles = Value::array()) {
    fs::create_directories(dir_ / "data");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file, so a session started on the next line reads it whole. The file is replaced each time,
    // not merged.
    std::ofstream(dir_ / "data/names.json")
        << Value{{"own", own}, {"registrations", registrations}, {"rotations", rotations}, {"profiles", profiles}}.dump();
  }
  // Saved contacts sealed into contacts.vault under a key the credential file holds; the
  // session must then be started with keychain_env() and wait for "keychain-ready".
  void save_contacts(const std::vector<core::Contact>& contacts) {
    // The key is filed under a service name derived from the folder's path, so only a session on
    // this same folder finds it. The ASSERTs below leave this helper only; the calling test
    // carries on after one fails.
    FileCredentialStore store(dir_ / "keychain.json");
    app::VaultKey key{};
    const core::Bytes random = core::random_bytes(key.size());
    std::copy(random.begin(), random.end(), key.begin());
    ASSERT_TRUE(app::store_vault_key(store, app::credential_service_name_for(dir_.path().string()), key));
    core::AddressBook book;
    // The book is keyed by name, so a second contact with the same name would replace the first.
    for (const auto& c : contacts) book.contacts[c.name] = c;
    fs::create_directories(dir_ / "data");
    ASSERT_TRUE(app::seal_contacts_vault(key, dir_ / "data/contacts.vault", book));
  }
  std::vector<std::string> keychain_env() const { return {"VUMO_HEADLESS_KEYCHAIN=file:" + (dir_ / "keychain.json").string()}; }

  // This asks the fake node directly, without vumo-headless in between, to set up a wallet or
  // learn an expected value. The error text is read only when the check fails, since gtest
  // evaluates the streamed part only then.
  static Value call_at(const std::string& path, const std::string& method, const Value& params = Value::array()) {
    auto c = client_at(url(path));
    auto r = rpc::call_value(*c, method, params);
    EXPECT_TRUE(r.has_value()) << method << ": " << r.error().display();
    return r ? *r : Value();
  }
  // A name on chain with `record` (and `seq_id` when given), held by the wallet at `path` when given.
  static void name(const std::string& text, const Value& record = Value::object(), const char* path = nullptr,
                   const char* seq_id = nullptr) {
    // `path` and `seq_id` are left out of the request when not given, not sent as null. Calling
    // this again for a name that exists replaces its record but keeps its sequence id and its
    // holder, which is how the tests make a change appear on chain.
    Value p = {{"name", text}, {"record", record}};
    if (path) p["path"] = path;
    if (seq_id) p["seq_id"] = seq_id;
    control("fake_name", p);
  }
  // The raw text, not a parsed value, so that a comparison before and after a call notices any
  // rewrite that alters a byte.
  std::string namelog_text() const { return test::read_file(dir_ / "data/namelog.json"); }

  // Members are destroyed in reverse order, so with the folder declared first the process in
  // session_ ends before its folder is deleted.
  test::TempDir dir_;
  std::unique_ptr<HeadlessSession> session_;
};

TEST_F(DirectoryFeedHeadless, RefreshCountsWhatChangedSinceTheFirstLookAndTheFeedTellsIt) {
  const std::string key1 = call_at(kWallet, "get_new_verifying_key").get<std::string>();
  const std::string key2 = call_at(kWallet, "get_new_verifying_key").get<std::string>();
  name("alice", {{"signing_pubkey", key1}});           // seq 1, an own name
  name("bob");                                          // seq 2, its text known nowhere
  write_names_file({"alice"});
  auto& h = start();

  // The first pass only sets the baseline. Both names are counted in the total, but neither as
  // registered or changed, since there was nothing earlier to compare with. Both times in
  // `watching` are therefore the same.
  const Value first = parsed(h.call(1, "refresh_names", "{}"));
  const std::uint64_t t1 = first["watching"]["since_ms"].get<std::uint64_t>();
  EXPECT_GT(t1, 0u);
  EXPECT_EQ(first.dump(), Value::parse(R"({"changes":0,"registered":0,"total_names":2,"watching":{"since_ms":)" +
                                       std::to_string(t1) + R"(,"last_seen_ms":)" + std::to_string(t1) +
                                       R"(,"names":2}})")
                              .dump());

  // Two fields of one name change at once, and each counts separately: `changes` becomes 2. The
  // new name carol goes into `registered` and not into `changes`.
  name("alice", {{"signing_pubkey", key2}, {"paymail_fee_sats", 5}}, nullptr);
  name("carol");  // seq 3
  const Value second = parsed(h.call(2, "refresh_names", "{}"));
  const std::uint64_t t2 = second["watching"]["last_seen_ms"].get<std::uint64_t>();
  EXPECT_EQ(second["changes"], 2);
  EXPECT_EQ(second["registered"], 1);
  EXPECT_EQ(second["total_names"], 3);
  EXPECT_EQ(second["watching"]["since_ms"], t1);
  EXPECT_EQ(second["watching"]["names"], 3);
  // Two passes can fall within the same millisecond, so the times are only required not to go
  // backwards.
  EXPECT_GE(t2, t1);

  // The first pass did not know carol, so unlike bob and alice her registration has a witnessed
  // time. Her text is still known nowhere, so the sentence speaks of "A name".
  Ev carol = registered("carol", false, "3", "3");
  carol.at_ms = std::to_string(t2);
  carol.seen = true;
  // Dated events come first, then undated registrations by position, highest first. Alice's two
  // changes share one time, and the fee, logged after the key, comes out above it because the log
  // is read newest first.
  const std::vector<Ev> expected = {
      carol,  // dated, and placed before the undated changes of the same pass
      changed("alice", true, " now asks 5 sats to be written to", t2, true),
      changed("alice", true, " published a different signing key", t2, true),
      registered("bob", false, "2", "2"),
      registered("alice", true, "1", "1", true),
  };
  const Value feed = parsed(h.call(3, "activity_feed", "{}"));
  EXPECT_EQ(feed["events"].dump(), Value::parse(events_json(expected)).dump());
  EXPECT_EQ(feed["total_names"], 3);
  EXPECT_EQ(feed["truncated"], false);
  EXPECT_EQ(feed["watching"]["since_ms"], t1);
  // Asking for the feed makes a pass of its own, so the last look may already be later than the
  // refresh before it.
  EXPECT_GE(feed["watching"]["last_seen_ms"].get<std::uint64_t>(), t2);
  EXPECT_EQ(feed["watching"]["names"], 3);
  // Older names: no time and no "seen" key at all.
  EXPECT_NE(h.call(4, "activity_feed", "{}").json.find(registered("bob", false, "2", "2").json()), std::string::npos);

  // A fee taken away, and a change of a name whose text is known nowhere.
  name("alice", {{"signing_pubkey", key2}}, nullptr);
  name("bob", {{"signing_pubkey", key1}}, nullptr);
  const Value third = parsed(h.call(5, "refresh_names", "{}"));
  EXPECT_EQ(third["changes"], 2);
  EXPECT_EQ(third["registered"], 0);
  const std::uint64_t t3 = third["watching"]["last_seen_ms"].get<std::uint64_t>();
  // Only the two newest events are compared here; those of the earlier passes follow them.
  const std::vector<std::string> events = event_texts(parsed(h.call(6, "activity_feed", "{}")));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2),
            event_texts({changed("bob", false, " published a different signing key", t3),
                         changed("alice", true, " stopped charging to be written to", t3, true)}));
}

TEST_F(DirectoryFeedHeadless, FeedOrdersJobsByTimeThenPositionsThenTheRestAsAppended) {
  // Sequence ids the node might give, with the position each one reads as.
  struct Seq {
    const char* name;
    const char* seq_id;
    const char* position;
  };
  // A position is the number at the front of the sequence id, with a plus sign allowed: "17:3" and
  // "+17" both read as 17. No leading digits, as in "a1" or ".5", or a minus sign gives none.
  // 18446744073709551616 is one more than 64 unsigned bits can hold, and it too gives none instead
  // of wrapping to 0.
  const std::vector<Seq> seqs = {{"p1", "17:3", "17"}, {"p2", "+17", "17"},  {"p3", "", "null"},
                                 {"p4", "+", "null"},  {"p5", "a1", "null"}, {"p6", ".5", "null"},
                                 {"p7", "-4", "null"}, {"p8", "18446744073709551616", "null"},
                                 {"p9", "120", "120"}};
  for (const auto& s : seqs) name(s.name, Value::object(), nullptr, s.seq_id);
  name("alice", Value::object(), kWallet, "3");
  write_names_file({"alice"});
  {
    // This process sets the baseline and the next one finds the fee change, so the second pass can
    // only know the earlier state from namelog.json. The inner scope keeps `h` from being used
    // after the next start() destroys its session.
    auto& h = start();
    ASSERT_TRUE(h.call(1, "refresh_names", "{}").ok);
    name("alice", {{"paymail_fee_sats", 5}});
  }
  auto& first = start();
  const std::uint64_t t2 = parsed(first.call(1, "refresh_names", "{}"))["watching"]["last_seen_ms"].get<std::uint64_t>();
  // The session is ended before names.json is rewritten, so no running process shares the file.
  // The three jobs then straddle the time of the logged change: one millisecond after it, one
  // before it, and one at 5, long ago.
  session_.reset();

  // Jobs started just after and just before that pass, and long before it.
  write_names_file(
      {"alice"},
      Value::array({{{"name", "alice"},
                     {"publish", {{"signing_key", true}, {"encryption_key", false}, {"socket_addr_v4", nullptr}}},
                     {"stage", "done"},
                     {"seq_id", "3"},
                     {"started_at_ms", t2 + 1}}}),
      Value::array({{{"name", "alice"}, {"txid", "r1"}, {"signing_key", nullptr}, {"encryption_key", nullptr},
                     {"stage", "failed"}, {"reason", "dropped"}, {"started_at_ms", t2 - 1}}}),
      Value::array({{{"name", "alice"}, {"txid", "p1"}, {"commitment", std::string(64, 'c')},
                     {"socket_addr", "9.8.7.6:443"}, {"stage", "done"}, {"started_at_ms", 5}}}));

  // The wallet: a deposit spent by a mined transfer (100 blocks down), and the name it holds.
  control("fake_set_block_count", Value::array({99}));
  // The deposit is left unconfirmed, so no block is known for it and its event can have no
  // position.
  const std::string deposit = control("fake_fund", {{"path", kWallet}, {"sats", 1000}, {"confirm", false}}).get<std::string>();
  const std::string other = control("fake_wallet", {{"path", "/other"}})[0].get<std::string>();
  const std::string transfer =
      call_at(kWallet, "create_transfer", {{"dest", other}, {"value_sats", 100}, {"fee_sats", 1}, {"memo", nullptr}})
          .get<std::string>();
  control("fake_mine", Value::array());  // block 100, the transfer in it
  // The transfer sits in block 100, and with 199 blocks it has 199 - 100 + 1 = 100 confirmations.
  // The feed's position is blocks minus confirmations, 199 - 100 = 99, which puts it between the
  // names at 120 and 17.
  control("fake_set_block_count", Value::array({199}));
  // The wallet holds coins as well as alice, so the transaction that paid for the name is found by
  // the output whose content is a BitName.
  std::string name_txid;
  for (const auto& o : call_at(kWallet, "get_wallet_utxos"))
    if (o["output"]["content"].contains("BitName")) name_txid = o["outpoint"]["Regular"]["txid"].get<std::string>();
  ASSERT_FALSE(name_txid.empty());

  // This change is made while no session runs. The feed call below finds it in its own pass, which
  // is why its time t3 is read from the feed's answer.
  const std::string key = call_at(kWallet, "get_new_verifying_key").get<std::string>();
  name("alice", {{"paymail_fee_sats", 5}, {"signing_pubkey", key}});
  auto& h = start();
  // The log length is taken after the set-up calls above, so calls_since() leaves those out and
  // the exact list of calls can be checked.
  const std::size_t before = log_size();
  const Value feed = parsed(h.call(1, "activity_feed", "{}"));
  const std::uint64_t t3 = feed["watching"]["last_seen_ms"].get<std::uint64_t>();

  // The amount is what left the wallet: 100 sats sent and a fee of 1 make -101.
  Ev sent{"wallet", "You sent coins", "null", "null", q(transfer), "null", "-101"};
  sent.position = "99";  // block count 199 against 100 confirmations
  sent.mine = true;
  Ev paid_for_name{"wallet", "You paid for a name", "null", "null", q(name_txid), "null", "0"};
  paid_for_name.mine = true;
  // The deposit keeps its event after the transfer spent it; the node knows no block for it.
  Ev deposited{"wallet", "You deposited from the parent chain", "null", "null", q(deposit), "null", "1000"};
  deposited.mine = true;
  // Three groups follow each other: events with a time, newest first; events with only a position,
  // highest first; then those with neither. Names and wallet entries share the second group, so
  // the transfer at 99 falls among registrations. Equal positions, such as p1 and p2 at 17, keep
  // the order in which they were appended.
  std::vector<Ev> expected = {
      changed("alice", true, " published a different signing key", t3, true),
      job("You registered alice (done)", "alice", "null", t2 + 1),
      changed("alice", true, " now asks 5 sats to be written to", t2, true),
      job("You changed alice's keys (failed)", "alice", q("r1"), t2 - 1),
      job("You published alice's profile (done)", "alice", q("p1"), 5),
      registered("p9", false, "120", "120"),
      sent,
      registered("p1", false, "17:3", "17"),
      registered("p2", false, "+17", "17"),
      registered("alice", true, "3", "3", true),
  };
  // Names without a readable position are not sorted among themselves. They keep the order of the
  // node's list, p3 to p8, and the wallet entries without a position come after them.
  for (const auto& s : seqs)
    if (std::string(s.position) == "null") expected.push_back(registered(s.name, false, s.seq_id, "null"));
  expected.push_back(paid_for_name);
  expected.push_back(deposited);
  EXPECT_EQ(event_texts(feed), event_texts(expected));

  // The node calls, one after another in this order.
  const std::vector<Value> calls = calls_since(before);
  std::vector<std::string> methods;
  for (const auto& c : calls) methods.push_back(c[0].get<std::string>());
  // The three lookups are made in ascending order of transaction id, whatever order the wallet
  // listed them in, so the expected ids are sorted the same way. They are calls 6 to 8 of the log,
  // after the six fixed ones.
  std::vector<std::string> txids = {transfer, name_txid, deposit};
  std::sort(txids.begin(), txids.end());
  const std::vector<std::string> expected_methods = {
      "bitnames",         "list_utxos", "getblockcount",        "get_wallet_addresses",
      "get_wallet_utxos", "get_stxos",  "get_transaction_info", "get_transaction_info",
      "get_transaction_info"};
  EXPECT_EQ(methods, expected_methods);
  ASSERT_EQ(calls.size(), expected_methods.size());
  for (std::size_t i = 0; i < txids.size(); ++i) EXPECT_EQ(calls[6 + i][1], Value::array({txids[i]}));
}

TEST_F(DirectoryFeedHeadless, FeedBoundsEachSourceAtTwoHundred) {
  name("alice", Value::object(), kWallet);  // seq 1
  write_names_file({"alice"});
  auto& h = start();
  ASSERT_TRUE(h.call(1, "refresh_names", "{}").ok);
  const std::string key = call_at(kWallet, "get_new_verifying_key").get<std::string>();
  name("alice", {{"signing_pubkey", key}, {"paymail_fee_sats", 5}});
  EXPECT_EQ(parsed(h.call(2, "refresh_names", "{}"))["changes"], 2);
  // The log now holds alice's two changes followed by 199 registrations, 201 events in all. That
  // is one more than the feed's window, so the oldest, the signing key change, drops out.
  control("fake_names", {{"count", 199}, {"prefix", "n"}});  // seq 2 … 200
  EXPECT_EQ(parsed(h.call(3, "refresh_names", "{}"))["registered"], 199);

  // Paid memos: an empty one, one at the address that holds alice, 250 at an address holding none.
  const std::string alice_address = call_at(kWallet, "get_wallet_addresses")[0].get<std::string>();
  // An output with an empty memo is not a message: it gives no event and takes none of the 200
  // places.
  control("fake_output", {{"address", "nobody"}, {"content", {{"BitcoinSats", 1}}}, {"memo", ""}});
  const std::string to_alice =
      control("fake_output", {{"address", alice_address}, {"content", {{"BitcoinSats", 9}}}, {"memo", "hi"}})[0]
          .get<std::string>();
  const Value bulk = control("fake_output", {{"address", "nobody"}, {"content", "Withdrawal"}, {"memo", "x"}, {"count", 250}});
  ASSERT_EQ(bulk.size(), 250u);

  struct Count {
    std::size_t registered = 0, changed = 0, paid = 0;
    std::vector<std::string> changes, paid_txids;
    Value first_paid, last_paid;
  };
  const auto count = [](const Value& feed) {
    Count c;
    for (const auto& e : feed["events"]) {
      if (e["kind"] == "name_registered") ++c.registered;
      if (e["kind"] == "name_changed") c.changes.push_back(e["detail"].get<std::string>());
      if (e["kind"] == "paid_message") {
        // The list of ids must still be empty here for the first event to be caught, so this test
        // has to come before the push below.
        if (c.paid_txids.empty()) c.first_paid = e;
        c.last_paid = e;
        c.paid_txids.push_back(e["txid"].get<std::string>());
      }
    }
    return c;
  };

  // 200 names: all shown. The window of 200 log events holds 199 registrations and the newer of
  // alice's two changes.
  const Value at_200 = parsed(h.call(4, "activity_feed", "{}"));
  Count c = count(at_200);
  EXPECT_EQ(at_200["total_names"], 200);
  EXPECT_EQ(at_200["truncated"], false);
  EXPECT_EQ(c.registered, 200u);
  EXPECT_EQ(c.changes, std::vector<std::string>{"alice now asks 5 sats to be written to"});
  ASSERT_EQ(c.paid_txids.size(), 200u);
  // The address the memo went to also holds alice, so the event names her and counts as the user's
  // own. The other memos went to an address holding no name, so those events carry neither name
  // nor hash.
  Ev reached{"paid_message", "A paid message reached alice", q("alice"), q(hash_hex("alice")), q(to_alice), "null", "9"};
  reached.mine = true;
  EXPECT_EQ(c.first_paid.dump(), Value::parse(reached.json()).dump());
  std::vector<std::string> first_199;
  // The message to alice takes the first of the 200 places, leaving 199 for the 250 outputs in
  // bulk. The earliest ones are kept and the last 51 are cut.
  for (std::size_t i = 0; i < 199; ++i) first_199.push_back(bulk[i].get<std::string>());
  EXPECT_EQ(std::vector<std::string>(c.paid_txids.begin() + 1, c.paid_txids.end()), first_199);
  // A withdrawal output gives an amount of 0 here, where the BitcoinSats output above gave its 9.
  Ev went_by{"paid_message", "A paid message went by", "null", "null", q(first_199.back()), "null", "0"};
  EXPECT_EQ(c.last_paid.dump(), Value::parse(went_by.json()).dump());

  // One more name, with the lowest number: 201 names, the 200 highest shown, and the window now
  // holds registrations only.
  name("late", Value::object(), nullptr, "0");
  // This call's own pass logs the new name, making 202 events. The newest 200 are the 199
  // registrations and this one, so both of alice's changes are now outside the window.
  const Value at_201 = parsed(h.call(5, "activity_feed", "{}"));
  c = count(at_201);
  EXPECT_EQ(at_201["total_names"], 201);
  EXPECT_EQ(at_201["truncated"], true);
  EXPECT_EQ(c.registered, 200u);
  EXPECT_TRUE(c.changes.empty());
  // The text "late" was never made known to the program, so only the hash could give the name away
  // in the answer. Its position 0 is the lowest of the 201 and is the one cut; alice at 1 is the
  // last to stay.
  EXPECT_EQ(at_201.dump().find(hash_hex("late")), std::string::npos);
  EXPECT_NE(at_201.dump().find(hash_hex("alice")), std::string::npos);
}

TEST_F(DirectoryFeedHeadless, OnlyTheNamesListFailsTheListingsAndThenTheLogStaysAsItWas) {
  name("alice", Value::object(), kWallet);
  write_names_file({"alice"});
  // A transfer mined at block 51, so its entry has a position only while the block count is known.
  control("fake_set_block_count", Value::array({50}));
  control("fake_fund", {{"path", kWallet}, {"sats", 50}, {"confirm", false}});
  const std::string other = control("fake_wallet", {{"path", "/other"}})[0].get<std::string>();
  call_at(kWallet, "create_transfer", {{"dest", other}, {"value_sats", 10}, {"fee_sats", 1}, {"memo", nullptr}});
  control("fake_mine", Value::array());
  control("fake_output", {{"address", "nobody"}, {"content", {{"BitcoinSats", 3}}}, {"memo", "m"}});
  auto& h = start();
  // This writes a log first, so the comparisons below have a real file to hold on to.
  ASSERT_TRUE(h.call(1, "refresh_names", "{}").ok);
  int id = 1;

  struct Failing {
    Value rule;
    std::string kind, message;
  };
  // The code decides the kind: -32601, method not found, is answered as "unsupported" and other
  // error codes as "rpc". The expected message is built with the same RpcError display the program
  // uses, so its wording is not repeated here.
  const std::vector<Failing> failing = {
      {{{"error", {{"code", -32601}, {"message", "Method not found"}}}}, "unsupported",
       rpc::RpcError::rpc("bitnames", "Method not found", {}, -32601).display()},
      {{{"error", {{"code", -32000}, {"message", "database busy"}}}}, "rpc",
       rpc::RpcError::rpc("bitnames", "database busy", {}, -32000).display()},
  };
  for (const std::string command : {"activity_feed", "directory", "refresh_names"}) {
    for (const auto& f : failing) {
      const std::string log_before = namelog_text();
      Value rule = f.rule;
      rule["method"] = "bitnames";
      // The rule serves one call and is then used up. A silent retry would get a normal answer and
      // the command would succeed, so this also shows that the failure is passed on at once.
      rule["times"] = 1;
      script(rule);
      EXPECT_EQ(h.call(++id, command, "{}").json, error_json(f.kind, f.message)) << command;
      EXPECT_EQ(namelog_text(), log_before) << command;
    }
    // Closed without a reply: a failure of its own kind, the log still untouched.
    const std::string log_before = namelog_text();
    // Connections are not kept, so the close meets the call itself, not a kept connection first.
    control("fake_keep_alive", {{"close_after", 1}});
    script({{"method", "bitnames"}, {"times", 1}, {"close", true}});
    const Answer a = h.call(++id, command, "{}");
    EXPECT_FALSE(a.ok);
    // Whether the close shows as a lost connection or as a broken reply may vary, so either kind
    // is accepted.
    EXPECT_TRUE(a.json.starts_with(R"({"kind":"unreachable")") || a.json.starts_with(R"({"kind":"protocol")")) << a.json;
    EXPECT_EQ(namelog_text(), log_before);
  }

  const auto kinds = [](const Value& feed) {
    std::vector<std::string> out;
    for (const auto& e : feed["events"]) out.push_back(e["kind"].get<std::string>());
    return out;
  };
  const Value whole = parsed(h.call(++id, "activity_feed", "{}"));
  // The transfer at position 50, the name at 1, the paid message, the name's own transaction.
  // The transfer spent the deposit, which keeps an event of its own at the end (no block known).
  ASSERT_EQ(kinds(whole), (std::vector<std::string>{"wallet", "name_registered", "paid_message", "wallet", "wallet"}));
  // The transfer was mined as block 51 and has one confirmation, so its position is 51 - 1 = 50.
  EXPECT_EQ(whole["events"][0]["position"], 50);

  const Value busy = {{"error", {{"code", -32000}, {"message", "busy"}}}};
  struct Partial {
    std::string method;
    std::vector<std::string> kinds;
    int times = 1;
    Value answer = Value();  // the failure, unless given
  };
  // Each row makes one source fail and lists what is left. Without list_utxos the paid message
  // goes; without the spent outputs or the addresses all wallet entries go. Without the block
  // count nothing is lost, but the transfer has no position any more and moves from the top to the
  // wallet entries at the end.
  const std::vector<Partial> partial = {
      {"list_utxos", {"wallet", "name_registered", "wallet", "wallet"}},
      {"getblockcount", {"name_registered", "paid_message", "wallet", "wallet", "wallet"}},
      {"get_stxos", {"name_registered", "paid_message"}},
      {"get_wallet_addresses", {"name_registered", "paid_message"}},
      // The first two lookups fail: the entries stay, without confirmations.
      {"get_transaction_info", {"name_registered", "paid_message", "wallet", "wallet", "wallet"}, 2},
      // More confirmations than blocks: position 0, after the name at 1.
      {"get_transaction_info", {"name_registered", "wallet", "wallet", "paid_message", "wallet"}, 2,
       {{"result", {{"confirmations", 500}, {"fee_sats", 0}, {"txin", nullptr}}}}},
  };
  for (const auto& p : partial) {
    Value rule = p.answer.is_null() ? busy : p.answer;
    rule["method"] = p.method;
    rule["times"] = p.times;
    script(rule);
    // The names on chain stay the same between these calls, so a difference in the text means the
    // pass itself was recorded even though another source failed.
    const std::string log_before = namelog_text();
    const Value feed = parsed(h.call(++id, "activity_feed", "{}"));
    EXPECT_EQ(kinds(feed), p.kinds) << p.method;
    EXPECT_NE(namelog_text(), log_before) << p.method;  // the pass was saved
    if (!p.answer.is_null()) {
      EXPECT_EQ(feed["events"][1]["position"], 0);
    }
  }
}

TEST_F(DirectoryFeedHeadless, DirectoryListsEveryNameWithWhatIsKnownOfIt) {
  const std::string svk1 = call_at(kWallet, "get_new_verifying_key").get<std::string>();
  const std::string svk2 = call_at(kWallet, "get_new_verifying_key").get<std::string>();
  const std::string enc = call_at(kWallet, "get_new_encryption_key").get<std::string>();
  const std::string commitment = hash_hex("profile");
  name("zed", {{"signing_pubkey", svk1}}, kWallet);                         // seq 1, own and held
  name("bob", {{"signing_pubkey", svk1}, {"encryption_pubkey", enc}});      // seq 2, contact, unchanged
  name("carol", {{"signing_pubkey", svk2}, {"encryption_pubkey", enc}});    // seq 3, contact, new signing key
  name("dave", {{"signing_pubkey", svk1}});                                  // seq 4, contact, other seq_id
  name("erin", {{"socket_addr_v4", "10.1.2.3:4000"}, {"socket_addr_v6", "[::1]:5"}, {"commitment", commitment},
                {"paymail_fee_sats", 12}});                                 // seq 5, text unknown
  name("dora");                                                             // seq 6, typed later
  write_names_file({"zed"});
  // Bob's saved entry matches the chain. Carol's holds an older signing key. Dave's key is right
  // but his saved sequence id is "9" while the chain says "4", which means the name was registered
  // anew.
  save_contacts({{"bob", "2", svk1, enc, "", 0},
                 {"carol", "3", svk1, enc, "", 0},
                 {"dave", "9", svk1, std::nullopt, "", 0}});
  auto& h = start({}, keychain_env());
  h.wait_for_line(R"({"event":"keychain-ready")");
  // The baseline has to exist before erin's record changes, or those changes would have no time.
  ASSERT_TRUE(h.call(1, "refresh_names", "{}").ok);

  // Two passes with changes to erin: the later one's time is her last change.
  name("erin", {{"socket_addr_v4", "10.1.2.3:4001"}, {"commitment", commitment}, {"paymail_fee_sats", 12}});
  const std::uint64_t t2 = parsed(h.call(2, "refresh_names", "{}"))["watching"]["last_seen_ms"].get<std::uint64_t>();
  name("erin", {{"socket_addr_v4", "10.1.2.3:4001"}, {"commitment", commitment}, {"paymail_fee_sats", 13}});
  const Value refreshed = parsed(h.call(3, "refresh_names", "{}"));
  const std::uint64_t t3 = refreshed["watching"]["last_seen_ms"].get<std::uint64_t>();
  ASSERT_GE(t3, t2);

  struct Entry {
    std::string name, shown, seq, signing = "null", encryption = "null", v4 = "null", commitment = "null",
                                  fee = "null";
    bool mine = false;
    std::string contact = "null", last = "null";
    // The listing is compared as raw text, so this key order is part of the check. There is no
    // field for the v6 address, though erin's record starts with one.
    std::string json() const {
      return R"({"hash":")" + hash_hex(name) + R"(","name":)" + shown + R"(,"seq_id":)" + q(seq) +
             R"(,"signing_key":)" + signing + R"(,"encryption_key":)" + encryption + R"(,"socket_addr_v4":)" + v4 +
             R"(,"commitment":)" + commitment + R"(,"paymail_fee_sats":)" + fee + R"(,"is_mine":)" +
             (mine ? "true" : "false") + R"(,"contact":)" + contact + R"(,"last_change_ms":)" + last + "}";
    }
  };
  // The text stops after "named" because what follows contains times that differ from run to run,
  // so callers compare with starts_with. The closing comma keeps a count of 4 from matching 40.
  const auto listing = [&](const std::vector<Entry>& entries, int named) {
    std::string out = R"({"entries":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i].json();
    return out + R"(],"named":)" + std::to_string(named) + ",";
  };
  std::vector<Entry> entries = {
      {"zed", q("zed"), "1", q(svk1)},
      {"bob", q("bob"), "2", q(svk1), q(enc)},
      {"carol", q("carol"), "3", q(svk2), q(enc)},
      {"dave", q("dave"), "4", q(svk1)},
      {"erin", "null", "5", "null", "null", q("10.1.2.3:4001"), q(commitment), "13"},
      {"dora", "null", "6"},
  };
  // `is_mine` follows from the wallet holding zed's output. Dave is reported as keys_changed with
  // both flags false: the keys agree and only the sequence id differs.
  entries[0].mine = true;
  entries[1].contact = R"({"status":"unchanged"})";
  entries[2].contact = R"({"status":"keys_changed","signing_changed":true,"encryption_changed":false})";
  entries[3].contact = R"({"status":"keys_changed","signing_changed":false,"encryption_changed":false})";
  entries[4].last = std::to_string(t3);
  const Answer a = h.call(4, "directory", "{}");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_TRUE(a.json.starts_with(listing(entries, 4))) << a.json;
  const Value view = parsed(a);
  EXPECT_EQ(view["watching"]["names"], 6);
  EXPECT_EQ(view["watching"]["since_ms"], refreshed["watching"]["since_ms"]);
  EXPECT_GE(view["watching"]["last_seen_ms"].get<std::uint64_t>(), t3);

  // Without the wallet's outputs nothing counts as held, and the listing still answers.
  script({{"method", "get_wallet_utxos"}, {"times", 1}, {"error", {{"code", -32000}, {"message", "busy"}}}});
  // zed is still among the own names in names.json, yet is_mine turns false, because this listing
  // goes by the outputs held and not by that file.
  entries[0].mine = false;
  EXPECT_TRUE(h.call(5, "directory", "{}").json.starts_with(listing(entries, 4)));
  entries[0].mine = true;

  // A typed name: trimmed, hashed, and shown from then on.
  EXPECT_EQ(h.call(6, "resolve_directory_name", R"({"name":" dora "})").json, q(hash_hex("dora")));
  // Only now is the text for this hash known, so the entry shows it and the named count goes from
  // 4 to 5.
  entries[5].shown = q("dora");
  EXPECT_TRUE(h.call(7, "directory", "{}").json.starts_with(listing(entries, 5)));
  // The suggestions hold the texts known so far: own name, contacts and the one just typed. erin
  // is missing because only her hash is known.
  const std::string suggested = h.call(8, "name_suggestions", "{}").json;
  EXPECT_EQ(suggested, R"(["zed","bob","carol","dave","dora"])");
  // An unregistered name is answered with null, not with an error, and it is not remembered, so
  // the suggestions after it are unchanged.
  EXPECT_EQ(h.call(9, "resolve_directory_name", R"({"name":"nobody"})").json, "null");
  EXPECT_EQ(h.call(10, "name_suggestions", "{}").json, suggested);
  EXPECT_EQ(h.call(11, "resolve_directory_name", R"({"name":"  "})").json, error_json("invalid_input", "Enter a BitName."));
  EXPECT_EQ(h.call(12, "resolve_directory_name", R"({"name":"a\u0007b"})").json,
            error_json("invalid_input", "A BitName cannot contain control characters."));
}

TEST_F(DirectoryFeedHeadless, DirectoryWritesNamesThatNeedEscapesAsTheDocumentWriterDoes) {
  // Own names and saved contacts are not checked as typed names are: any text may come back.
  const std::vector<std::string> texts = {"quote\"and\\back", "tab\there", "ünï☃ 名前", "bell\u0007/", "del\x7f",
                                          "plain"};
  for (const auto& t : texts) name(t);
  write_names_file({texts[0], texts[5]});
  std::vector<core::Contact> contacts;
  // The saved sequence id matches nothing on chain and no keys are saved, so these four contacts
  // come back as keys_changed with neither key marked as changed.
  for (std::size_t i = 1; i < 5; ++i) contacts.push_back({texts[i], "not a seq", std::nullopt, std::nullopt, "", 0});
  save_contacts(contacts);
  auto& h = start({}, keychain_env());
  h.wait_for_line(R"({"event":"keychain-ready")");

  const Answer a = h.call(1, "directory", "{}");
  ASSERT_TRUE(a.ok) << a.json;
  // Compact, keys in order, escapes as the writer makes them: the text reads back to itself.
  EXPECT_EQ(a.json, core::Doc::parse(a.json).dump());
  const Value view = parsed(a);
  ASSERT_EQ(view["entries"].size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(view["entries"][i]["name"], texts[i]);
    EXPECT_EQ(view["entries"][i]["hash"], hash_hex(texts[i]));
    // Value sorts its keys, so the contact's status comes last here, while the raw answer writes
    // it first.
    EXPECT_EQ(view["entries"][i]["contact"].dump(),
              i >= 1 && i < 5 ? R"({"encryption_changed":false,"signing_changed":false,"status":"keys_changed"})" : "null")
        << texts[i];
  }
  EXPECT_EQ(view["named"], texts.size());
}

TEST_F(DirectoryFeedHeadless, AnUnusableNodeAddressIsAnsweredBeforeTheTypedName) {
  auto& h = start("ftp://127.0.0.1/");
  // Both commands would have reason to refuse the empty name as well. Getting the config error
  // shows that the node address is looked at first.
  for (const std::string command : {"resolve_directory_name", "name_key_control"}) {
    const Answer a = h.call(1, command, R"({"name":""})");
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.json.starts_with(R"({"kind":"config","message":)")) << command << ": " << a.json;
  }
  for (const std::string command : {"activity_feed", "directory", "refresh_names"})
    EXPECT_TRUE(h.call(2, command, "{}").json.starts_with(R"({"kind":"config","message":)")) << command;
  // With an unusable address no pass takes place, so not even an empty log is created.
  EXPECT_FALSE(fs::exists(dir_ / "data/namelog.json"));
}

TEST_F(DirectoryFeedHeadless, NameKeyControlAnswersTheFirstHoldingAddress) {
  name("alice", Value::object(), "/first");
  // This gives alice a second holder at another address without registering her again, so there
  // are two outputs to choose from and the answer has to be the first one's address.
  control("fake_name", {{"name", "alice"}, {"path", "/second"}, {"registered", false}});
  name("unheld");
  const std::string first = call_at("/first", "get_wallet_addresses")[0].get<std::string>();
  auto& h = start();
  struct Case {
    std::string typed, answer;
  };
  // The text is taken exactly as typed: unlike resolve_directory_name, this command does not trim,
  // and neither of them is shown folding case here. "alice " and "Alice" hash to other values and
  // are therefore not registered. A name that exists without a holder gets a different message
  // from one that does not exist.
  const std::vector<Case> cases = {
      {"alice", q(first)},
      {"alice ", error_json("not_found", "no BitName called `alice ` is registered")},
      {"Alice", error_json("not_found", "no BitName called `Alice` is registered")},
      {"unheld", error_json("not_found", "`unheld` is registered but nothing on-chain holds it right now")},
  };
  int id = 0;
  for (const auto& c : cases) {
    const std::size_t before = log_size();
    EXPECT_EQ(h.call(++id, "name_key_control", R"({"name":)" + q(c.typed) + "}").json, c.answer) << c.typed;
    const std::vector<Value> calls = calls_since(before);
    ASSERT_FALSE(calls.empty());
    // The lookup by hash has to be the first call, and the hash must be of the untouched text,
    // trailing space included.
    EXPECT_EQ(calls[0], logged_call("bitname_data", {hash_hex(c.typed)})) << c.typed;
  }
  // When the outputs cannot be listed, the failure itself is reported. It must not be mistaken for
  // an answer that nothing holds the name.
  script({{"method", "list_utxos"}, {"times", 1}, {"error", {{"code", -32000}, {"message", "busy"}}}});
  EXPECT_EQ(h.call(++id, "name_key_control", R"({"name":"alice"})").json,
            error_json("rpc", rpc::RpcError::rpc("list_utxos", "busy", {}, -32000).display()));

  // Starting again ends the session behind `h`, so only `down` may be used from here. Nothing is
  // expected to listen on this port, so the connection fails.
  auto& down = start("http://127.0.0.1:1/");
  const Answer a = down.call(1, "name_key_control", R"({"name":"alice"})");
  EXPECT_TRUE(a.json.starts_with(R"({"kind":"unreachable","message":)")) << a.json;
}

TEST_F(DirectoryFeedHeadless, AnUnreadableNameLogIsLeftAloneAndTheListingsStillAnswer) {
  name("alice");
  // A folder with something in it stands where the log file belongs, so it can neither be read as
  // a file nor replaced by one.
  fs::create_directories(dir_ / "data/namelog.json/kept");
  auto& h = start();
  // The name is still counted from the node's list, but no baseline can be kept, so both times and
  // the number of watched names are 0.
  EXPECT_EQ(h.call(1, "refresh_names", "{}").json,
            R"({"changes":0,"registered":0,"total_names":1,"watching":{"since_ms":0,"last_seen_ms":0,"names":0}})");
  const Value view = parsed(h.call(2, "directory", "{}"));
  EXPECT_EQ(view["entries"].size(), 1u);
  EXPECT_EQ(view["entries"][0]["last_change_ms"], Value(nullptr));
  const Value feed = parsed(h.call(3, "activity_feed", "{}"));
  // With no usable log the registration comes from the node's list alone, so it has a position but
  // no time.
  EXPECT_EQ(event_texts(feed), event_texts({registered("alice", false, "1", "1")}));
  EXPECT_TRUE(fs::is_directory(dir_ / "data/namelog.json/kept"));
}

}  // namespace
}  // namespace vumo::headless
