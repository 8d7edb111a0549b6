/*
 * Checks the rules around a channel: who may post, how long a post may be, how a group's posts are
 * sealed and opened, how a member gets the group key, and how a channel is found in a profile
 * document. `channel_of` supplies the sample channel, while `FakeNode` and `FakeResolver` stand in
 * for the node and the profile lookup with answers set by each test. Error texts are compared word
 * for word, so rewording a message means changing it here as well.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/channel_rules.hpp"

using namespace vumo::core;
using vumo::test::FakeNode;
using vumo::test::FakeResolver;

namespace {
// Each role has one name and no name has two roles, so a verdict in the tests below comes from a
// single role.
Channel channel_of(Kind kind) {
  Channel c;
  c.name = "owner";
  c.kind = kind;
  c.authors = {"author"};
  c.members = {"member"};
  c.moderators = {"moderator"};
  return c;
}
}  // namespace

TEST(ChannelRules, WhoMayPost) {
  struct Case {
    Kind kind;
    std::string name;
    bool may;
  };
  // Names must match exactly: `Author` and `author ` with a trailing space are both strangers.
  // Being a moderator gives no right to post in a broadcast or a group; in a community the
  // moderator may post just as a stranger may.
  const Case cases[] = {
      {Kind::Broadcast, "owner", true},   {Kind::Broadcast, "author", true},  {Kind::Broadcast, "member", false},
      {Kind::Broadcast, "moderator", false}, {Kind::Broadcast, "Author", false}, {Kind::Broadcast, "author ", false},
      {Kind::Broadcast, "stranger", false},
      {Kind::Group, "owner", true},       {Kind::Group, "author", true},      {Kind::Group, "member", true},
      {Kind::Group, "moderator", false},  {Kind::Group, "Member", false},     {Kind::Group, "stranger", false},
      {Kind::Community, "stranger", true}, {Kind::Community, "moderator", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(channel_may_post(channel_of(c.kind), c.name), c.may) << channel_kind_name(c.kind) << " " << c.name;
  for (Kind kind : {Kind::Broadcast, Kind::Group, Kind::Community}) {
    Channel ch = channel_of(kind);
    // A ban outweighs every other right, even the owner's own and the open door of a community.
    ch.banned = {"owner", "author", "member", "stranger"};
    for (const char* name : {"owner", "author", "member", "stranger"})
      EXPECT_FALSE(channel_may_post(ch, name)) << channel_kind_name(kind) << " " << name;
  }
}

TEST(ChannelRules, GroupBodiesSealOpenAndLength) {
  const auto key = random_array<32>();
  // The small sizes cover each remainder modulo 3, where Base64 padding differs; 3032 and 3033 lie
  // on either side of the post limit.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 100u, 3032u, 3033u, 4096u}) {
    const std::string text(n, 'x');
    auto body = group_post_seal(key, as_bytes(text));
    ASSERT_TRUE(body) << n;
    EXPECT_EQ(body->size(), group_post_body_length(n)) << n;
    EXPECT_EQ(group_post_open(key, *body), text) << n;
    // The hub counts the sealed body: it must fit too.
    EXPECT_EQ(check_post_body(*body).has_value(), body->size() <= kPostLimitBytes) << n;
  }
  // The lengths fit 40 bytes added by sealing, then Base64 in groups of 3 bytes to 4 characters. 1
  // + 40 = 41 bytes make 14 groups, or 56 characters; 3032 + 40 = 3072 make exactly 1024 groups,
  // or 4096; one byte more starts another group, giving 4100.
  EXPECT_EQ(group_post_body_length(1), 56u);
  EXPECT_EQ(group_post_body_length(3032), 4096u);
  EXPECT_EQ(group_post_body_length(3033), 4100u);
  EXPECT_EQ(check_post_body(*group_post_seal(key, as_bytes(std::string(3033, 'y')))).error().display(),
            "that post is too long (4100 bytes; the limit is 4096)");

  const std::string body = *group_post_seal(key, as_bytes("hello"));
  // Sealing the same text twice gives different bodies, so a body can't be compared with a stored
  // one, only opened.
  EXPECT_NE(body, *group_post_seal(key, as_bytes("hello")));
  EXPECT_EQ(group_post_open(key, " \n" + body + "\t "), "hello");
  auto other = key;
  other[0] ^= 1;
  EXPECT_FALSE(group_post_open(other, body));
  EXPECT_FALSE(group_post_open(ByteView(key).first(31), body));
  // Four characters are one whole Base64 group, so the shortened body still decodes and it is the
  // opening that refuses it.
  EXPECT_FALSE(group_post_open(key, body.substr(0, body.size() - 4)));
  // Valid Base64, but its 23 bytes are fewer than sealing adds even to an empty text.
  EXPECT_FALSE(group_post_open(key, base64_encode(Bytes(23, 1))));
  EXPECT_FALSE(group_post_open(key, "not base64!"));
  const Bytes not_utf8 = {0xff, 0xfe, 'a'};
  // Sealing takes any bytes, but opening gives text and so refuses bytes that aren't UTF-8, even
  // with the right key.
  EXPECT_FALSE(group_post_open(key, *group_post_seal(key, not_utf8)));
  EXPECT_EQ(group_post_seal(ByteView(key).first(31), as_bytes("x")).error().display(),
            "that group key is the wrong size");
}

TEST(ChannelRules, PostTextLimit) {
  // The spaces and line break around the text are trimmed before it is measured: 4100 bytes go in
  // and the 4096 that remain are just within the limit.
  EXPECT_EQ(*check_post_text("  " + std::string(4096, 'a') + " \n"), std::string(4096, 'a'));
  auto too_long = check_post_text(std::string(4097, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "that post is too long (4097 bytes; the limit is 4096)");
  // Bytes, not characters: 2,049 two-byte letters are 4,098 bytes.
  std::string wide;
  for (int i = 0; i < 2049; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(check_post_text(wide).error().length, 4098u);
  EXPECT_EQ(check_post_text(" \t\n").error().display(), "Write something first.");
}

TEST(ChannelRules, UnwrapGroupKey) {
  const auto group_key = random_array<32>();
  const std::string b64 = base64_encode(group_key);
  Channel ch = channel_of(Kind::Group);
  // Each entry but the first breaks off at a different step: finding the name, finding its
  // encryption key, decrypting, or decoding the result. Of these names only `member` is in
  // `members`, yet the others get past the membership check, so it is an entry in `keys` that
  // counts.
  ch.keys = {{"member", "sealed-m"}, {"nokey", "sealed-n"}, {"ghost", "sealed-g"}, {"short", "sealed-s"},
             {"junk", "sealed-j"}, {"refused", "sealed-r"}};
  FakeNode node;
  node.names["member"] = {"1", std::nullopt, std::string("enc-m")};
  node.names["nokey"] = {"2", std::nullopt, std::nullopt};
  node.names["short"] = {"3", std::nullopt, std::string("enc-s")};
  node.names["junk"] = {"4", std::nullopt, std::string("enc-j")};
  node.names["refused"] = {"5", std::nullopt, std::string("enc-r")};
  // The decrypted text is the key in Base64, and a line ending after it is accepted.
  node.decryptions[{"enc-m", "sealed-m"}] = to_bytes(b64 + "\r\n");
  node.decryptions[{"enc-s", "sealed-s"}] = to_bytes(base64_encode(Bytes(31, 7)));
  node.decryptions[{"enc-j", "sealed-j"}] = to_bytes("\xff not base64");

  auto ok = unwrap_group_key(node, ch, "member");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, group_key);
  struct Case {
    std::string member, error;
  };
  // `author` is refused although it may post, since it has no entry in `keys`. `refused` has no
  // decryption set, so the node's own error comes through. A key of 31 bytes and text that isn't
  // Base64 give the same message.
  const Case cases[] = {
      {"author", "`author` is not a member of owner, so there is no key for them"},
      {"ghost", "no BitName called `ghost` is registered"},
      {"nokey", "`nokey` publishes no encryption key"},
      {"short", "that group key is damaged"},
      {"junk", "that group key is damaged"},
      {"refused", "`node` failed: key does not exist (code -1)"},
  };
  for (const auto& c : cases) {
    auto r = unwrap_group_key(node, ch, c.member);
    ASSERT_FALSE(r) << c.member;
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_EQ(unwrap_group_key(node, ch, "refused").error().kind, ChannelError::Kind::Rpc);
  // The node's error must be kept inside the channel error; `typeid(void)` is what an empty
  // `std::any` reports.
  ASSERT_NE(unwrap_group_key(node, ch, "refused").error().wrapped.type(), typeid(void));
  // Set last, because it affects later calls to this node. `member` succeeded above, so the
  // failure now comes from the node alone.
  node.fail = true;
  EXPECT_EQ(unwrap_group_key(node, ch, "member").error().kind, ChannelError::Kind::Rpc);
}

TEST(ChannelRules, DeclarationsInProfileDocuments) {
  const Value doc = {{"name", "someone"}, {"channel", {{"name", "impostor"}, {"kind", "broadcast"}, {"authors", {"a"}}}}};
  auto ch = profile_channel("owner", doc);
  ASSERT_TRUE(ch);
  // The name comes from the profile's owner, not from the document, so a profile can't declare a
  // channel under someone else's name.
  EXPECT_EQ(ch->name, "owner");
  EXPECT_EQ(ch->authors, std::vector<std::string>{"a"});
  EXPECT_FALSE(profile_channel("owner", Value{{"channel", {{"name", "x"}}}}));
  EXPECT_FALSE(profile_channel("owner", Value{{"channel", "broadcast"}}));
  EXPECT_FALSE(profile_channel("owner", Value::object()));

  FakeResolver resolver;
  resolver.verified("owner", doc);
  // The same document that is accepted for `owner`, so only the missing verification can make the
  // difference.
  resolver.unverified("faker", doc);
  resolver.verified("plain", Value{{"chat", Value::object()}});
  resolver.failures["broken"] = ProfileError::other("cannot fetch");
  EXPECT_EQ(fetch_channel(resolver, "owner")->name, "owner");
  // An unverified profile, one without a channel and an unknown name give the same answer. A
  // failed lookup, tested below, stays a separate error with its own text.
  for (const char* name : {"faker", "plain", "nobody"}) {
    auto r = fetch_channel(resolver, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), fmt::format("`{}` is not a channel: its BitName publishes no channel description", name));
  }
  EXPECT_EQ(fetch_channel(resolver, "broken").error().kind, ChannelError::Kind::Profile);
  EXPECT_EQ(fetch_channel(resolver, "broken").error().display(), "cannot fetch");

  // Only the `channel` key is replaced; the rest of the profile must survive, as the unchanged `z`
  // and the size of 3 show.
  const Value before = {{"a", 1}, {"channel", "old"}, {"z", {1, 2}}};
  const Value after = channels_serialize(before, *ch);
  EXPECT_EQ(after["a"], 1);
  EXPECT_EQ(after["z"], before["z"]);
  EXPECT_EQ(after["channel"], channel_to_value(*ch));
  EXPECT_EQ(after.size(), 3u);
  const Value fresh = channels_serialize(Value::object(), *ch);
  EXPECT_EQ(fresh.size(), 1u);
  EXPECT_EQ(profile_channel("owner", fresh), ch);
}

TEST(ChannelRules, ErrorTexts) {
  EXPECT_EQ(ChannelError::may_not_post("bob", "news").display(), "`bob` may not post to news");
}
