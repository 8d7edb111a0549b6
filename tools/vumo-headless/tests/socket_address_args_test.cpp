// IPv4 socket addresses in command arguments, read by a vumo-headless process: the publish
// choices of register_name and the self-hosted address of publish_profile. A text that does
// not parse and a value that is not text each reject the call before its body runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/core/json.hpp"

namespace vumo::headless {
namespace {

using core::Value;

struct AddressCase {
  const char* label;
  Value address;         // the value given for the address
  std::string expected;  // the cause after "invalid args ..."; empty: read, and the body runs
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.label; }

const std::string kSyntax = "invalid IPv4 socket address syntax";

const std::vector<AddressCase> kAddressCases = {
    {"NoPort", "203.0.113.5", kSyntax},
    {"PortAbove65535", "203.0.113.5:65536", kSyntax},
    {"Ipv6", "[::1]:80", kSyntax},
    {"HostName", "example.com:80", kSyntax},
    {"LeadingZero", "203.0.113.05:80", kSyntax},
    {"OctetAbove255", "203.0.113.256:80", kSyntax},
    {"SpaceAfter", "203.0.113.5:80 ", kSyntax},
    {"Number", 8080, "invalid type: integer `8080`, expected IPv4 socket address"},
    {"Flag", true, "invalid type: boolean `true`, expected IPv4 socket address"},
    {"List", Value::array({"203.0.113.5:80"}), "invalid type: sequence, expected IPv4 socket address"},
    {"Valid", "203.0.113.5:80", ""},
};

class AddressArguments : public ::testing::TestWithParam<AddressCase> {
 protected:
  // A node nobody answers at: a body that runs fails on it, never on its arguments.
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "config");
    std::ofstream(dir_.path() / "config/settings.json")
        << Value{{"node", {{"url", "http://127.0.0.1:1/"}, {"timeout_secs", 2}}}}.dump();
    session_ = std::make_unique<testing::HeadlessSession>(dir_.path());
  }

  // The call's rejection: the plain text of an argument that does not read, or the error object.
  Value reject(const std::string& cmd, const Value& args) {
    const auto a = session_->call(1, cmd, args.dump());
    EXPECT_FALSE(a.ok) << a.json;
    auto v = core::json_parse_value(a.json);
    EXPECT_TRUE(v.has_value()) << a.json;
    return v ? *v : Value();
  }

  void expect(const Value& answer, const std::string& key, const std::string& cmd) {
    const AddressCase& c = GetParam();
    if (c.expected.empty()) {
      // Read as an address: the body ran and failed with a command error of its own.
      EXPECT_TRUE(answer.is_object() && answer.contains("kind")) << answer;
    } else {
      EXPECT_EQ(answer, Value("invalid args `" + key + "` for command `" + cmd + "`: " + c.expected));
    }
  }

  test::TempDir dir_;
  std::unique_ptr<testing::HeadlessSession> session_;
};

TEST_P(AddressArguments, RegisterNamePublishedAddress) {
  const Value publish{{"signing_key", false}, {"encryption_key", false}, {"socket_addr_v4", GetParam().address}};
  expect(reject("register_name", {{"name", "carol"}, {"publish", publish}}), "publish", "register_name");
}

TEST_P(AddressArguments, PublishProfileSelfHostedAddress) {
  const Value hosting{{"kind", "self_hosted"}, {"addr", GetParam().address}};
  expect(reject("publish_profile", {{"name", "carol"}, {"document", Value::object()}, {"hosting", hosting}}), "hosting",
         "publish_profile");
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressArguments, ::testing::ValuesIn(kAddressCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vumo::headless
