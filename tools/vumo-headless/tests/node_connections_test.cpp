// How vumo-headless uses its connections to the node, end to end against the fake node as a
// process, which numbers the connections it accepts and the requests on each: calls safe to
// repeat keep their connections from one command to the next, every other call comes on a new
// connection of its own, and a kept connection the node closed costs no command its answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "answer_texts.hpp"
#include "fake_node_fixture.hpp"
#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/json.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::headless {
namespace {

namespace fs = std::filesystem;
using core::Value;
using testing::hash_hex;
using testing::HeadlessSession;

constexpr const char* kConnectionsWallet = "/w";

Value connections_parsed(const std::string& json) {
  auto v = core::json_parse_value(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? *v : Value();
}

class NodeConnections : public rpc::test_fixture::FakeNodeTest {
 protected:
  void SetUp() override {
    FakeNodeTest::SetUp();
    auto c = client_at(url(kConnectionsWallet));
    svk_ = rpc::call_value(*c, "get_new_verifying_key", Value::array()).value().get<std::string>();
    control("fake_name", {{"name", "me"}, {"record", {{"signing_pubkey", svk_}}}, {"path", kConnectionsWallet}});
  }

  // A new session on empty stores, with the credential store in a file, once the stores are open.
  HeadlessSession& start() {
    session_.reset();
    fs::remove_all(dir_ / "data");
    fs::remove(dir_ / "keychain.json");
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config/settings.json")
        << Value{{"node", {{"url", url(kConnectionsWallet)}, {"timeout_secs", 10}}}}.dump(2);
    session_ = std::make_unique<HeadlessSession>(
        dir_.path(), std::vector<std::string>{"VUMO_HEADLESS_KEYCHAIN=file:" + (dir_ / "keychain.json").string()});
    session_->wait_for_line(R"({"event":"keychain-ready")");
    return *session_;
  }

  Value call(const std::string& cmd, const Value& args) {
    const auto a = session_->call(next_id_++, cmd, args.dump());
    return Value{{"ok", a.ok}, {"value", connections_parsed(a.json)}};
  }
  Value sign(const std::string& text) { return call("notepad_sign", {{"signer", "me"}, {"text", text}}); }
  void overview_case(bool batches);

  // The log entries from `from` on.
  static std::vector<Value> entries_since(std::size_t from) {
    const Value log = requests();
    return {log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end()};
  }

  test::TempDir dir_;
  std::unique_ptr<HeadlessSession> session_;
  std::string svk_;
  int next_id_ = 1;
};

TEST_F(NodeConnections, KeptConnectionsCarryOnlyCallsSafeToRepeat) {
  start();
  const std::size_t before = log_size();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(sign(fmt::format("note {}", round))["ok"], true);
    // The wallet's receive address is a new one each time: that call must never run twice.
    const Value overview = call("wallet_overview", Value::object());
    EXPECT_EQ(overview["ok"], true) << overview.dump();
  }
  const auto entries = entries_since(before);
  std::map<std::string, int> calls;
  std::set<std::uint64_t> connections;
  std::uint64_t longest = 0;
  for (const auto& e : entries) {
    const std::string method = e["method"].get<std::string>();
    const auto nth = e["connection_request"].get<std::uint64_t>();
    ++calls[method];
    connections.insert(e["connection"].get<std::uint64_t>());
    if (!rpc::rpc_method_repeatable(method)) {
      EXPECT_EQ(nth, 1u) << method << " came on a kept connection: " << e.dump();
    }
    longest = std::max(longest, nth);
  }
  EXPECT_FALSE(rpc::rpc_method_repeatable("get_new_address"));
  EXPECT_EQ(calls["get_new_address"], 3);
  EXPECT_EQ(calls["sign_arbitrary_msg"], 3);
  // The lookups and signatures of later commands went over connections kept from earlier ones.
  EXPECT_GE(longest, 6u);
  EXPECT_LT(connections.size(), entries.size() / 2) << entries.size() << " calls";
}

TEST_F(NodeConnections, AKeptConnectionTheNodeClosedCostsNoAnswer) {
  struct Case {
    const char* what;
    Value keep_alive;  // fake_keep_alive
    Value script;      // fake_script once a connection is kept, or null
  };
  const Case cases[] = {
      // The node ends each connection after one answer that said keep-alive.
      {"closed after each answer", {{"close_after", 1}}, nullptr},
      {"closed after the second answer", {{"close_after", 2}}, nullptr},
      // The node reads the next request on a kept connection and closes it unanswered: libcurl
      // sends the lookup again on a new connection.
      {"closed unanswered", {{"close_after", 0}}, {{"method", "bitname_data"}, {"times", 1}, {"close", true}}},
      {"signature closed unanswered",
       {{"close_after", 0}},
       {{"method", "sign_arbitrary_msg"}, {"times", 1}, {"close", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    control("fake_keep_alive", c.keep_alive);
    start();
    EXPECT_EQ(sign("first")["ok"], true);
    if (!c.script.is_null()) script(c.script);
    const std::size_t before = log_size();
    for (int i = 0; i < 4; ++i) {
      const Value signed_note = sign(fmt::format("later {}", i));
      ASSERT_EQ(signed_note["ok"], true) << signed_note.dump();
      EXPECT_TRUE(signed_note["value"]["armored"].get<std::string>().find(fmt::format("later {}", i)) !=
                  std::string::npos)
          << signed_note.dump();
    }
    const auto entries = entries_since(before);
    const auto signatures = std::count_if(entries.begin(), entries.end(),
                                          [](const Value& e) { return e["method"] == "sign_arbitrary_msg"; });
    EXPECT_GE(signatures, 4);
    session_.reset();
    control("fake_reset", Value::array());
    SetUp();
  }
}

TEST_F(NodeConnections, ACallNotSafeToRepeatThatTheNodeClosedIsTold) {
  start();
  EXPECT_EQ(sign("first")["ok"], true);
  script({{"method", "get_new_address"}, {"times", 1}, {"close", true}});
  const std::size_t before = log_size();
  const Value overview = call("wallet_overview", Value::object());
  EXPECT_EQ(overview["ok"], true) << overview.dump();
  // The overview shows no receive address rather than a second one made behind the user's back.
  EXPECT_EQ(overview["value"]["receive_address"], nullptr) << overview.dump();
  const auto entries = entries_since(before);
  const auto made = std::count_if(entries.begin(), entries.end(),
                                  [](const Value& e) { return e["method"] == "get_new_address"; });
  EXPECT_EQ(made, 1);
}

TEST_F(NodeConnections, TheContactsOverviewListsEveryContactInOrderWithItsOwnVerdict) {
  // A node that takes batches, and one that refuses them (the lookups then go one at a time).
  for (const bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "batches" : "no batches");
    overview_case(batches);
    session_.reset();
    control("fake_reset", Value::array());
    SetUp();
  }
}

void NodeConnections::overview_case(bool batches) {
  control("fake_batches", {{"take", batches}});
  start();
  constexpr int kContacts = 40;
  std::vector<std::string> names;
  for (int i = 0; i < kContacts; ++i) names.push_back(fmt::format("friend{:02}", i));
  for (const auto& name : names) control("fake_name", {{"name", name}, {"record", Value::object()}});
  for (const auto& name : names) {
    const Value added = call("contact_add", {{"name", name}, {"note", ""}});
    ASSERT_EQ(added["ok"], true) << added.dump();
  }
  // Some names leave the chain, some change hands with a new record, and the node fails two lookups.
  std::map<std::string, Value> expected;
  for (int i = 0; i < kContacts; ++i) expected[names[i]] = Value{{"status", "unchanged"}};
  for (int i : {3, 17, 29}) {
    control("fake_forget_name", {{"name", names[i]}});
    expected[names[i]] = Value{{"status", "gone"}};
  }
  auto c = client_at(url("/other"));
  const std::string other_key = rpc::call_value(*c, "get_new_verifying_key", Value::array()).value().get<std::string>();
  for (int i : {5, 22}) {
    control("fake_name", {{"name", names[i]}, {"record", {{"signing_pubkey", other_key}}}});
    expected[names[i]] = Value{{"encryption_changed", false}, {"signing_changed", true}, {"status", "keys_changed"}};
  }
  script({{"method", "bitname_data"}, {"times", 2}, {"error", {{"code", -1}, {"message", "the node is busy"}}}});

  const std::size_t before = log_size();
  const Value overview = call("contacts_overview", Value::object());
  ASSERT_EQ(overview["ok"], true) << overview.dump();
  const Value& contacts = overview["value"]["contacts"];
  ASSERT_EQ(contacts.size(), names.size());
  int failed = 0;
  for (int i = 0; i < kContacts; ++i) {
    const Value& entry = contacts[static_cast<std::size_t>(i)];
    EXPECT_EQ(entry["name"], names[i]);
    if (entry["status"].is_null()) {
      // A failed lookup leaves that entry alone without a verdict or current keys.
      ++failed;
      EXPECT_EQ(entry["current_signing_key"], nullptr);
      EXPECT_EQ(entry["current_encryption_key"], nullptr);
      continue;
    }
    EXPECT_EQ(entry["status"], expected[names[i]]) << names[i];
    EXPECT_EQ(entry["current_signing_key"],
              expected[names[i]]["status"] == "keys_changed" ? Value(other_key) : Value(nullptr))
        << names[i];
  }
  EXPECT_EQ(failed, 2);

  // One lookup per contact, in the book's order of request ids, over kept connections.
  const auto entries = entries_since(before);
  ASSERT_EQ(entries.size(), names.size());
  std::vector<std::pair<std::uint64_t, std::string>> by_id;
  std::uint64_t longest = 0;
  for (const auto& e : entries) {
    EXPECT_EQ(e["method"], "bitname_data");
    by_id.emplace_back(e["id"].get<std::uint64_t>(), e["params"][0].get<std::string>());
    longest = std::max(longest, e["connection_request"].get<std::uint64_t>());
  }
  std::sort(by_id.begin(), by_id.end());
  for (int i = 0; i < kContacts; ++i) EXPECT_EQ(by_id[static_cast<std::size_t>(i)].second, hash_hex(names[i])) << i;
  EXPECT_GT(longest, 1u);
}

}  // namespace
}  // namespace vumo::headless
