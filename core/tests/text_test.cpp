/*
 * Pins down the UTF-8 text helpers: strict validation, lossy decoding, cutting by characters and
 * trimming white space. The tests share no state; most walk a table of inputs written as byte
 * escapes and compare the result exactly. Failure messages of the byte tables go through
 * PrintToString, so ill-formed input stays readable.
 */
#include <gtest/gtest.h>

#include "vumo/core/text.hpp"

using namespace vumo::core;

TEST(Utf8, Validation) {
  struct Row {
    std::string bytes;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xC0\xAF", false},             // overlong
      {"\xE0\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // beyond U+10FFFF
      {"\xC3", false},                 // cut short
      {"a\x80", false},
      {"\xFF", false},
  };
  for (const auto& r : rows) EXPECT_EQ(utf8_valid(r.bytes), r.valid) << testing::PrintToString(r.bytes);
  // The lone lead byte has no continuation, so the valid prefix ends before it, after the 2 bytes
  // of "ab".
  EXPECT_EQ(utf8_valid_prefix("ab\xC3"), 2u);
  // Characters are counted, not bytes: 1 + 2 + 4 bytes make 3.
  EXPECT_EQ(utf8_count("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}

// One U+FFFD for each ill-formed sequence: a cut sequence is one character, a byte that starts
// nothing valid is one of its own. File names, node answers and unwrapped keys all read this way.
TEST(Utf8, LossyDecodingReplacesEachBrokenSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // A sequence breaks at the first byte that cannot continue it, and that byte is read afresh: in
  // "o\xc3(\xffk" the "(" survives, and after the cut F0 9F 98 the E2 82 AC still decodes.
  const Case cases[] = {
      {"ok", "ok"},
      {"", ""},
      {"o\xc3(\xffk", "o" + r + "(" + r + "k"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xe2\x82", r},
      {"\xe2\x82x", r + "x"},
      {"\xf0\x9f\x98", r},
      {"\xf0\x9f\x98\xe2\x82\xac", r + "\xe2\x82\xac"},
      {"name\xc3", "name" + r},
      {"\xed\xa0\x80", r + r + r},  // a surrogate: the lead alone starts nothing valid
      {"\xc0\xaf", r + r},          // overlong
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
      {"\xf4\x90\x80\x80", r + r + r + r},
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
}

// The limit covers the kept text only; the ellipsis comes on top, so a cut result has limit + 1
// characters. Text of exactly the limit is untouched.
TEST(Utf8, TruncateCountsScalarValues) {
  EXPECT_EQ(truncate_chars("hello", 5), "hello");
  EXPECT_EQ(truncate_chars("hello!", 5), "hello\u2026");
  EXPECT_EQ(truncate_chars("", 0), "");
  EXPECT_EQ(truncate_chars("ab", 0), "\u2026");
  const std::string emoji = "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82";
  EXPECT_EQ(truncate_chars(emoji, 2), "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\u2026");
  EXPECT_EQ(truncate_chars(emoji, 3), emoji);
  std::string cut(300, 'x');
  cut += "\u2026";
  EXPECT_EQ(truncate_chars(std::string(301, 'x'), 300), cut);
}

TEST(Utf8, TrimRemovesExactlyWhiteSpace) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002,
                            0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
                            0x202F, 0x205F, 0x3000};
  for (char32_t cp : white) {
    std::string w;
    utf8_append(w, cp);
    EXPECT_TRUE(is_white_space(cp)) << static_cast<unsigned>(cp);
    // One copy in front and two behind show that whole runs go, while the inner space stays.
    std::string padded = w;
    padded += "a b";
    padded += w;
    padded += w;
    EXPECT_EQ(trim(padded), "a b") << static_cast<unsigned>(cp);
  }
  // Look-alikes that are not White_Space stay.
  for (char32_t cp : {char32_t(0x200B), char32_t(0x180E), char32_t(0xFEFF), char32_t(0x2060), char32_t(0x1F)}) {
    std::string w;
    utf8_append(w, cp);
    EXPECT_FALSE(is_white_space(cp)) << static_cast<unsigned>(cp);
    EXPECT_EQ(trim(w + "a" + w), w + "a" + w) << static_cast<unsigned>(cp);
  }
  EXPECT_EQ(trim(" \t\n "), "");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
  // Trimming accepts ill-formed bytes and leaves them in place.
  EXPECT_EQ(trim("\xFF "), "\xFF");
  EXPECT_TRUE(contains_white_space("a\xE3\x80\x80z"));
  EXPECT_FALSE(contains_white_space("az"));
}
