// Transaction lookup, block requests and the chain snapshot end to end: vumo-headless as a
// process against the fake node as a process (which also plays the mainchain enforcer), once
// with the file credential store and once with none.

#include <gtest/gtest.h>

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
#include "vumo/core/blake3.hpp"
#include "vumo/core/json.hpp"
#include "vumo/rpc/error.hpp"

namespace vumo::headless {
namespace {

namespace fs = std::filesystem;
using core::Value;
using testing::error_json;
using testing::HeadlessSession;

// Runs vumo-headless on a temporary folder, sends it chain_transaction, chain_request_bmm and
// chain_inspect, and compares the JSON answers, often as exact text, with what the fake node was
// told to say. A test writes settings.json, and names.json where jobs matter, before start(),
// because the process is started on that folder. Scripts and controls are set before the command
// they shape. The fake's request log runs through a whole test, so its size is noted before a
// command and only later entries are counted.
constexpr const char* kChainTipPath = "/cusf.mainchain.v1.ValidatorService/GetChainTip";

struct StoreCase {
  const char* name;
  bool file_store;
};
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

// The fixture is parameterised, so the expectations of each TEST_P must hold with and without a
// credential store. A test calls write_settings() and, if it needs jobs, write_names(), then
// start(), and then talks to the returned session.
class ChainHeadless : public rpc::test_fixture::FakeNodeTest, public ::testing::WithParamInterface<StoreCase> {
 protected:
  static constexpr const char* kWallet = "/w";

  void write_settings(const Value& node) {
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config/settings.json") << Value{{"node", node}}.dump(2);
  }
  void write_names(const std::string& registrations, const std::string& rotations, const std::string& profiles) {
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data/names.json") << R"({"own":[],"registrations":)" << registrations << R"(,"rotations":)"
                                             << rotations << R"(,"profiles":)" << profiles << "}";
  }
  HeadlessSession& start() {
    std::vector<std::string> env;
    if (GetParam().file_store) env.push_back("VUMO_HEADLESS_KEYCHAIN=file:" + (dir_ / "keychain.json").string());
    // The old session goes first: make_unique would otherwise build the new one, on the same
    // folder, while the old one still exists.
    session_.reset();
    session_ = std::make_unique<HeadlessSession>(dir_.path(), env);
    // Waited for in both store cases, so that no command is sent before the process has reported
    // on its keychain. The text stops short of the closing brace and leaves open what else the
    // event carries.
    session_->wait_for_line(R"({"event":"keychain-ready")");
    return *session_;
  }
  static Value parsed(const HeadlessSession::Answer& a) {
    auto v = core::json_parse_value(a.json);
    EXPECT_TRUE(v.has_value()) << a.json;
    return v ? *v : Value();
  }
  // The logged requests from `from` on whose method is `method`.
  static std::vector<Value> logged(std::size_t from, const std::string& method) {
    const Value log = requests();
    std::vector<Value> out;
    for (std::size_t i = from; i < log.size(); ++i)
      if (log[i]["method"] == method) out.push_back(log[i]);
    return out;
  }
  // A URL for connections that must fail. The port is asked for anew on each call, so a test that
  // compares the URL with a message keeps the result in a variable, as `nobody` does below.
  static std::string stopped_url() { return "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/"; }

  test::TempDir dir_;
  std::unique_ptr<HeadlessSession> session_;
};

INSTANTIATE_TEST_SUITE_P(Stores, ChainHeadless,
                         ::testing::Values(StoreCase{"FileStore", true}, StoreCase{"NoStore", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ChainHeadless, TransactionLookupAnswersByTheNodesAnswer) {
  write_settings({{"url", url(kWallet)}, {"mainchain_url", ""}});
  auto& h = start();
  const std::string rpc_failure = rpc::RpcError::rpc("get_transaction_info", "boom", {}, -32000).display();
  // An empty `json` means that only the error kind is checked, not the message.
  struct Row {
    const char* label;
    std::optional<Value> script;  // what get_transaction_info answers; none: the fake's own answer
    std::string txid;
    bool ok;
    std::string json;
  };
  // A reply with no confirmations gives null, not 0, together with `confirmed` false. The expected
  // texts are compared whole, so the order of their keys counts too.
  const std::vector<Row> rows = {
      {"in a block", Value{{"result", Value::parse(R"({"confirmations":3,"fee_sats":250,"txin":{"block_hash":"bh","idx":1}})")}},
       "t1", true, R"({"confirmations":3,"confirmed":true,"fee_sats":250,"txid":"t1"})"},
      {"waiting", Value{{"result", Value::parse(R"({"fee_sats":7})")}}, "t2", true,
       R"({"confirmations":null,"confirmed":false,"fee_sats":7,"txid":"t2"})"},
      {"unknown", std::nullopt, std::string(64, 'a'), false,
       error_json("not_found", "This node has never seen that transaction.")},
      {"spaces are sent as they are", Value{{"error", {{"code", -32000}, {"message", "boom"}}}}, " t3 ", false,
       error_json("node", rpc_failure)},
      {"an unreadable answer", Value{{"result", "nonsense"}}, "t4", false, ""},
      {"an HTTP error", Value{{"http", {{"status", 500}, {"body", "down"}}}}, "t5", false,
       error_json("node", rpc::RpcError::http(500, "down").display())},
  };
  int id = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    if (r.script) {
      // The row is const, so a copy gets the method. `times` 1 lets the answer serve one request
      // and be gone before the next row; the "unknown" row relies on that to get the fake's own
      // answer.
      Value s = *r.script;
      s["method"] = "get_transaction_info";
      s["times"] = 1;
      script(s);
    }
    const std::size_t before = requests().size();
    const auto answer = h.call(++id, "chain_transaction", Value{{"txid", r.txid}}.dump());
    EXPECT_EQ(answer.ok, r.ok) << answer.json;
    if (r.json.empty()) {
      EXPECT_EQ(parsed(answer)["kind"], "node") << answer.json;
    } else {
      EXPECT_EQ(answer.json, r.json);
    }
    const auto calls = logged(before, "get_transaction_info");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["params"], Value::array({r.txid}));
  }
  const auto missing = h.call(++id, "chain_transaction", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("missing required key txid"), std::string::npos) << missing.json;

  // The running process is pointed at a dead URL, so the calls below also show that saved settings
  // apply without a restart.
  ASSERT_TRUE(h.call(++id, "save_settings", Value{{"update", {{"node", {{"url", stopped_url()}}}}}}.dump()).ok);
  const Value stopped = parsed(h.call(++id, "chain_transaction", R"({"txid":"t1"})"));
  EXPECT_EQ(stopped["kind"], "node");
  EXPECT_TRUE(stopped["message"].get<std::string>().starts_with("cannot reach the BitNames node at ")) << stopped;
  // Same cause, other kind: a block request wraps the connection failure as `bmm_failed` but keeps
  // the message. Both calls use the one URL saved above, so the texts can be equal.
  const Value bmm = parsed(h.call(++id, "chain_request_bmm", "{}"));
  EXPECT_EQ(bmm["kind"], "bmm_failed");
  EXPECT_EQ(bmm["message"], stopped["message"]);
}

// Two requests in a row must reach the node as two `mine` calls with empty parameters: the second
// is neither merged with the first nor refused.
TEST_P(ChainHeadless, EachBlockRequestIsOneMineCall) {
  write_settings({{"url", url(kWallet)}, {"mainchain_url", ""}});
  auto& h = start();
  const std::string asked = R"("Asked for a block. It lands when a mainchain block carries the bid.")";
  const std::size_t before = requests().size();
  const auto first = h.call(1, "chain_request_bmm", "{}");
  const auto second = h.call(2, "chain_request_bmm", "{}");
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.json, asked);
  EXPECT_EQ(second.json, asked);
  const auto mines = logged(before, "mine");
  ASSERT_EQ(mines.size(), 2u);
  for (const auto& m : mines) EXPECT_EQ(m["params"], Value::array());

  script({{"method", "mine"}, {"times", 1}, {"error", {{"code", -32000}, {"message", "no mainchain"}}}});
  EXPECT_EQ(h.call(3, "chain_request_bmm", "{}").json,
            error_json("bmm_failed", rpc::RpcError::rpc("mine", "no mainchain", {}, -32000).display()));
}

TEST_P(ChainHeadless, InspectionAsksTheNodeAtOnceAndTheEnforcerWithoutCredentials) {
  control("fake_auth", {{"basic", "u:node-pw"}});
  // The extra slashes are there to be dropped: the request below has to arrive at /e followed by
  // kChainTipPath, with a single slash between.
  const std::string enforcer = url("/e///");
  write_settings({{"url", url(kWallet)}, {"auth_kind", "basic"}, {"username", "u"}, {"mainchain_url", enforcer}});
  auto& h = start();
  // settings.json holds no password, so it is handed over by command. This has to work in the
  // NoStore case too, where no keychain file was given.
  ASSERT_TRUE(h.call(1, "save_settings",
                     Value{{"update", {{"node", {{"url", url(kWallet)}, {"auth_kind", "basic"}, {"username", "u"},
                                                 {"mainchain_url", enforcer}}},
                                       {"secret", "node-pw"}}}}
                         .dump())
                  .ok);
  // These three give the numbers expected below: two blocks make the sidechain height 2, the
  // funding becomes wealth_sats 1234, and the enforcer's height is the mainchain's.
  control("fake_mine", {{"blocks", 2}});
  control("fake_fund", {{"path", kWallet}, {"sats", 1234}});
  control("fake_enforcer", {{"height", 812345}});
  // Each answer is held back 1.5 seconds. Asked in turn, the second question would arrive only
  // after the first answer, at about 1500 ms; asked together, the five arrive well before the
  // first answer leaves.
  for (const char* m : {"getblockcount", "get_best_sidechain_block_hash", "get_best_mainchain_block_hash",
                        "sidechain_wealth", "pending_withdrawal_bundle"})
    script({{"method", m}, {"times", 1}, {"delay_ms", 1500}});

  const std::size_t before = requests().size();
  const auto answer = h.call(2, "chain_inspect", "{}");
  ASSERT_TRUE(answer.ok) << answer.json;
  const Value log = requests();
  // Five node questions, one GetChainTip and one get_bmm_inclusions make seven. The loop below
  // indexes the log, so a shorter one must stop the test here.
  ASSERT_GE(log.size(), before + 7) << log.dump();
  double last_arrival = 0, first_answer = 1e300;
  // Reads the first five entries after `before`. If they arrive at 0 to 20 ms and the earliest
  // answer leaves at 1500 ms, 20 < 1500 passes; a question that waits for another's answer makes
  // last_arrival the larger one.
  for (std::size_t i = before; i < before + 5; ++i) {
    last_arrival = std::max(last_arrival, log[i]["arrived_ms"].get<double>());
    first_answer = std::min(first_answer, log[i]["answered_ms"].get<double>());
  }
  EXPECT_LT(last_arrival, first_answer) << "the five questions were not asked together";

  const auto tips = logged(before, "GetChainTip");
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0]["path"], std::string("/e") + kChainTipPath);
  EXPECT_EQ(tips[0]["http_method"], "POST");
  EXPECT_EQ(tips[0]["body"], "{}");
  EXPECT_EQ(tips[0]["headers"]["content-type"], "application/json");
  // The node's Basic credentials must not travel to the enforcer, while the node's own requests,
  // checked next, must carry them.
  EXPECT_EQ(tips[0]["authorization"], nullptr);
  for (const auto& m : logged(before, "getblockcount")) EXPECT_NE(m["authorization"], nullptr);

  const Value got = parsed(answer);
  const auto bmm = logged(before, "get_bmm_inclusions");
  ASSERT_EQ(bmm.size(), 1u);
  // The parameter is the mainchain hash from the node's answer, so this question can't go out with
  // the first five; it has to wait for one of them.
  EXPECT_EQ(bmm[0]["params"], Value::array({got["mainchain"]["hash"]}));
  EXPECT_EQ(got["mainchain"]["height"], 812345);
  EXPECT_EQ(got["mainchain"]["error"], nullptr);
  EXPECT_EQ(got["sidechain"]["height"], 2);
  EXPECT_EQ(got["sidechain"]["error"], nullptr);
  EXPECT_EQ(got["mainchain"]["hash"],
            core::blake3_hex(core::as_bytes("mainchain " + got["sidechain"]["hash"].get<std::string>())));
  EXPECT_EQ(got["bmm_inclusions"], Value::array({got["sidechain"]["hash"]}));
  EXPECT_EQ(got["wealth_sats"], 1234);
  EXPECT_EQ(got["withdrawal_bundle"], false);
  EXPECT_EQ(got["jobs"], Value::array());
  // The parsed checks above ignore key order; these comparisons fix the order and the separators
  // of the text as well.
  EXPECT_TRUE(answer.json.starts_with(R"({"mainchain":{"height":812345,"hash":")")) << answer.json;
  EXPECT_NE(answer.json.find(R"(,"error":null},"sidechain":{"height":2,"hash":")"), std::string::npos);
  EXPECT_TRUE(answer.json.ends_with(R"(,"wealth_sats":1234,"withdrawal_bundle":false,"bmm_inclusions":[")" +
                                    got["sidechain"]["hash"].get<std::string>() + R"("],"jobs":[]})"))
      << answer.json;

  // A pending bundle of any shape counts.
  int id = 10;
  // An empty list and 0 would count as nothing if the command looked at the value's content; here
  // both must still give true.
  for (const char* bundle : {R"({"x":1})", "[]", "0"}) {
    SCOPED_TRACE(bundle);
    script({{"method", "pending_withdrawal_bundle"}, {"times", 1}, {"result", Value::parse(bundle)}});
    EXPECT_EQ(parsed(h.call(++id, "chain_inspect", "{}"))["withdrawal_bundle"], true);
  }
}

TEST_P(ChainHeadless, EnforcerAnswersAndSettings) {
  write_settings({{"url", url(kWallet)}, {"mainchain_url", ""}});
  auto& h = start();
  const std::string enforcer = url("/e///");
  const std::string no_answer = "no enforcer answered at " + enforcer;
  const std::string nobody = stopped_url();
  // `height` and `error` are JSON texts, so a bare null means no value and an expected message
  // includes its quotes. `requests` counts what the fake logged, which is 0 for a URL that leads
  // elsewhere.
  struct Row {
    const char* label;
    std::string mainchain_url;
    std::optional<Value> http;  // the enforcer's scripted answer
    std::size_t requests;
    std::string height, error;
  };
  const auto body = [](const std::string& height) {
    return std::string(R"({"blockHeaderInfo":{"height":)") + height + "}}";
  };
  // 4294967301 is 2^32 + 5, so its low 32 bits are 5. 1e3 is refused although its value is whole.
  // A blank URL means no enforcer is set up and gives no error, while a text that isn't a URL
  // does. The HTTP status isn't considered: a 500 with a height counts.
  const std::vector<Row> rows = {
      {"an error status with a height", enforcer, Value{{"status", 500}, {"body", body("7")}}, 1, "7", "null"},
      {"a height beyond 32 bits keeps its low bits", enforcer, Value{{"body", body("4294967301")}}, 1, "5", "null"},
      {"a text", enforcer, Value{{"body", body(R"("5")")}}, 1, "null", Value(no_answer).dump()},
      {"negative", enforcer, Value{{"body", body("-1")}}, 1, "null", Value(no_answer).dump()},
      {"a fraction", enforcer, Value{{"body", body("1.5")}}, 1, "null", Value(no_answer).dump()},
      {"an exponent", enforcer, Value{{"body", body("1e3")}}, 1, "null", Value(no_answer).dump()},
      {"not JSON", enforcer, Value{{"body", "<html>"}}, 1, "null", Value(no_answer).dump()},
      {"no height", enforcer, Value{{"body", R"({"blockHeaderInfo":{}})"}}, 1, "null", Value(no_answer).dump()},
      {"blank", "   ", std::nullopt, 0, "null", "null"},
      {"nothing listening", nobody, std::nullopt, 0, "null", Value("no enforcer answered at " + nobody).dump()},
      {"not a URL", "enforcer", std::nullopt, 0, "null", R"("no enforcer answered at enforcer")"},
  };
  int id = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    if (r.http) script({{"method", "GetChainTip"}, {"times", 1}, {"http", *r.http}});
    ASSERT_TRUE(h.call(++id, "save_settings",
                       Value{{"update", {{"node", {{"url", url(kWallet)}, {"mainchain_url", r.mainchain_url}}}}}}.dump())
                    .ok);
    const std::size_t before = requests().size();
    const Value got = parsed(h.call(++id, "chain_inspect", "{}"));
    EXPECT_EQ(got["mainchain"]["height"].dump(), r.height);
    EXPECT_EQ(got["mainchain"]["error"].dump(), r.error);
    EXPECT_EQ(logged(before, "GetChainTip").size(), r.requests);
  }
  // Without a mainchain block hash nothing is asked about inclusions.
  const std::size_t before = requests().size();
  // Still on the last row's settings, and no block has been mined in this test, so the node has no
  // mainchain hash to give.
  const Value empty = parsed(h.call(++id, "chain_inspect", "{}"));
  EXPECT_EQ(empty["mainchain"]["hash"], nullptr);
  EXPECT_EQ(empty["bmm_inclusions"], Value::array());
  EXPECT_TRUE(logged(before, "get_bmm_inclusions").empty());
}

// Jobs as names.json holds them: all finished, so the process's own job runner leaves them (and
// the node) alone and every question about them is this command's.
std::string finished_registrations() {
  // carol's start time, 5, is shared with bob's and alice's jobs below to make a tie; dave's 9 is
  // the newest of the lot. seq_id is a string here and turns up in the detail as "registered as
  // 17".
  return R"([{"name":"carol","publish":{"signing_key":true,"encryption_key":false,"socket_addr_v4":null},)"
         R"("stage":"done","seq_id":"17","started_at_ms":5},)"
         R"({"name":"dave","publish":{"signing_key":false,"encryption_key":true,"socket_addr_v4":null},)"
         R"("stage":"failed","reason":"it went wrong","started_at_ms":9}])";
}
std::string finished_rotations(const std::string& mined, const std::string& unknown) {
  return R"([{"name":"bob","txid":")" + mined +
         R"(","signing_key":null,"encryption_key":"bn-enc-x","stage":"done","started_at_ms":5},)"
         R"({"name":"erin","txid":")" + unknown +
         R"(","signing_key":"bn-svk","encryption_key":null,"stage":"failed","reason":"dropped","started_at_ms":3}])";
}
std::string finished_profiles(const std::string& waiting) {
  return R"([{"name":"alice","txid":")" + waiting + R"(","commitment":")" + std::string(64, 'c') +
         R"(","socket_addr":"9.8.7.6:443","stage":"done","started_at_ms":5}])";
}

TEST_P(ChainHeadless, JobsNewestFirstWithTheirTransactions) {
  auto reserve = [&](const std::string& name) {
    auto c = client_at(url(kWallet));
    return rpc::call_value(*c, "reserve_bitname", Value::array({name})).value().get<std::string>();
  };
  const std::string mined = reserve("bob");
  // The block is made between the two reservations, so bob's transaction is in it and alice's is
  // still waiting. Moving this line would change the expected `confirmed` values.
  control("fake_mine", Value::array());
  const std::string waiting = reserve("alice");
  write_names(finished_registrations(), finished_rotations(mined, "unknown-tx"), finished_profiles(waiting));
  write_settings({{"url", url(kWallet)}, {"mainchain_url", ""}});
  auto& h = start();

  // Start times run 9, 5, 5, 5, 3. The three jobs at 5 keep walking order: registrations, then key
  // rotations, then profiles. The finished registrations carry no txid, so their confirmed state
  // is null.
  const std::string expected_jobs =
      R"([{"kind":"registration","name":"dave","txid":null,"confirmed":null,"detail":"failed: it went wrong","started_at_ms":9},)"
      R"({"kind":"registration","name":"carol","txid":null,"confirmed":null,"detail":"registered as 17","started_at_ms":5},)"
      R"({"kind":"key rotation","name":"bob","txid":")" + mined +
      R"(","confirmed":true,"detail":"new keys are live","started_at_ms":5},)"
      R"({"kind":"profile","name":"alice","txid":")" + waiting +
      R"(","confirmed":false,"detail":"published and committed","started_at_ms":5},)"
      R"({"kind":"key rotation","name":"erin","txid":"unknown-tx","confirmed":null,"detail":"failed: dropped","started_at_ms":3}])";
  const std::size_t before = requests().size();
  const auto answer = h.call(1, "chain_inspect", "{}");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_TRUE(answer.json.ends_with(R"("jobs":)" + expected_jobs + "}")) << answer.json;
  // One question per job with a transaction, in walking order; none for the registrations.
  std::vector<Value> asked;
  for (const auto& c : logged(before, "get_transaction_info")) asked.push_back(c["params"]);
  // erin is asked about before alice here although alice is listed first: the walk takes both key
  // rotations before the profile.
  EXPECT_EQ(asked, (std::vector<Value>{Value::array({mined}), Value::array({"unknown-tx"}), Value::array({waiting})}));

  // A stopped node: still a whole reply, the jobs listed with nothing confirmed.
  control("fake_enforcer", {{"height", 99}});
  ASSERT_TRUE(h.call(2, "save_settings",
                     Value{{"update", {{"node", {{"url", stopped_url()}, {"mainchain_url", url("/")}}}}}}.dump())
                  .ok);
  const Value down = parsed(h.call(3, "chain_inspect", "{}"));
  EXPECT_EQ(down["mainchain"]["height"], 99);
  // The height comes from the enforcer and the hash from the node, so one is known and the other
  // isn't.
  EXPECT_EQ(down["mainchain"]["hash"], nullptr);
  EXPECT_EQ(down["sidechain"]["height"], nullptr);
  EXPECT_EQ(down["sidechain"]["hash"], nullptr);
  EXPECT_TRUE(down["sidechain"]["error"].get<std::string>().starts_with("cannot reach the BitNames node at "))
      << down.dump();
  EXPECT_EQ(down["wealth_sats"], nullptr);
  EXPECT_EQ(down["withdrawal_bundle"], false);
  EXPECT_EQ(down["bmm_inclusions"], Value::array());
  ASSERT_EQ(down["jobs"].size(), 5u);
  // null means it couldn't be learned, as opposed to false for a transaction known to be waiting.
  for (const auto& job : down["jobs"]) EXPECT_EQ(job["confirmed"], nullptr) << job.dump();
}

TEST_P(ChainHeadless, JobsOfEveryStageAndTiesInWalkingOrder) {
  auto reserve = [&](const std::string& name) {
    auto c = client_at(url(kWallet));
    return rpc::call_value(*c, "reserve_bitname", Value::array({name})).value().get<std::string>();
  };
  // Transactions still waiting for a block, so the job runner leaves these jobs where they are.
  const std::string t1 = reserve("n1"), t2 = reserve("n2"), t3 = reserve("n3"), t4 = reserve("n4");
  // n1, n2 and n3 share the time 40 and n4 has 41, so n4 comes first and the others follow in
  // walking order.
  write_names(R"([{"name":"n1","publish":{"signing_key":true,"encryption_key":true,"socket_addr_v4":null},)"
              R"("stage":"reserving","txid":")" + t1 + R"(","started_at_ms":40},)"
              R"({"name":"n2","publish":{"signing_key":true,"encryption_key":true,"socket_addr_v4":null},)"
              R"("stage":"registering","txid":")" + t2 + R"(","signing_key":"k","encryption_key":null,"started_at_ms":40}])",
              R"([{"name":"n3","txid":")" + t3 +
                  R"(","signing_key":null,"encryption_key":"e","stage":"pending","started_at_ms":40}])",
              R"([{"name":"n4","txid":")" + t4 + R"(","commitment":")" + std::string(64, 'd') +
                  R"(","socket_addr":"1.2.3.4:5","stage":"pending","started_at_ms":41}])");
  write_settings({{"url", url(kWallet)}, {"mainchain_url", ""}});
  auto& h = start();
  const Value jobs = parsed(h.call(1, "chain_inspect", "{}"))["jobs"];
  struct Expected {
    const char* kind;
    std::string name, txid, detail;
  };
  const Expected expected[] = {
      {"profile", "n4", t4, "commitment sent, waiting for a block"},
      {"registration", "n1", t1, "reserving the name"},
      {"registration", "n2", t2, "registering, with your keys"},
      {"key rotation", "n3", t3, "new keys, waiting for a block"},
  };
  ASSERT_EQ(jobs.size(), std::size(expected)) << jobs.dump();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(jobs[i]["kind"], expected[i].kind);
    EXPECT_EQ(jobs[i]["name"], expected[i].name);
    EXPECT_EQ(jobs[i]["txid"], expected[i].txid);
    EXPECT_EQ(jobs[i]["confirmed"], false);
    EXPECT_EQ(jobs[i]["detail"], expected[i].detail);
  }
}

}  // namespace
}  // namespace vumo::headless
