// Node settings, node status and the connection trial end to end: vumo-headless as a process
// against the fake node as a process, once with the file credential store and once with none.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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
#include "vumo/core/aead.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/json.hpp"
#include "vumo/headless/file_credential_store.hpp"
#include "vumo/rpc/error.hpp"

namespace vumo::headless {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::Value;
using testing::HeadlessSession;

struct NodeStoreCase {
  const char* name;
  bool file_store;
};
void PrintTo(const NodeStoreCase& c, std::ostream* os) { *os << c.name; }

std::string basic_header(const std::string& user_and_password) {
  return "Basic " + core::base64_encode(core::as_bytes(user_and_password));
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class NodeSettingsHeadless : public rpc::test_fixture::FakeNodeTest, public ::testing::WithParamInterface<NodeStoreCase> {
 protected:
  static constexpr const char* kWallet = "/w";

  fs::path settings_path() const { return dir_ / "config/settings.json"; }
  fs::path keychain() const { return dir_ / "keychain.json"; }

  void write_settings(const Value& node) {
    fs::create_directories(dir_ / "config");
    std::ofstream(settings_path()) << Value{{"node", node}}.dump(2);
  }

  HeadlessSession& start(std::vector<std::string> env = {}) {
    if (GetParam().file_store) env.push_back("VUMO_HEADLESS_KEYCHAIN=file:" + keychain().string());
    session_.reset();
    session_ = std::make_unique<HeadlessSession>(dir_.path(), env);
    session_->wait_for_line(R"({"event":"keychain-ready")");
    return *session_;
  }

  // The node secret the credential store holds; none without a store.
  std::optional<std::string> stored_secret() const {
    if (!GetParam().file_store) return std::nullopt;
    FileCredentialStore store(keychain());
    auto entry = store.entry(app::credential_service_name_for(dir_.path().string()), app::kNodeSecretEntry);
    if (!entry) return std::nullopt;
    auto secret = (*entry)->get_secret();
    if (!secret) return std::nullopt;
    return *secret;
  }
  std::string file_or_empty(const fs::path& p) const { return fs::exists(p) ? test::read_file(p) : std::string(); }

  static Value parsed(const HeadlessSession::Answer& a) {
    auto v = core::json_parse_value(a.json);
    EXPECT_TRUE(v.has_value()) << a.json;
    return v ? *v : Value();
  }
  // The Authorization header of the last node call logged, null when none was sent.
  static Value last_authorization() {
    const Value log = requests();
    return log.empty() ? Value("no request") : log.back()["authorization"];
  }
  std::string expected_storage() const { return GetParam().file_store ? "keychain" : "session_only"; }

  test::TempDir dir_;
  std::unique_ptr<HeadlessSession> session_;
};

INSTANTIATE_TEST_SUITE_P(Stores, NodeSettingsHeadless,
                         ::testing::Values(NodeStoreCase{"FileStore", true}, NodeStoreCase{"NoStore", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(NodeSettingsHeadless, SecretRulesOfSuccessiveSaves) {
  control("fake_auth", {{"basic", "u:pw-one"}});
  write_settings({{"url", url(kWallet)}, {"auth_kind", "basic"}, {"username", "u"}});
  auto* h = &start();
  const Value first_view = parsed(h->call(1, "get_settings", "{}"));
  EXPECT_EQ(first_view["has_secret"], false);
  EXPECT_EQ(first_view["default_url"], "http://127.0.0.1:6002");

  struct Step {
    const char* label;
    std::string auth;
    std::optional<Value> secret;  // none: the key is left out
    bool restart_before_status;
    bool has_secret;
    std::optional<std::string> stored;  // with the file store
    Value authorization;                // what the next node_status sends
  };
  const std::string pw1 = basic_header("u:pw-one");
  const std::string pw2 = basic_header("u:pw-two");
  const std::vector<Step> steps = {
      {"basic with a secret", "basic", Value("pw-one"), false, true, "pw-one", pw1},
      {"basic without one keeps it", "basic", std::nullopt, false, true, "pw-one", pw1},
      {"basic with null keeps it", "basic", Value(nullptr), false, true, "pw-one", pw1},
      {"bearer with an empty one forgets", "bearer", Value(""), false, false, std::nullopt, Value("Bearer")},
      {"basic with a new one", "basic", Value("pw-two"), false, true, "pw-two", pw2},
      {"after a restart", "basic", std::nullopt, true, GetParam().file_store,
       GetParam().file_store ? std::optional<std::string>("pw-two") : std::nullopt,
       GetParam().file_store ? Value(pw2) : Value(basic_header("u:"))},
      {"none with a secret forgets", "none", Value("forget-me-secret"), false, false, std::nullopt, Value(nullptr)},
  };
  int id = 10;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    if (s.restart_before_status) h = &start();
    Value update = {{"node", {{"url", url(kWallet)}, {"auth_kind", s.auth}, {"username", "u"}}}};
    if (s.secret) update["secret"] = *s.secret;
    const auto saved = h->call(++id, "save_settings", Value{{"update", update}}.dump());
    ASSERT_TRUE(saved.ok) << saved.json;
    const Value view = parsed(saved);
    EXPECT_EQ(view["has_secret"], s.has_secret);
    EXPECT_EQ(view["secret_storage"], expected_storage());
    EXPECT_EQ(view["node"]["auth_kind"], s.auth);
    EXPECT_EQ(parsed(h->call(++id, "get_settings", "{}")), view);
    if (GetParam().file_store) {
      EXPECT_EQ(stored_secret(), s.stored);
    }

    const auto status = h->call(++id, "node_status", "{}");
    ASSERT_TRUE(status.ok) << status.json;
    const Value sent = last_authorization();
    // An empty bearer token leaves nothing after the scheme; how much white space follows it is
    // the HTTP client's choice.
    if (s.authorization == Value("Bearer")) {
      EXPECT_TRUE(sent.is_string() && sent.get<std::string>().starts_with("Bearer")) << sent.dump();
    } else {
      EXPECT_EQ(sent, s.authorization);
    }
    // The node takes only the first password.
    EXPECT_EQ(parsed(status)["reachable"], s.authorization == Value(pw1));

    // No reply and no byte of the settings file carries a secret.
    for (const char* secret : {"pw-one", "pw-two", "forget-me-secret"}) {
      EXPECT_EQ(saved.json.find(secret), std::string::npos) << saved.json;
      EXPECT_EQ(test::read_file(settings_path()).find(secret), std::string::npos);
    }
  }
}

TEST_P(NodeSettingsHeadless, SavedTimeoutsAndRefusedSavesLeaveEverythingElse) {
  write_settings({{"url", url(kWallet)}, {"auth_kind", "bearer"}});
  auto& h = start();
  ASSERT_TRUE(h.call(1, "save_settings",
                     Value{{"update", {{"node", {{"url", url(kWallet)}, {"auth_kind", "bearer"}}}, {"secret", "tok-1"}}}}
                         .dump())
                  .ok);

  // 0 is shown and stored as 0, while the client waits one second.
  for (std::uint64_t secs : {1000u, 0u}) {
    const auto saved = h.call(2 + static_cast<int>(secs), "save_settings",
                              Value{{"update", {{"node", {{"url", url(kWallet)}, {"auth_kind", "bearer"}, {"timeout_secs", secs}}}}}}.dump());
    ASSERT_TRUE(saved.ok) << saved.json;
    EXPECT_EQ(parsed(saved)["node"]["timeout_secs"], secs);
    EXPECT_EQ(core::json_parse_value(test::read_file(settings_path())).value()["node"]["timeout_secs"], secs);
  }
  script({{"method", "getblockcount"}, {"times", 1}, {"delay_ms", 2500}});
  const Value slow = parsed(h.call(5, "node_status", "{}"));
  EXPECT_EQ(slow["reachable"], false);
  EXPECT_EQ(slow["error"]["kind"], "unreachable");
  EXPECT_EQ(slow["error"]["message"], rpc::RpcError::timeout(url(kWallet), 1s).display());

  const std::string settings_before = test::read_file(settings_path());
  const std::string keychain_before = file_or_empty(keychain());
  const Value view_before = parsed(h.call(6, "get_settings", "{}"));
  struct Refusal {
    const char* label;
    std::function<void()> arrange;
    std::string url;
    std::string auth_kind;
    std::string secret;
    std::string kind;
    std::string message_start;
  };
  const Refusal refusals[] = {
      {"ftp URL", [] {}, "ftp://127.0.0.1:21/", "none", "tok-2", "config", "invalid node endpoint: "},
      // It would end the authorization header and begin one of the pasted text's choosing.
      {"token with a line break", [] {}, url(kWallet), "bearer", "tok-2\r\nX-Injected: yes", "config",
       "invalid node endpoint: the node token cannot hold a line break"},
      // Never sent, and it would sit in settings.json in the clear.
      {"credentials in the URL", [] {}, "http://rpcuser:Secr3tPass@127.0.0.1:1/w", "none", "tok-2", "config",
       "invalid node endpoint: http://127.0.0.1:1/w: a user name or password in the address is never sent"},
      {"unwritable settings file",
       [&] {
         fs::remove(settings_path());
         fs::create_directories(settings_path() / "in-the-way");
       },
       "http://127.0.0.1:1/", "none", "tok-2", "internal", "cannot save settings: "},
  };
  int id = 10;
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.label);
    r.arrange();
    const auto refused =
        h.call(++id, "save_settings",
               Value{{"update", {{"node", {{"url", r.url}, {"auth_kind", r.auth_kind}}}, {"secret", r.secret}}}}.dump());
    ASSERT_FALSE(refused.ok) << refused.json;
    const Value error = parsed(refused);
    EXPECT_EQ(error["kind"], r.kind);
    EXPECT_TRUE(error["message"].get<std::string>().starts_with(r.message_start)) << refused.json;
    EXPECT_GT(error["message"].get<std::string>().size(), r.message_start.size());
    EXPECT_EQ(parsed(h.call(++id, "get_settings", "{}")), view_before);
    EXPECT_EQ(file_or_empty(keychain()), keychain_before);
    if (fs::is_regular_file(settings_path())) {
      EXPECT_EQ(test::read_file(settings_path()), settings_before);
    }
    if (GetParam().file_store) {
      EXPECT_EQ(stored_secret(), "tok-1");
    }
    // The old client: the old URL with the old secret.
    const Value status = parsed(h.call(++id, "node_status", "{}"));
    EXPECT_EQ(status["endpoint"], url(kWallet));
    EXPECT_EQ(status["reachable"], true);
    EXPECT_EQ(last_authorization(), "Bearer tok-1");
  }
}

TEST_P(NodeSettingsHeadless, StatusAsksFourQuestionsAtOnceAndReportsEachOnItsOwn) {
  write_settings({{"url", url(kWallet)}});
  auto& h = start({"VUMO_LOG=info,bitnames_rpc=debug"});
  control("fake_mine", {{"blocks", 3}});
  control("fake_fund", {{"path", kWallet}, {"sats", 5000}});

  // All four wait two seconds at the node: every one has arrived before the first answer leaves.
  // The background tasks' own calls (a wallet pass) may come meanwhile and are not counted.
  const std::vector<std::string> asked = {"getblockcount", "get_wallet_master_xvk", "balance", "list_peers"};
  for (const auto& m : asked) script({{"method", m}, {"times", 1}, {"delay_ms", 2000}});
  const std::size_t before = requests().size();
  const Value status = parsed(h.call(1, "node_status", "{}"));
  const Value all = requests();
  Value log = Value::array();
  for (std::size_t i = before; i < all.size(); ++i)
    if (std::find(asked.begin(), asked.end(), all[i]["method"].get<std::string>()) != asked.end()) log.push_back(all[i]);
  ASSERT_EQ(log.size(), 4u) << all.dump();
  double last_arrival = 0, first_answer = 1e300;
  for (const Value& request : log) {
    last_arrival = std::max(last_arrival, request["arrived_ms"].get<double>());
    first_answer = std::min(first_answer, request["answered_ms"].get<double>());
  }
  EXPECT_LT(last_arrival, first_answer);
  EXPECT_EQ(status["endpoint"], url(kWallet));
  EXPECT_EQ(status["reachable"], true);
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["block_count"], 3);
  EXPECT_EQ(status["has_seed"], true);
  EXPECT_EQ(status["balance"], Value::parse(R"({"ok":{"total_sats":5000,"available_sats":5000}})"));
  EXPECT_EQ(status["peers"], Value::parse(R"({"ok":[]})"));
  EXPECT_GT(status["checked_at_ms"].get<std::uint64_t>(), 1'600'000'000'000u);
  // The keys in their order.
  const auto first = h.call(2, "node_status", "{}");
  EXPECT_TRUE(first.json.starts_with(R"({"endpoint":")" + url(kWallet) + R"(","checked_at_ms":)")) << first.json;
  EXPECT_NE(first.json.find(R"(,"reachable":true,"error":null,"block_count":3,"has_seed":true,"balance":)"),
            std::string::npos)
      << first.json;
  EXPECT_TRUE(first.json.ends_with(R"("balance":{"ok":{"total_sats":5000,"available_sats":5000}},"peers":{"ok":[]}})"))
      << first.json;
  session_.reset();
  const std::string logged = test::read_file(dir_ / "stderr.log");
  std::size_t calls = 0;
  for (const auto& m : asked) calls += count_of(logged, "rpc call method=" + m + " ");
  EXPECT_EQ(calls, 8u);
}

TEST_P(NodeSettingsHeadless, StatusRowsForEachKindOfAnswer) {
  write_settings({{"url", url(kWallet)}});
  auto& h = start();
  const std::string stopped = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/";
  const std::string unsupported =
      R"({"kind":"unsupported","message":)" +
      testing::json_text(rpc::RpcError::rpc("getblockcount", "Method not found", {}, -32601).display()) + "}";
  struct Row {
    const char* label;
    std::vector<Value> scripts;
    std::string node_url;  // empty: the fake node
    std::string reachable, error, block_count, has_seed, balance, peers;
  };
  const std::string no_seed_balance = R"({"ok":{"total_sats":0,"available_sats":0}})";
  const std::vector<Row> rows = {
      {"block count unsupported",
       {{{"method", "getblockcount"}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}},
       "", "true", unsupported, "null", "true", no_seed_balance, R"({"ok":[]})"},
      {"no seed",
       {{{"method", "get_wallet_master_xvk"}, {"error", {{"code", -32000}, {"message", "wallet does not have a seed"}}}}},
       "", "true", "null", "0", "false", no_seed_balance, R"({"ok":[]})"},
      {"seed question unsupported, peers of every status",
       {{{"method", "get_wallet_master_xvk"}, {"error", {{"code", -32601}, {"message", "Method not found"}}}},
        {{"method", "list_peers"},
         {"result", Value::parse(R"([{"address":"1.2.3.4:4000","status":"Unknown"},)"
                                 R"({"address":"5.6.7.8:4000","status":{"Connected":null}},)"
                                 R"({"address":"9.9.9.9:4000","status":"connected"}])")}}},
       "", "true", "null", "0", "null", no_seed_balance,
       R"({"ok":[{"address":"1.2.3.4:4000","status":"Unknown"},{"address":"5.6.7.8:4000","status":"Connected"},)"
       R"({"address":"9.9.9.9:4000","status":"Unknown"}]})"},
      {"balance fails on its own",
       {{{"method", "balance"}, {"error", {{"code", -32000}, {"message", "busy"}}}}},
       "", "true", "null", "0", "true",
       R"({"err":{"kind":"rpc","message":)" +
           testing::json_text(rpc::RpcError::rpc("balance", "busy", {}, -32000).display()) + "}}",
       R"({"ok":[]})"},
      {"node not running", {}, stopped, "false", "", "null", "null", "null", "null"},
  };
  int id = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    control("fake_reset", Value::array());
    for (const auto& s : r.scripts) script(s);
    const std::string node_url = r.node_url.empty() ? url(kWallet) : r.node_url;
    ASSERT_TRUE(h.call(++id, "save_settings", Value{{"update", {{"node", {{"url", node_url}}}}}}.dump()).ok);
    const Value status = parsed(h.call(++id, "node_status", "{}"));
    EXPECT_EQ(status["reachable"], Value::parse(r.reachable));
    if (r.error.empty()) {
      EXPECT_EQ(status["error"]["kind"], "unreachable");
      EXPECT_TRUE(status["error"]["message"].get<std::string>().starts_with("cannot reach the BitNames node at "))
          << status.dump();
    } else {
      EXPECT_EQ(status["error"], Value::parse(r.error));
    }
    EXPECT_EQ(status["block_count"], Value::parse(r.block_count));
    EXPECT_EQ(status["has_seed"], Value::parse(r.has_seed));
    EXPECT_EQ(status["balance"], Value::parse(r.balance));
    EXPECT_EQ(status["peers"], Value::parse(r.peers));
  }
}

TEST_P(NodeSettingsHeadless, TrialConnectionsChangeNothingAndKeepTheSecretAtItsOrigin) {
  control("fake_auth", {{"basic", "u:saved-pw"}});
  write_settings({{"url", url(kWallet)}, {"auth_kind", "basic"}, {"username", "u"}});
  auto& h = start();
  ASSERT_TRUE(h.call(1, "save_settings",
                     Value{{"update", {{"node", {{"url", url(kWallet)}, {"auth_kind", "basic"}, {"username", "u"}}},
                                       {"secret", "saved-pw"}}}}
                         .dump())
                  .ok);
  const std::string settings_before = test::read_file(settings_path());
  const std::string keychain_before = file_or_empty(keychain());
  const Value view_before = parsed(h.call(2, "get_settings", "{}"));

  test::FakeNodeProcess other(BITNAMES_FAKE_PATH);
  auto other_log = [&] {
    auto c = client_at(other.url("/"));
    return rpc::call_value(*c, "fake_requests", Value::array()).value();
  };
  struct Trial {
    const char* label;
    std::string url;
    std::string auth;
    std::optional<std::string> secret;
    bool at_other;
    Value authorization;
  };
  const Trial trials[] = {
      {"saved origin, no secret: the saved one", url("/another-wallet"), "basic", std::nullopt, false,
       Value(basic_header("u:saved-pw"))},
      {"another port, no secret: none", other.url("/w"), "basic", std::nullopt, true, Value(basic_header("u:"))},
      {"a typed secret", other.url("/w"), "basic", "typed", true, Value(basic_header("u:typed"))},
      {"an empty typed secret", url(kWallet), "basic", "", false, Value(basic_header("u:"))},
      {"auth none sends nothing", url(kWallet), "none", std::nullopt, false, Value(nullptr)},
  };
  int id = 10;
  for (const auto& t : trials) {
    SCOPED_TRACE(t.label);
    Value update = {{"node", {{"url", t.url}, {"auth_kind", t.auth}, {"username", "u"}}}};
    if (t.secret) update["secret"] = *t.secret;
    const auto answer = h.call(++id, "test_connection", Value{{"update", update}}.dump());
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(parsed(answer)["endpoint"], t.url);
    const Value log = t.at_other ? other_log() : requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["authorization"], t.authorization);
    EXPECT_EQ(answer.json.find("saved-pw"), std::string::npos);
  }
  const auto refused = h.call(++id, "test_connection", R"({"update":{"node":{"url":"ftp://127.0.0.1/"}}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(parsed(refused)["kind"], "config");

  EXPECT_EQ(test::read_file(settings_path()), settings_before);
  EXPECT_EQ(file_or_empty(keychain()), keychain_before);
  EXPECT_EQ(parsed(h.call(++id, "get_settings", "{}")), view_before);
  const Value status = parsed(h.call(++id, "node_status", "{}"));
  EXPECT_EQ(status["endpoint"], url(kWallet));
  EXPECT_EQ(last_authorization(), basic_header("u:saved-pw"));
}

TEST_P(NodeSettingsHeadless, ATrialRightAtStartWaitsForTheStoredSecret) {
  if (!GetParam().file_store) GTEST_SKIP() << "needs a credential store that holds the secret";
  control("fake_auth", {{"bearer", "stored-tok"}});
  write_settings({{"url", url(kWallet)}, {"auth_kind", "bearer"}});
  std::ofstream(keychain()) << Value{{app::credential_service_name_for(dir_.path().string()),
                                      {{std::string(app::kNodeSecretEntry), "stored-tok"}}}}
                                   .dump();
  // The store answers slowly; the trial is sent before the secret is known.
  session_ = std::make_unique<HeadlessSession>(
      dir_.path(), std::vector<std::string>{"VUMO_HEADLESS_KEYCHAIN=file:" + keychain().string(),
                                            "VUMO_HEADLESS_KEYCHAIN_DELAY_MS=800"});
  const auto trial = session_->call(
      1, "test_connection", Value{{"update", {{"node", {{"url", url("/other")}, {"auth_kind", "bearer"}}}}}}.dump());
  ASSERT_TRUE(trial.ok) << trial.json;
  EXPECT_EQ(parsed(trial)["reachable"], true) << trial.json;
  EXPECT_EQ(last_authorization(), "Bearer stored-tok");
}

}  // namespace
}  // namespace vumo::headless
