// What a client can make the hub hold: slow requests, unread answers, the connection cap, and a
// node that does not answer.

#include <signal.h>

#include <gtest/gtest.h>

#include <future>

#include "hub_fixture.hpp"
#include "mail_requests.hpp"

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

// While the node does not answer at all, requests waiting for a worker hold a bounded number of
// bytes: past it the hub answers at once that it is busy. A waiting deposit whose client has gone
// is dropped when its turn comes, never stored.
TEST(HubLimits, RequestsWaitingForAStalledNodeAreBounded) {
  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  vumo::test::TempDir dir;
  Signer alice, bob;
  for (const auto& [name, signer] : {std::pair{"alice", &alice}, std::pair{"bob", &bob}})
    ASSERT_TRUE(node_call(node.port(), "fake_name", {{"name", name}, {"record", {{"signing_pubkey", signer->key_text()}}}})
                    .is_string());
  HubServerOptions options;
  options.workers = 2;
  ServedHub hub(dir.path(), node.url(), options);
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto deposit_request = [&](std::string_view armored) {
    const core::Value params =
        core::Value::array({"bob", "alice", armored, 1, now, alice.sign(deposit_statement("bob", "alice", now, armored))});
    return http_request("POST", "/", core::Value{{"id", 1}, {"method", "vumo_mailbox_deposit"}, {"params", params}}.dump());
  };

  ASSERT_EQ(::kill(node.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{node.pid()};
  // Both workers wait on the node.
  std::vector<LoopbackClient> waiting;
  for (const char* armored : {"first", "second"}) {
    waiting.emplace_back(hub.port());
    ASSERT_TRUE(waiting.back().send(deposit_request(armored)));
  }
  std::this_thread::sleep_for(300ms);  // both taken by the workers
  {
    LoopbackClient gone(hub.port());
    ASSERT_TRUE(gone.send(deposit_request("gone")));
  }
  // Requests of nearly 2 MiB each (a signature no node call is needed to refuse) pile up behind
  // them; 64 MiB hold 33, the other 7 are answered at once.
  const std::string big = http_request(
      "POST", "/",
      core::Value{{"id", 2},
                  {"method", "vumo_mailbox_deposit"},
                  {"params", core::Value::array({"bob", "alice", "m", 1, now, std::string(2'000'000, 'a')})}}
          .dump());
  std::vector<LoopbackClient> piling;
  for (int i = 0; i < 40; ++i) {
    piling.emplace_back(hub.port());
    ASSERT_TRUE(piling.back().send(big));
  }
  auto message_of = [](const Response& r) {
    const auto reply = core::Value::parse(r.body, nullptr, false);
    return reply.is_object() && reply["error"].is_object() ? reply["error"].value("message", "") : r.body;
  };
  std::vector<bool> answered(piling.size(), false);
  int busy = 0, other = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (busy < 7 && other == 0 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < piling.size(); ++i) {
      if (answered[i]) continue;
      const auto r = piling[i].response(10ms);
      if (r.status == 0) continue;
      answered[i] = true;
      ++(message_of(r) == "the hub is busy; try again in a moment" ? busy : other);
    }
  }
  EXPECT_EQ(busy, 7);
  EXPECT_EQ(other, 0) << "answered while the node stalls";
  std::this_thread::sleep_for(100ms);
  for (std::size_t i = 0; i < piling.size(); ++i) {
    if (!answered[i]) {
      EXPECT_EQ(piling[i].response(10ms).status, 0) << "nothing more is answered while the node stalls";
    }
  }

  ::kill(node.pid(), SIGCONT);
  for (std::size_t i = 0; i < piling.size(); ++i) {
    if (!answered[i]) {
      EXPECT_TRUE(message_of(piling[i].response(30s)).starts_with("expected 64 hex characters"));
    }
  }
  for (auto& c : waiting) {
    const auto reply = core::Value::parse(c.response(30s).body, nullptr, false);
    EXPECT_TRUE(reply.is_object() && reply["result"].is_string()) << reply.dump();
  }
  const auto folder = dir.path() / "mailbox" / blake3_hex("bob");
  EXPECT_TRUE(std::filesystem::exists(folder / (item_id(1, "first") + ".json")));
  EXPECT_FALSE(std::filesystem::exists(folder / (item_id(1, "gone") + ".json")));
  EXPECT_EQ(hub.get("/health").body, "ok");
}

}  // namespace
}  // namespace vumo::hub::test
