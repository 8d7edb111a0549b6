// The own-names view and the wallet's recovery phrase end to end: vumo-headless as a process
// against the fake node as a process, with names.json written beforehand where the view needs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_node_fixture.hpp"
#include "answer_texts.hpp"
#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/json.hpp"
#include "vumo/rpc/error.hpp"

namespace vumo::headless {
namespace {

using testing::error_json;
using testing::hash_hex;
const auto& json_q = testing::json_text;

namespace fs = std::filesystem;
using core::Value;
using testing::HeadlessSession;
using Answer = HeadlessSession::Answer;


// One entry of the overview's `names`, every value already as JSON text.
struct View {
  // The defaults are the JSON text `null`, so a test fills in just the fields its entry should
  // have. `hash` is the exception: it holds bare hex, and json() puts the quotes around it. The
  // other strings have to go through json_q first, while `fee` is a plain number such as `25`. The
  // order of the members matters, because the tests also fill them by position.
  std::string hash, name = "null", seq_id = "null", signing_key = "null", encryption_key = "null",
                    v4 = "null", v6 = "null", commitment = "null", fee = "null";
  // The reply is compared as whole text, so the keys stand here in the order the overview writes
  // them.
  std::string json() const {
    return R"({"hash":")" + hash + R"(","name":)" + name + R"(,"seq_id":)" + seq_id + R"(,"signing_key":)" +
           signing_key + R"(,"encryption_key":)" + encryption_key + R"(,"socket_addr_v4":)" + v4 +
           R"(,"socket_addr_v6":)" + v6 + R"(,"commitment":)" + commitment + R"(,"paymail_fee_sats":)" + fee + "}";
  }
};
// An empty list gives `[]`.
std::string views_json(const std::vector<View>& views) {
  std::string out = "[";
  // `out` starts as the single character `[`, so a size above 1 means an entry is already there
  // and a comma is due.
  for (const auto& v : views) out += (out.size() > 1 ? "," : "") + v.json();
  return out + "]";
}

// Jobs as names.json holds them, in the compact form the overview passes on. All are finished, so
// the name-job ticker running in the process leaves them (and the node) alone.
const std::string kRegistrations =
    R"([{"name":"carol","publish":{"signing_key":true,"encryption_key":false,"socket_addr_v4":null},)"
    R"("stage":"done","seq_id":"17","started_at_ms":5},)"
    R"({"name":"dave","publish":{"signing_key":false,"encryption_key":true,"socket_addr_v4":"1.2.3.4:80"},)"
    R"("stage":"failed","reason":"it went wrong","started_at_ms":6}])";
// A failed rotation that changes just the encryption key, with the untouched signing key as an
// explicit null that has to survive the trip.
const std::string kRotations =
    R"([{"name":"bob","txid":"bb22","signing_key":null,"encryption_key":"bn-enc-x","stage":"failed","reason":"dropped","started_at_ms":7}])";
// The commitment is 64 hex digits, the length of a 32-byte hash.
const std::string kProfiles =
    R"([{"name":"alice","txid":"cc33","commitment":")" + std::string(64, 'c') +
    R"(","socket_addr":"9.8.7.6:443","stage":"done","started_at_ms":8}])";

// Shared set-up of the tests: the fake node comes from the base class, and each test gets its own
// folder and process. A test first puts names and seeds on the node and writes names.json, then
// calls start(). Where it counts node calls it notes log_size() once the process is quiet and
// compares calls_since() with the exact list expected, so an extra or reordered request fails it
// too.
class IdentityWalletHeadless : public rpc::test_fixture::FakeNodeTest {
 protected:
  // The path of the node's URL picks the wallet, so `/carol` on the same fake node is somebody
  // else's.
  static constexpr const char* kWallet = "/w";

  // Starts a fresh process on this test's folder. An empty `node_url` means the fake node with the
  // test's own wallet. The settings have to be on disk before the launch, since the process is
  // given nothing but the folder and the environment.
  HeadlessSession& start(std::string node_url = {}, const std::vector<std::string>& extra_env = {}) {
    if (node_url.empty()) node_url = url(kWallet);
    fs::create_directories(dir_ / "config");
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // the process can read the file.
    std::ofstream(dir_ / "config/settings.json")
        << Value{{"node", {{"url", node_url}, {"timeout_secs", 10}}}}.dump(2);
    // Ends the previous process first. Assigning the new session alone would start the second
    // process while the first still ran on the same folder.
    session_.reset();
    session_ = std::make_unique<HeadlessSession>(dir_.path(), extra_env);
    return *session_;
  }
  // With own names known, the process's first maintenance pass reads the wallet for paid
  // messages once the stores are open; waits for that read so it is not counted as a command's.
  void settle_first_pass() {
    session_->wait_for_line(R"({"event":"keychain-ready")");
    // Polls for at most about two seconds (40 times 50 ms). If the read is not seen by then the
    // test simply goes on, and a late read would show up in its own call counts.
    for (int i = 0; i < 40; ++i) {
      for (const auto& r : requests())
        if (r["method"] == "get_wallet_utxos") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The job lists go in as raw text and not through Value, so the tests can expect the very same
  // bytes in the reply. What the file calls `profiles` comes back as `profile_jobs`.
  void write_names_file(const std::vector<std::string>& own) {
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data/names.json") << R"({"own":)" << Value(own).dump() << R"(,"registrations":)"
                                             << kRegistrations << R"(,"rotations":)" << kRotations
                                             << R"(,"profiles":)" << kProfiles << "}";
  }

  // Asks the fake node directly, without the process under test. A failure is recorded but does
  // not stop the test, and the caller then gets a null Value. The tests use it outside the
  // stretches they measure with log_size(), so its requests cannot be mistaken for those of a
  // command.
  static Value call_at(const std::string& path, const std::string& method, const Value& params = Value::array()) {
    auto c = client_at(url(path));
    auto r = rpc::call_value(*c, method, params);
    EXPECT_TRUE(r.has_value()) << method << ": " << r.error().display();
    return r ? *r : Value();
  }
  // A name on chain with `record`, held by the wallet at `path` (none: by nobody).
  static void hold(const std::string& name, const Value& record, const char* path = kWallet) {
    Value p = {{"name", name}, {"record", record}};
    // Without a path the name is registered but no wallet holds it, which is what the availability
    // test needs.
    if (path) p["path"] = path;
    control("fake_name", p);
  }


  // Declared before the session so that it is destroyed after it: the process has ended by the
  // time its folder is removed.
  test::TempDir dir_;
  std::unique_ptr<HeadlessSession> session_;
};

// Named entries come first, sorted by the bytes of the name, so `Alice` (0x41) precedes `alice`
// (0x61). Held hashes without a known name follow, sorted by hash. `ab` is in names.json but held
// by nobody, and `carol` belongs to another wallet, so neither may appear.
TEST_F(IdentityWalletHeadless, OverviewListsNamedEntriesByBytesThenHashOnlyOnesAndPassesTheJobsOn) {
  const std::string svk = call_at(kWallet, "get_new_verifying_key").get<std::string>();
  const std::string enc = call_at(kWallet, "get_new_encryption_key").get<std::string>();
  const std::string commitment = hash_hex("profile document");
  hold("bob", {{"signing_pubkey", svk}});                                           // seq 1
  hold("alice", {{"encryption_pubkey", enc}, {"paymail_fee_sats", 25}});            // seq 2
  // The one record with every field set. Its fee of 0 has to come out as `0`, unlike the missing
  // fee of `bob`, which is `null`.
  hold("Alice", {{"signing_pubkey", svk},                                           // seq 3
                 {"encryption_pubkey", enc},
                 {"socket_addr_v4", "10.0.0.1:4000"},
                 {"socket_addr_v6", "[2001:db8::1]:4001"},
                 {"commitment", commitment},
                 {"paymail_fee_sats", 0}});
  // A second output with the same name; its record stays as it is.
  control("fake_name", {{"name", "alice"}, {"path", kWallet}, {"registered", false}});
  hold("ghost1", Value::object());                                        // seq 4, text unknown to the store
  hold("ghost2", Value::object());                                        // seq 5, text unknown to the store
  hold("carol", Value::object(), "/carol");                               // seq 6, another wallet's
  // An output whose name has no record yet: the entry carries its hash and name, and everything
  // else stays null.
  control("fake_name", {{"name", "pending"}, {"path", kWallet}, {"registered", false}});
  write_names_file({"bob", "pending", "alice", "Alice", "ab"});

  auto& h = start();
  settle_first_pass();
  // Taken after the first maintenance pass has settled, because that pass reads the wallet as
  // well.
  const std::size_t before = log_size();
  const Answer a = h.call(1, "identity_overview", "{}");
  ASSERT_TRUE(a.ok) << a.json;

  // Just the hash is given, so the name stays null. The sequence numbers are set before the sort,
  // so each one moves along with its hash.
  std::vector<View> unnamed = {{hash_hex("ghost1")}, {hash_hex("ghost2")}};
  unnamed[0].seq_id = json_q("4");
  unnamed[1].seq_id = json_q("5");
  std::sort(unnamed.begin(), unnamed.end(), [](const View& x, const View& y) { return x.hash < y.hash; });
  // Filled by position, in the order the members of View are declared.
  View upper{hash_hex("Alice"), json_q("Alice"), json_q("3"), json_q(svk), json_q(enc), json_q("10.0.0.1:4000"), json_q("[2001:db8::1]:4001"),
             json_q(commitment), "0"};
  View lower{hash_hex("alice"), json_q("alice"), json_q("2")};
  lower.encryption_key = json_q(enc);
  lower.fee = "25";
  View bob{hash_hex("bob"), json_q("bob"), json_q("1"), json_q(svk)};
  View pending{hash_hex("pending"), json_q("pending")};
  // `alice` is listed once although two outputs carry it.
  const std::string names = views_json({upper, lower, bob, pending, unnamed[0], unnamed[1]});
  EXPECT_EQ(a.json, R"({"has_seed":true,"names":)" + names + R"(,"registrations":)" + kRegistrations +
                        R"(,"rotations":)" + kRotations + R"(,"profile_jobs":)" + kProfiles + "}");

  // One record asked for per distinct held hash, in ascending hash order, after the seed check.
  std::vector<std::string> held = {hash_hex("bob"),    hash_hex("alice"),  hash_hex("Alice"),
                                   hash_hex("ghost1"), hash_hex("ghost2"), hash_hex("pending")};
  // The wallet holds seven outputs but six distinct hashes, as `alice` occurs twice, so six record
  // lookups follow the two wallet calls, eight calls in all.
  std::sort(held.begin(), held.end());
  std::vector<Value> expected = {logged_call("get_wallet_master_xvk"), logged_call("get_wallet_utxos")};
  for (const auto& hash : held) expected.push_back(logged_call("bitname_data", {hash}));
  EXPECT_EQ(calls_since(before), expected);
}

// The jobs come from names.json and need no node, so they are still listed when the wallet has no
// seed. `bob` is held and known by name, yet `names` is empty because the command stops after the
// seed check.
TEST_F(IdentityWalletHeadless, OverviewOfASeedlessWalletKeepsTheJobsAndAsksForNoOutputs) {
  hold("bob", Value::object());
  write_names_file({"bob"});
  control("fake_wallet", {{"path", kWallet}, {"seed", false}});
  auto& h = start();
  settle_first_pass();
  const std::size_t before = log_size();
  EXPECT_EQ(h.call(1, "identity_overview", "{}").json, R"({"has_seed":false,"names":[],"registrations":)" +
                                                           kRegistrations + R"(,"rotations":)" + kRotations +
                                                           R"(,"profile_jobs":)" + kProfiles + "}");
  EXPECT_EQ(calls_since(before), std::vector<Value>{logged_call("get_wallet_master_xvk")});
}

// A directory in place of names.json makes the read fail with EISDIR, which is 21 on Linux. The
// entry inside it shows afterwards that the store was left as it was and not replaced by an empty
// one.
TEST_F(IdentityWalletHeadless, OverviewRefusesAnUnreadableNamesStore) {
  fs::create_directories(dir_ / "data/names.json/kept");
  auto& h = start();
  // The log must not grow: the store is read before the node is asked for anything.
  const std::size_t before = log_size();
  EXPECT_EQ(h.call(1, "identity_overview", "{}").json,
            error_json("file_io", "cannot read names.json: Is a directory (os error 21)"));
  EXPECT_EQ(log_size(), before);
  EXPECT_TRUE(fs::is_directory(dir_ / "data/names.json/kept"));
}

// Each case makes one node call fail once and expects an error for the whole command, with no
// partial result. A missing method (-32601 in JSON-RPC) becomes `unsupported`, while the other
// failures stay `rpc`.
TEST_F(IdentityWalletHeadless, NodeFailuresFailTheWholeCommandWithTheirKind) {
  hold("alice", Value::object());
  hold("bob", Value::object());
  write_names_file({"alice", "bob"});
  struct Case {
    std::string command, args, method;
    std::int64_t code;
    std::string message, kind;
    std::size_t skip = 0;  // calls of `method` answered normally first
  };
  const std::vector<Case> cases = {
      {"identity_overview", "{}", "get_wallet_master_xvk", -32601, "Method not found", "unsupported"},
      {"identity_overview", "{}", "get_wallet_utxos", -32000, "wallet is locked", "rpc"},
      // The second of two names fails: no partial list.
      {"identity_overview", "{}", "bitname_data", -32000, "database busy", "rpc", 1},
      {"name_availability", R"({"name":"carol"})", "bitname_data", -32000, "database busy", "rpc"},
      {"wallet_new_phrase", "{}", "generate_mnemonic", -32000, "wallet does not have a seed", "rpc"},
  };
  auto& h = start();
  // The scripted errors are good for one call each. The first pass also calls get_wallet_utxos and
  // could use up the error meant for the command.
  settle_first_pass();
  int id = 0;
  for (const auto& c : cases) {
    // A script with neither result nor error lets the normal answer through and is used up by it.
    // With `skip` at 1 the first bitname_data call succeeds and the second meets the error
    // scripted next.
    for (std::size_t i = 0; i < c.skip; ++i) script({{"method", c.method}, {"times", 1}, {"delay_ms", 1}});
    script({{"method", c.method}, {"times", 1}, {"error", {{"code", c.code}, {"message", c.message}}}});
    const Answer a = h.call(++id, c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.method;
    EXPECT_EQ(a.json, error_json(c.kind, rpc::RpcError::rpc(c.method, c.message, {}, c.code).display()))
        << c.command << " " << c.method;
    // The reset also takes the held names away, so they are put back. Without them the overview
    // would have no record to ask for, and the bitname_data case could not fail.
    control("fake_reset", Value::array());
    hold("alice", Value::object());
    hold("bob", Value::object());
  }
}

// The name is trimmed at both ends and otherwise taken as typed, including its capitals. Both
// names here are held by no wallet, so `dave` is unavailable simply because it is on chain.
TEST_F(IdentityWalletHeadless, AvailabilityChecksTheTrimmedNameOnChainOnly) {
  hold("Carol", Value::object(), nullptr);
  hold("dave", Value::object(), nullptr);
  auto& h = start();
  struct Case {
    std::string typed, reply;
  };
  const std::vector<Case> cases = {
      {" carol ", R"({"name":"carol","available":true})"},  // "Carol" is another name
      {"\tdave\n", R"({"name":"dave","available":false})"},
  };
  int id = 0;
  for (const auto& c : cases) {
    const std::size_t before = log_size();
    EXPECT_EQ(h.call(++id, "name_availability", R"({"name":)" + json_q(c.typed) + "}").json, c.reply) << c.typed;
    const Value reply = core::json_parse_value(c.reply).value();
    // The hash is worked out from the trimmed name in the reply. Hashing the typed text with its
    // spaces would ask about a different name.
    EXPECT_EQ(calls_since(before), std::vector<Value>{logged_call("bitname_data", {hash_hex(reply["name"].get<std::string>())})});
  }

  // Tabs and newlines at the ends are trimmed, as with `dave` above, but one inside the name is
  // refused. Spaces alone trim down to nothing. Both are answered without asking the node.
  const std::vector<Case> refused = {
      {"   ", error_json("invalid_input", "Enter a BitName.")},
      {"ca\trol", error_json("invalid_input", "A BitName cannot contain control characters.")},
  };
  const std::size_t before = log_size();
  for (const auto& c : refused) EXPECT_EQ(h.call(++id, "name_availability", R"({"name":)" + json_q(c.typed) + "}").json, c.reply);
  EXPECT_EQ(log_size(), before);
}

// Several of these inputs are invalid in themselves (a blank name, an empty phrase, two words).
// They still get the same `config` error as the valid ones, which shows that the settings are
// checked first.
TEST_F(IdentityWalletHeadless, UnusableNodeSettingsAnswerBeforeTheInputIsRead) {
  auto& h = start("ftp://127.0.0.1/");
  const std::size_t before = log_size();
  std::string first;
  int id = 0;
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
           {"identity_overview", "{}"},
           {"name_availability", R"({"name":"  "})"},
           {"wallet_new_phrase", "{}"},
           {"wallet_restore", R"({"phrase":""})"},
           {"wallet_check_backup", R"({"phrase":"one two"})"}}) {
    const Answer a = h.call(++id, cmd, args);
    EXPECT_FALSE(a.ok) << cmd;
    EXPECT_TRUE(a.json.starts_with(R"({"kind":"config","message":)")) << cmd << ": " << a.json;
    // The first answer becomes the yardstick, so the test fixes the kind of the error and that its
    // text is shared, but not the wording.
    if (first.empty()) first = a.json;
    EXPECT_EQ(a.json, first) << cmd;
  }
  EXPECT_EQ(log_size(), before);
}

// Words of the fake node's list that appear in no log text of their own.
const std::vector<std::string> kWords = {"abandon", "ability",  "absorb",  "abstract", "absurd",  "accident",
                                         "acoustic", "acquire", "actress", "aerobic",  "airport", "alcohol"};
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Covers one wallet from no seed, through a restore, to checks against the seed now set. Words are
// counted before the node is called at all, then the seed is looked up, and only then may the
// phrase go out with set_seed_from_mnemonic.
TEST_F(IdentityWalletHeadless, PhrasesReachTheNodeNormalisedAndAreCheckedWithoutSettingAnything) {
  // A numbered list over several lines, capitals, punctuation around the words.
  std::string pasted = "--\r\n";
  // Gives each word a capital, every third one all capitals, and varies what separates them. The
  // text begins `1. ABANDON`, two spaces and a tab, then `2. Ability,` and a newline.
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    std::string w = kWords[i];
    w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    if (i % 3 == 0) std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::toupper(c); });
    pasted += std::to_string(i + 1) + ". " + w + (i % 2 ? ",\n" : "  \t");
  }
  // The form the node has to receive: lower case, single spaces, no numbers or punctuation.
  const std::string phrase = joined(kWords);

  control("fake_wallet", {{"path", kWallet}, {"seed", false}});
  // Logging is turned up to trace so that the search of the log at the end covers the most
  // detailed output.
  auto& h = start({}, {"VUMO_LOG=trace"});
  const auto args = [](const std::string& text) { return R"({"phrase":)" + json_q(text) + "}"; };
  int id = 0;

  // No seed yet: checking refuses and sets nothing.
  std::size_t before = log_size();
  // The refusal has to come before the phrase is sent, because checking uses the same node call as
  // restoring and would set the seed of an empty wallet.
  EXPECT_EQ(h.call(++id, "wallet_check_backup", args(pasted)).json,
            error_json("wallet_not_set_up", "your wallet is not set up yet (it has no seed)"));
  EXPECT_EQ(calls_since(before), std::vector<Value>{logged_call("get_wallet_master_xvk")});

  before = log_size();
  EXPECT_EQ(h.call(++id, "wallet_restore", args(pasted)).json, "null");
  EXPECT_EQ(calls_since(before),
            (std::vector<Value>{logged_call("get_wallet_master_xvk"), logged_call("set_seed_from_mnemonic", {phrase})}));
  // Kept to compare with at the end: the key of the wallet as restored from the right phrase.
  const Value xvk = call_at(kWallet, "get_wallet_master_xvk");

  struct Case {
    std::string command, typed, reply;
    bool sets;  // whether set_seed_from_mnemonic is called
  };
  // The same twelve words with the first two swapped, so each word is known and the order alone is
  // wrong.
  std::vector<std::string> other = kWords;
  std::swap(other[0], other[1]);
  std::vector<std::string> long_phrase = kWords;
  // Twice the list makes 24 words, the other accepted length, so this phrase passes the count and
  // is judged by the node.
  long_phrase.insert(long_phrase.end(), kWords.begin(), kWords.end());
  std::vector<std::string> unknown = kWords;
  unknown[5] = "zebra";
  const std::string bad_count = "that recovery phrase isn't valid: it has {} words; recovery phrases have 12 or 24";
  auto count_error = [&](int n) {
    std::string m = bad_count;
    m.replace(m.find("{}"), 2, std::to_string(n));
    return error_json("invalid_input", m);
  };
  // With a seed in place, a check sends the phrase to the node and answers true or false, while a
  // restore stops at the seed lookup, even for the same phrase. In the last four, list numbers and
  // punctuation are not words: `13. alpha` adds one word to the twelve, and the last text has
  // none.
  const std::vector<Case> cases = {
      {"wallet_check_backup", pasted, "true", true},
      {"wallet_check_backup", joined(other), "false", true},
      {"wallet_check_backup", joined(long_phrase), "false", true},
      {"wallet_check_backup", joined(unknown),
       error_json("invalid_input", "that recovery phrase isn't valid: unknown word `zebra`"), true},
      {"wallet_restore", pasted, error_json("seed_already_set", "this wallet already has a different recovery phrase"),
       false},
      {"wallet_restore", pasted + " 13. alpha", count_error(13), false},
      {"wallet_check_backup", pasted + "\nalpha", count_error(13), false},
      {"wallet_restore", "", count_error(0), false},
      {"wallet_check_backup", " 1. 2, -- 3) \"\" ", count_error(0), false},
  };
  for (const auto& c : cases) {
    before = log_size();
    const Answer a = h.call(++id, c.command, args(c.typed));
    EXPECT_EQ(a.json, c.reply) << c.command << " " << c.typed;
    const std::vector<Value> made = calls_since(before);
    // True when the phrase got past the word count. Then a check makes two calls (seed lookup and
    // set) and a restore one, while a wrong count makes none.
    const bool counted = c.reply.find("words; recovery") == std::string::npos;
    EXPECT_EQ(made.size(), counted ? (c.sets ? 2u : 1u) : 0u) << c.command << " " << c.typed;
    if (c.sets && made.size() == 2) {
      EXPECT_EQ(made[1][0], "set_seed_from_mnemonic");
    }
  }
  // Nothing of that changed the wallet's seed.
  EXPECT_EQ(call_at(kWallet, "get_wallet_master_xvk"), xvk);

  session_.reset();  // the log is complete once the process has ended
  const std::string err = test::read_file(dir_ / "stderr.log");
  // Shows that the call itself was logged. Otherwise an empty log would pass the searches for
  // words below.
  EXPECT_NE(err.find("method=set_seed_from_mnemonic"), std::string::npos) << err;
  for (const auto& word : kWords) EXPECT_EQ(err.find(word), std::string::npos) << word << " in:\n" << err;
  EXPECT_EQ(err.find("zebra"), std::string::npos);
}

// The node gives the same code for each of these, so the message decides the kind of the error.
// Text it does not know, such as `disk full`, stays a plain `rpc` error. The wallet starts without
// a seed, and the scripted errors keep it so, which lets each case get past the seed lookup.
TEST_F(IdentityWalletHeadless, NodeRefusalsOfARestoreKeepTheirMeaning) {
  control("fake_wallet", {{"path", kWallet}, {"seed", false}});
  struct Case {
    std::string message, reply;
  };
  const std::vector<Case> cases = {
      // Another program set a seed between the check and the call.
      {"wallet seed has already been set",
       error_json("seed_already_set", "this wallet already has a different recovery phrase")},
      {"failed to parse mnemonic", error_json("invalid_input", "that recovery phrase isn't valid: check the words and their order")},
      {"failed to parse mnemonic: invalid checksum", error_json("invalid_input", "that recovery phrase isn't valid: invalid checksum")},
      {"wallet does not have a seed", error_json("wallet_not_set_up", "your wallet is not set up yet (it has no seed)")},
      {"disk full", error_json("rpc", rpc::RpcError::rpc("set_seed_from_mnemonic", "disk full", {}, -32000).display())},
  };
  auto& h = start();
  int id = 0;
  for (const auto& c : cases) {
    script({{"method", "set_seed_from_mnemonic"}, {"times", 1}, {"error", {{"code", -32000}, {"message", c.message}}}});
    EXPECT_EQ(h.call(++id, "wallet_restore", R"({"phrase":)" + json_q(joined(kWords)) + "}").json, c.reply) << c.message;
  }
}

TEST_F(IdentityWalletHeadless, ANewPhraseIsTheNodesTextAsReturnedAndSetsNothing) {
  auto& h = start();
  const Value xvk = call_at(kWallet, "get_wallet_master_xvk");
  const Answer fresh = h.call(1, "wallet_new_phrase", "{}");
  ASSERT_TRUE(fresh.ok) << fresh.json;
  const std::string words = core::json_parse_value(fresh.json).value().get<std::string>();
  // Twelve words have eleven spaces between them.
  EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 11) << words;

  // Whatever the node answers is passed on unchanged.
  const std::string odd = " Abandon,  ABILITY\n";
  script({{"method", "generate_mnemonic"}, {"times", 1}, {"result", odd}});
  // The clean-up that typed phrases go through is not applied here: capitals, double spaces and
  // the newline come back as they were.
  EXPECT_EQ(h.call(2, "wallet_new_phrase", "{}").json, json_q(odd));
  EXPECT_EQ(call_at(kWallet, "get_wallet_master_xvk"), xvk);
}

}  // namespace
}  // namespace vumo::headless
