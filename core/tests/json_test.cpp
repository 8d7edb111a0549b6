/*
 * Checks JSON reading and writing at three levels: the strict reader that turns text into a tree
 * with positions, the record layer that maps JSON to C++ structs through described fields, and the
 * writer. The namespace `sample` holds a struct and the descriptions from which the record tests
 * read and write it. Error texts are compared whole, with line and column, so rewording a message
 * or moving the point where it is raised breaks a table row. The limits on depth and on the number
 * of values are tested at their exact edge.
 */
#include <gtest/gtest.h>

#include "vumo/core/json_record.hpp"

using namespace vumo::core;

namespace sample {

enum class Color { Red, Green };

struct Inner {
  std::string kind;
  std::uint32_t level = 0;
};

// The members differ in type on purpose, so that one struct reaches the record layer's handling of
// text, optionals, integers of two widths, lists, booleans, enums, nested records and maps.
struct Sample {
  std::string id;
  std::optional<std::string> note;
  std::uint64_t at_ms = 0;
  std::vector<std::string> tags;
  bool flag = false;
  std::uint16_t port = 0;
  Color color = Color::Red;
  Inner inner;
  std::map<std::string, std::string> keys;
};

// The JsonTag<Color> argument makes `sample` an associated namespace, so library templates can
// find this overload by argument-dependent lookup. The table is a static local because a reference
// to it is returned. Its order is also the order in which an unknown variant's error lists the
// choices: `red` or `green`.
const JsonVariants<Color>& json_variants(JsonTag<Color>) {
  static const JsonVariants<Color> v = {{Color::Red, "red"}, {Color::Green, "green"}};
  return v;
}

// Both fields may be missing when read. On writing, an empty `kind` is left out, while `level` is
// written even when it is 0.
const JsonRecord<Inner>& json_record(JsonTag<Inner>) {
  static const auto r = JsonRecord<Inner>("struct Inner")
                            .field("kind", &Inner::kind, kJsonDefault | kJsonOmitEmpty)
                            .field("level", &Inner::level, kJsonDefault);
  return r;
}

// The order of these calls is the order of writing and the position of a field in the list form,
// so moving a line changes both. Without kJsonDefault, `id` and `at_ms` are required, while the
// optional `note` may be missing. An absent `port` becomes 6002, not the 0 of the struct.
// Flattening puts `kind` and `level` between `color` and `keys` as fields of the outer object,
// which makes ten elements in all.
const JsonRecord<Sample>& json_record(JsonTag<Sample>) {
  static const auto r = JsonRecord<Sample>("struct Sample")
                            .field("id", &Sample::id)
                            .field("note", &Sample::note, kJsonOmitEmpty)
                            .field("at_ms", &Sample::at_ms)
                            .field("tags", &Sample::tags, kJsonDefault | kJsonNullIsDefault)
                            .field("flag", &Sample::flag, kJsonDefault)
                            .field_default("port", &Sample::port, std::uint16_t{6002})
                            .field("color", &Sample::color, kJsonDefault)
                            .flatten(&Sample::inner, json_record(JsonTag<Inner>{}))
                            .field("keys", &Sample::keys, kJsonDefault | kJsonOmitEmpty);
  return r;
}

}  // namespace sample

using sample::Sample;

TEST(JsonReader, SyntaxTable) {
  struct Row {
    std::string text;
    const char* error;  // nullptr: reads
  };
  const Row rows[] = {
      {"{}", nullptr},
      {" \n\t{\"a\" : [1, -2, 3.5, true, false, null, \"x\"]}\r\n ", nullptr},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1e999]", "number out of range at line 1 column 6"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1,\n2", "EOF while parsing a list at line 2 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
  };
  for (const auto& r : rows) {
    auto got = json_parse(r.text);
    if (r.error == nullptr) {
      EXPECT_TRUE(got) << r.text << ": " << (got ? "" : got.error().display());
    } else {
      // Has to stop the test, since error() is read next and exists only on a failed result.
      ASSERT_FALSE(got) << r.text;
      // PrintToString shows control characters and stray bytes such as 0xFF escaped, which keeps a
      // failure message readable.
      EXPECT_EQ(got.error().display(), r.error) << testing::PrintToString(r.text);
    }
  }
}

// The spelling decides the kind: a fraction or exponent makes a Float even for whole values such
// as 1.0 and 1e2, a minus sign makes a Signed, even for -0, and other integers are Unsigned.
// Integers beyond 64 bits turn into Float, so 18446744073709551616, one above the unsigned
// maximum, no longer reads as an integer.
TEST(JsonReader, NumbersKeepTheirKind) {
  auto n = json_parse("[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809, "
                      "1.0, 1e2, -0, 0]");
  ASSERT_TRUE(n);
  const auto& it = n->items();
  EXPECT_EQ(it[0].type(), JsonNode::Type::Unsigned);
  EXPECT_EQ(it[0].u(), 18446744073709551615ull);
  EXPECT_EQ(it[1].type(), JsonNode::Type::Float);
  EXPECT_EQ(it[2].type(), JsonNode::Type::Signed);
  EXPECT_EQ(it[2].i(), INT64_MIN);
  EXPECT_EQ(it[3].type(), JsonNode::Type::Float);
  EXPECT_EQ(it[4].type(), JsonNode::Type::Float);
  EXPECT_EQ(it[5].type(), JsonNode::Type::Float);
  EXPECT_EQ(it[6].type(), JsonNode::Type::Signed);
  EXPECT_EQ(it[7].type(), JsonNode::Type::Unsigned);
  auto v = json_parse_value("{\"b\":1,\"a\":\"\\u00e9\\ud83d\\ude00\",\"b\":2}");
  ASSERT_TRUE(v);
  // The generic value sorts its keys and keeps the last `b`. The two surrogate escapes join into
  // one code point of four UTF-8 bytes.
  EXPECT_EQ(v->dump(), "{\"a\":\"\xC3\xA9\xF0\x9F\x98\x80\",\"b\":2}");
}

// A member's value can be moved out of a read tree: the member stays with null, the rest is as read.
TEST(JsonReader, TakingAMembersValue) {
  auto n = json_parse(R"({"a":[1,{"x":"y"}],"b":"text","a":2})");
  ASSERT_TRUE(n);
  JsonNode taken = n->take_member_value(0);
  ASSERT_TRUE(taken.is_array());
  EXPECT_EQ(json_value_from(taken).dump(), R"([1,{"x":"y"}])");
  // The position travels with the moved value: column 18 is the closing bracket of the list in the
  // original text.
  EXPECT_EQ(taken.end(), (JsonPosition{1, 18}));
  // The tree, unlike the generic value, keeps both members named `a`.
  ASSERT_EQ(n->members().size(), 3u);
  EXPECT_EQ(n->members()[0].first, "a");
  EXPECT_TRUE(n->members()[0].second.is_null());
  EXPECT_EQ(n->members()[1].second.string(), "text");
  EXPECT_EQ(n->members()[2].second.u(), 2u);
  // Index 3 is one past the last member; such a call returns null and changes nothing. The same
  // holds below for a list, which has no members to take.
  EXPECT_TRUE(n->take_member_value(3).is_null());
  EXPECT_EQ(n->members().size(), 3u);
  auto list = json_parse("[1,2]");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->take_member_value(0).is_null());
  EXPECT_EQ(list->items().size(), 2u);
  EXPECT_EQ(list->items()[0].u(), 1u);
}

TEST(JsonReader, DepthLimit) {
  // Depth 128 is the last that reads; the 129th opening bracket is refused where it stands, at
  // column 129. Objects count towards the same limit.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json_parse(nested(128)));
  auto deep = json_parse(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  EXPECT_FALSE(json_parse(objects));
  // A long flat list is not deep.
  std::string flat = "[";
  // Each `[]` closes before the next one opens, so the depth never passes 2, however many there
  // are. A reader that forgot to count down on closing would fail here.
  for (int i = 0; i < 10000; ++i) flat += "[],";
  flat += "[]]";
  EXPECT_TRUE(json_parse(flat));
}

TEST(JsonReader, ValueLimitCountsKeysScalarsAndContainers) {
  struct Case {
    const char* text;
    std::size_t values;  // the least limit the text is read under
  };
  // A key counts as a value of its own: `{"a":[1,2]}` is the object, the key, the list and two
  // numbers, 5 in all. The escaped quote in the second row must not be taken for the end of the
  // text, which would spoil the count.
  const Case cases[] = {
      {"1", 1},
      {R"("a\"b")", 1},
      {"[]", 1},
      {"[1,2,3]", 4},
      {R"({"a":[1,2]})", 5},
      {R"({"a":{"b":null},"c":"d"})", 7},
      {"[[],[[]],{}]", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(json_parse(c.text, {.max_values = c.values}));
    // One value fewer is refused as out of memory. For the text `1` this makes the limit 0, which
    // therefore means no values and not no limit.
    auto refused = json_parse(c.text, {.max_values = c.values - 1});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_out_of_memory()) << refused.error().display();
  }
}

TEST(JsonRecords, ReaderTable) {
  struct Row {
    std::string text;
    const char* error;
  };
  // A missing field is reported at the closing brace, a duplicate at the end of the second key and
  // a wrong value at that value's end. `invalid value` marks a number of the right kind but out of
  // range, like 70000 for u16; `invalid type` marks another kind, which includes integers too
  // large for 64 bits, as they arrive as floats. In list form three elements are enough, one is
  // too few and an eleventh is refused. Unknown keys are skipped.
  const Row rows[] = {
      {R"({"id":"a","at_ms":5})", nullptr},
      {R"({"at_ms":5})", "missing field `id` at line 1 column 11"},
      {R"({"id":"a"})", "missing field `at_ms` at line 1 column 10"},
      {R"({"id":"a","id":"b","at_ms":1})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","at_ms":1,"level":1,"level":2})", "duplicate field `level` at line 1 column 37"},
      {R"({"id":5,"at_ms":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":null,"at_ms":1})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","at_ms":18446744073709551615})", nullptr},
      {R"({"id":"a","at_ms":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 38"},
      {R"({"id":"a","at_ms":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"id":"a","at_ms":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
      {R"({"id":"a","at_ms":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 21"},
      {R"({"id":"a","at_ms":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 21"},
      {R"({"id":"a","at_ms":1,"port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 32"},
      {R"({"id":"a","at_ms":1,"port":80.5})", "invalid type: floating point `80.5`, expected u16 at line 1 column 31"},
      {R"({"id":"a","at_ms":1,"flag":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 32"},
      {R"({"id":"a","at_ms":1,"tags":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 30"},
      {R"({"id":"a","at_ms":1,"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 29"},
      {R"({"id":"a","at_ms":1,"color":"blue"})", "unknown variant `blue`, expected `red` or `green` at line 1 column 34"},
      {R"({"id":"a","at_ms":1,"keys":[]})", "invalid type: sequence, expected a map at line 1 column 29"},
      {R"({"id":"a","at_ms":1,"keys":{"k":true}})", "invalid type: boolean `true`, expected a string at line 1 column 36"},
      {R"(5)", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 10 elements at line 1 column 5"},
      {R"(["a",null,7])", nullptr},
      {R"(["a",null,7,["t"],true,80,"green","k",3,{},"extra"])", "trailing characters at line 1 column 51"},
      {R"({"id":"a","at_ms":1} x)", "trailing characters at line 1 column 22"},
      {R"({"id":"a","at_ms":1,"unknown":{"deep":[1,2]},"id2":5})", nullptr},
  };
  for (const auto& r : rows) {
    auto got = json_from_text<Sample>(r.text);
    if (r.error == nullptr) {
      EXPECT_TRUE(got) << r.text << ": " << (got ? "" : got.error().display());
    } else {
      ASSERT_FALSE(got) << r.text;
      EXPECT_EQ(got.error().display(), r.error) << r.text;
    }
  }
}

TEST(JsonRecords, DefaultsNullsAndListForm) {
  // Both nulls are accepted for different reasons: `note` is an optional, and `tags` carries
  // kJsonNullIsDefault. A null for `id` is an error in the table above.
  auto s = json_from_text<Sample>(R"({"at_ms":7,"tags":null,"id":"x","note":null})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "x");
  EXPECT_EQ(s->at_ms, 7u);
  EXPECT_FALSE(s->note);
  EXPECT_TRUE(s->tags.empty());
  EXPECT_EQ(s->port, 6002);
  EXPECT_EQ(s->color, sample::Color::Red);

  // Elements follow the declared order, with the flattened `kind` and `level` standing as the
  // eighth and ninth element and not as a nested list.
  auto l = json_from_text<Sample>(R"(["a","n",7,["t"],true,80,"green","k",3,{"z":"1"}])");
  ASSERT_TRUE(l) << l.error().display();
  EXPECT_EQ(l->note, "n");
  EXPECT_EQ(l->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(l->color, sample::Color::Green);
  EXPECT_EQ(l->inner.kind, "k");
  EXPECT_EQ(l->inner.level, 3u);
  EXPECT_EQ(l->keys.at("z"), "1");

  // From a generic value: the same errors without a position.
  auto v = json_from_value<Sample>(Value::parse(R"({"id":"a","at_ms":-3})"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), "invalid value: integer `-3`, expected u64");
  auto m = json_from_value<Sample>(Value::parse(R"({"at_ms":3})"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(), "missing field `id`");
}

TEST(JsonRecords, WritersKeepDeclaredOrder) {
  Sample s;
  s.id = "a\"b";
  s.at_ms = 18446744073709551615ull;
  s.tags = {"x"};
  s.port = 80;
  s.color = sample::Color::Green;
  s.inner.level = 2;
  // `note`, `kind` and `keys` are empty and marked kJsonOmitEmpty, so they vanish, while the false
  // `flag` is still written. The largest u64 must come out digit for digit, without passing
  // through a double.
  EXPECT_EQ(*json_text(s),
            R"({"id":"a\"b","at_ms":18446744073709551615,"tags":["x"],"flag":false,"port":80,"color":"green","level":2})");
  s.note = "n";
  s.keys = {{"b", "2"}, {"a", "1"}};
  s.inner.kind = "k";
  // Shows that an emptied list without kJsonOmitEmpty is still written, as `[]`.
  s.tags.clear();
  EXPECT_EQ(*json_text_pretty(s), R"({
  "id": "a\"b",
  "note": "n",
  "at_ms": 18446744073709551615,
  "tags": [],
  "flag": false,
  "port": 80,
  "color": "green",
  "kind": "k",
  "level": 2,
  "keys": {
    "a": "1",
    "b": "2"
  }
})");
  auto back = json_from_text<Sample>(*json_text(s));
  ASSERT_TRUE(back);
  // Sample has no comparison operator, so the round trip is judged by the text written from both.
  EXPECT_EQ(*json_text(*back), *json_text(s));
}

TEST(JsonRecords, MapsReadInAnyKeyOrderKeepTheLastOfARepeatedKeyAndWriteInOrder) {
  // Inside a map a repeated key is no error and the later value wins, so `m` ends as 4 and `b` as
  // 6. A repeated field of a record fails instead.
  auto s = json_from_text<Sample>(R"({"id":"a","at_ms":1,"keys":{"m":"1","b":"2","z":"3","m":"4","a":"5","b":"6"}})");
  ASSERT_TRUE(s) << s.error().display();
  const std::map<std::string, std::string> expected{{"a", "5"}, {"b", "6"}, {"m", "4"}, {"z", "3"}};
  EXPECT_EQ(s->keys, expected);
  EXPECT_EQ(*json_text(*s), R"({"id":"a","at_ms":1,"tags":[],"flag":false,"port":6002,"color":"red","level":0,"keys":{"a":"5","b":"6","m":"4","z":"3"}})");
}

TEST(JsonWriter, ValueForms) {
  // Control characters below 0x20 are escaped, whereas 0x7f and `/` are written raw. 100.0 keeps
  // its `.0`, without which it would read back as an integer.
  const Value v = Value::parse(R"({"b":1,"a":{"d":2,"c":3},"f":[1.5,-5,0.1,1e21,1e-7,100.0],"s":"\u0001\u001f\u007f/"})");
  EXPECT_EQ(*json_write(v),
            "{\"a\":{\"c\":3,\"d\":2},\"b\":1,\"f\":[1.5,-5,0.1,1e21,1e-7,100.0],\"s\":\"\\u0001\\u001f\x7f/\"}");
  EXPECT_EQ(*json_write_pretty(Value::object()), "{}");
  EXPECT_EQ(*json_write_pretty(Value::parse(R"({"a":[],"b":[1]})")), "{\n  \"a\": [],\n  \"b\": [\n    1\n  ]\n}");
  // Text that is not valid UTF-8 makes the write fail with a result to check, so callers must not
  // dereference it blindly.
  Value bad = Value::object();
  bad["p"] = std::string("\xFF");
  EXPECT_FALSE(json_write(bad));
}
