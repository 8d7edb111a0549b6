/*
 * Checks both ends of a post's path: reading a hub's answer into posts, and writing a post with
 * its trust verdict as JSON. `post_object` and `the_post` hold the same six values, one as JSON
 * and one as a struct, so a change to one must be made in the other.
 */
#include <gtest/gtest.h>

#include "vumo/core/channel_post.hpp"

using namespace vumo::core;

namespace {
Value post_object() {
  return Value{{"id", "00112233445566778899aabbccddeeff"}, {"channel", "news"}, {"author", "alice"},
               {"text", "hello"}, {"at_ms", 1700000000000ULL}, {"signature", "ab"}};
}
Post the_post() { return Post{"00112233445566778899aabbccddeeff", "news", "alice", "hello", 1700000000000ULL, "ab"}; }
}  // namespace

TEST(ChannelPost, HubAnswersReadAsPostLists) {
  Value extra = post_object();
  extra["seen_by"] = "hub";
  // The list form has no keys, so position decides: id, channel, author, text, time, signature.
  const Value as_array = Value::array({"00112233445566778899aabbccddeeff", "news", "alice", "hello", 1700000000000ULL, "ab"});
  struct Case {
    const char* what;
    Value answer;
    std::size_t posts;
  };
  const Case good[] = {
      {"empty", Value::array(), 0},
      {"one object", Value::array({post_object()}), 1},
      {"an unknown key", Value::array({extra}), 1},
      {"the list form", Value::array({as_array}), 1},
  };
  for (const auto& c : good) {
    auto posts = posts_from_value(c.answer);
    // Stops here on a refusal, since the lines below read the posts and there would be none.
    ASSERT_TRUE(posts.has_value()) << c.what << ": " << posts.error().message;
    ASSERT_EQ(posts->size(), c.posts) << c.what;
    for (const auto& p : *posts) EXPECT_EQ(p, the_post()) << c.what;
  }

  Value no_signature = post_object();
  no_signature.erase("signature");
  Value negative = post_object();
  negative["at_ms"] = -1;
  Value fraction = post_object();
  fraction["at_ms"] = 1.5;
  Value null_text = post_object();
  null_text["text"] = nullptr;
  Value seven = as_array;
  seven.push_back("more");
  Value five = as_array;
  five.erase(five.size() - 1);
  // One bad element refuses the whole answer: the "no signature" case starts with a good post and
  // still gives no list. A null text isn't taken as an empty one, and the list form needs exactly
  // six values.
  const std::pair<const char*, Value> bad[] = {
      {"null", Value()},
      {"an object", post_object()},
      {"no signature", Value::array({post_object(), no_signature})},
      {"a negative time", Value::array({negative})},
      {"a fraction", Value::array({fraction})},
      {"a null text", Value::array({null_text})},
      {"a text element", Value::array({"post"})},
      {"seven values", Value::array({seven})},
      {"five values", Value::array({five})},
  };
  for (const auto& [what, answer] : bad) EXPECT_FALSE(posts_from_value(answer).has_value()) << what;
}

TEST(ChannelPost, ViewsCarryTheVerdictAfterThePost) {
  const auto verified = json_write(post_view_doc({the_post(), Trust::verified()}));
  ASSERT_TRUE(verified.has_value());
  // The text is compared whole, so the order of the keys counts: the post's fields first, then
  // `trust`. A verified post has no `reason` key.
  EXPECT_EQ(*verified,
            R"({"id":"00112233445566778899aabbccddeeff","channel":"news","author":"alice","text":"hello",)"
            R"("at_ms":1700000000000,"signature":"ab","trust":"verified"})");
  const auto unverified = json_write(post_view_doc({the_post(), Trust::unverified("its id doesn't match its contents")}));
  ASSERT_TRUE(unverified.has_value());
  // The reason follows the verdict as the last key.
  EXPECT_TRUE(unverified->ends_with(R"("signature":"ab","trust":"unverified","reason":"its id doesn't match its contents"})"))
      << *unverified;
}
