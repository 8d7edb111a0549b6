/*
 * Checks that JSON text which means the same ends up as the same bytes. Text goes through `parse`
 * into a `Value`, `canonical_json` writes it back, and the result is compared byte for byte with a
 * stored or literal string. Doubles are also given to `format_ecmascript` directly, so a wrong
 * digit can be told apart from a wrong key order or escape. The last test covers
 * `canonical_commitment`, which depends on that stable text because it hashes it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "test_support.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/canonical_json.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/number_format.hpp"

using namespace vumo::core;

namespace {
// A text that doesn't parse marks the test as failed but gives an empty `Value`, so the comparison
// after it still runs. `ASSERT_TRUE` can't be used here: it returns without a value, and this
// function has to return one.
Value parse(std::string_view text) {
  auto v = json_parse_value(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
  return v ? *v : Value();
}
}  // namespace

TEST(CanonicalJson, PublishedCanonicalizationVectors) {
  const auto dir = vumo::test::vectors_dir() / "jcs";
  int files = 0;
  // Input and expected output are paired by file name alone, so the unspecified order of the
  // directory walk doesn't matter.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "input")) {
    const auto name = entry.path().filename();
    const std::string input = vumo::test::read_file(entry.path());
    const std::string expected = vumo::test::read_file(dir / "output" / name);
    EXPECT_EQ(canonical_json(parse(input)), expected) << name;
    ++files;
  }
  // With an empty directory the loop would compare nothing and the test would pass; the minimum
  // count prevents that.
  EXPECT_GE(files, 6);
}

TEST(CanonicalJson, RfcExamples) {
  // The sample of the number/string/literal section.
  const char* sample = R"({
    "numbers": [333333333.33333329, 1E30, 4.50,
                2e-3, 0.000000000000000000000000001],
    "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
    "literals": [null, true, false]
  })";
  EXPECT_EQ(canonical_json(parse(sample)),
            "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
            "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
  // Key order by UTF-16 code units.
  const char* sorting = R"({
    "\u20ac": "Euro Sign",
    "\r": "Carriage Return",
    "\ufb33": "Hebrew Letter Dalet With Dagesh",
    "1": "One",
    "\ud83d\ude00": "Emoji: Grinning Face",
    "\u0080": "Control",
    "\u00f6": "Latin Small Letter O With Diaeresis"
  })";
  // The emoji is the surrogate pair D83D DE00, and D83D is below FB33, so it comes before the
  // Hebrew letter. Sorting by code point or by UTF-8 bytes (F0 against EF) would swap these two.
  EXPECT_EQ(canonical_json(parse(sorting)),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\","
            "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\","
            "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\",\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}");
}

TEST(CanonicalJson, NumberSerializationTable) {
  struct Row {
    // The double's bits as 16 hex digits, highest first, so the row names one exact value without
    // relying on decimal parsing.
    const char* ieee;
    const char* text;
  };
  // Neighbouring doubles sit side by side to show that just enough digits are written to tell them
  // apart. They also pin where the notation changes: `444b1ae4d6e2ef4f` is still written out in
  // full and the next double is `1e+21`; `0.000001` is plain and the double below it takes an
  // exponent.
  const Row rows[] = {
      {"0000000000000000", "0"},
      {"8000000000000000", "0"},
      {"0000000000000001", "5e-324"},
      {"8000000000000001", "-5e-324"},
      {"7fefffffffffffff", "1.7976931348623157e+308"},
      {"ffefffffffffffff", "-1.7976931348623157e+308"},
      {"4340000000000000", "9007199254740992"},
      {"c340000000000000", "-9007199254740992"},
      {"4430000000000000", "295147905179352830000"},
      {"44b52d02c7e14af5", "9.999999999999997e+22"},
      {"44b52d02c7e14af6", "1e+23"},
      {"44b52d02c7e14af7", "1.0000000000000001e+23"},
      {"444b1ae4d6e2ef4e", "999999999999999700000"},
      {"444b1ae4d6e2ef4f", "999999999999999900000"},
      {"444b1ae4d6e2ef50", "1e+21"},
      {"3eb0c6f7a0b5ed8c", "9.999999999999997e-7"},
      {"3eb0c6f7a0b5ed8d", "0.000001"},
      {"41b3de4355555553", "333333333.3333332"},
      {"41b3de4355555554", "333333333.33333325"},
      {"41b3de4355555555", "333333333.3333333"},
      {"41b3de4355555556", "333333333.3333334"},
      {"41b3de4355555557", "333333333.33333343"},
      {"becbf647612f3696", "-0.0000033333333333333333"},
      {"43143ff3c1cb0959", "1424953923781206.2"},
  };
  for (const auto& r : rows) {
    const double d = std::bit_cast<double>(std::stoull(r.ieee, nullptr, 16));
    EXPECT_EQ(format_ecmascript(d), r.text) << r.ieee;
    EXPECT_EQ(canonical_json(Value::array({d})), std::string("[") + r.text + "]") << r.ieee;
  }
}

TEST(CanonicalJson, ValueForms) {
  struct Row {
    const char* input;
    const char* canonical;
  };
  // Integers are written as doubles too: 9007199254740993 is 2^53 + 1, which a double can't hold,
  // so it comes out as 9007199254740992. Keys are sorted by their decoded characters: the quote
  // (0x22) falls between `!` and `#`, while its escaped form, starting with a backslash, would
  // sort last.
  const Row rows[] = {
      {R"({"a":5,"b":5.0,"c":1.5,"d":0.1,"e":-12.0,"f":-0.0})", R"({"a":5,"b":5,"c":1.5,"d":0.1,"e":-12,"f":0})"},
      {R"([1e20,1e21,0.000001,1e-7,1.23e-18,1.5e300])",
       "[100000000000000000000,1e+21,0.000001,1e-7,1.23e-18,1.5e+300]"},
      {"[18446744073709551615,9007199254740993,-9223372036854775808]",
       "[18446744073709552000,9007199254740992,-9223372036854776000]"},
      {R"({"b":1,"B":2,"a":3,"aa":4})", R"({"B":2,"a":3,"aa":4,"b":1})"},
      {R"({"\"":1,"!":2,"#":3})", R"({"!":2,"\"":1,"#":3})"},
      {R"(["\u000b","/","\u00e9","\u007f","\b\t\n\f\r"])", "[\"\\u000b\",\"/\",\"\xC3\xA9\",\"\x7F\",\"\\b\\t\\n\\f\\r\"]"},
      {R"({"x":{"z":[{"b":1,"a":2}],"y":{}},"w":[]})", R"({"w":[],"x":{"y":{},"z":[{"a":2,"b":1}]}})"},
      {"{}", "{}"},
  };
  for (const auto& r : rows) EXPECT_EQ(canonical_json(parse(r.input)), r.canonical) << r.input;
}

TEST(CanonicalJson, CommitmentIgnoresSourceOrderAndSpacing) {
  const Value a = parse(R"({"name":"alice","chat":{"hubs":["h1","h2"],"v":1}})");
  const Value b = parse("{ \"chat\" : { \"v\" : 1 ,\n \"hubs\" : [ \"h1\" , \"h2\" ] } ,\t\"name\":\"alice\" }");
  EXPECT_EQ(canonical_commitment(a), canonical_commitment(b));
  // Ties the commitment to the plain BLAKE3 hash of the canonical text, here the two bytes `{}`,
  // so nothing may be added before or after it.
  EXPECT_EQ(canonical_commitment(Value::object()), blake3_hash(std::string_view("{}")));
  EXPECT_NE(canonical_commitment(a), canonical_commitment(parse(R"({"name":"alice"})")));
}
