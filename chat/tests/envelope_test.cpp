/*
 * Checks the JSON form of an envelope in both directions: the exact text that is written, and
 * which texts are accepted when read. The writing cases are also read back, so the two directions
 * are held to agree. The reading cases state either the expected envelope or a refusal, optionally
 * with a part of its error text.
 */
#include <gtest/gtest.h>

#include "vumo/chat/envelope.hpp"

using namespace vumo;

TEST(EnvelopeJson, WrittenCompactInFieldOrder) {
  struct Case {
    app::Envelope envelope;
    std::string text;
  };
  // An absent attachment leaves its key out, while an empty string is still written, so the two
  // stay distinct after a round trip. The last time is the largest 64-bit unsigned value.
  const Case cases[] = {
      {{"alice", "-----BEGIN-----\nx", 1700000000123, std::nullopt},
       R"({"from":"alice","armored":"-----BEGIN-----\nx","sent_at_ms":1700000000123})"},
      {{"bob", "a", 0, std::string("file")}, R"({"from":"bob","armored":"a","sent_at_ms":0,"attachment":"file"})"},
      {{"b\"o", "", 18446744073709551615u, std::string("")},
       R"({"from":"b\"o","armored":"","sent_at_ms":18446744073709551615,"attachment":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat::write_envelope(c.envelope).value(), c.text);
    EXPECT_EQ(chat::read_envelope(c.text).value(), c.envelope);
  }
  // Text that is not UTF-8 has no JSON form, so writing fails instead of altering it.
  EXPECT_FALSE(chat::write_envelope({"a\xff", "x", 1, std::nullopt}));
}

TEST(EnvelopeJson, ReadingIsStrict) {
  const app::Envelope plain{"alice", "x", 5, std::nullopt};
  struct Case {
    std::string body;
    std::optional<app::Envelope> want;  // none: refused
    // Left empty it matches whatever error comes, since an empty string is found at position 0.
    std::string error = {};             // part of the error text
  };
  // Unknown keys are skipped, and From counts as one because names are case-sensitive. The array
  // form needs all four places, with null for no attachment, so three or five elements are
  // refused. Numbers must be plain unsigned integers: 18446744073709551616 is one past the
  // largest, and 1e3 is refused although its value is whole.
  const Case cases[] = {
      {R"({"from":"alice","armored":"x","sent_at_ms":5})", plain},
      {R"({"sent_at_ms":5,"armored":"x","from":"alice"})", plain},
      {"{\"from\":\"alice\",\"armored\":\"x\",\"sent_at_ms\":5}\n", plain},
      {" \t\r\n{\"from\":\"alice\",\"armored\":\"x\",\"sent_at_ms\":5} \t\r\n", plain},
      {R"({"from":"alice","armored":"x","sent_at_ms":5,"extra":{"deep":[1,2,{"x":null}]}})", plain},
      {R"({"from":"alice","armored":"x","sent_at_ms":5,"attachment":null})", plain},
      {R"({"from":"alice","armored":"x","sent_at_ms":5,"attachment":"f"})", app::Envelope{"alice", "x", 5, "f"}},
      {R"({"From":"alice","from":"alice","armored":"x","sent_at_ms":5})", plain},
      {R"(["alice","x",5,null])", plain},
      {R"(["alice","x",5,"f"])", app::Envelope{"alice", "x", 5, "f"}},
      {R"({"from":"alice","from":"bob","armored":"x","sent_at_ms":5})", std::nullopt, "duplicate field `from`"},
      {R"({"from":"alice","armored":"x"})", std::nullopt, "missing field `sent_at_ms`"},
      {R"({"armored":"x","sent_at_ms":5})", std::nullopt, "missing field `from`"},
      {R"({"from":"alice","sent_at_ms":5})", std::nullopt, "missing field `armored`"},
      {R"({"from":"alice","armored":"x","sent_at_ms":-1})", std::nullopt},
      {R"({"from":"alice","armored":"x","sent_at_ms":1.5})", std::nullopt},
      {R"({"from":"alice","armored":"x","sent_at_ms":1e3})", std::nullopt},
      {R"({"from":"alice","armored":"x","sent_at_ms":18446744073709551616})", std::nullopt},
      {R"({"from":"alice","armored":"x","sent_at_ms":"5"})", std::nullopt},
      {R"({"from":5,"armored":"x","sent_at_ms":5})", std::nullopt},
      {R"({"from":"alice","armored":"x","sent_at_ms":5,"attachment":7})", std::nullopt},
      {R"({"from":"alice","armored":"x","sent_at_ms":5}x)", std::nullopt},
      {R"({"from":"alice","armored":"x","sent_at_ms":5}{})", std::nullopt},
      {"{\"from\":\"al\xff\",\"armored\":\"x\",\"sent_at_ms\":5}", std::nullopt},
      {R"(["alice","x",5])", std::nullopt},
      {R"(["alice","x",5,null,1])", std::nullopt},
      {R"(["alice","x",5,1])", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto got = chat::read_envelope(c.body);
    // Has to stop the test on a mismatch, because the lines below dereference the result or its
    // error according to this answer.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error());
    if (got) EXPECT_EQ(*got, *c.want);
    else EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
  }
}
