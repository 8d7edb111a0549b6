/*
 * Checks how a `Channel` is read from JSON and written back: which fields may be missing, which
 * forms are accepted and what the writer leaves out. Sample text is parsed by `channel_json` and
 * read by `channel_from_value`; `channel_to_value` goes the other way, and `keys_of` shows which
 * keys it wrote and in what order.
 */
#include "vumo/core/channel.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vumo::core {
namespace {

// For sample text that must be valid JSON: `value()` throws on a parse error, so a typo here isn't
// mistaken for a refusal by the channel reader.
Value channel_json(std::string_view text) { return json_parse_value(text).value(); }

std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, x] : v.items()) out.push_back(k);
  return out;
}

TEST(ChannelJson, KindOnlyObjectReadsWithDefaults) {
  auto c = channel_from_value(channel_json(R"({"kind":"group"})"));
  ASSERT_TRUE(c) << c.error().message;
  Channel expect;
  expect.kind = Kind::Group;
  EXPECT_EQ(*c, expect);
  const Value v = channel_to_value(*c);
  // Empty lists, a zero epoch and an empty name are still written, while `title`, `description`
  // and `keys` are left out when they hold nothing.
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"authors", "banned", "epoch", "hubs", "kind", "members",
                                                  "moderators", "name"}));
  EXPECT_EQ(json_write(v).value(),
            R"({"authors":[],"banned":[],"epoch":0,"hubs":[],"kind":"group","members":[],"moderators":[],"name":""})");
}

TEST(ChannelJson, FullRecordRoundTrip) {
  Channel c;
  c.name = "news";
  c.kind = Kind::Community;
  // Neither sorted nor freed of duplicates: the list must come back just as it is.
  c.authors = {"b", "a", "b"};
  c.hubs = {"https://hub.example/"};
  c.members = {"m"};
  c.keys = {{"zed", "k2"}, {"Amy", "k1"}};
  // The largest 64-bit value would be rounded if it passed through a double, so this shows that it
  // stays an integer all the way.
  c.epoch = std::numeric_limits<std::uint64_t>::max();
  c.moderators = {"mod"};
  c.banned = {"troll"};
  c.title = "Title";
  c.description = "About";
  const Value v = channel_to_value(c);
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"authors", "banned", "description", "epoch", "hubs", "keys",
                                                  "kind", "members", "moderators", "name", "title"}));
  EXPECT_EQ(keys_of(v["keys"]), (std::vector<std::string>{"Amy", "zed"}));
  EXPECT_EQ(json_write(v["epoch"]).value(), "18446744073709551615");
  // Goes through text rather than handing over the `Value`, so writing and parsing are covered
  // too.
  auto back = channel_from_value(channel_json(json_write(v).value()));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, c);
}

TEST(ChannelJson, ReaderAcceptsAndRefuses) {
  // `kind` is the one field that must be there, as a lower-case name or as an object with that
  // single key and a null value. Null is accepted for `title` and `description` but not for a list
  // or the name. The list form goes by position: the first two values are enough, the rest take
  // defaults, and a twelfth is refused.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"name":"n"})", false},
      {R"({"kind":"Group"})", false},
      {R"({"kind":{"group":null}})", true},
      {R"({"kind":{"group":1}})", false},
      {R"({"kind":{}})", false},
      {R"({"kind":{"group":null,"broadcast":null}})", false},
      {R"({"kind":5})", false},
      {R"({"kind":"group","title":null,"description":null})", true},
      {R"({"kind":"group","authors":null})", false},
      {R"({"kind":"group","authors":[1]})", false},
      {R"({"kind":"group","epoch":-1})", false},
      {R"({"kind":"group","epoch":1.5})", false},
      {R"({"kind":"group","keys":{"a":1}})", false},
      {R"({"kind":"group","keys":{}})", true},
      {R"({"kind":"group","name":null})", false},
      {R"({"kind":"group","other":{"deep":null}})", true},
      {R"(["n","broadcast"])", true},
      {R"(["n"])", false},
      {R"(["n","group",[],[],[],{},0,[],[],null,null])", true},
      {R"(["n","group",[],[],[],{},0,[],[],null,null,null])", false},
      {R"(null)", false},
      {R"("group")", false},
      {R"(true)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_from_value(channel_json(c.text)).has_value(), c.ok) << c.text;

  // A null title reads as no title, and unknown keys are dropped, so reading and writing back
  // doesn't preserve the source text.
  auto titled = channel_from_value(channel_json(R"({"kind":"group","title":null,"keys":{},"extra":1})"));
  ASSERT_TRUE(titled);
  EXPECT_FALSE(titled->title);
  const Value v = channel_to_value(*titled);
  EXPECT_FALSE(v.contains("title"));
  EXPECT_FALSE(v.contains("keys"));
  EXPECT_FALSE(v.contains("extra"));

  auto listed = channel_from_value(channel_json(R"(["n","broadcast"])"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->name, "n");
  EXPECT_EQ(listed->kind, Kind::Broadcast);

  EXPECT_EQ(channel_from_value(channel_json(R"({"name":"n"})")).error().message, "missing field `kind`");
  EXPECT_EQ(channel_from_value(channel_json(R"({"kind":"Group"})")).error().message,
            "unknown variant `Group`, expected one of `broadcast`, `group`, `community`");
}

TEST(ChannelKind, Names) {
  // The two functions must undo each other, so a new kind needs a name in both.
  for (Kind k : {Kind::Broadcast, Kind::Group, Kind::Community})
    EXPECT_EQ(channel_kind_from_name(channel_kind_name(k)), k);
  EXPECT_EQ(channel_kind_name(Kind::Community), "community");
  EXPECT_FALSE(channel_kind_from_name("Broadcast"));
  EXPECT_FALSE(channel_kind_from_name(""));
}

}  // namespace
}  // namespace vumo::core
