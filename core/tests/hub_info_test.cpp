// Reading a hub's self-description: what is taken, what defaults, what is refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vumo/core/hub_info.hpp"
#include "vumo/core/json.hpp"

namespace vumo::core {
namespace {

// Each field may be missing, and a list may stop early, even at nothing, with defaults for the
// rest; an eighth element is refused. Null stands for absence in name, relay_url and version, but
// roles and retention_days refuse it. Unknown keys such as max_document_bytes are skipped.
TEST(HubInfo, ReadsObjectsAndListsWithDefaultsAndRefusesWrongForms) {
  struct Case {
    std::string json;
    bool ok;
    std::string written;  // the answer's form when read
  };
  // Fields without a value are written too, as null, an empty list or 0, so the written form shows
  // each default.
  const std::string empty =
      R"({"name":null,"roles":[],"relay_url":null,"retention_days":0,"max_envelope_bytes":0,"max_envelopes_per_name":0,"version":null})";
  const std::vector<Case> cases = {
      {"{}", true, empty},
      {R"({"name":null,"relay_url":null,"version":null})", true, empty},
      {R"({"version":"1","max_document_bytes":65536,"name":"Hub","roles":["mailbox"],"retention_days":18446744073709551615})",
       true,
       R"({"name":"Hub","roles":["mailbox"],"relay_url":null,"retention_days":18446744073709551615,"max_envelope_bytes":0,"max_envelopes_per_name":0,"version":"1"})"},
      {R"(["Hub",["a","b"]])", true,
       R"({"name":"Hub","roles":["a","b"],"relay_url":null,"retention_days":0,"max_envelope_bytes":0,"max_envelopes_per_name":0,"version":null})"},
      {"[]", true, empty},
      {R"(["a",[],"r",1,2,3,"v"])", true,
       R"({"name":"a","roles":[],"relay_url":"r","retention_days":1,"max_envelope_bytes":2,"max_envelopes_per_name":3,"version":"v"})"},
      {R"(["a",[],"r",1,2,3,"v","eighth"])", false, ""},
      {R"({"retention_days":null})", false, ""},
      {R"({"roles":null})", false, ""},
      {R"({"roles":[1]})", false, ""},
      {R"({"max_envelope_bytes":-1})", false, ""},
      {R"({"max_envelope_bytes":2.5})", false, ""},
      // A parsed value holds a repeated key once, with its last value.
      {R"({"name":"a","name":"b"})", true,
       R"({"name":"b","roles":[],"relay_url":null,"retention_days":0,"max_envelope_bytes":0,"max_envelopes_per_name":0,"version":null})"},
      {R"("hub")", false, ""},
      {"null", false, ""},
      {"7", false, ""},
  };
  for (const auto& c : cases) {
    // Each row, even a refused one, is valid JSON. The parse must therefore succeed, and a refusal
    // can come only from deserialize_hub_info.
    auto value = json_parse_value(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    auto info = deserialize_hub_info(*value);
    EXPECT_EQ(info.has_value(), c.ok) << c.json;
    // Refused rows carry no expected text, so one that was read by mistake is reported by the
    // check above and not compared here.
    if (info && c.ok) {
      EXPECT_EQ(json_text(*info).value(), c.written) << c.json;
    }
  }
}

}  // namespace
}  // namespace vumo::core
