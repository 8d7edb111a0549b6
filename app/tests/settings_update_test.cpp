/*
 * Pins the exact refusal texts and the accepted values of the functions that turn a command's
 * `update` argument into node, own hub or network settings. Two of the tests parse JSON into one
 * core::Value and hand it to the parse functions; the last one starts from the text of a whole
 * payload and goes through read_command_arg. Both routes are held to the same wording and the same
 * order of checks. The tables hold only the detail of a refusal where they can, and refusal() puts
 * the common prefix before it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/state/settings_update.hpp"

using namespace vumo;

namespace {
core::Value args(const char* update_json) { return core::Value{{"update", core::Value::parse(update_json)}}; }
std::string refusal(const char* command, const char* detail) {
  return fmt::format("invalid args `update` for command `{}`: {}", command, detail);
}
}  // namespace

TEST(SettingsUpdateArgs, Refusals) {
  struct Row {
    const char* command;
    const char* update;  // nullptr: no `update` argument at all
    std::string expected;
  };
  // Rows with a choice fix what is reported. With `timeout_secs` of -1 and `secret` of 5 the error
  // names -1, so the node is checked before the secret. A record may also come as an array by
  // position: `[{}]` is one short of the two elements, `[{}, null, 1]` one too long. Port 70000 is
  // an integer above 65535, so it is an invalid value, while 80.5 is already the wrong type.
  const Row rows[] = {
      {"save_settings", nullptr, "command save_settings missing required key update"},
      {"save_settings", "{}", refusal("save_settings", "missing field `node`")},
      {"save_settings", "5", refusal("save_settings", "invalid type: integer `5`, expected struct SettingsUpdate")},
      {"save_settings", R"({"node":{"auth_kind":"Basic"}})",
       refusal("save_settings", "unknown variant `Basic`, expected one of `none`, `basic`, `bearer`")},
      {"save_settings", R"({"node":{"auth_kind":null}})",
       refusal("save_settings", "invalid type: null, expected string or map")},
      {"save_settings", R"({"node":{"timeout_secs":-1},"secret":5})",
       refusal("save_settings", "invalid value: integer `-1`, expected u64")},
      {"save_settings", R"({"node":"x"})",
       refusal("save_settings", "invalid type: string \"x\", expected struct NodeSettings")},
      {"save_settings", R"([{}])", refusal("save_settings", "invalid length 1, expected struct SettingsUpdate with 2 elements")},
      {"save_settings", R"([{}, null, 1])", refusal("save_settings", "invalid length 3, expected fewer elements in array")},
      {"save_own_hub_settings", R"({"hub":{"port":70000}})",
       refusal("save_own_hub_settings", "invalid value: integer `70000`, expected u16")},
      {"save_own_hub_settings", R"({"hub":{"port":80.5}})",
       refusal("save_own_hub_settings", "invalid type: floating point `80.5`, expected u16")},
      {"save_own_hub_settings", R"([])",
       refusal("save_own_hub_settings", "invalid length 0, expected struct OwnHubUpdate with 1 element")},
      {"save_network_settings", R"({"network":{"peers":null}})",
       refusal("save_network_settings", "invalid type: null, expected a sequence")},
      {"save_network_settings", R"({})", refusal("save_network_settings", "missing field `network`")},
  };
  for (const auto& r : rows) {
    // A row without `update` gives an object that lacks the key, which is refused in other words
    // than an `update` of `{}`.
    const core::Value a = r.update ? args(r.update) : core::Value::object();
    std::string got;
    // The settings parser is told the command because more than one uses it; the other two name
    // their own. The error is read without asking for success first, so accepted inputs belong in
    // the next test.
    if (std::string_view(r.command) == "save_settings") got = app::parse_settings_update_arg(a, r.command).error();
    else if (std::string_view(r.command) == "save_own_hub_settings") got = app::parse_own_hub_update_arg(a).error();
    else got = app::parse_network_update_arg(a).error();
    EXPECT_EQ(got, r.expected) << (r.update ? r.update : "(none)");
  }
}

// An absent field takes its default, while a field that is given is kept, even at an edge value
// such as 0, an empty text or an empty list.
TEST(SettingsUpdateArgs, DefaultsAndSecrets) {
  auto empty_node = app::parse_settings_update_arg(args(R"({"node":{}})"), "save_settings");
  ASSERT_TRUE(empty_node);
  EXPECT_EQ(empty_node->node, app::default_node_settings());
  EXPECT_FALSE(empty_node->secret);
  // Null counts as no secret. `Secret` with a capital is a different name: it is passed over
  // without an error and does not fill `secret`.
  auto null_secret = app::parse_settings_update_arg(args(R"({"node":{"url":"u"},"secret":null,"Secret":"x"})"), "test_connection");
  ASSERT_TRUE(null_secret);
  EXPECT_FALSE(null_secret->secret);
  EXPECT_EQ(null_secret->node.url, "u");
  // In the array form the node comes first and the secret second. The empty text stays a secret
  // that was given, unlike null, and the difference matters later: set_node_settings clears the
  // stored secret on "" and keeps it on nullopt.
  auto listed = app::parse_settings_update_arg(args(R"([{"timeout_secs":100000}, ""])"), "save_settings");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->secret, "");
  EXPECT_EQ(listed->node.timeout_secs, 100000u);

  auto hub = app::parse_own_hub_update_arg(args(R"({"hub":{"port":0}})"));
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->hub.port, 0);
  EXPECT_EQ(hub->hub.bind, app::default_own_hub_settings().bind);

  // An empty list that is given stays empty; only leaving `peers` out brings in the default list.
  auto no_peers = app::parse_network_update_arg(args(R"({"network":{"peers":[]}})"));
  ASSERT_TRUE(no_peers);
  EXPECT_TRUE(no_peers->network.peers.empty());
  auto default_peers = app::parse_network_update_arg(args(R"({"network":{}})"));
  EXPECT_EQ(default_peers->network.peers, app::default_network_settings().peers);
}

// Arguments as the page's text gives them: members in any order and repeated, records read as
// from one generic value (by member name, the last of a repeat).
TEST(SettingsUpdateArgs, ReadFromTheCallsTextByMemberName) {
  struct Row {
    const char* payload;
    std::string expected;  // empty: read
  };
  // The order in the text does not decide which error is reported: in the first row `secret` is
  // wrong too and stands first, yet the error is about the url. In the last row `auth_kind` is
  // likewise reported before `timeout_secs`. For repeats, url "a" then "b" reads as "b", and
  // secret "s" then null reads as no secret.
  const Row rows[] = {
      {R"({"update":{"secret":true,"node":{"url":5}}})",
       refusal("save_settings", "invalid type: integer `5`, expected a string")},
      {R"({"update":{"secret":true,"node":{}}})", refusal("save_settings", "invalid type: boolean `true`, expected a string")},
      {R"({"update":[{}, null, 1]})", refusal("save_settings", "invalid length 3, expected fewer elements in array")},
      {R"({"update":{"node":{"url":"a","url":"b"},"secret":"s","secret":null}})", ""},
      {R"({"update":{"node":{"timeout_secs":"x","auth_kind":"Basic"}}})",
       refusal("save_settings", "unknown variant `Basic`, expected one of `none`, `basic`, `bearer`")},
  };
  for (const auto& r : rows) {
    auto payload = core::json_parse(r.payload);
    ASSERT_TRUE(payload) << r.payload;
    // The parsed payload is moved away here, so the messages below print the row's own text.
    auto got = app::read_command_arg<app::SettingsUpdate>("save_settings", "update", app::CommandPayload(std::move(*payload)));
    // The values checked here belong to the one accepted row; a further accepted row would have to
    // give the same url and no secret.
    if (r.expected.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->node.url, "b");
      EXPECT_FALSE(got->secret);
    } else {
      ASSERT_FALSE(got) << r.payload;
      EXPECT_EQ(got.error(), r.expected) << r.payload;
    }
  }
}
