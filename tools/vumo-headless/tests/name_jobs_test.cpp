// Registering names, replacing keys and the jobs that follow them, end to end: vumo-headless as
// a process with its own 4-second job ticker, against the fake node as a process whose blocks
// the tests mine.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

namespace vumo::headless {
namespace {

using testing::error_json;
using testing::hash_hex;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Value;
using testing::HeadlessSession;

// The wallet path the process under test is given by default. Tests pass the same path to
// `fake_name` when a name should belong to this process, and `/other` when somebody else should
// hold it.
constexpr const char* kNameJobsWallet = "/w";
// The closing brace is left out, so this is the beginning of an event line and not a whole one.
const std::string kIdentityChanged = R"({"event":"identity-changed")";
// Used in two ways: pasted as raw JSON into the arguments of a command, and parsed to compare with
// the `publish` field of replies and stored jobs.
const std::string kBothKeys = R"({"signing_key":true,"encryption_key":true,"socket_addr_v4":null})";

// Text that is not JSON fails the test but does not stop it; the caller then goes on with a null
// Value.
Value parse(const std::string& text) {
  auto v = core::json_parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

class NameJobs : public rpc::test_fixture::FakeNodeTest {
 public:
  // The node's control methods for the case tables.
  static Value node(const std::string& method, const Value& params) { return control(method, params); }
  static void node_script(Value rule) { script(std::move(rule)); }
  // A transaction of another wallet, mined: a txid the node knows in a block.
  static std::string mined_txid() {
    // A reservation serves as the filler transaction: it needs no earlier state and returns its
    // txid directly, and the block mined right after it confirms it.
    auto other = client_at(url("/other"));
    const std::string txid = rpc::call_value(*other, "reserve_bitname", Value::array({"x"})).value().get<std::string>();
    mine();
    return txid;
  }

 protected:
  fs::path data() const { return dir_ / "data"; }
  fs::path names_path() const { return data() / "names.json"; }

  // Writes the settings and runs a new process on the test's directory. An empty `node_url` means
  // the fake node with the default wallet. The data directory is left as it is, so a second call
  // acts as a restart that finds the jobs of the first process in names.json.
  HeadlessSession& start(std::string node_url = {}) {
    if (node_url.empty()) node_url = url(kNameJobsWallet);
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config/settings.json") << Value{{"node", {{"url", node_url}, {"timeout_secs", 3}}}}.dump(2);
    // The old process has to go first: `make_unique` runs before the assignment releases the old
    // object, so without this reset two processes would share the directory for a moment.
    session_.reset();
    session_ = std::make_unique<HeadlessSession>(dir_.path());
    return *session_;
  }
  // Ends the process at once, as a crash would.
  void kill_session() {
    // The kill comes before the reset, so the process is already gone when the session object is
    // destroyed and cannot use that moment to finish its work.
    session_->process().kill_now();
    session_.reset();
  }

  Value names_file() const { return parse(test::read_file(names_path())); }
  // Tests call this while no process is running, before the first `start` or after `kill_session`.
  // A running process could overwrite the file with its own state.
  void write_names(const Value& file) const {
    fs::create_directories(data());
    std::ofstream(names_path()) << file.dump(2);
  }
  std::string stderr_text() const { return test::read_file(dir_ / "stderr.log"); }

  // The params of every logged call of `method` since the fixture's own, in order.
  std::vector<Value> calls_of(const std::string& method) const {
    // The log belongs to the node, not to the process: calls a test makes through its own client
    // land in it too. Skipping the first `setup_calls_` entries hides those made during SetUp, but
    // not those made later in the test body.
    const Value log = requests();
    std::vector<Value> out;
    for (std::size_t i = setup_calls_; i < log.size(); ++i)
      if (log[i]["method"] == method) out.push_back(log[i]["params"]);
    return out;
  }
  // The log must not become shorter than `setup_calls_`, or the unsigned subtraction would wrap
  // round to a huge count.
  std::size_t node_calls() const { return requests().size() - setup_calls_; }
  // Asks `done` before it looks at the clock, so the condition is checked at least once even with
  // a limit of zero. Because of the 100 ms sleep, the last check can fall slightly after the
  // limit.
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  static void mine() { control("fake_mine", Value::array()); }

  // A pass is at most 4 s away; the limit leaves room for its node calls.
  void expect_identity_changed(std::chrono::milliseconds limit = 8s) {
    EXPECT_FALSE(session_->wait_for_line(kIdentityChanged, limit).empty());
  }

  // Reads names.json afresh on each call, so a match proves that the job reached the disk and not
  // just the reply. The first job with the name is returned, and a null Value if there is none.
  Value registration(const std::string& name) const {
    const Value file = names_file();
    for (const auto& r : file["registrations"])
      if (r["name"] == name) return r;
    return Value();
  }
  // The same lookup in the other list. One name can have a job in both lists at once, so a search
  // by name alone would not say which job is meant.
  Value rotation(const std::string& name) const {
    const Value file = names_file();
    for (const auto& r : file["rotations"])
      if (r["name"] == name) return r;
    return Value();
  }

  // register_name over the session; the reply as a value.
  Value register_name(int id, const std::string& name, const std::string& publish = kBothKeys) {
    // The name goes through `dump`, which quotes and escapes it, while `publish` is pasted in
    // unchanged and must already be valid JSON.
    const auto a = session_->call(id, "register_name", R"({"name":)" + Value(name).dump() + R"(,"publish":)" + publish + "}");
    EXPECT_TRUE(a.ok) << a.json;
    return parse(a.json);
  }

  test::TempDir dir_;
  // Declared after `dir_` and therefore destroyed before it, so the process is let go while its
  // directory still exists.
  std::unique_ptr<HeadlessSession> session_;
  std::size_t setup_calls_ = 0;  // node calls the fixture made itself
};

// ---- registration ----

TEST_F(NameJobs, RegistrationRevealsWithFreshKeysAndEndsDoneAcrossARestart) {
  start();
  // The blanks around the name must be gone before the node is asked: the reservation checked
  // below carries plain `carol`, and so do the reply and the stored job.
  const Value reply = register_name(1, " carol ");
  const auto reserved = calls_of("reserve_bitname");
  ASSERT_EQ(reserved.size(), 1u);
  EXPECT_EQ(reserved[0], Value::array({"carol"}));
  EXPECT_EQ(calls_of("get_new_verifying_key").size(), 0u);  // keys come with the reveal
  const std::string reservation_txid = reply["txid"].get<std::string>();
  EXPECT_EQ(reply["name"], "carol");
  EXPECT_EQ(reply["stage"], "reserving");
  EXPECT_EQ(reply["publish"], parse(kBothKeys));
  // Catches a wrong unit: a current time counted in seconds is about a thousand times smaller than
  // this bound.
  EXPECT_TRUE(reply["started_at_ms"].get<std::uint64_t>() > 1'700'000'000'000u);
  // The file is read straight after the reply, so the job must be stored before the command
  // answers. A crash right after the answer then loses nothing.
  EXPECT_EQ(registration("carol"), reply);

  // This block confirms the reservation. The next pass can then ask for keys, send
  // `register_bitname` and move the job on to `registering`, which the checks below follow step by
  // step.
  mine();
  expect_identity_changed();
  const auto registered = calls_of("register_bitname");
  ASSERT_EQ(registered.size(), 1u);
  const Value sent = registered[0][1];
  EXPECT_EQ(registered[0][0], "carol");
  // `publish` asked for the two keys and no address, so the remaining fields go to the node as
  // null.
  EXPECT_EQ(sent["commitment"], nullptr);
  EXPECT_EQ(sent["socket_addr_v4"], nullptr);
  Value job = registration("carol");
  EXPECT_EQ(job["stage"], "registering");
  // The job must remember exactly the keys that were sent, because the process is killed below and
  // its successor has nothing but the file to go by.
  EXPECT_EQ(job["signing_key"], sent["signing_pubkey"]);
  EXPECT_EQ(job["encryption_key"], sent["encryption_pubkey"]);
  EXPECT_TRUE(job["signing_key"].get<std::string>().starts_with("bn-svk"));
  EXPECT_TRUE(job["encryption_key"].get<std::string>().starts_with("bn-enc"));
  // A stage change keeps the time at which the job began but swaps the txid: from here on the job
  // follows the registration transaction and no longer the reservation.
  EXPECT_EQ(job["started_at_ms"], reply["started_at_ms"]);
  EXPECT_NE(job["txid"], reservation_txid);

  // Killed between the blocks; a finished job of another name is stored after carol's.
  kill_session();
  Value file = names_file();
  file["registrations"].push_back(
      {{"name", "zed"}, {"publish", parse(kBothKeys)}, {"stage", "failed"}, {"reason", "gone"}, {"started_at_ms", 1}});
  write_names(file);
  // Mined while no process is running, so the new one has to discover the confirmation by itself
  // from the stored txid.
  mine();
  start();
  expect_identity_changed();
  file = names_file();
  // The node's own record of the name, looked up by the hash of the name, is the reference for the
  // `seq_id` checked below.
  const auto record = rpc::call_value(*client_at(url(kNameJobsWallet)), "bitname_data", Value::array({hash_hex("carol")}));
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(file["registrations"].size(), 2u);
  // A job that moved is put back at the end of its list: the file held carol, zed before the
  // restart and holds zed, carol now. The finished job of zed is kept untouched.
  EXPECT_EQ(file["registrations"][0]["name"], "zed");
  job = file["registrations"][1];
  EXPECT_EQ(job["name"], "carol");
  EXPECT_EQ(job["stage"], "done");
  EXPECT_EQ(job["seq_id"], (*record)["seq_id"]);
  EXPECT_EQ(file["own"], Value::array({"carol"}));
  // The fake node outlives both processes, so this counts the requests of the two together: the
  // restart must not ask for a second pair of keys.
  EXPECT_EQ(calls_of("get_new_verifying_key").size(), 1u);
  EXPECT_EQ(calls_of("get_new_encryption_key").size(), 1u);
}

// One way for a registration to end. A row without `after_reveal` expects its ending at the first
// stage change; a row with it expects `registering` first and the ending at the second change.
struct RegistrationEnding {
  std::string label;
  // Between the reservation and the first mine: what goes wrong.
  std::function<void(const std::string& reservation_txid)> before_mine;
  // After the first stage change: what goes wrong then (null: nothing).
  std::function<void(const Value& job)> after_reveal;
  std::string stage;
  std::string reason;  // failed only
  bool keys_asked = true;
  std::chrono::milliseconds first_wait = 8s;  // until the first stage change
};

// GoogleTest finds this overload through the parameter's namespace and prints the label; without
// it a failing case would be shown as raw bytes.
void PrintTo(const RegistrationEnding& c, std::ostream* os) { *os << c.label; }

class RegistrationEndings : public NameJobs, public ::testing::WithParamInterface<RegistrationEnding> {};

TEST_P(RegistrationEndings, EndAsTheNodeDecides) {
  const RegistrationEnding& c = GetParam();
  start();
  const Value reply = register_name(1, "carol");
  c.before_mine(reply["txid"].get<std::string>());
  mine();
  expect_identity_changed(c.first_wait);
  if (c.after_reveal) {
    // Stops the case here if the reveal did not happen. Otherwise `after_reveal` would be handed
    // the txid of the reservation and test a different ending.
    ASSERT_EQ(registration("carol")["stage"], "registering");
    c.after_reveal(registration("carol"));
    expect_identity_changed();
  }
  const Value job = registration("carol");
  EXPECT_EQ(job["stage"], c.stage) << job.dump();
  // A job without a `reason` field counts as an empty reason, which is what the `done` row
  // expects.
  EXPECT_EQ(job.value("reason", std::string()), c.reason);
  const std::size_t asked = c.keys_asked ? 1u : 0u;
  EXPECT_EQ(calls_of("get_new_verifying_key").size(), asked);
  EXPECT_EQ(calls_of("get_new_encryption_key").size(), asked);
  // A name enters `own` when its registration is done. A job that failed at either stage must
  // leave the list empty.
  if (c.stage == "done") {
    EXPECT_EQ(names_file()["own"], Value::array({"carol"}));
  } else {
    EXPECT_EQ(names_file()["own"], Value::array());
  }
}

// `before_mine` is called without a check, and calling an empty std::function throws, so a row
// with nothing to do there needs this and not nullptr.
const std::function<void(const std::string&)> kNothing = [](const std::string&) {};

// The two rows that pass false for `keys_asked` end before the reveal and must not use up any
// wallet keys. The other two reach it and ask once for each kind, even when the reveal is tried
// several times.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationEndings,
    ::testing::Values(
        RegistrationEnding{"DroppedReservation",
                           [](const std::string& txid) { NameJobs::node("fake_drop_tx", {{"txid", txid}}); }, nullptr,
                           "failed", "The node dropped the reservation. Try again.", false},
        RegistrationEnding{"DroppedRegistration", kNothing,
                           [](const Value& job) { NameJobs::node("fake_drop_tx", {{"txid", job["txid"]}}); },
                           "failed", "The node dropped the registration. Try again."},
        RegistrationEnding{"RegisteredByAnotherWalletFirst",
                           [](const std::string&) {
                             // The name gets an owner while the reservation still waits for its
                             // block, so the pass that sees the block has to notice this before it
                             // asks for keys.
                             NameJobs::node("fake_name", {{"name", "carol"}, {"path", "/other"}});
                           },
                           nullptr, "failed", "Someone registered `carol` first.", false},
        // The node does not see the reservation for three passes: the keys fetched first are used.
        RegistrationEnding{"ReservationUnseenForThreePasses",
                           [](const std::string&) {
                             // Three refusals and one success make four passes. At 4 seconds apart
                             // they take up to 16 seconds, which is why this row waits 20 for its
                             // first stage change.
                             NameJobs::node_script({{"method", "register_bitname"},
                                               {"times", 3},
                                               {"error", {{"code", -32000}, {"message", "could not find bitname reservation for `carol`"}}}});
                           },
                           [](const Value&) { NameJobs::node("fake_mine", Value::array()); }, "done", "", true,
                           20s}),
    [](const auto& info) { return info.param.label; });

// The lost reply leaves no stage change until the block: mine once the retry was answered.
TEST_F(NameJobs, LostRegistrationReplyIsSettledByTheNextBlock) {
  start();
  register_name(1, "carol");
  // Set before the block is mined, so the first reveal is the one that loses its reply. With
  // `times` at 1, the retry gets a normal answer.
  script({{"method", "register_bitname"}, {"times", 1}, {"drop_reply", true}});
  mine();
  // The first attempt is up to 4 seconds away and the retry comes one pass later, so 8 seconds
  // plus the time of the node calls have to fit into the limit.
  ASSERT_TRUE(wait_until([&] { return calls_of("register_bitname").size() >= 2; }, 12s));
  EXPECT_EQ(registration("carol")["stage"], "reserving");
  EXPECT_NE(stderr_text().find("registration not advanced"), std::string::npos);
  mine();
  // The job goes from `reserving` straight to `done`, so one event is awaited here where an
  // undisturbed registration gives two.
  expect_identity_changed();
  const Value job = registration("carol");
  EXPECT_EQ(job["stage"], "done") << job.dump();
  // The keys are kept from one attempt to the next. With new ones for the retry, the block could
  // contain the keys of the first attempt while the job held others.
  EXPECT_EQ(calls_of("get_new_verifying_key").size(), 1u);
  EXPECT_EQ(calls_of("get_new_encryption_key").size(), 1u);
  // Both attempts carried the same keys.
  const auto attempts = calls_of("register_bitname");
  EXPECT_EQ(attempts[0], attempts[1]);
  EXPECT_EQ(names_file()["own"], Value::array({"carol"}));
}

struct Refusal {
  std::string label;
  std::string name;
  std::string publish;
  std::function<void()> setup;  // on the node, before the call
  std::string answer;  // the whole rejection
  // The methods the command calls on the node, in order, up to its refusal. Empty means that it is
  // refused before the node is asked.
  std::vector<std::string> node_calls;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.label; }

class RegisterRefusals : public NameJobs, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RegisterRefusals, RefuseWithoutReservingOrStoring) {
  const Refusal& c = GetParam();
  if (c.setup) c.setup();
  auto& h = start();
  // Taken after the setup and the start, so the comparison below begins with the command itself.
  // No job is stored by a refused command, so the ticker should add no calls of its own.
  const auto before = requests().size();
  const auto a = h.call(1, "register_name", R"({"name":)" + Value(c.name).dump() + R"(,"publish":)" + c.publish + "}");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, c.answer);
  std::vector<std::string> made;
  const Value log = requests();
  for (std::size_t i = before; i < log.size(); ++i) made.push_back(log[i]["method"].get<std::string>());
  EXPECT_EQ(made, c.node_calls);
  EXPECT_FALSE(fs::exists(names_path()));
}

// The rows get further and further into the command: the first two fail on the text of the name,
// `TakenName` fails when the name is looked up, and `NoSeed` passes the lookup and fails at the
// reservation.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterRefusals,
    ::testing::Values(
        Refusal{"TabInside", "car\tol", kBothKeys, nullptr,
                error_json("invalid_input", "A BitName cannot contain control characters."), {}},
        Refusal{"BlanksOnly", "   ", kBothKeys, nullptr, error_json("invalid_input", "Enter a BitName."), {}},
        Refusal{"TakenName", " carol", kBothKeys,
                [] { NameJobs::node("fake_name", {{"name", "carol"}, {"path", "/other"}}); },
                error_json("name_taken", "`carol` is already registered by someone"), {"bitname_data"}},
        Refusal{"NoSeed", "carol", kBothKeys,
                [] { NameJobs::node("fake_wallet", {{"path", kNameJobsWallet}, {"seed", false}}); },
                error_json("wallet_not_set_up", "your wallet is not set up yet (it has no seed)"),
                {"bitname_data", "reserve_bitname"}}),
    [](const auto& info) { return info.param.label; });

TEST_F(NameJobs, RegisterRefusalsOfTheSettingsAndTheArguments) {
  // The stored endpoint error comes before the name is even looked at.
  start("ftp://127.0.0.1:1");
  // The name is a lone tab, which would be refused by itself as `invalid_input`. Getting `config`
  // instead proves which check runs first.
  const auto url_refusal = session_->call(1, "register_name", R"({"name":"\t","publish":)" + kBothKeys + "}");
  EXPECT_FALSE(url_refusal.ok);
  EXPECT_EQ(parse(url_refusal.json)["kind"], "config") << url_refusal.json;
  // Restarts with a working address, so that the next refusal can come from the arguments alone.
  start();
  const auto bad = session_->call(2, "register_name", R"({"name":"carol","publish":{"signing_key":true,"socket_addr_v4":null}})");
  EXPECT_FALSE(bad.ok);
  // The `publish` object above lacks `encryption_key`. The message has to name the command, the
  // argument and the missing field, whatever its exact wording.
  for (const char* word : {"register_name", "publish", "encryption_key"})
    EXPECT_NE(bad.json.find(word), std::string::npos) << bad.json;
  EXPECT_EQ(node_calls(), 0u);
  EXPECT_FALSE(fs::exists(names_path()));
}

TEST_F(NameJobs, AnUnreadableNamesStoreTakesNoJob) {
  // A directory in the place of the file makes reading fail with a real system error, 21 being
  // EISDIR on Linux. The entry inside it also prevents its removal as an empty directory.
  fs::create_directories(names_path() / "kept");
  auto& h = start();
  const std::string refusal = error_json("file_io", "cannot read names.json: Is a directory (os error 21)");
  EXPECT_EQ(h.call(1, "register_name", R"({"name":"carol","publish":)" + kBothKeys + "}").json, refusal);
  // Gives carol to this process's own wallet, so that the rotation has no other ground for refusal
  // than the store.
  control("fake_name", {{"name", "carol"}, {"path", kNameJobsWallet}});
  EXPECT_EQ(h.call(2, "rotate_keys", R"({"name":"carol","signing":true,"encryption":false})").json, refusal);
  // The store is checked before anything is requested from the node; otherwise a reservation or a
  // key would be used up for a job that cannot be saved.
  EXPECT_EQ(calls_of("reserve_bitname").size(), 0u);
  EXPECT_EQ(calls_of("get_new_verifying_key").size(), 0u);
  EXPECT_TRUE(fs::is_directory(names_path()));
}

// ---- the runner ----

TEST_F(NameJobs, TwoJobsMovingInOnePassGiveOneEvent) {
  start();
  register_name(1, "carol");
  register_name(2, "dave");
  // Mined just after a pass has looked at both jobs (dave's is looked at last): a block found
  // while a pass is between the two would move one of them in that pass and the other in the
  // next.
  const std::string carol_tx = registration("carol")["txid"];
  const std::string dave_tx = registration("dave")["txid"];
  // The last two lookups being carol's and then dave's means that the pass has been through both
  // jobs.
  auto looked_at_both = [&] {
    const auto looks = calls_of("get_transaction_info");
    return looks.size() >= 2 && looks.back() == Value::array({dave_tx}) &&
           looks[looks.size() - 2] == Value::array({carol_tx});
  };
  // Two new lookups are required on top of this count. If the log already holds 2, the loop waits
  // for 4, so a pair left by an earlier pass is not taken for a fresh one.
  const std::size_t before = calls_of("get_transaction_info").size();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls every 10 ms, more finely than `wait_until`, so that the block is mined early in the gap
  // before the next pass.
  while (!(calls_of("get_transaction_info").size() >= before + 2 && looked_at_both()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(looked_at_both()) << "no pass looked at both jobs";
  mine();
  // Takes the one event of the pass. Were each job announced separately, the second line would
  // turn up in the `take_line` check at the end.
  expect_identity_changed();
  EXPECT_EQ(registration("carol")["stage"], "registering");
  EXPECT_EQ(registration("dave")["stage"], "registering");
  // The next pass finds both registrations outside a block: nothing changes, nothing is said.
  EXPECT_FALSE(session_->take_line(kIdentityChanged, 5s));
}

TEST_F(NameJobs, OnlyFinishedJobsMeanNoNodeCalls) {
  // Covers both finished stages of a registration and a finished rotation, since one job wrongly
  // taken for active would be enough to cause calls.
  write_names({{"own", Value::array()},
               {"registrations",
                Value::array({{{"name", "carol"}, {"publish", parse(kBothKeys)}, {"stage", "done"}, {"seq_id", "3"}, {"started_at_ms", 1}},
                              {{"name", "dave"}, {"publish", parse(kBothKeys)}, {"stage", "failed"}, {"reason", "r"}, {"started_at_ms", 1}}})},
               {"rotations",
                Value::array({{{"name", "carol"}, {"txid", "t"}, {"signing_key", nullptr}, {"encryption_key", "bn-enc1"},
                               {"stage", "done"}, {"started_at_ms", 1}}})},
               {"profiles", Value::array()}});
  start();
  // There is no event to wait for when nothing should happen. Ten seconds contain at least two
  // passes of the 4-second ticker.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(node_calls(), 0u) << requests().dump();
}

TEST_F(NameJobs, UnreachableNodeLeavesThreeActiveJobsAsTheyWere) {
  // One unfinished job in each of the three lists, so that a single pass has to try each kind.
  const Value file = {
      {"own", Value::array()},
      {"registrations",
       Value::array({{{"name", "carol"}, {"publish", parse(kBothKeys)}, {"stage", "reserving"}, {"txid", "r1"}, {"started_at_ms", 1}}})},
      {"rotations",
       Value::array({{{"name", "dave"}, {"txid", "r2"}, {"signing_key", "bn-svk1"}, {"encryption_key", nullptr},
                      {"stage", "pending"}, {"started_at_ms", 2}}})},
      {"profiles",
       Value::array({{{"name", "erin"}, {"txid", "r3"}, {"commitment", std::string(64, 'a')},
                      {"socket_addr", "127.0.0.1:4000"}, {"stage", "pending"}, {"started_at_ms", 3}}})}};
  write_names(file);
  const std::string before = test::read_file(names_path());
  start("http://127.0.0.1:1");
  // The profile message is awaited as the sign that the pass has come through its last list; the
  // messages for the registration and the rotation must be in the log by then.
  ASSERT_TRUE(wait_until([&] { return stderr_text().find("profile publish not advanced") != std::string::npos; }, 10s))
      << stderr_text();
  const std::string err = stderr_text();
  for (const auto& [what, name] : std::vector<std::pair<std::string, std::string>>{
           {"registration not advanced", "carol"}, {"rotation not advanced", "dave"}, {"profile publish not advanced", "erin"}}) {
    // Cuts out the whole log line around the message, so that level, target, error and name are
    // shown to stand on the same line and not merely somewhere in the log.
    const auto at = err.find(what);
    ASSERT_NE(at, std::string::npos) << what;
    const auto start = err.rfind('\n', at) + 1;  // npos + 1: the first line
    const std::string line = err.substr(start, err.find('\n', at) - start);
    EXPECT_NE(line.find("DEBUG"), std::string::npos) << line;
    EXPECT_NE(line.find("vumo_lib::commands::identity"), std::string::npos) << line;
    EXPECT_NE(line.find("err="), std::string::npos) << line;
    EXPECT_NE(line.find("name=" + name), std::string::npos) << line;
  }
  // Compared as text and not as parsed values: a call that failed must leave the file exactly as
  // it was, down to its formatting.
  EXPECT_EQ(test::read_file(names_path()), before);
  EXPECT_FALSE(session_->take_line(kIdentityChanged, 0ms));
}

// ---- key rotation ----

class Rotations : public NameJobs {
 protected:
  // Gives the wallet a name whose record on the node holds keys the wallet itself made, so
  // rotations can start without going through a registration.
  void SetUp() override {
    NameJobs::SetUp();
    auto wallet = client_at(url(kNameJobsWallet));
    svk_ = rpc::call_value(*wallet, "get_new_verifying_key", Value::array()).value().get<std::string>();
    enc_ = rpc::call_value(*wallet, "get_new_encryption_key", Value::array()).value().get<std::string>();
    control("fake_name", {{"name", "carol"}, {"record", {{"signing_pubkey", svk_}, {"encryption_pubkey", enc_}}}, {"path", kNameJobsWallet}});
    // Must stay the last step: it sets the point from which `calls_of` and `node_calls` count, so
    // the two key requests above do not appear in a test's numbers.
    setup_calls_ = requests().size();
  }
  std::string svk_, enc_;
};

TEST_F(Rotations, NeitherKeyIsRefusedBeforeTheNode) {
  auto& h = start();
  const auto a = h.call(1, "rotate_keys", R"({"name":" carol ","signing":false,"encryption":false})");
  EXPECT_EQ(a.json, error_json("invalid_input", "Choose at least one key to replace."));
  EXPECT_EQ(node_calls(), 0u);
}

TEST_F(Rotations, EncryptionOnlyRetainsTheSigningKeyAndEndsDone) {
  auto& h = start();
  const auto a = h.call(1, "rotate_keys", R"({"name":" carol ","signing":false,"encryption":true})");
  ASSERT_TRUE(a.ok) << a.json;
  const Value reply = parse(a.json);
  EXPECT_EQ(reply["name"], "carol");
  EXPECT_EQ(reply["signing_key"], nullptr);
  EXPECT_TRUE(reply["encryption_key"].get<std::string>().starts_with("bn-enc"));
  EXPECT_EQ(reply["stage"], "pending");
  EXPECT_EQ(calls_of("get_new_verifying_key").size(), 0u);
  EXPECT_EQ(calls_of("get_new_encryption_key").size(), 1u);
  const auto signed_tx = calls_of("sign_transaction");
  ASSERT_EQ(signed_tx.size(), 1u);
  // Each field of the update is either `Retain` or `{"Set": value}`. The keys and the commitment
  // that were not chosen have to be retained, or replacing one key would alter the rest of the
  // record.
  const Value update = signed_tx[0][0]["data"]["BitNameUpdate"];
  EXPECT_EQ(update["signing_pubkey"], "Retain");
  EXPECT_EQ(update["commitment"], "Retain");
  EXPECT_EQ(update["encryption_pubkey"], Value({{"Set", reply["encryption_key"]}}));
  EXPECT_EQ(rotation("carol"), reply);
  // The process did not register carol itself; the successful rotation is what puts the name into
  // `own`.
  EXPECT_EQ(names_file()["own"], Value::array({"carol"}));

  mine();
  expect_identity_changed();
  // The expected job is the reply with a new stage, so the check also proves that txid, keys and
  // start time stay the same.
  Value done = reply;
  done["stage"] = "done";
  EXPECT_EQ(rotation("carol"), done);
}

TEST_F(Rotations, ANameNotHeldAsksForKeysAndStoresNothing) {
  control("fake_name", {{"name", "bob"}, {"path", "/other"}});
  auto& h = start();
  // Puts a job into the store first, so there is something that the refused call could damage. No
  // block is mined, so this job stays pending and the two readings can be compared.
  h.call(1, "rotate_keys", R"({"name":"carol","signing":true,"encryption":false})");
  const Value stored = names_file()["rotations"];
  const auto a = h.call(2, "rotate_keys", R"({"name":"bob","signing":true,"encryption":true})");
  EXPECT_EQ(a.json, error_json("not_your_key", "`bob` is not held by this wallet"));
  // The keys are requested before the missing ownership stops the command. The counts are carol's
  // one signing key plus bob's, 1 + 1 = 2, and bob's encryption key alone, 1.
  EXPECT_EQ(calls_of("get_new_verifying_key").size(), 2u);
  EXPECT_EQ(calls_of("get_new_encryption_key").size(), 1u);
  EXPECT_EQ(names_file()["rotations"], stored);
  EXPECT_EQ(stored.size(), 1u);
}

struct UpdateEnding {
  std::string label;
  std::string kind;  // "rotation" or "profile"
  // A function and not a value, because the txid exists only once the node has mined it. The rows
  // for dropped updates ignore the argument and use a txid unknown to the node.
  std::function<Value(const std::string& mined_txid)> job;  // the pending job written into names.json
  std::string stage;
  std::string reason;
};

void PrintTo(const UpdateEnding& c, std::ostream* os) { *os << c.label; }

class UpdateEndings : public Rotations, public ::testing::WithParamInterface<UpdateEnding> {};

Value rotation_job(const std::string& txid, Value signing, Value encryption) {
  return {{"name", "carol"}, {"txid", txid}, {"signing_key", signing}, {"encryption_key", encryption},
          {"stage", "pending"}, {"started_at_ms", 5}};
}
Value profile_job(const std::string& txid, const std::string& commitment) {
  return {{"name", "carol"}, {"txid", txid}, {"commitment", commitment}, {"socket_addr", "127.0.0.1:4000"},
          {"stage", "pending"}, {"started_at_ms", 5}};
}
// 64 hex digits, half of them letters: zeros look the same in either case, so the `c` half is what
// the upper-case row can change.
const std::string kCommitment = std::string(32, '0') + std::string(32, 'c');

TEST_P(UpdateEndings, EndOnceMined) {
  const UpdateEnding& c = GetParam();
  // The record from SetUp has no commitment. Carol is given again with one and with the same keys,
  // so rotation and profile rows share one record.
  control("fake_name", {{"name", "carol"},
                        {"record", {{"signing_pubkey", svk_}, {"encryption_pubkey", enc_}, {"commitment", kCommitment}}},
                        {"path", kNameJobsWallet}});
  // The transaction is mined and the job written before the process starts, so one pass can settle
  // the job and a single event is awaited.
  const Value job = c.job(mined_txid());
  write_names({{"own", Value::array()},
               {"registrations", Value::array()},
               {"rotations", c.kind == "rotation" ? Value::array({job}) : Value::array()},
               {"profiles", c.kind == "profile" ? Value::array({job}) : Value::array()}});
  start();
  expect_identity_changed();
  const Value stored = names_file()[c.kind == "rotation" ? "rotations" : "profiles"];
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["stage"], c.stage) << stored.dump();
  EXPECT_EQ(stored[0].value("reason", std::string()), c.reason);
}

// Being mined is not enough for `done`: the record must also hold what the job promised. The
// upper-case row has the same digits with C for c and fails, so commitments are compared as text.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateEndings,
    ::testing::Values(
        UpdateEnding{"RotationKeyDiffers", "rotation",
                     [](const std::string& t) { return rotation_job(t, "bn-svk-not-on-chain", nullptr); }, "failed",
                     "The update was mined, but the name doesn't publish the new keys."},
        UpdateEnding{"RotationDropped", "rotation",
                     [](const std::string&) { return rotation_job("never-seen", "bn-svk1", nullptr); }, "failed",
                     "The node dropped the key update. Try again."},
        UpdateEnding{"ProfileCommitted", "profile", [](const std::string& t) { return profile_job(t, kCommitment); },
                     "done", ""},
        UpdateEnding{"ProfileCommitmentUpperCase", "profile",
                     [](const std::string& t) { return profile_job(t, std::string(32, '0') + std::string(32, 'C')); },
                     "failed", "The update was mined, but the name doesn't commit to this profile."},
        UpdateEnding{"ProfileDropped", "profile", [](const std::string&) { return profile_job("never-seen", kCommitment); },
                     "failed", "The node dropped the update. Try again."}),
    [](const auto& info) { return info.param.label; });

TEST_F(Rotations, ADroppedKeyUpdateFails) {
  auto& h = start();
  const auto a = h.call(1, "rotate_keys", R"({"name":"carol","signing":true,"encryption":true})");
  ASSERT_TRUE(a.ok) << a.json;
  // Here the node did know the transaction before losing it, unlike the made-up txid in the table.
  // No block is mined: the drop alone ends the job.
  control("fake_drop_tx", {{"txid", parse(a.json)["txid"]}});
  expect_identity_changed();
  EXPECT_EQ(rotation("carol")["stage"], "failed");
  EXPECT_EQ(rotation("carol")["reason"], "The node dropped the key update. Try again.");
}

// ---- dismissing ----

TEST_F(NameJobs, DismissRemovesOnlyTheExactNamesFinishedJobs) {
  const Value publish = parse(kBothKeys);
  const Value carol_failed = {{"name", "carol"}, {"publish", publish}, {"stage", "failed"}, {"reason", "r"}, {"started_at_ms", 1}};
  const Value dave_done = {{"name", "dave"}, {"publish", publish}, {"stage", "done"}, {"seq_id", "2"}, {"started_at_ms", 1}};
  const Value carol_pending = {{"name", "carol"}, {"txid", "t"}, {"signing_key", "bn-svk1"}, {"encryption_key", nullptr},
                               {"stage", "pending"}, {"started_at_ms", 1}};
  const Value carol_profile = {{"name", "carol"}, {"txid", "t"}, {"commitment", std::string(64, 'a')},
                               {"socket_addr", "127.0.0.1:4000"}, {"stage", "done"}, {"started_at_ms", 1}};
  // Carol has a finished job in two lists and a pending one in the third, and dave a finished one,
  // so both conditions for removal, name and stage, are put to the test.
  const Value file = {{"own", Value::array()},
                      {"registrations", Value::array({carol_failed, dave_done})},
                      {"rotations", Value::array({carol_pending})},
                      {"profiles", Value::array({carol_profile})}};
  write_names(file);
  // The pending rotation would be stepped by the runner: its node does not know it yet.
  script({{"method", "get_transaction_info"}, {"result", {{"confirmations", nullptr}, {"fee_sats", 0}, {"txin", nullptr}}}});
  auto& h = start();
  // Unlike `register_name`, this command does not trim: the leading blank makes it a different
  // name and nothing is removed. The answer is null whether or not a job matched.
  EXPECT_EQ(h.call(1, "dismiss_name_job", R"({"name":" carol"})").json, "null");
  EXPECT_EQ(names_file(), file);
  EXPECT_EQ(h.call(2, "dismiss_name_job", R"({"name":"carol"})").json, "null");
  // Dave's job stays because of its name, carol's rotation because it is still pending.
  Value left = file;
  left["registrations"] = Value::array({dave_done});
  left["profiles"] = Value::array();
  EXPECT_EQ(names_file(), left);

  // names.json cannot be replaced: the answer is null all the same, and the failure is logged.
  fs::remove(names_path());
  fs::create_directories(names_path() / "kept");
  // The process still knows dave's finished job although the file is gone, so this call has
  // something to remove and must try to save.
  EXPECT_EQ(h.call(3, "dismiss_name_job", R"({"name":"dave"})").json, "null");
  // The log is polled for a while, as the line may reach the file a little after the reply.
  EXPECT_TRUE(wait_until([&] { return stderr_text().find("cannot save names") != std::string::npos; }, 2s));
}

}  // namespace
}  // namespace vumo::headless
