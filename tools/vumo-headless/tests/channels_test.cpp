// Channels end to end: alice (wallet "/a") declares channels in her names' profiles through the
// fake's hosted resolver; bob ("/b") and carol ("/c") open them, post and read. Each hub is a
// path of the fake, which keeps whatever it is handed, so the readers' checks are what stands
// between a hub and the page.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fake_node_fixture.hpp"
#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/app/storage/credentials.hpp"
#include "vumo/app/storage/vault.hpp"
#include "vumo/core/address_book.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/channel_rules.hpp"
#include "vumo/core/hub.hpp"
#include "vumo/core/json.hpp"
#include "vumo/headless/file_credential_store.hpp"
#include "vumo/rpc/methods.hpp"

namespace vumo::headless::testing {
namespace {

using core::Value;
namespace fs = std::filesystem;

// Checks how channels are declared, opened, posted to and read by running one vumo-headless
// process per user against a single fake that serves as node, wallets, profile resolver and hubs.
// person() registers a name and remembers its signing key, start() writes a user's files and
// launches the process, and declare() publishes a channel and mines it into view. Tests then post
// through the commands, or plant posts on a hub with put() or answer_posts(), and judge the
// replies together with the fake's request log. A name has to be registered with person() before
// signed_post() can sign for it.
struct ChannelReply {
  bool ok = false;
  Value value;
};

// One installation: its own folder, settings and process.
struct User {
  test::TempDir dir;
  std::unique_ptr<HeadlessSession> session;
  int id = 0;

  // start() must have run, since `session` is null until then. Ids keep counting over a restart.
  // An answer that isn't JSON fails the test and comes back as null.
  ChannelReply call(const std::string& cmd, const Value& args) {
    const auto a = session->call(++id, cmd, args.dump());
    auto v = core::json_parse_value(a.json);
    EXPECT_TRUE(v.has_value()) << a.json;
    return {a.ok, v ? *v : Value()};
  }
};

Value error_of(const std::string& kind, const std::string& message) { return {{"kind", kind}, {"message", message}}; }

class Channels : public rpc::test_fixture::FakeNodeTest {
 protected:
  // Asks the wallet behind `path` directly, without vumo-headless. The private half stays in that
  // wallet, which is why signed_post() has to sign at the same path.
  static std::string key(const std::string& path, const char* method) {
    return rpc::call_value(*client_at(url(path)), method, Value::array()).value().get<std::string>();
  }
  static std::string hub(const std::string& name) { return url("/hub" + name); }

  // A registered name with keys of the wallet at `path`, held there; its signing key.
  std::string person(const std::string& name, const std::string& path) {
    const std::string signing = key(path, "get_new_verifying_key");
    // Puts the record straight into the fake, with no reservation or block. Calling person() again
    // for a name gives it fresh keys, which ReadersCheckEveryPostThemselves uses as a key
    // rotation; posts signed earlier keep the old key's signature.
    control("fake_name", {{"name", name},
                          {"record", {{"signing_pubkey", signing}, {"encryption_pubkey", key(path, "get_new_encryption_key")}}},
                          {"path", path}});
    signing_keys_[name] = {path, signing};
    return signing;
  }

  // vumo-headless on the wallet at `path` with these own names, chat hubs and followed channels.
  User& start(User& user, const std::string& path, const std::vector<std::string>& own,
              const std::vector<std::string>& chat_hubs, const std::vector<std::string>& followed = {}) {
    // The old session is dropped before the files are rewritten, so a restarted user begins with
    // the new ones.
    user.session.reset();
    fs::create_directories(user.dir / "config");
    fs::create_directories(user.dir / "data");
    std::ofstream(user.dir / "config/settings.json")
        << Value{{"node", {{"url", url(path)}, {"timeout_secs", 5}}},
                 // The channels' hubs are the fake's, on loopback.
                 {"profiles", {{"resolver_url", url("/")}, {"allow_private", true}}},
                 {"chat", {{"hubs", chat_hubs}, {"use_mailbox", true}}}}
               .dump(2);
    std::ofstream(user.dir / "data/names.json")
        << Value{{"own", own}, {"registrations", Value::array()}, {"rotations", Value::array()}, {"profiles", Value::array()}}
               .dump();
    std::vector<std::string> env;
    // Followed channels live in the contacts vault, which is sealed. So a random vault key goes
    // into a keychain file under the service name made from this folder, and the vault is sealed
    // with the same key; the process finds that key through the keychain file named in its
    // environment. Without followed channels no keychain is passed.
    if (!followed.empty()) {
      FileCredentialStore store(user.dir / "keychain.json");
      app::VaultKey vault_key{};
      const core::Bytes random = core::random_bytes(vault_key.size());
      std::copy(random.begin(), random.end(), vault_key.begin());
      EXPECT_TRUE(app::store_vault_key(store, app::credential_service_name_for(user.dir.path().string()), vault_key));
      core::AddressBook book;
      book.followed.insert(followed.begin(), followed.end());
      EXPECT_TRUE(app::seal_contacts_vault(vault_key, user.dir / "data/contacts.vault", book));
      env.push_back("VUMO_HEADLESS_KEYCHAIN=file:" + (user.dir / "keychain.json").string());
    }
    user.session = std::make_unique<HeadlessSession>(user.dir.path(), env);
    if (!followed.empty()) user.session->wait_for_line(R"({"event":"keychain-ready")");
    return user;
  }

  // Declares and puts the name update into a block, so readers find the new document.
  ChannelReply declare(User& owner, const std::string& name, const Value& channel) {
    // A refusal is handed back without mining, for the caller to check.
    ChannelReply r = owner.call("channel_declare", {{"name", name}, {"channel", channel}});
    if (r.ok) control("fake_mine", Value::array());
    return r;
  }

  // A post signed by the author's key in its wallet, as a hub would hold it.
  Value signed_post(const std::string& channel, const std::string& author, std::uint64_t at, const std::string& text) {
    const auto& [path, signing] = signing_keys_.at(author);
    // The signature and the id cover the same four values: channel, author, time and text.
    // Changing a member of the returned value afterwards is how tests make bad posts. Nothing is
    // sent to a hub here.
    const std::string statement = core::channel_post_statement(channel, author, at, text);
    auto signature = rpc::sign_arbitrary_msg(*client_at(url(path)), signing, statement);
    EXPECT_TRUE(signature.has_value());
    return {{"id", core::channel_post_id(channel, author, at, text)}, {"channel", channel}, {"author", author},
            {"text", text}, {"at_ms", at}, {"signature", signature ? *signature : std::string()}};
  }
  static void put(const std::string& hub_name, const Value& post) {
    auto stored = rpc::call_value(*client_at(hub(hub_name)), "vumo_channel_post", Value::array({post}));
    EXPECT_TRUE(stored.has_value());
  }
  // The hub's answer to the next request for posts, whatever it holds.
  static void answer_posts(const std::string& hub_name, const Value& result) {
    // Good for one request, after which the hub answers with what it really holds. The script is
    // tied to the path, so other hubs aren't affected.
    script({{"method", "vumo_channel_posts"}, {"path", "/hub" + hub_name}, {"times", 1}, {"result", result}});
  }
  // The URL paths that were handed a post, in order, from log entry `from` on.
  static std::vector<std::string> post_paths(std::size_t from) {
    const Value log = requests();
    std::vector<std::string> out;
    for (std::size_t i = from; i < log.size(); ++i)
      if (log[i]["method"] == "vumo_channel_post") out.push_back(log[i]["path"].get<std::string>());
    return out;
  }
  static Value held(const std::string& hub_name) {
    // Asks for channel `news` whatever the test, so it is of use only where that channel is posted
    // to.
    return rpc::call_value(*client_at(hub(hub_name)), "vumo_channel_posts", Value::array({"news", 100})).value();
  }

  // [author, text, trust, reason or null] of each post of a reply.
  static std::vector<Value> summary(const Value& posts) {
    // A post without a `reason` gets null in its place, so the expected row of a verified post
    // ends in nullptr.
    std::vector<Value> out;
    for (const auto& p : posts)
      out.push_back(Value::array({p["author"], p["text"], p["trust"], p.contains("reason") ? p["reason"] : Value()}));
    return out;
  }

  std::map<std::string, std::pair<std::string, std::string>> signing_keys_;  // name → wallet path, key
};

// Own names as the names store lists them: by the BLAKE3 hash of the name.
std::vector<std::string> in_store_order(std::vector<std::string> names) {
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return core::blake3_hash(a) < core::blake3_hash(b); });
  return names;
}

TEST_F(Channels, DeclaredChannelsOpenForAnotherInstallation) {
  // `plain` belongs to alice's wallet but not to her list of own names below; publishing and
  // declaring for it work all the same.
  for (const char* n : {"news", "club", "square", "plain"}) person(n, "/a");
  person("bob", "/b");
  person("bobby", "/b");
  User alice, bob;
  // The blank hub must vanish: a channel declared without hubs takes over alice's chat hubs, and
  // bob later reads exactly A and B.
  start(alice, "/a", {"news", "club", "square"}, {hub("A"), "  ", hub("B")});
  start(bob, "/b", {"bob", "bobby"}, {}, {"news"});

  // The channel's `name` is set from the declaring name, so "someone else" must come back as
  // "news". Epoch 4 stays 4 for a broadcast.
  const ChannelReply news = declare(alice, "news", {{"name", "someone else"}, {"kind", "broadcast"}, {"authors", {"bob"}},
                                             {"members", {"bobby"}}, {"epoch", 4}, {"title", "News"}});
  ASSERT_TRUE(news.ok) << news.value;
  EXPECT_EQ(news.value["name"], "news");
  EXPECT_EQ(news.value["stage"], "pending");
  // Three oddities at once: bob is listed twice, the hub list holds a single blank, and the epoch
  // given as 4 has to become 5, because declaring a group makes a new key.
  const ChannelReply club = declare(alice, "club", {{"kind", "group"}, {"members", {"bob", "bob"}}, {"epoch", 4}, {"hubs", {" "}}});
  ASSERT_TRUE(club.ok) << club.value;
  const ChannelReply square = declare(alice, "square", {{"kind", "community"}, {"banned", {"bobby"}}, {"description", "all"}});
  ASSERT_TRUE(square.ok) << square.value;

  const ChannelReply open_news = bob.call("channel_open", {{"name", "news"}});
  ASSERT_TRUE(open_news.ok) << open_news.value;
  // Compared as text to fix the order of the keys. can_post lists those of bob's own names that
  // may post: bobby is a member, but a broadcast takes posts from its authors.
  EXPECT_EQ(open_news.value.dump(),
            Value::parse(R"({"name":"news","kind":"broadcast","authors":["bob"],"hubs":[")" + hub("A") + R"(",")" + hub("B") +
                         R"("],"members":["bobby"],"epoch":4,"moderators":[],"banned":[],"title":"News",)"
                         R"("can_post":["bob"],"followed":true})")
                .dump());

  const ChannelReply open_club = bob.call("channel_open", {{"name", "club"}});
  ASSERT_TRUE(open_club.ok) << open_club.value;
  // The list stays as given; the repeated member has one copy of the key.
  EXPECT_EQ(open_club.value["members"], Value::array({"bob", "bob", "club"}));
  EXPECT_EQ(open_club.value["epoch"], 5);
  ASSERT_TRUE(open_club.value["keys"].is_object());
  // The list has three entries but two distinct names, bob and club, so there are two sealed
  // copies. The owner, club, was added by the declaration.
  EXPECT_EQ(open_club.value["keys"].size(), 2u);
  EXPECT_TRUE(open_club.value["keys"].contains("bob"));
  EXPECT_TRUE(open_club.value["keys"].contains("club"));
  EXPECT_EQ(open_club.value["hubs"], Value::array({" "}));
  EXPECT_EQ(open_club.value["can_post"], Value::array({"bob"}));
  EXPECT_EQ(open_club.value["followed"], false);

  const ChannelReply open_square = bob.call("channel_open", {{"name", "square"}});
  ASSERT_TRUE(open_square.ok) << open_square.value;
  EXPECT_FALSE(open_square.value.contains("keys"));
  EXPECT_EQ(open_square.value["description"], "all");
  // bobby is banned, and in a community that is enough to drop him from the list.
  EXPECT_EQ(open_square.value["can_post"], Value::array({"bob"}));

  // A community without bans: every own name, in the names store's order.
  ASSERT_TRUE(declare(alice, "square", {{"kind", "community"}}).ok);
  const ChannelReply open_again = bob.call("channel_open", {{"name", "square"}});
  ASSERT_TRUE(open_again.ok) << open_again.value;
  const auto both = in_store_order({"bob", "bobby"});
  EXPECT_EQ(open_again.value["can_post"], Value(both));

  // The declaring name's other profile members survive a new declaration.
  const ChannelReply published = alice.call("publish_profile", {{"name", "plain"}, {"document", {{"bio", "hi"}}}, {"hosting", nullptr}});
  ASSERT_TRUE(published.ok) << published.value;
  control("fake_mine", Value::array());
  ASSERT_TRUE(declare(alice, "plain", {{"kind", "broadcast"}}).ok);
  const ChannelReply plain = bob.call("resolve_profile", {{"name", "plain"}});
  ASSERT_TRUE(plain.ok) << plain.value;
  EXPECT_EQ(plain.value["document"]["bio"], "hi");
  EXPECT_EQ(plain.value["document"]["channel"]["kind"], "broadcast");

  // No channel, no document that verifies: nothing to open.
  control("fake_name", {{"name", "ghost"},
                        {"record", {{"commitment", std::string(64, 'a')}, {"signing_pubkey", key("/a", "get_new_verifying_key")}}}});
  // bob is registered without a published document, and ghost's record commits to one that was
  // never published. Both give the same answer as a name with no channel.
  for (const char* name : {"bob", "ghost"})
    EXPECT_EQ(bob.call("channel_open", {{"name", name}}).value,
              error_of("not_found", fmt::format("`{}` is not a channel: its BitName publishes no channel description", name)))
        << name;
}

// Four refused declarations: a member who isn't registered, one who can't be sealed to, an unknown
// kind, and no resolver. None may leave a trace.
TEST_F(Channels, DeclaringRefusesWithoutAResolverOrAnUnsealableMember) {
  person("news", "/a");
  control("fake_name", {{"name", "nokey"}, {"record", {{"signing_pubkey", key("/c", "get_new_verifying_key")}}}});
  User alice;
  start(alice, "/a", {"news"}, {});
  const ChannelReply unregistered = alice.call("channel_declare", {{"name", "news"}, {"channel", {{"kind", "group"}, {"members", {"nobody"}}}}});
  EXPECT_EQ(unregistered.value, error_of("invalid_input", "no BitName called `nobody` is registered"));
  const ChannelReply no_key = alice.call("channel_declare", {{"name", "news"}, {"channel", {{"kind", "group"}, {"members", {"nokey"}}}}});
  EXPECT_EQ(no_key.value,
            error_of("invalid_input", "`nokey` publishes no encryption key, so the group key can't be sealed to them"));
  const ChannelReply bad = alice.call("channel_declare", {{"name", "news"}, {"channel", {{"kind", "forum"}}}});
  EXPECT_FALSE(bad.ok);

  alice.call("save_profile_settings", {{"profiles", {{"resolver_url", "  "}, {"allow_private", false}}}});
  const std::size_t from = log_size();
  const ChannelReply refused = alice.call("channel_declare", {{"name", "news"}, {"channel", {{"kind", "broadcast"}}}});
  EXPECT_EQ(refused.value,
            error_of("config", "Set a hosted resolver under Settings → Public profiles first, so people can find the channel."));
  // The refusal has to come before the document is handed to the resolver and before a transaction
  // is sent.
  for (const auto& c : calls_since(from)) EXPECT_NE(c[0], "vumo_publish") << c;
  for (const auto& c : calls_since(from)) EXPECT_NE(c[0], "submit_transaction") << c;
  // Covers the four refusals together: not one of them may have stored a profile job.
  const Value names = Value::parse(test::read_file(alice.dir / "data/names.json"));
  EXPECT_EQ(names["profiles"], Value::array());
}

TEST_F(Channels, PostsGoToEveryHubOnceAndAreReadOnceNewestFirst) {
  person("news", "/a");
  person("bob", "/b");
  User alice, bob;
  start(alice, "/a", {"news"}, {});
  // Hub B is listed by the channel and by bob. The targets are the channel's hubs followed by
  // bob's own, without repeats or blanks: A, B, then C.
  start(bob, "/b", {"bob"}, {hub("B"), hub("C"), "  "});
  ASSERT_TRUE(declare(alice, "news", {{"kind", "broadcast"}, {"authors", {"bob"}}, {"hubs", {hub("A"), hub("B")}}}).ok);

  std::size_t from = log_size();
  const ChannelReply posted = bob.call("channel_post", {{"name", "news"}, {"author", "bob"}, {"text", "  line one\r\nline two  "}});
  ASSERT_TRUE(posted.ok) << posted.value;
  EXPECT_EQ(post_paths(from), (std::vector<std::string>{"/hubA", "/hubB", "/hubC"}));
  EXPECT_EQ(posted.value["text"], "line one\r\nline two");
  EXPECT_EQ(posted.value["trust"], "verified");
  EXPECT_FALSE(posted.value.contains("reason"));
  const std::uint64_t at = posted.value["at_ms"].get<std::uint64_t>();
  // Stored with its CR LF; the id covers the text with LF.
  const Value stored = held("A").at(0);
  // `trust` is the reply's own addition; without it the reply must equal what the hub was handed.
  Value sent = posted.value;
  sent.erase("trust");
  EXPECT_EQ(stored, sent);
  EXPECT_EQ(stored["id"], core::channel_post_id("news", "bob", at, "line one\nline two"));
  EXPECT_EQ(stored["signature"].get<std::string>().size(), 128u);

  // Three posts at one time: hub order, then each hub's answer order; a later hub's newer post first.
  put("A", signed_post("news", "bob", 5000, "second"));
  put("A", signed_post("news", "bob", 5000, "third"));
  put("B", signed_post("news", "bob", 5000, "fourth"));
  put("C", signed_post("news", "bob", 9000, "newer"));
  put("C", signed_post("news", "bob", 5000, "second"));  // a copy of one hub A holds
  const ChannelReply read = bob.call("channel_posts", {{"name", "news"}});
  ASSERT_TRUE(read.ok) << read.value;
  std::vector<std::string> texts;
  for (const auto& p : read.value) texts.push_back(p["text"].get<std::string>());
  // The first post carries the real clock time, far above 9000, so it leads. The three at 5000
  // keep the order A, A, B, and the copy of "second" on hub C adds nothing.
  EXPECT_EQ(texts, (std::vector<std::string>{"line one\r\nline two", "newer", "second", "third", "fourth"}));
  for (const auto& p : read.value) EXPECT_EQ(p["trust"], "verified") << p;

  // A hub that answers null, or one malformed post, contributes nothing; the others still count.
  Value malformed = signed_post("news", "bob", 7000, "malformed");
  malformed.erase("signature");
  answer_posts("A", nullptr);
  // One post without a signature spoils the whole answer, so even the valid post beside it isn't
  // shown.
  answer_posts("B", Value::array({signed_post("news", "bob", 8000, "lost with it"), malformed}));
  const ChannelReply partial = bob.call("channel_posts", {{"name", "news"}});
  ASSERT_TRUE(partial.ok) << partial.value;
  texts.clear();
  for (const auto& p : partial.value) texts.push_back(p["text"].get<std::string>());
  // What is left comes from hub C: the first post, which went to each hub, plus the two put there.
  // "third" and "fourth" exist only on A and B.
  EXPECT_EQ(texts, (std::vector<std::string>{"line one\r\nline two", "newer", "second"}));

  // One hub failing is enough for nothing; all failing is reported with the first.
  script({{"method", "vumo_channel_post"}, {"path", "/hubA"}, {"times", 1}, {"error", {{"code", -32000}, {"message", "full up"}}}});
  from = log_size();
  EXPECT_TRUE(bob.call("channel_post", {{"name", "news"}, {"author", "bob"}, {"text", "despite A"}}).ok);
  // Hub A's refusal doesn't end the round; B and C are still handed the post.
  EXPECT_EQ(post_paths(from).size(), 3u);
  // A bare `true` isn't taken as acceptance: hub A counts as failed and is reported as a hub that
  // can't be reached.
  script({{"method", "vumo_channel_post"}, {"path", "/hubA"}, {"times", 1}, {"result", true}});
  script({{"method", "vumo_channel_post"}, {"path", "/hubB"}, {"times", 1}, {"error", {{"code", -32000}, {"message", "full up"}}}});
  script({{"method", "vumo_channel_post"}, {"path", "/hubC"}, {"times", 1}, {"close", true}});
  const ChannelReply none = bob.call("channel_post", {{"name", "news"}, {"author", "bob"}, {"text", "nowhere"}});
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.value["kind"], "unreachable");
  const std::string message = none.value["message"].get<std::string>();
  // The message names hub A alone, the first asked, though B and C failed too; the check after
  // this makes sure B's "full up" isn't in it.
  const std::string first = "No hub took the post. " + hub("A") + ": cannot reach the hub at " + hub("A") + " (";
  EXPECT_TRUE(message.starts_with(first)) << message;
  EXPECT_EQ(message.find("full up"), std::string::npos) << message;

  // The limit counts the trimmed text's bytes.
  EXPECT_TRUE(bob.call("channel_post", {{"name", "news"}, {"author", "bob"}, {"text", " " + std::string(4096, 'x') + " "}}).ok);
  // 4096 x's between two spaces passed just above, so the limit applies after trimming and 4096
  // itself is allowed.
  EXPECT_EQ(bob.call("channel_post", {{"name", "news"}, {"author", "bob"}, {"text", std::string(4097, 'x')}}).value,
            error_of("invalid_input", "that post is too long (4097 bytes; the limit is 4096)"));
}

// Some inputs break two rules at once, to show which is told first: a blank text by an author with
// no group key, and a blank text by someone who may not post.
TEST_F(Channels, PostingRefusesInItsOrderAndSendsNothing) {
  for (const char* n : {"news", "club", "square"}) person(n, "/a");
  person("bob", "/b");
  person("carol", "/c");
  // mute has no signing key, yet news lists it as an author, so the post gets past the permission
  // check and fails at the key.
  control("fake_name", {{"name", "mute"}, {"record", {{"encryption_pubkey", key("/b", "get_new_encryption_key")}}}, {"path", "/b"}});
  User alice, bob, carol;
  start(alice, "/a", {"news", "club", "square"}, {});
  // The channel bans its own owner: being the declaring name doesn't override the ban.
  ASSERT_TRUE(declare(alice, "news", {{"kind", "broadcast"}, {"banned", {"news"}}, {"authors", {"mute"}}}).ok);
  ASSERT_TRUE(declare(alice, "square", {{"kind", "community"}, {"hubs", {"ftp://nowhere.example"}}}).ok);
  // carol is an author but not a member, so she lacks the group key; in a group that is what
  // decides first.
  ASSERT_TRUE(declare(alice, "club", {{"kind", "group"}, {"members", {"bob"}}, {"authors", {"carol"}}}).ok);
  start(bob, "/b", {"bob"}, {});
  start(carol, "/c", {"carol"}, {hub("A")});
  const std::size_t from = log_size();

  struct Case {
    User* user;
    const char* channel;
    const char* author;
    std::string text;
    Value error;
  };
  // The rows show the order of the checks: channel, group key, blank text and length, then
  // permission, with the missing hub noticed last, after signing. 3033 z's seal into a body of
  // 4100 bytes and 3032 into 4096, so the last byte costs four and crosses the limit. The error
  // gives the sealed size, not the typed one.
  const Case cases[] = {
      {&bob, "bob", "bob", "hi", error_of("not_found", "`bob` is not a channel: its BitName publishes no channel description")},
      // The key comes before the text: an author without a copy is told so first.
      {&carol, "club", "carol", "   ", error_of("not_your_key", "`carol` is not a member of club, so there is no key for them")},
      {&bob, "news", "bob", " \n\t ", error_of("invalid_input", "Write something first.")},
      {&bob, "news", "bob", std::string(4097, 'y'), error_of("invalid_input", "that post is too long (4097 bytes; the limit is 4096)")},
      {&bob, "news", "bob", "hi", error_of("not_your_key", "`bob` may not post to news")},
      {&alice, "news", "news", "hi", error_of("not_your_key", "`news` may not post to news")},
      {&bob, "news", "mute", "hi", error_of("unreachable", "`mute` publishes no signing key, so it can't prove itself to a hub")},
      // A group body is counted as the hub will count it.
      {&bob, "club", "bob", std::string(3033, 'z'), error_of("invalid_input", "that post is too long (4100 bytes; the limit is 4096)")},
      {&bob, "club", "bob", "fits", error_of("config", "There is no hub to publish it to. Add one under Settings → Chat hubs, or list one on the channel.")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.user->call("channel_post", {{"name", c.channel}, {"author", c.author}, {"text", c.text}}).value, c.error)
        << c.channel << " " << c.author;
  // Only the last one got as far as a signature.
  EXPECT_EQ(post_paths(from), std::vector<std::string>{});
  std::size_t signatures = 0;
  for (const auto& c : calls_since(from)) signatures += c[0] == "sign_arbitrary_msg" ? 1 : 0;
  EXPECT_EQ(signatures, 1u);
  // A listed hub that cannot be asked at all leaves nothing to report after the sentence.
  EXPECT_EQ(bob.call("channel_post", {{"name", "square"}, {"author", "bob"}, {"text", "hi"}}).value,
            error_of("unreachable", "No hub took the post. "));

  // 3,032 bytes of text make a body of exactly 4,096.
  start(bob, "/b", {"bob"}, {hub("A")});
  const ChannelReply fits = bob.call("channel_post", {{"name", "club"}, {"author", "bob"}, {"text", std::string(3032, 'z')}});
  ASSERT_TRUE(fits.ok) << fits.value;
  EXPECT_EQ(fits.value["text"].get<std::string>().size(), 4096u);
}

TEST_F(Channels, ReadersCheckEveryPostThemselves) {
  for (const char* n : {"news", "square"}) person(n, "/a");
  person("bob", "/b");
  person("carol", "/c");
  User alice, bob;
  start(alice, "/a", {"news", "square"}, {});
  ASSERT_TRUE(declare(alice, "news", {{"kind", "broadcast"}, {"authors", {"bob"}}, {"hubs", {hub("A"), hub("B")}}}).ok);
  ASSERT_TRUE(declare(alice, "square", {{"kind", "community"}, {"banned", {"carol"}}, {"hubs", {hub("A")}}}).ok);
  start(bob, "/b", {"bob"}, {});

  const Value good = signed_post("news", "bob", 1000, "good");
  // A genuine post for another channel: its id and signature are right, and it fails only because
  // news is being read.
  Value other_channel = signed_post("square", "bob", 1100, "elsewhere");
  Value changed_id = signed_post("news", "bob", 1200, "changed");
  // The text and the signature stay as they were; only the id belongs to another text.
  changed_id["id"] = core::channel_post_id("news", "bob", 1200, "something else");
  const Value outsider = signed_post("news", "carol", 1300, "not an author");
  Value prefixed = signed_post("news", "bob", 1400, "prefixed");
  // This, the upper-case copy and the padded one differ from a plain post only in how the
  // signature is written, so they must still verify.
  prefixed["signature"] = "0x" + prefixed["signature"].get<std::string>();
  Value upper = signed_post("news", "bob", 1500, "upper");
  std::string sig = upper["signature"].get<std::string>();
  std::transform(sig.begin(), sig.end(), sig.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  upper["signature"] = sig;
  Value padded = signed_post("news", "bob", 1600, "padded");
  padded["signature"] = "  " + padded["signature"].get<std::string>() + "\n";
  Value short_sig = signed_post("news", "bob", 1700, "short");
  short_sig["signature"] = short_sig["signature"].get<std::string>().substr(0, 127);
  // Signed now, with the key that person("bob") replaces further down. Signed after that, it would
  // verify and the check would be lost.
  const Value rotated = signed_post("news", "bob", 1800, "before the rotation");
  const Value unchecked = signed_post("news", "bob", 1900, "node down");

  answer_posts("A", Value::array({good, other_channel, changed_id, outsider, prefixed, upper, padded, short_sig}));
  const ChannelReply read = bob.call("channel_posts", {{"name", "news"}});
  ASSERT_TRUE(read.ok) << read.value;
  // The posts were served by rising time, 1000 to 1700, so the expected list is the reverse.
  // Failing posts are shown with a reason instead of being left out.
  const std::vector<Value> expected = {
      Value::array({"bob", "short", "unverified", "the signature is damaged"}),
      Value::array({"bob", "padded", "verified", nullptr}),
      Value::array({"bob", "upper", "verified", nullptr}),
      Value::array({"bob", "prefixed", "verified", nullptr}),
      Value::array({"carol", "not an author", "unverified", "carol may not post to news"}),
      Value::array({"bob", "changed", "unverified", "its id doesn't match its contents"}),
      Value::array({"bob", "elsewhere", "unverified", "it was signed for square, not news"}),
      Value::array({"bob", "good", "verified", nullptr}),
  };
  EXPECT_EQ(summary(read.value), expected);

  // A banned author, also in a community; a key replaced since the post.
  put("A", signed_post("square", "carol", 2000, "banned"));
  const ChannelReply square = bob.call("channel_posts", {{"name", "square"}});
  ASSERT_TRUE(square.ok) << square.value;
  EXPECT_EQ(summary(square.value), (std::vector<Value>{Value::array({"carol", "banned", "unverified", "carol may not post to square"})}));
  // Gives bob a new signing key in his record; `rotated` and `unchecked` carry the old one's
  // signature.
  person("bob", "/b");
  // The node failing on a post leaves that post out and the others in.
  answer_posts("A", Value::array({unchecked, rotated}));
  // The one failure hits `unchecked`, the first post in the answer. `rotated` gets a real check,
  // which fails against bob's new key.
  script({{"method", "verify_signature"}, {"times", 1}, {"error", {{"code", -32603}, {"message", "node trouble"}}}});
  const ChannelReply after = bob.call("channel_posts", {{"name", "news"}});
  ASSERT_TRUE(after.ok) << after.value;
  EXPECT_EQ(summary(after.value), (std::vector<Value>{Value::array(
                                      {"bob", "before the rotation", "unverified", "it isn't signed with the key bob publishes now"})}));
}

TEST_F(Channels, OnlyTheFirstHundredPostsOfAnAnswerAreChecked) {
  person("news", "/a");
  person("bob", "/b");
  User alice, bob;
  start(alice, "/a", {"news"}, {});
  ASSERT_TRUE(declare(alice, "news", {{"kind", "broadcast"}, {"authors", {"bob"}}, {"hubs", {hub("A")}}}).ok);
  start(bob, "/b", {"bob"}, {});
  Value posts = Value::array();
  // Oldest first, at 10000 to 10149, so cutting the list to a hundred before sorting keeps posts 0
  // to 99. Sorting first would have kept 50 to 149 and put "post 149" on top.
  for (int i = 0; i < 150; ++i) posts.push_back(signed_post("news", "bob", 10'000 + i, "post " + std::to_string(i)));
  answer_posts("A", posts);
  const std::size_t from = requests().size();
  const ChannelReply read = bob.call("channel_posts", {{"name", "news"}});
  ASSERT_TRUE(read.ok) << read.value;
  ASSERT_EQ(read.value.size(), 100u);
  // Newest first, of the first hundred in the hub's order.
  EXPECT_EQ(read.value[0]["text"], "post 99");
  EXPECT_EQ(read.value[99]["text"], "post 0");
  // The limit also bounds the work: the node is asked to verify 100 signatures, none for the other
  // 50.
  std::size_t checks = 0;
  const Value log = requests();
  for (std::size_t i = from; i < log.size(); ++i) checks += log[i]["method"] == "verify_signature";
  EXPECT_EQ(checks, 100u);
}

// A channel's hubs come from its owner's declaration: one on the local network is asked only
// when private addresses are allowed.
TEST_F(Channels, AChannelsHubOnTheLocalNetworkIsAskedOnlyWhenAllowed) {
  person("news", "/a");
  person("bob", "/b");
  User alice, bob;
  start(alice, "/a", {"news"}, {});
  ASSERT_TRUE(declare(alice, "news", {{"kind", "broadcast"}, {"authors", {"bob"}}, {"hubs", {hub("A")}}}).ok);
  start(bob, "/b", {"bob"}, {});
  // Planted by the test's own client, to which bob's setting doesn't apply.
  put("A", signed_post("news", "bob", 5000, "on loopback"));
  // The same process is switched from refusing to allowing, so the setting has to take effect
  // without a restart.
  for (const bool allow_private : {false, true}) {
    SCOPED_TRACE(allow_private);
    ASSERT_TRUE(bob.call("save_profile_settings",
                         {{"profiles", {{"resolver_url", url("/")}, {"allow_private", allow_private}}}})
                    .ok);
    const std::size_t from = requests().size();
    const ChannelReply read = bob.call("channel_posts", {{"name", "news"}});
    ASSERT_TRUE(read.ok) << read.value;
    // A hub that may not be asked leaves an empty list, not an error; posting, checked below, does
    // fail.
    EXPECT_EQ(read.value.size(), allow_private ? 1u : 0u) << read.value;
    std::size_t asked = 0;
    const Value log = requests();
    for (std::size_t i = from; i < log.size(); ++i)
      asked += log[i]["method"] == "vumo_channel_posts" && log[i]["path"] == "/hubA";
    EXPECT_EQ(asked, allow_private ? 1u : 0u);
    const ChannelReply post = bob.call("channel_post", {{"name", "news"}, {"author", "bob"}, {"text", "hi"}});
    EXPECT_EQ(post.ok, allow_private) << post.value;
  }
}

TEST_F(Channels, AnAlteredCopyDoesNotHideTheTruePost) {
  person("news", "/a");
  person("bob", "/b");
  User alice, bob;
  start(alice, "/a", {"news"}, {});
  ASSERT_TRUE(declare(alice, "news", {{"kind", "broadcast"}, {"authors", {"bob"}}, {"hubs", {hub("A"), hub("B")}}}).ok);
  start(bob, "/b", {"bob"}, {});
  const Value truth = signed_post("news", "bob", 3000, "the true text");
  Value altered = truth;
  // Keeps the id and the signature of the true post, so both claim the same id and a reader that
  // drops repeats by id must not simply keep the first.
  altered["text"] = "an altered text";
  put("B", truth);

  answer_posts("A", Value::array({altered}));
  const ChannelReply read = bob.call("channel_posts", {{"name", "news"}});
  ASSERT_TRUE(read.ok) << read.value;
  EXPECT_EQ(summary(read.value), (std::vector<Value>{Value::array({"bob", "the true text", "verified", nullptr})}));

  // With no true copy anywhere the altered one is shown for what it is, once.
  answer_posts("A", Value::array({altered, altered}));
  // The scripted answer takes the place of the true copy hub B still holds.
  answer_posts("B", Value::array({altered}));
  const ChannelReply only = bob.call("channel_posts", {{"name", "news"}});
  ASSERT_TRUE(only.ok) << only.value;
  EXPECT_EQ(summary(only.value),
            (std::vector<Value>{Value::array({"bob", "an altered text", "unverified", "its id doesn't match its contents"})}));
}

TEST_F(Channels, GroupPostsOpenOnlyForMembersOfTheCurrentKey) {
  person("club", "/a");
  person("bob", "/b");
  person("carol", "/c");
  User alice, bob, carol;
  start(alice, "/a", {"club"}, {});
  ASSERT_TRUE(declare(alice, "club", {{"kind", "group"}, {"members", {"bob"}}, {"hubs", {hub("A")}}}).ok);
  start(bob, "/b", {"bob"}, {});
  start(carol, "/c", {"carol"}, {});

  const ChannelReply posted = bob.call("channel_post", {{"name", "club"}, {"author", "bob"}, {"text", "members only"}});
  ASSERT_TRUE(posted.ok) << posted.value;
  EXPECT_NE(posted.value["text"], "members only");
  // 12 is the length of "members only". The reply carries the sealed body, not the typed text.
  EXPECT_EQ(posted.value["text"].get<std::string>().size(), core::group_post_body_length(12));

  const Value opened = Value::array({Value::array({"bob", "members only", "verified", nullptr})});
  // A reader without the key gets the post with an empty text and a reason, not the sealed body.
  const Value locked = Value::array({Value::array({"bob", "", "unverified", "you don't have the key for this group"})});
  EXPECT_EQ(Value(summary(bob.call("channel_posts", {{"name", "club"}}).value)), opened);
  // alice isn't named in the declaration, but the owner, club, is added as a member, so she reads
  // too.
  EXPECT_EQ(Value(summary(alice.call("channel_posts", {{"name", "club"}}).value)), opened);
  EXPECT_EQ(Value(summary(carol.call("channel_posts", {{"name", "club"}}).value)), locked);

  // A new declaration makes a new key: the earlier post no longer opens for anyone.
  ASSERT_TRUE(declare(alice, "club", {{"kind", "group"}, {"members", {"bob"}}, {"hubs", {hub("A")}}, {"epoch", 1}}).ok);
  // bob is still a member, but his copy now holds the new key, and the old post was sealed with
  // the one before.
  EXPECT_EQ(Value(summary(bob.call("channel_posts", {{"name", "club"}}).value)), locked);
  ASSERT_TRUE(bob.call("channel_post", {{"name", "club"}, {"author", "bob"}, {"text", "under the new key"}}).ok);
  const Value read = Value(summary(bob.call("channel_posts", {{"name", "club"}}).value));
  // locked[0] is the old post: the two are listed together, newest first, each judged by itself.
  EXPECT_EQ(read, Value::array({Value::array({"bob", "under the new key", "verified", nullptr}), locked[0]}));
}

}  // namespace
}  // namespace vumo::headless::testing
