// What a client can make the hub hold: slow requests, unread answers, the connection cap, and a
// node that does not answer.

#include <gtest/gtest.h>

#include <future>

#include "hub_fixture.hpp"

namespace vumo::hub::test {
namespace {

TEST(HubLimits, ASlowRequestIsClosedAtTheTimeOutWhileOthersAreServed) {
  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  vumo::test::TempDir dir;
  ServedHub hub(dir.path(), node.url(), with_request_time(2s));
  LoopbackClient slow(hub.port());
  const std::string request = http_request("GET", "/health", {}, {});
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (std::size_t i = 0; i < request.size() - 1 && !closed; ++i) {
    if (!slow.send(request.substr(i, 1))) break;
    // Others are served meanwhile.
    if (i == 1) {
      EXPECT_EQ(hub.get("/health").body, "ok");
    }
    closed = slow.closed_within(1s);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);

  // A kept connection gets the same time again after each answer.
  LoopbackClient kept(hub.port());
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(1200ms);
    kept.send(request);
    EXPECT_EQ(kept.response(2s).body, "ok") << i;
  }
  EXPECT_TRUE(kept.closed_within(3s));
}

TEST(HubLimits, AtTheCapTheLongestIdleMakesRoom) {
  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  vumo::test::TempDir dir;
  ServedHub hub(dir.path(), node.url(), with_max_connections(8));
  const std::string request = http_request("GET", "/health", {}, {});
  std::vector<LoopbackClient> open;
  for (int i = 0; i < 8; ++i) {
    open.emplace_back(hub.port());
    open.back().send(request);
    ASSERT_EQ(open.back().response().body, "ok");
    // The hub counts a connection idle once its answer's write has completed, which can come
    // after the client has read it: a pause keeps the order of idleness the order of opening.
    std::this_thread::sleep_for(50ms);
  }
  // Accepting goes on: the newcomer is served at once and the one idle the longest goes.
  LoopbackClient newcomer(hub.port());
  newcomer.send(request);
  EXPECT_EQ(newcomer.response(5s).body, "ok");
  EXPECT_TRUE(open.front().closed_within(5s));
  // The others kept open still work.
  open.back().send(request);
  EXPECT_EQ(open.back().response().body, "ok");
}

TEST(HubLimits, HealthAnswersWhileTheNodeStalls) {
  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  vumo::test::TempDir dir;
  ServedHub hub(dir.path(), node.url());
  ASSERT_EQ(node_call(node.port(), "fake_script", {{"method", "bitname_data"}, {"delay_ms", 3000}, {"times", 8}}), true);
  std::vector<std::future<core::Value>> stalled;
  for (int i = 0; i < 8; ++i)
    stalled.push_back(std::async(std::launch::async, [&] {
      return hub.call("vumo_publish", core::Value::array({"alice", {{"a", 1}}, "00"}));
    }));
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(hub.get("/health").body, "ok");
  EXPECT_EQ(hub.get("/v1/commitments/00").status, 404);
  EXPECT_EQ(hub.call("vumo_hub_info", nullptr)["result"]["version"], "0.1.2");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  for (auto& f : stalled) EXPECT_EQ(f.get()["error"]["code"], -1);
}

}  // namespace
}  // namespace vumo::hub::test
