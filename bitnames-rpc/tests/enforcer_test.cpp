// The mainchain enforcer's tip question against the fake node process, which answers it too.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fake_node_fixture.hpp"
#include "vumo/rpc/enforcer.hpp"

namespace vumo::rpc {
namespace {

using namespace std::chrono_literals;

// Checks how the tip height is asked of the mainchain enforcer and read from its answer. The tests
// with the fixture make a real HTTP call to the fake node and then look at the request it logged,
// or at how soon a bad peer is given up on. The last test needs no process: it feeds reply bodies
// straight to the parser that turns them into a height or nothing.
class EnforcerTest : public test_fixture::FakeNodeTest {};

TEST_F(EnforcerTest, TheRequestGoesBelowTheUrlWithoutCredentials) {
  control("fake_enforcer", {{"height", 42}});
  const std::string base = url("/");
  const std::string authority = base.substr(7, base.size() - 8);  // 127.0.0.1:PORT
  struct Row {
    std::string mainchain_url;
    std::string path;
  };
  const Row rows[] = {
      {"http://" + authority, kChainTipMethodPath.data()},
      {"http://" + authority + "/", kChainTipMethodPath.data()},
      {"http://" + authority + "/grpc///", std::string("/grpc") + kChainTipMethodPath.data()},
      {"http://who:secret@" + authority + "/x/", std::string("/x") + kChainTipMethodPath.data()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mainchain_url);
    // The log keeps growing over the rows, so each row is checked against the size before its own
    // call.
    const std::size_t before = log_size();
    auto height = ask_chain_tip_height(r.mainchain_url);
    ASSERT_TRUE(height) << height.error();
    EXPECT_EQ(*height, 42u);
    const Value log = requests();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back()["path"], r.path);
    EXPECT_EQ(log.back()["authorization"], nullptr);
    EXPECT_EQ(log.back()["headers"]["content-type"], "application/json");
    EXPECT_EQ(log.back()["headers"]["user-agent"], "vumo/0.1.2");
    EXPECT_EQ(log.back()["body"], "{}");
  }
}

TEST_F(EnforcerTest, FailuresOfEveryKind) {
  struct Row {
    const char* label;
    Value script;  // for GetChainTip; null: none
    std::string mainchain_url;
  };
  const Row rows[] = {
      {"too slow", Value{{"delay_ms", 3000}, {"http", {{"body", R"({"blockHeaderInfo":{"height":1}})"}}}}, url("/")},
      {"closed without an answer", Value{{"close", true}}, url("/")},
      {"not http", Value(nullptr), "ftp://127.0.0.1/"},
      {"empty", Value(nullptr), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    if (!r.script.is_null()) {
      Value s = r.script;
      s["method"] = "GetChainTip";
      s["times"] = 1;
      script(s);
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(ask_chain_tip_height(r.mainchain_url, 500ms));
    // The bound lies between the 500 ms limit passed in and the scripted delay of 3000 ms, so the
    // first row passes only if the call stops waiting before the answer comes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  }
}

TEST(EnforcerBody, HeightsAreNonNegativeIntegers) {
  struct Row {
    const char* body;
    std::optional<std::uint32_t> height;
  };
  // The largest 32-bit value, 4294967295, is kept, while 4294967296 is expected to read as 0 and
  // not as a missing height. A negative, fractional, quoted or null height gives nothing.
  const Row rows[] = {
      {R"({"blockHeaderInfo":{"height":0}})", 0u},
      {R"({"blockHeaderInfo":{"height":4294967295,"hash":"x"},"other":1})", 4294967295u},
      {R"({"blockHeaderInfo":{"height":4294967296}})", 0u},
      {R"({"blockHeaderInfo":{"height":-1}})", std::nullopt},
      {R"({"blockHeaderInfo":{"height":2.0}})", std::nullopt},
      {R"({"blockHeaderInfo":{"height":"3"}})", std::nullopt},
      {R"({"blockHeaderInfo":{"height":null}})", std::nullopt},
      {R"({"blockHeaderInfo":[1]})", std::nullopt},
      {R"({"height":1})", std::nullopt},
      {R"({"blockHeaderInfo":{"height":1}} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    auto got = chain_tip_height_from_body(r.body);
    EXPECT_EQ(got.has_value(), r.height.has_value());
    if (got && r.height) {
      EXPECT_EQ(*got, *r.height);
    }
  }
}

}  // namespace
}  // namespace vumo::rpc
