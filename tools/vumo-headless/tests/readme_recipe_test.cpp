// The README's "two people on one machine", step by step: one bitnames-fake, the first person on
// its default wallet and the second on "/b", each registering a name, running a hub of their own
// for mail and profiles and publishing a chat endpoint, then writing to each other. The hubs
// listen on loopback with a port the system picks (the README's 7777 and 7778 on a test machine).

#include <gtest/gtest.h>

#include <string>

#include "chat_side.hpp"
#include "fake_node_fixture.hpp"

namespace vumo::headless::testing {
namespace {

using core::Value;

class ReadmeRecipe : public rpc::test_fixture::FakeNodeTest {
 protected:
  static void mine() { control("fake_mine", Value{{"blocks", 1}}); }

  static std::string stage_of(Side& side, const std::string& list, const std::string& name) {
    const Reply overview = side.call("identity_overview");
    for (const auto& job : overview.value[list])
      if (job["name"] == name && job["stage"].is_string()) return job["stage"].get<std::string>();
    return "";
  }

  // Both names registered as the Your names view does it: a reservation, a block, the reveal, a block.
  void register_both() {
    for (Side* side : {&first_, &second_}) {
      const Reply r = side->call("register_name", {{"name", side->name()},
                                                   {"publish", {{"signing_key", true}, {"encryption_key", true}, {"socket_addr_v4", nullptr}}}});
      ASSERT_TRUE(r.ok) << r.value;
    }
    mine();
    for (Side* side : {&first_, &second_})
      ASSERT_TRUE(eventually([&] { return stage_of(*side, "registrations", side->name()) == "registering"; }, 15s));
    mine();
    for (Side* side : {&first_, &second_})
      ASSERT_TRUE(eventually([&] { return stage_of(*side, "registrations", side->name()) == "done"; }, 15s));
  }

  // Settings → Public profiles: names on local-network addresses are followed (both people are
  // on this machine). Settings → Run a hub: started, and used for the own mail and profiles.
  // Returns the hub's address for others.
  std::string run_own_hub(Side& side, int port = 0) {
    const Reply profiles = side.call("save_profile_settings", {{"profiles", {{"resolver_url", nullptr}, {"allow_private", true}}}});
    EXPECT_TRUE(profiles.ok) << profiles.value;
    const Reply saved = side.call("save_own_hub_settings", {{"update", {{"hub", {{"bind", "127.0.0.1"}, {"port", port}}}}}});
    EXPECT_TRUE(saved.ok) << saved.value;
    const Reply started = side.call("own_hub_start");
    EXPECT_TRUE(started.ok) << started.value;
    EXPECT_EQ(started.value["running"], true);
    const Reply used = side.call("own_hub_use", {{"useIt", true}});
    EXPECT_TRUE(used.ok) << used.value;
    EXPECT_EQ(used.value["in_use"], true);
    const std::string url = used.value["public_url"].is_string() ? used.value["public_url"].get<std::string>() : "";
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << used.value;
    EXPECT_NE(url, "http://127.0.0.1:0");
    // The same box made it the hosted resolver, so publishing needs nothing typed.
    const Reply settings = side.call("get_settings");
    EXPECT_EQ(settings.value["profiles"]["resolver_url"], url) << settings.value;
    EXPECT_EQ(settings.value["chat"]["hubs"], Value::array({url}));
    return url;
  }

  void publish_endpoint(Side& side) {
    const Reply r = side.call("chat_publish_endpoint", {{"name", side.name()}});
    ASSERT_TRUE(r.ok) << r.value;
  }

  Side first_{"alice", "/"};
  Side second_{"bob", "/b"};
};

TEST_F(ReadmeRecipe, TwoPeopleOnOneMachineWriteDirectlyAndThroughTheHubWhenTheDirectPathIsDown) {
  const Side::Options as_installed{.hubs = {}, .use_mailbox = true, .resolver = false, .networking = true, .allow_private = false};
  first_.start(url("/"), url("/"), as_installed);
  second_.start(url("/b"), url("/"), as_installed);

  // rpc fake_fund and rpc fake_mine, for each wallet: the deposit settles with the block.
  control("fake_fund", Value{{"path", "/"}, {"sats", 2'000'000}});
  control("fake_fund", Value{{"path", "/b"}, {"sats", 2'000'000}});
  mine();
  for (Side* side : {&first_, &second_}) {
    const Reply wallet = side->call("wallet_overview");
    ASSERT_TRUE(wallet.ok) << wallet.value;
    bool confirmed_deposit = false;
    for (const auto& entry : wallet.value["history"])
      if (entry["kind"] == "deposit" && entry["confirmations"].is_number() && entry["confirmations"].get<int>() >= 1)
        confirmed_deposit = true;
    EXPECT_TRUE(confirmed_deposit) << side->name() << ": " << wallet.value["history"];
  }

  register_both();
  const std::string first_hub = run_own_hub(first_);
  const std::string second_hub = run_own_hub(second_);
  publish_endpoint(first_);
  publish_endpoint(second_);
  mine();
  for (Side* side : {&first_, &second_})
    ASSERT_TRUE(eventually([&] { return side->call("chat_endpoint_published", {{"name", side->name()}}).value == true; }, 15s))
        << side->name();

  // The header of the conversation: the peer publishes one device and names their own hub.
  const Reply thread = first_.call("chat_open", {{"name", "bob"}});
  ASSERT_TRUE(thread.ok) << thread.value;
  EXPECT_EQ(thread.value["endpoints"].size(), 1u) << thread.value;
  EXPECT_EQ(thread.value["hubs"], Value::array({second_hub, first_hub}));
  EXPECT_TRUE(thread.value.at("unreachable").is_null()) << thread.value;

  // The first message goes straight to the other program over QUIC: no hub holds it.
  const Reply sent = first_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "hello bob"}});
  ASSERT_TRUE(sent.ok) << sent.value;
  EXPECT_FALSE(sent.value.contains("note")) << sent.value;
  ASSERT_TRUE(eventually([&] {
    const Value m = second_.messages("alice");
    return m.size() == 1 && m[0]["text"] == "hello bob";
  })) << second_.messages("alice");
  const Reply answer = second_.call("chat_send", {{"from", "bob"}, {"to", "alice"}, {"text", "hello alice"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_FALSE(answer.value.contains("note")) << answer.value;
  ASSERT_TRUE(eventually([&] { return first_.messages("bob").size() == 2; })) << first_.messages("bob");

  // The second person's program runs again without its direct endpoint, and its hub on the port
  // its profile names: the message waits at that hub and is collected from there.
  const Reply hub = second_.call("own_hub_status");
  const int port = hub.value["settings"]["port"].get<int>() == 0
                       ? std::stoi(second_hub.substr(second_hub.rfind(':') + 1))
                       : hub.value["settings"]["port"].get<int>();
  second_.restart(/*networking=*/false);
  ASSERT_TRUE(second_.call("save_own_hub_settings", {{"update", {{"hub", {{"bind", "127.0.0.1"}, {"port", port}}}}}}).ok);
  ASSERT_TRUE(second_.call("own_hub_start").ok);
  const Reply held = first_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "are you there?"}});
  ASSERT_TRUE(held.ok) << held.value;
  EXPECT_EQ(held.value.value("note", ""), "waiting at " + second_hub + " until they collect it");
  const Reply collected = second_.call("chat_collect");
  ASSERT_TRUE(collected.ok) << collected.value;
  EXPECT_EQ(collected.value, Value::array({"alice"}));
  const Value messages = second_.messages("alice");
  ASSERT_EQ(messages.size(), 3u) << messages;
  EXPECT_EQ(messages[2]["text"], "are you there?");
}

}  // namespace
}  // namespace vumo::headless::testing
