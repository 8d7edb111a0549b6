// What the strict reader's tree costs, and what happens when memory runs out while reading.
// Budgets are held by a child process with a limited address space, which a loaded machine
// does not disturb.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "child_budget.hpp"
#include "vumo/core/json.hpp"

using namespace vumo::core;
using vumo::test::run_with_budget;
using vumo::test::ChildOutcome;

static_assert(sizeof(JsonNode) <= 24, "a scalar node stays as small as a type tag, a position and a value");
static_assert(sizeof(JsonMember) <= 64, "a member is its key, its value and where the key ends");

namespace {

// "[1,2,3,…]" on one line, of at least `bytes` bytes; `count` is the number of values.
std::string counting_array(std::size_t bytes, std::size_t& count) {
  std::string s = "[";
  s.reserve(bytes + 16);
  for (count = 0; s.size() < bytes;) {
    if (count) s += ',';
    s += std::to_string(++count);
  }
  s += ']';
  return s;
}

// Objects with a text member long enough to live outside the string itself.
std::string array_of_records(std::size_t bytes) {
  std::string s = "[";
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    if (i) s += ',';
    s += R"({"txid":"a3f1c2d4e5b6a7980123456789abcdef0123456789abcdef0123456789abcdef","vout":)" +
         std::to_string(i % 7) + R"(,"memo":null})";
  }
  s += ']';
  return s;
}

}  // namespace

TEST(JsonReaderMemory, EightMebibytesOfNumbersFitInFourTimesTheirSize) {
  std::size_t count = 0;
  const std::string text = counting_array(8u << 20, count);
  const ChildOutcome r = run_with_budget(4 * text.size(), [&] {
    auto node = json_parse(text);
    if (!node) return node.error().display();
    const auto& items = node->items();
    return std::to_string(items.size()) + " values, last " + std::to_string(items.back().u());
  });
  ASSERT_TRUE(r.exited_normally) << r.said;
  EXPECT_EQ(r.said, std::to_string(count) + " values, last " + std::to_string(count));
}

TEST(JsonReaderMemory, RunningOutOfMemoryIsAnErrorValue) {
  std::size_t count = 0;
  const std::string numbers = counting_array(8u << 20, count);
  const std::string records = array_of_records(8u << 20);
  struct Case {
    const char* name;
    const std::string& text;
    std::function<std::string(std::string_view)> read;
  };
  const auto parse = [](std::string_view t) {
    auto r = json_parse(t);
    return r ? std::string("parsed") : r.error().display();
  };
  const auto parse_value = [](std::string_view t) {
    auto r = json_parse_value(t);
    return r ? std::string("parsed") : r.error().display();
  };
  const Case cases[] = {
      {"numbers, tree", numbers, parse},
      {"numbers, generic value", numbers, parse_value},
      {"records, tree", records, parse},
      {"records, generic value", records, parse_value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildOutcome r = run_with_budget(4u << 20, [&] { return c.read(c.text); });
    ASSERT_TRUE(r.exited_normally) << r.said;
    EXPECT_TRUE(r.said.starts_with("out of memory at line 1 column ")) << r.said;
  }
  // With room enough, the same texts read whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.text), "parsed");
  }
}

TEST(JsonReaderMemory, ATextOfMoreValuesThanAllowedIsRefusedBeforeAnyIsBuilt) {
  std::size_t count = 0;
  const std::string text = counting_array(8u << 20, count);
  // The array and its numbers: count + 1 values. One fewer allowed, and nothing is built, so a
  // budget far below the tree's size is enough.
  const ChildOutcome r = run_with_budget(1u << 20, [&] {
    auto node = json_parse(text, {.max_values = count});
    return node ? std::string("parsed") : node.error().display();
  });
  ASSERT_TRUE(r.exited_normally) << r.said;
  EXPECT_EQ(r.said, "out of memory");
  auto whole = json_parse(text, {.max_values = count + 1});
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->items().size(), count);
}

TEST(JsonNode, CopiesAreDeepAndKeepPositions) {
  std::optional<JsonNode> copy;
  {
    auto read = json_parse("{\"list\": [\"a text longer than fifteen bytes\", -3, 2.5],\n \"inner\": {\"k\": true}}");
    ASSERT_TRUE(read);
    copy = *read;
    JsonNode moved = std::move(*read);
    EXPECT_TRUE(read->is_null());
    EXPECT_EQ(moved.members().size(), 2u);
  }
  const auto& members = copy->members();
  ASSERT_EQ(members.size(), 2u);
  const auto& [key, list] = members[0];
  EXPECT_EQ(key, "list");
  EXPECT_EQ(members[0].key_end(), (JsonPosition{1, 7}));
  EXPECT_EQ(list.end(), (JsonPosition{1, 54}));
  ASSERT_EQ(list.items().size(), 3u);
  EXPECT_EQ(list.items()[0].string(), "a text longer than fifteen bytes");
  EXPECT_EQ(list.items()[1].i(), -3);
  EXPECT_EQ(list.items()[2].f(), 2.5);
  EXPECT_EQ(members[1].key_end(), (JsonPosition{2, 8}));
  EXPECT_TRUE(copy->find("inner")->find("k")->boolean());
  EXPECT_EQ(copy->end(), (JsonPosition{2, 22}));

  // Built by hand: no positions; a value of another type reads as empty or zero.
  const JsonNode built = JsonNode::object({{"name", JsonNode::string_node("x")}, {"n", JsonNode::unsigned_node(4)}});
  EXPECT_FALSE(built.end());
  EXPECT_FALSE(built.members()[0].key_end());
  EXPECT_EQ(built.find("n")->u(), 4u);
  EXPECT_EQ(built.find("n")->i(), 0);
  EXPECT_TRUE(built.find("name")->items().empty());
  EXPECT_EQ(json_value_from(built), (Value{{"name", "x"}, {"n", 4}}));
}
