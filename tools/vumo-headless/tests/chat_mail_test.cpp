// Hub mail between two vumo-headless installations: a message for a recipient who is away waits
// at a small loopback hub, the recipient collects it on request, and collection asks, logs and
// acknowledges exactly what it should.

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>

#include "answer_texts.hpp"
#include "chat_pair.hpp"
#include "test_support.hpp"
#include "vumo/app/chat/chat_delivery.hpp"
#include "vumo/app/workbench/workbench.hpp"

namespace vumo::headless::testing {
namespace {

using core::Value;

using vumo::test::count_of;

class ChatMail : public ChatPair {
 protected:
  // Bob is away while alice writes: the messages wait at `hub`.
  void leave_mail_for_bob(test::SmallHub& hub, int count) {
    bob_.stop();
    for (int i = 0; i < count; ++i) {
      const Reply r = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "away " + std::to_string(i)}});
      ASSERT_TRUE(r.ok) << r.value;
      EXPECT_EQ(r.value["note"], "waiting at " + hub.url() + " until they collect it");
    }
  }
  // An envelope from carol (wallet "/c"), encrypted to bob through the node.
  static Value carol_item(const std::string& text, std::uint64_t at) {
    auto sealed = app::encrypt_to_name(*client_at(url("/c")), "bob", text, std::string("carol"));
    EXPECT_TRUE(sealed.has_value());
    return Value{{"from", "carol"}, {"armored", sealed ? sealed->armored : ""}, {"at", at}};
  }
  std::vector<std::string> fetched_names(test::SmallHub& hub) {
    std::vector<std::string> out;
    for (const auto& p : hub.params_of("vumo_mailbox_fetch")) out.push_back(p[0].get<std::string>());
    return out;
  }
  Reply collect(Side& side) { return side.call("chat_collect"); }
};

TEST_F(ChatMail, MailWaitsUntilTheRecipientCollectsIt) {
  test::SmallHub hub;
  start(bob_, {{hub.url()}});
  start(alice_, {{}});
  ASSERT_TRUE(publish(bob_).ok);
  leave_mail_for_bob(hub, 2);
  ASSERT_EQ(hub.mailbox("bob").size(), 2u);
  const Value deposit = hub.params_of("vumo_mailbox_deposit").at(0);
  EXPECT_EQ(deposit[0], "bob");
  EXPECT_EQ(deposit[1], "alice");
  EXPECT_TRUE(alice_.messages("bob")[0]["note"].is_string());

  // Back without hub mail: neither the start nor a request asks anyone.
  start(bob_, {{hub.url()}, false});
  hub.clear_calls();
  const std::size_t node_log = log_size();
  EXPECT_EQ(collect(bob_).value, Value::array());
  EXPECT_TRUE(hub.params_of("vumo_mailbox_fetch").empty());
  for (std::size_t i = node_log; i < requests().size(); ++i)
    EXPECT_NE(requests()[i]["method"], "get_wallet_utxos");

  ASSERT_TRUE(bob_.call("save_chat_settings", {{"chat", {{"hubs", {hub.url()}}, {"use_mailbox", true}}}}).ok);
  EXPECT_EQ(collect(bob_).value, Value::array({"alice"}));
  EXPECT_TRUE(hub.mailbox("bob").empty());
  const Value got = bob_.messages("alice");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["trust"], "verified");
  EXPECT_EQ(got[0]["id"], alice_.messages("bob")[0]["id"]);
  EXPECT_EQ(got[1]["text"], "away 1");
  EXPECT_EQ(collect(bob_).value, Value::array());
  EXPECT_EQ(hub.params_of("vumo_mailbox_ack").size(), 1u);  // the empty second fetch is not acknowledged
}

TEST_F(ChatMail, APeersHubOnTheLocalNetworkIsUsedOnlyWhenPrivateAddressesAreAllowed) {
  test::SmallHub hub;
  start(bob_, {{hub.url()}});
  ASSERT_TRUE(publish(bob_).ok);
  const std::string bob_id = bob_.endpoint_id();
  bob_.stop();
  // Alice has no hub of her own: bob's loopback hub is the only place to ask or to leave mail.
  start(alice_, {{}});

  struct Case {
    bool allow_private;
    bool delivered;
    std::string outcome;  // the note, or the failure's text
  };
  const std::vector<Case> cases = {
      // Not asked where bob's device is, so there is no address to dial; nowhere to leave mail.
      {false, false,
       "Couldn't get that to bob: could not reach them: no direct address is known for " + bob_id + "; " +
           std::string(app::kNoHubText)},
      {true, true, "waiting at " + hub.url() + " until they collect it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allow_private);
    ASSERT_TRUE(alice_.call("save_profile_settings",
                            {{"profiles", {{"resolver_url", url("/")}, {"allow_private", c.allow_private}}}})
                    .ok);
    hub.clear_calls();
    const Reply r = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "are you there"}});
    EXPECT_EQ(r.ok, c.delivered) << r.value;
    if (c.delivered) {
      EXPECT_EQ(r.value["note"], c.outcome) << r.value;
      EXPECT_EQ(hub.params_of("vumo_mailbox_deposit").size(), 1u);
      EXPECT_EQ(hub.mailbox("bob").size(), 1u);
      EXPECT_EQ(alice_.messages("bob").size(), 1u);
    } else {
      EXPECT_EQ(r.value, (Value{{"kind", "chat_undelivered"}, {"message", c.outcome}}));
      EXPECT_TRUE(hub.calls().empty()) << hub.calls().size();
      EXPECT_TRUE(alice_.messages("bob").empty());
    }
  }
}

// A host name of this machine that resolves to loopback addresses only ("localhost" itself is
// refused by its text); none when the machine has none.
std::optional<std::string> loopback_host_name() {
  char own[256] = {};
  std::vector<std::string> names;
  if (gethostname(own, sizeof own - 1) == 0 && own[0]) names.emplace_back(own);
  for (const char* n : {"localhost.localdomain", "ip6-localhost", "ip6-loopback"}) names.emplace_back(n);
  for (const auto& name : names) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) continue;
    bool loopback = found != nullptr;
    for (const addrinfo* a = found; a; a = a->ai_next)
      loopback = loopback && (ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) >> 24) == 127;
    freeaddrinfo(found);
    if (loopback) return name;
  }
  return std::nullopt;
}

// The rule is judged on what the name resolves to, not on how the address is written.
TEST_F(ChatMail, APeersHubNamedByAHostNameOnTheLocalNetworkIsRefusedToo) {
  const auto host = loopback_host_name();
  if (!host) GTEST_SKIP() << "this machine has no host name that resolves to loopback";
  test::SmallHub hub;
  std::string named = hub.url();
  named.replace(named.find("127.0.0.1"), 9, *host);
  start(bob_, {{named}});
  ASSERT_TRUE(publish(bob_).ok);
  bob_.stop();
  start(alice_, {{}});
  for (const bool allow_private : {false, true}) {
    SCOPED_TRACE(allow_private);
    ASSERT_TRUE(alice_.call("save_profile_settings",
                            {{"profiles", {{"resolver_url", url("/")}, {"allow_private", allow_private}}}})
                    .ok);
    hub.clear_calls();
    const Reply r = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "hello"}});
    EXPECT_EQ(r.ok, allow_private) << r.value;
    if (allow_private) {
      EXPECT_EQ(r.value["note"], "waiting at " + named + " until they collect it") << r.value;
      EXPECT_EQ(hub.params_of("vumo_mailbox_deposit").size(), 1u);
    } else {
      // Neither asked where bob is nor handed the mail.
      EXPECT_TRUE(hub.calls().empty()) << hub.calls().size();
    }
  }
}

TEST_F(ChatMail, ACollectionDuringTheStartUpPassStoresEachMessageOnce) {
  test::SmallHub hub;
  start(bob_, {{hub.url()}});
  start(alice_, {{}});
  ASSERT_TRUE(publish(bob_).ok);
  leave_mail_for_bob(hub, 3);
  // The first maintenance pass runs at start; the request meets it.
  bob_.restart(true);
  const Reply r = collect(bob_);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value == Value::array() || r.value == Value::array({"alice"})) << r.value;
  ASSERT_TRUE(eventually([&] { return hub.mailbox("bob").empty(); }));
  const Value got = bob_.messages("alice");
  ASSERT_EQ(got.size(), 3u) << got;
  for (const auto& m : got) EXPECT_EQ(m["trust"], "verified") << m;
}

TEST_F(ChatMail, BlockedAndUnreadableItemsAreAcknowledgedButOneTheNodeCouldNotCheckComesAgain) {
  register_name(Side("carol", "/c"));
  test::SmallHub hub;
  start(bob_, {{hub.url()}, false});
  ASSERT_TRUE(publish(bob_).ok);
  ASSERT_TRUE(bob_.call("contact_block", {{"name", "carol"}}).ok);
  const Value blocked = carol_item("from a blocked name", 10);
  hub.leave("bob", "carol", blocked["armored"].get<std::string>(), 10);
  hub.leave("bob", "mallory", "not a message at all", 11);
  ASSERT_TRUE(bob_.call("save_chat_settings", {{"chat", {{"hubs", {hub.url()}}, {"use_mailbox", true}}}}).ok);
  EXPECT_EQ(collect(bob_).value, Value::array());
  EXPECT_TRUE(hub.mailbox("bob").empty());
  EXPECT_TRUE(bob_.messages("carol").empty());

  // The node drops the signature check once: the item stays for the next collection.
  ASSERT_TRUE(bob_.call("contact_unblock", {{"name", "carol"}}).ok);
  const Value item = carol_item("checked the second time", 20);
  hub.leave("bob", "carol", item["armored"].get<std::string>(), 20);
  // Connections are not kept, so the close meets the check itself, not a kept connection first.
  control("fake_keep_alive", {{"close_after", 1}});
  script({{"method", "verify_signature"}, {"path", "/b"}, {"times", 1}, {"close", true}});
  EXPECT_EQ(collect(bob_).value, Value::array());
  EXPECT_EQ(hub.mailbox("bob").size(), 1u);
  EXPECT_TRUE(bob_.messages("carol").empty());
  EXPECT_EQ(collect(bob_).value, Value::array({"carol"}));
  EXPECT_TRUE(hub.mailbox("bob").empty());
  ASSERT_EQ(bob_.messages("carol").size(), 1u);
  EXPECT_EQ(bob_.messages("carol")[0]["text"], "checked the second time");
}

TEST_F(ChatMail, CollectionAsksEachHubAsListedAndLogsWhatFailed) {
  test::SmallHub hub;
  test::SmallHub refusing;
  refusing.refuse_mail(true);
  // A name the wallet holds that bob's names store does not list.
  const auto zed_key = rpc::call_value(*client_at(url("/b")), "get_new_verifying_key", Value::array()).value();
  control("fake_name", {{"name", "zed"}, {"record", {{"signing_pubkey", zed_key}}}, {"path", "/b"}});
  start(bob_, {{"  "}, true});
  ASSERT_TRUE(publish(bob_).ok);
  const std::size_t node_log = log_size();
  EXPECT_EQ(collect(bob_).value, Value::array());  // one blank hub: nothing is asked
  for (std::size_t i = node_log; i < requests().size(); ++i)
    EXPECT_NE(requests()[i]["method"], "get_wallet_utxos");

  const std::string dead = "http://127.0.0.1:1";
  ASSERT_TRUE(bob_.call("save_chat_settings", {{"chat", {{"hubs", {hub.url(), " ", refusing.url(), dead, hub.url()}},
                                                          {"use_mailbox", true}}}})
                  .ok);
  EXPECT_EQ(collect(bob_).value, Value::array());
  const std::vector<std::string> names = {"bob", "hash:" + hash_hex("zed")};
  EXPECT_EQ(fetched_names(hub), (std::vector<std::string>{names[0], names[1], names[0], names[1]}));
  EXPECT_EQ(fetched_names(refusing), names);
  EXPECT_TRUE(hub.params_of("vumo_mailbox_ack").empty());  // nothing came, nothing acknowledged
  ASSERT_TRUE(eventually([&] { return count_of(bob_.log(), "cannot collect mail") >= 2; }));
  const std::string log = bob_.log();
  EXPECT_EQ(count_of(log, "cannot collect mail"), 2u) << log;  // the dead hub, once per name; no refusal
  EXPECT_TRUE(std::regex_search(log, std::regex("DEBUG.*cannot collect mail.*127\\.0\\.0\\.1:1"))) << log;

  // An acknowledgement answered null: logged, and the items come again.
  hub.set_ack_answer(Value(nullptr));
  start(alice_, {{hub.url()}});
  leave_mail_for_bob(hub, 1);
  bob_.restart(true);
  // The start-up pass may have opened it first; a sealed copy then no longer opens.
  const Value again = collect(bob_).value;
  EXPECT_TRUE(again == Value::array() || again == Value::array({"alice"})) << again;
  ASSERT_TRUE(eventually([&] { return count_of(bob_.log(), "cannot acknowledge collected mail") >= 1; }));
  EXPECT_GE(count_of(bob_.log(), "cannot acknowledge collected mail"), 1u);
  EXPECT_EQ(hub.mailbox("bob").size(), 1u);
  hub.set_ack_answer(std::nullopt);
  collect(bob_);
  EXPECT_TRUE(hub.mailbox("bob").empty());
  EXPECT_EQ(bob_.messages("alice").size(), 1u);
}

TEST_F(ChatMail, SavedSettingsAreStoredAsGivenAndRepublished) {
  test::SmallHub hub;
  // The start-up pass publishes after "chat-ready", to the hubs saved by then: it is let finish
  // first, so that only the save's own puts follow.
  start(bob_, {{hub.url()}});
  ASSERT_TRUE(eventually([&] { return hub.puts().size() == 1; }));
  const std::string id = bob_.endpoint_id();
  const Value hubs = Value::array({hub.url(), " ", hub.url()});
  const Reply r = bob_.call("save_chat_settings", {{"chat", {{"hubs", hubs}, {"use_mailbox", false}}}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, (Value{{"hubs", hubs}, {"use_mailbox", false}}));
  EXPECT_EQ(core::json_parse_value(test::read_file(bob_.dir() / "config/settings.json")).value()["chat"]["hubs"], hubs);
  // Put at the hub at once, twice since it is listed twice.
  ASSERT_EQ(hub.puts().size(), 3u);
  EXPECT_EQ(hub.puts().at(1)[0]["endpoint_id"], id);
  EXPECT_EQ(hub.puts().at(2)[0]["endpoint_id"], id);

  // A settings file that cannot be replaced.
  std::filesystem::remove(bob_.dir() / "config/settings.json");
  std::filesystem::create_directories(bob_.dir() / "config/settings.json");
  const Reply failed = bob_.call("save_chat_settings", {{"chat", {{"hubs", Value::array()}, {"use_mailbox", true}}}});
  EXPECT_EQ(failed.value["kind"], "internal");
  EXPECT_TRUE(failed.value["message"].get<std::string>().starts_with("cannot save settings: ")) << failed.value;
  EXPECT_EQ(hub.puts().size(), 3u);
}

TEST_F(ChatMail, TwentySendsAtOnceGetTwentyIds) {
  test::SmallHub hub;
  start(bob_, {{hub.url()}});
  start(alice_, {{}});
  ASSERT_TRUE(publish(bob_).ok);
  std::vector<int> calls;
  for (int i = 0; i < 20; ++i)
    calls.push_back(alice_.send("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "at once " + std::to_string(i)}}));
  std::set<std::string> ids;
  for (int id : calls) {
    const Reply r = alice_.answer(id);
    ASSERT_TRUE(r.ok) << r.value;
    ids.insert(r.value["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 20u);
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 20; }, std::chrono::seconds(30)));
  std::set<std::string> received;
  for (const auto& m : bob_.messages("alice")) received.insert(m["id"].get<std::string>());
  EXPECT_EQ(received, ids);
}

}  // namespace
}  // namespace vumo::headless::testing
