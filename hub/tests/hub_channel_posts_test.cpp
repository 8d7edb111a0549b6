// The channel post store: the posting checks over HTTP against vumo-hub, and the store's own
// rules on files in a temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "hub_fixture.hpp"
#include "hub_program.hpp"
#include "name_servers.hpp"
#include "vumo/core/channel.hpp"
#include "vumo/core/hub.hpp"
#include "vumo/hub/channel_posts.hpp"

namespace vumo::hub::test {
namespace {

namespace fs = std::filesystem;
using core::Value;

// Tests the channel post store at two levels. One fixture runs a hub process against a fake node
// and posts over HTTP, checking the sentence of each refusal and what ends up on disk. The other
// calls the store functions directly on a temporary folder, to try trimming, listing order and
// file names without a signature or a registered name. Both build their posts here, with an id
// derived from the contents, and both rely on one folder per channel and one file per post, named
// by its id.
Post make_post(std::string channel, std::string author, std::string text, std::uint64_t at_ms) {
  Post p{{}, std::move(channel), std::move(author), std::move(text), at_ms, "00"};
  p.id = core::channel_post_id(p.channel, p.author, p.at_ms, p.text);
  return p;
}

// Signs a statement over channel, author, time and text, so changing one of these afterwards
// breaks both the id and the signature. The id isn't part of the statement's arguments, which lets
// a test alter the id alone. The signer need not hold the author's name: passing another one makes
// a forgery.
Post signed_post(const Signer& signer, std::string channel, std::string author, std::string text, std::uint64_t at_ms) {
  Post p = make_post(std::move(channel), std::move(author), std::move(text), at_ms);
  p.signature = signer.sign(core::channel_post_statement(p.channel, p.author, p.at_ms, p.text));
  return p;
}

// Directory iteration has no defined order, so the names are sorted before they are compared with
// a fixed list. With the error code, a folder that doesn't exist gives an empty list instead of an
// exception, which matters while no post has been stored.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Writes the post's file as the store would, without the store's checks or trimming.
void lay_down(const fs::path& channels, const Post& post, std::string_view extension = ".json") {
  // The stream below is a temporary and closes at the end of its statement, so the file is
  // complete when this returns.
  const fs::path folder = channel_folder(channels, post.channel);
  fs::create_directories(folder);
  std::ofstream(folder / (post.id + std::string(extension)), std::ios::binary) << *post_file_text(post);
}

// Member order matters: the hub's arguments need the node's URL and the temporary folder, and the
// port is read from a file named in those arguments. Destruction runs the other way, so the hub
// goes before the folder and the node it uses.
class ChannelPosting : public ::testing::Test {
 protected:
  // A port that never appears reads as 0, and the assertion then ends SetUp and skips the test
  // body. Names are registered before their documents are published, since the hub refuses to
  // publish for an unregistered name.
  void SetUp() override {
    ASSERT_NE(port_, 0);
    core::Channel news;
    news.name = "news";
    news.kind = core::Kind::Group;
    news.members = {"alice"};
    const Value channel_doc{{"channel", core::channel_to_value(news)}};
    const Value plain_doc{{"bio", "no channel here"}};
    register_name("news", owner, channel_doc);
    register_name("x", owner, plain_doc);
    register_name("alice", alice, std::nullopt);
    register_name("carol", carol, std::nullopt);
    publish("news", channel_doc);
    publish("x", plain_doc);
  }
  // A name whose document, when it has one, is held by the hub and whose address is the hub's.
  void register_name(const std::string& name, const Signer& signer, const std::optional<Value>& document) {
    Value record{{"signing_pubkey", signer.key_text()}};
    // A name without a document gets a signing key alone. That is enough for an author: alice
    // posts to news with no document of her own.
    if (document) {
      record["commitment"] = commitment_hex(*document);
      record["socket_addr_v4"] = fmt::format("127.0.0.1:{}", port_);
    }
    ASSERT_TRUE(node_call(node.port(), "fake_name", {{"name", name}, {"record", record}}).is_string());
  }
  // Signs with owner's key whatever the name is, so it fits names registered to owner. A failed
  // ASSERT leaves this helper, not its caller, though a failure during SetUp still keeps the test
  // body from running.
  void publish(const std::string& name, const Value& document) {
    const core::Hash32 c = core::canonical_commitment(document);
    const Value answer =
        call("vumo_publish", Value::array({name, document, "0x" + owner.sign(core::resolver_publish_statement(name, c))}));
    ASSERT_TRUE(answer["result"].is_string()) << answer;
  }
  // Each request opens its own connection. A body that isn't JSON parses to a discarded value
  // instead of throwing.
  Value call(std::string_view method, const Value& params) {
    LoopbackClient c(port_);
    Value request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", std::string(method)}, {"params", params}};
    c.send(http_request("POST", "/", request.dump()));
    return Value::parse(c.response(30s).body, nullptr, false);
  }
  Value send(const Post& post) { return call("vumo_channel_post", Value::array({post_value(post)})); }
  fs::path channels() const { return dir.path() / "hub" / "channels"; }

  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  vumo::test::TempDir dir;
  HubProgram hub{{"--data", (dir.path() / "hub").string(), "--node", node.url(), "--listen", "127.0.0.1:0",
                  "--port-file", (dir.path() / "port").string(), "--allow-private"},
                 dir.path() / "err"};
  std::uint16_t port_ = wait_for_port(dir.path() / "port").value_or(0);
  Signer owner, alice, carol;
};

TEST_F(ChannelPosting, EachCheckRefusesWithItsSentenceAndStoresNothing) {
  // The limit counts bytes, not characters: 1,366 characters of three bytes make 4,098, two past
  // the 4,096 allowed.
  const std::string euro = "\xE2\x82\xAC";
  std::string many_euros;
  for (int i = 0; i < 1366; ++i) many_euros += euro;
  // The capitals alone cause the refusal, since the signature doesn't cover the id. The store
  // itself takes an id in capitals, as OnlyPostIdsAreStored shows, so this check belongs to the
  // hub's posting path.
  Post upper = signed_post(alice, "news", "alice", "hello", 1);
  std::transform(upper.id.begin(), upper.id.end(), upper.id.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  struct Case {
    std::string what;
    Post post;
    std::string error;
  };
  // Carol is registered but not a member of news. Her forgery names alice, who is one, so it gets
  // as far as the key comparison. `nobody` is not registered either, yet the answer is the
  // membership sentence.
  const std::vector<Case> refused{
      {"a non-member", signed_post(carol, "news", "carol", "hi", 2), "`carol` may not post to news"},
      {"an id in capitals", upper, "that post's id doesn't match its contents"},
      {"4,097 bytes", signed_post(alice, "news", "alice", std::string(4097, 'a'), 3), "that post is too long (4097 bytes)"},
      {"1,366 three-byte characters", signed_post(alice, "news", "alice", many_euros, 4), "that post is too long (4098 bytes)"},
      {"another key", signed_post(carol, "news", "alice", "forged", 5), "that post isn't signed with the key `alice` publishes now"},
      {"a name without a channel", signed_post(owner, "x", "x", "mine", 6),
       "`x` is not a channel: its BitName publishes no channel description"},
      {"an unregistered channel", signed_post(alice, "nowhere", "alice", "hi", 7), "no BitName called `nowhere` is registered"},
      {"an unregistered author", signed_post(alice, "news", "nobody", "hi", 8), "`nobody` may not post to news"},
  };
  for (const auto& c : refused) {
    const Value answer = send(c.post);
    EXPECT_EQ(answer["error"], (Value{{"code", -1}, {"message", c.error}})) << c.what << ": " << answer;
  }
  // No BitName comes near a kilobyte: a longer channel, or a longer name publishing to the hub,
  // is refused as unregistered without a call to the node.
  const std::string too_long(1025, 'n');
  // A name that is merely unknown gets the same sentence, so the count of requests the node has
  // seen is what tells a refusal by length from a lookup. It has to be taken before the two calls
  // below.
  const auto node_calls = [&] { return node_call(node.port(), "fake_requests", nullptr).size(); };
  const std::size_t calls = node_calls();
  EXPECT_EQ(send(signed_post(alice, too_long, "alice", "hi", 12))["error"],
            (Value{{"code", -1}, {"message", "no BitName called `" + too_long + "` is registered"}}));
  const Value document{{"bio", "long"}};
  const core::Hash32 commitment = core::canonical_commitment(document);
  EXPECT_EQ(call("vumo_publish", Value::array({too_long, document,
                                               "0x" + owner.sign(core::resolver_publish_statement(too_long, commitment))}))["error"],
            (Value{{"code", -1}, {"message", "no BitName called `" + too_long + "` is registered"}}));
  EXPECT_EQ(node_calls(), calls);

  // A post lacking a member is refused while the parameters are read, with -32602, the JSON-RPC
  // code for invalid params; the checks above answer -1.
  Value unsigned_post = post_value(signed_post(alice, "news", "alice", "hi", 9));
  unsigned_post.erase("signature");
  EXPECT_EQ(call("vumo_channel_post", Value::array({unsigned_post}))["error"],
            (Value{{"code", -32602}, {"message", "expected [post]"}}));
  EXPECT_EQ(entries(channels()), std::vector<std::string>{});

  // A time of 10 ms after the epoch is accepted: a post's time isn't held against the clock as an
  // endpoint record's is, so these tests can use small fixed times.
  const Post held = signed_post(alice, "news", "alice", "hello, news", 10);
  const Value ok = send(held);
  // `contains` goes first because looking up a missing key in a const JSON object is undefined.
  EXPECT_TRUE(ok.contains("result") && ok["result"].is_null()) << ok;
  const Post longest = signed_post(alice, "news", "alice", std::string(4096, 'b'), 11);
  EXPECT_TRUE(send(longest)["result"].is_null());
  EXPECT_EQ(entries(channel_folder(channels(), "news")),
            (std::vector<std::string>{std::min(held.id, longest.id) + ".json", std::max(held.id, longest.id) + ".json"}));
  EXPECT_EQ(vumo::test::read_file(channel_folder(channels(), "news") / (held.id + ".json")), *post_file_text(held));
  EXPECT_NE(vumo::test::read_file(dir.path() / "err").find("held a post"), std::string::npos);

  // Read back newest first, members in key order.
  const Value listed = call("vumo_channel_posts", Value::array({"news"}));
  ASSERT_EQ(listed["result"].size(), 2u) << listed;
  EXPECT_EQ(listed["result"][0], post_value(longest));
  EXPECT_EQ(listed["result"][1].dump(), post_value(held).dump());
}

TEST_F(ChannelPosting, ListingLimitsAndParameters) {
  // 150 lies between the default of 100 and the 1,000 asked for below, so the counts tell the two
  // apart. The signature on these posts is just "00" and they are still listed, so listing doesn't
  // check signatures again.
  for (std::uint64_t i = 0; i < 150; ++i) lay_down(channels(), make_post("news", "alice", fmt::format("p{}", i), i));
  struct Case {
    Value params;
    std::size_t count;
  };
  // A missing, non-numeric or negative limit falls back to 100, while 0 is taken as given and
  // lists nothing. Names are case-sensitive: `News` has no posts and gets an empty list, not an
  // error.
  const std::vector<Case> cases{{Value::array({"news"}), 100},
                                {Value::array({"news", "abc"}), 100},
                                {Value::array({"news", -1}), 100},
                                {Value::array({"news", 1000}), 150},
                                {Value{{"channel", "news"}, {"limit", 3}}, 3},
                                {Value::array({"news", 0}), 0},
                                {Value::array({"News", 10}), 0}};
  for (const auto& c : cases) {
    const Value answer = call("vumo_channel_posts", c.params);
    ASSERT_TRUE(answer["result"].is_array()) << c.params << answer;
    EXPECT_EQ(answer["result"].size(), c.count) << c.params;
  }
  // The limit keeps the newest posts: with times 0 to 149, the first of three is 149.
  EXPECT_EQ(call("vumo_channel_posts", Value::array({"news", 3}))["result"][0]["at_ms"], 149);
  EXPECT_EQ(call("vumo_channel_posts", Value::array({5}))["error"],
            (Value{{"code", -32602}, {"message", "expected [channel, limit]"}}));
}

// The largest post the hub takes, an author's name as long as a BitName may be and a text at its
// limit, is listed like any other; an author's name one byte longer is unregistered.
TEST_F(ChannelPosting, ALargestPostReadsBack) {
  // No members are set on this channel, yet the long-named author may post to it: the member check
  // that guards the group `news` doesn't stop a registered name here.
  core::Channel town;
  town.name = "town";
  town.kind = core::Kind::Community;
  const Value town_doc{{"channel", core::channel_to_value(town)}};
  register_name("town", owner, town_doc);
  publish("town", town_doc);
  const std::string author(1024, 'a'), too_long(1025, 'a');
  register_name(author, carol, std::nullopt);
  // This name is known to the node and its post is signed with the matching key, so length is the
  // one thing left to refuse it.
  register_name(too_long, carol, std::nullopt);
  const Post post = signed_post(carol, "town", author, std::string(4096, 'b'), 7);
  const Value answer = send(post);
  ASSERT_TRUE(answer.contains("result") && answer["result"].is_null()) << answer.dump().substr(0, 300);
  EXPECT_EQ(send(signed_post(carol, "town", too_long, "hello", 8))["error"],
            (Value{{"code", -1}, {"message", "no BitName called `" + too_long + "` is registered"}}));
  const Value listed = call("vumo_channel_posts", Value::array({"town"}));
  ASSERT_EQ(listed["result"].size(), 1u) << listed.dump().substr(0, 200);
  EXPECT_EQ(listed["result"][0], post_value(post));
}

// The temporary folder itself serves as the channels folder here. The lock stripes come from the
// caller, and one set is shared by a test's store calls; parallel calls with separate sets would
// not exclude each other.
class PostStore : public ::testing::Test {
 protected:
  Result<Ok, PostStoreFailure> store(const Post& p) { return channel_store_post(*stripes, dir.path(), p); }
  // Asks for 1,000, twice the cap, so an overfull channel isn't hidden by the limit. Sorting puts
  // the oldest first, the reverse of the listing.
  std::vector<std::uint64_t> times(std::string_view channel) {
    std::vector<std::uint64_t> out;
    for (const auto& p : channel_store_posts(dir.path(), channel, 1000)) out.push_back(p.at_ms);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Posts at 1000 … 1499.
  void fill(std::string_view channel) {
    for (std::uint64_t i = 0; i < kMaxPostsPerChannel; ++i) lay_down(dir.path(), make_post(std::string(channel), "a", "t", 1000 + i));
  }

  vumo::test::TempDir dir;
  std::unique_ptr<LockStripes> stripes = std::make_unique<LockStripes>();
};

TEST_F(PostStore, AFullChannelDropsItsOldestForEachNewPost) {
  fill("news");
  // Held again: nothing rewritten, nothing removed.
  const Post again = make_post("news", "a", "t", 1000);
  // The same channel, author, time and text give the same id as the first filled post, so its file
  // is already there. Trimming at this point would lose the post at 1000 for nothing.
  ASSERT_TRUE(store(again));
  EXPECT_EQ(times("news").size(), 500u);
  EXPECT_EQ(times("news").front(), 1000u);

  // Room for 5000 costs the post at 1000, so the front moves to 1001.
  ASSERT_TRUE(store(make_post("news", "a", "new", 5000)));
  auto held = times("news");
  EXPECT_EQ(held.size(), 500u);
  EXPECT_EQ(held.front(), 1001u);
  EXPECT_EQ(held.back(), 5000u);

  // Older than everything held: stored anyway, and the oldest held one goes.
  ASSERT_TRUE(store(make_post("news", "a", "ancient", 5)));
  // A new post is exempt from the trimming it causes. Dropping the oldest of all 501 would remove
  // 5 itself; instead 1001 goes, which leaves 5 and then 1002.
  held = times("news");
  EXPECT_EQ(held.size(), 500u);
  EXPECT_EQ(held.front(), 5u);
  EXPECT_EQ(held[1], 1002u);

  // With 499 held nothing is removed.
  fill("small");
  fs::remove(channel_folder(dir.path(), "small") / (make_post("small", "a", "t", 1499).id + ".json"));
  ASSERT_TRUE(store(make_post("small", "a", "x", 1)));
  EXPECT_EQ(times("small").size(), 500u);
  EXPECT_EQ(times("small")[1], 1000u);
}

// The 64 new times, 2000 to 2063, push out 1000 to 1063, so the front is 1064 whatever order the
// threads run in. Counting and removing must not overlap between threads: two that pick the same
// oldest post would leave one too many.
TEST_F(PostStore, ParallelPostsIntoAFullChannelLeaveExactlyFiveHundred) {
  fill("busy");
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 64; ++i)
    threads.emplace_back([&, i] {
      if (!store(make_post("busy", "a", fmt::format("n{}", i), 2000 + static_cast<std::uint64_t>(i)))) ++failures;
    });
  // Destroying the jthreads joins them. Without this the checks below would run while posts are
  // still being stored.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  const auto held = times("busy");
  EXPECT_EQ(held.size(), 500u);
  EXPECT_EQ(held.front(), 1064u);
  // Counts raw directory entries, because `times` would not show a temporary file left behind.
  EXPECT_EQ(entries(channel_folder(dir.path(), "busy")).size(), 500u);
}

TEST_F(PostStore, ListingOrderAndWhatItSkips) {
  // b and a share the time 7, so their order falls to the id, smaller first. Which one that is
  // depends on the derived ids, hence `min` and `max` below.
  const Post b = make_post("news", "a", "b", 7), a = make_post("news", "a", "a", 7), c = make_post("news", "a", "c", 9);
  for (const auto& p : {b, a, c}) ASSERT_TRUE(store(p));
  const fs::path folder = channel_folder(dir.path(), "news");
  // A whole post under ".tmp", a stray file, and a post file with a repeated key.
  lay_down(dir.path(), make_post("news", "a", "tmp", 100), ".tmp");
  std::ofstream(folder / "notes.txt") << "not a post";
  // The name has the form of a post id, so this file has to be skipped for its contents. Read with
  // either of its times, it would come before c.
  std::ofstream(folder / "0123456789abcdef0123456789abcdef.json")
      << R"({"id":"0123456789abcdef0123456789abcdef","channel":"news","author":"a","text":"x","at_ms":50,"at_ms":51,"signature":"s"})";

  const auto listed = channel_store_posts(dir.path(), "news", 10);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], c);
  EXPECT_EQ(listed[1].id, std::min(a.id, b.id));
  EXPECT_EQ(listed[2].id, std::max(a.id, b.id));
  EXPECT_TRUE(channel_store_posts(dir.path(), "News", 10).empty());
  EXPECT_NE(channel_folder(dir.path(), "News"), folder);
  EXPECT_TRUE(channel_store_posts(dir.path(), "news", 0).empty());
  EXPECT_EQ(channel_store_posts(dir.path(), "news", 2).size(), 2u);
  EXPECT_EQ(channel_store_posts(dir.path(), "never", 10).size(), 0u);
}

TEST_F(PostStore, TheTmpPostCountsForTrimming) {
  fill("news");
  // 499 posts and a complete one under ".tmp" (the oldest of all) make the channel full.
  fs::remove(channel_folder(dir.path(), "news") / (make_post("news", "a", "t", 1499).id + ".json"));
  const Post leftover = make_post("news", "a", "left over", 1);
  lay_down(dir.path(), leftover, ".tmp");
  ASSERT_TRUE(store(make_post("news", "a", "new", 3000)));
  const fs::path folder = channel_folder(dir.path(), "news");
  // This is the check that shows the leftover was counted. `times` skips ".tmp" files and would
  // report 500 posts from 1000 on either way.
  EXPECT_FALSE(fs::exists(folder / (leftover.id + ".tmp")));
  EXPECT_EQ(times("news").size(), 500u);
  EXPECT_EQ(times("news").front(), 1000u);
}

TEST_F(PostStore, OnlyPostIdsAreStored) {
  // One id is too short, one too long, and one has 32 characters but ends in `g`. The last is also
  // 32 long, yet its `../` would lead out of the channel's folder, since the id becomes the file
  // name.
  for (std::string id : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g", std::string("../") + std::string(29, 'a')}) {
    Post p = make_post("odd", "a", "t", 1);
    p.id = id;
    const auto r = store(p);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().not_a_post_id) << id;
  }
  // The id is checked before the channel's folder is made, so a refusal leaves no empty folder.
  EXPECT_FALSE(fs::exists(channel_folder(dir.path(), "odd")));
  Post upper = make_post("odd", "a", "t", 1);
  // This id doesn't match the post's contents and is stored all the same: the store checks the
  // form of an id, and the comparison with the contents is made on the hub's posting path.
  upper.id = std::string(32, 'A');
  EXPECT_TRUE(store(upper));
  EXPECT_TRUE(fs::exists(channel_folder(dir.path(), "odd") / (upper.id + ".json")));
}

TEST(PostRecord, ReadingFromBytesIsStrictAndFromValuesIsNot) {
  const std::string whole = R"({"id":"i","channel":"c","author":"a","text":"t","at_ms":5,"signature":"s"})";
  const Post expected{"i", "c", "a", "t", 5, "s"};
  EXPECT_EQ(read_post_file(whole), expected);
  EXPECT_EQ(*post_file_text(expected), whole);
  struct Case {
    std::string text;
    bool readable;
  };
  // The list form goes by position and needs exactly six elements. The object form goes by name in
  // whatever order and ignores an unknown member such as `more`, but not a repeated one. The time
  // must be a whole number, not negative.
  const std::vector<Case> cases{
      {R"(  ["i","c","a","t",5,"s"] )", true},
      {R"({"signature":"s","at_ms":5,"text":"t","author":"a","channel":"c","id":"i","more":[1]})", true},
      {R"(["i","c","a","t",5,"s","extra"])", false},
      {R"(["i","c","a","t",5])", false},
      {whole + " x", false},
      {R"({"id":"i","id":"i","channel":"c","author":"a","text":"t","at_ms":5,"signature":"s"})", false},
      {R"({"id":"i","channel":"c","author":"a","text":"t","at_ms":-5,"signature":"s"})", false},
      {R"({"id":"i","channel":"c","author":"a","text":"t","at_ms":5.5,"signature":"s"})", false},
      {R"({"id":"i","channel":"c","author":"a","text":null,"at_ms":5,"signature":"s"})", false},
      {R"({"id":"i","channel":"c","author":"a","text":"t","at_ms":5})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_post_file(c.text).has_value(), c.readable) << c.text;
  // A parameter arrives as a value: a repeated key has already kept its last value.
  EXPECT_EQ(read_post_param(Value::parse(R"({"id":"x","id":"i","channel":"c","author":"a","text":"t","at_ms":5,"signature":"s"})")),
            expected);
  EXPECT_EQ(read_post_param(Value::parse(R"(["i","c","a","t",5,"s"])")), expected);
  EXPECT_EQ(read_post_param(Value::parse(R"({"id":"i"})")), std::nullopt);
}

}  // namespace
}  // namespace vumo::hub::test
