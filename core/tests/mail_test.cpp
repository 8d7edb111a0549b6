// The item list of a mailbox fetch: what reads, what fails the whole list, and how an item is
// written back.

#include <gtest/gtest.h>

#include "vumo/core/json.hpp"
#include "vumo/core/mail_item.hpp"

namespace vumo::core {
namespace {

// The rows hold well-formed JSON, since the result is unwrapped without a check; what they get
// wrong is the shape of an item.
Value mail_json(const char* text) { return json_parse_value(text).value(); }

TEST(MailItems, ReadsObjectsAndArraysAndFailsTheWholeListOnOneBadItem) {
  const Waiting plain{"i1", "alice", "sealed", 5, 6, std::nullopt};
  const Waiting attached{"i2", "bob", "text", 7, 8, std::string("QUJD")};
  struct Case {
    const char* label;
    const char* json;
    std::optional<std::vector<Waiting>> items;  // none: the list fails
  };
  // An item is either an object, where key order is free and unknown keys are ignored, or an array
  // in the order id, from, armored, sent_at_ms, stored_at_ms, attachment. The last may be missing
  // or, in an object, null, so arrays of five and six elements read while four and seven fail.
  // `null` in place of the list is an error and not an empty list. In the `one item lacks
  // stored_at_ms` row the first item is good, yet nothing of it is returned.
  const std::vector<Case> cases = {
      {"empty", "[]", std::vector<Waiting>{}},
      {"null", "null", std::nullopt},
      {"an object, not a list", R"({"id":"i1"})", std::nullopt},
      {"keys in any order, extra key ignored",
       R"([{"stored_at_ms":6,"x":[1],"armored":"sealed","from":"alice","sent_at_ms":5,"id":"i1"}])",
       std::vector<Waiting>{plain}},
      {"null attachment is none", R"([{"id":"i1","from":"alice","armored":"sealed","sent_at_ms":5,"stored_at_ms":6,"attachment":null}])",
       std::vector<Waiting>{plain}},
      {"arrays of five and six", R"([["i1","alice","sealed",5,6],["i2","bob","text",7,8,"QUJD"]])",
       std::vector<Waiting>{plain, attached}},
      {"array of four", R"([["i1","alice","sealed",5]])", std::nullopt},
      {"array of seven", R"([["i2","bob","text",7,8,"QUJD",1]])", std::nullopt},
      {"one item lacks stored_at_ms",
       R"([["i2","bob","text",7,8],{"id":"i1","from":"alice","armored":"sealed","sent_at_ms":5}])", std::nullopt},
      {"negative time", R"([{"id":"i1","from":"alice","armored":"sealed","sent_at_ms":-5,"stored_at_ms":6}])", std::nullopt},
      {"fraction", R"([{"id":"i1","from":"alice","armored":"sealed","sent_at_ms":5.5,"stored_at_ms":6}])", std::nullopt},
      {"a number as item", "[3]", std::nullopt},
      {"attachment not text", R"([["i1","alice","sealed",5,6,7]])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto read = deserialize_waiting(mail_json(c.json));
    // Stops the test on a mismatch, because the comparison below dereferences the result whenever
    // items are expected.
    ASSERT_EQ(read.has_value(), c.items.has_value()) << (read ? "read" : read.error().display());
    if (c.items) {
      EXPECT_EQ(*read, *c.items);
    }
  }
}

TEST(MailItems, WritesTheAttachmentOnlyWhenThereIsOne) {
  // Without an attachment the key is left out altogether and not written as null, though the
  // reader takes both forms.
  EXPECT_EQ(json_text(Waiting{"i1", "alice", "sealed", 5, 6, std::nullopt}).value(),
            R"({"id":"i1","from":"alice","armored":"sealed","sent_at_ms":5,"stored_at_ms":6})");
  EXPECT_EQ(json_text(Waiting{"i2", "bob", "text", 7, 8, std::string("QUJD")}).value(),
            R"({"id":"i2","from":"bob","armored":"text","sent_at_ms":7,"stored_at_ms":8,"attachment":"QUJD"})");
  // Read from text, a key given twice fails.
  EXPECT_FALSE(json_from_text<Waiting>(R"({"id":"a","id":"b","from":"x","armored":"y","sent_at_ms":1,"stored_at_ms":2})"));
}

}  // namespace
}  // namespace vumo::core
