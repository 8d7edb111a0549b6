/*
 * Checks how settings are read from and written to their JSON file, and the compact forms used in
 * replies and arguments. The file tests work in a temporary folder: they write text or settings,
 * load them and compare the result, and some also check the file left behind and the captured log.
 * The rules under test are that keys left out take their defaults, unknown keys are ignored, and
 * invalid text is moved to a backup while the defaults are used.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "log_capture.hpp"
#include "vumo/services/log.hpp"
#include "test_support.hpp"
#include "vumo/app/state/settings.hpp"
#include "vumo/services/files.hpp"

namespace {

using namespace vumo::app;
using vumo::test::TempDir;
using vumo::test::LogCapture;

// The unnamed stream closes at the end of the statement, so the text is written out before the
// next call reads it. Binary mode keeps line ends as given, and an existing file is overwritten.
void settings_write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The exact text of a default file: key order, the two-space indent and the lack of a final
// newline all count. A changed default or a new setting has to be entered here too.
const std::string kDefaultFile = R"({
  "node": {
    "url": "http://127.0.0.1:6002",
    "mainchain_url": "http://127.0.0.1:50051",
    "auth_kind": "none",
    "username": "",
    "timeout_secs": 10
  },
  "profiles": {
    "resolver_url": null,
    "allow_private": false
  },
  "chat": {
    "hubs": [],
    "use_mailbox": true
  },
  "lock": {
    "after_minutes": 0
  },
  "network": {
    "network": "signet",
    "magic": "76756d6f",
    "mainchain_grpc": "signet.vumo.app:50051",
    "peers": [
      "203.0.113.1:4002"
    ],
    "rpc_port": 6012,
    "net_port": 4012,
    "zmq_port": 28012
  },
  "own_hub": {
    "bind": "0.0.0.0",
    "port": 7777,
    "mailbox": true,
    "retention_days": 14,
    "public_addr": "",
    "hub_name": null
  }
})";

TEST(SettingsFile, DefaultsAreWrittenByteExact) {
  TempDir dir;
  const auto path = dir / "config" / "settings.json";  // the folder does not exist yet
  ASSERT_TRUE(write_settings_file(default_settings(), path));
  const std::string text = vumo::test::read_file(path);
  EXPECT_EQ(text, kDefaultFile);
  // 38 newlines with none at the end make 39 lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, 39);
  // A finished write must leave no settings.tmp beside the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "config" / "settings.tmp"));
  EXPECT_EQ(load_settings(path), default_settings());
}

TEST(SettingsFile, RoundTripDropsUnknownKeysAndKeepsValues) {
  TempDir dir;
  const auto path = dir / "settings.json";
  // own_hub is given as an array and read by position, bind then port, with the remaining fields
  // left at their defaults. auth_kind uses the object form with a null inside, which means the
  // same as the plain word and is written back as the word.
  settings_write_text(path, R"({"future":1,"node":{"url":"https://node.example:1","extra":[1,2],"auth_kind":{"bearer":null}},
    "profiles":{"resolver_url":"https://hub.example"},"chat":{"hubs":["https://a","https://b"],"use_mailbox":false},
    "network":{"peers":[]},"own_hub":["127.0.0.1",8000]})");
  Settings s = load_settings(path);
  EXPECT_EQ(s.node.url, "https://node.example:1");
  EXPECT_EQ(s.node.auth_kind, AuthKind::Bearer);
  EXPECT_EQ(s.node.mainchain_url, "http://127.0.0.1:50051");
  EXPECT_EQ(s.profiles.resolver_url.value_or(""), "https://hub.example");
  EXPECT_EQ(s.chat.hubs, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_FALSE(s.chat.use_mailbox);
  EXPECT_TRUE(s.network.peers.empty());  // an empty list stays empty
  EXPECT_EQ(s.own_hub.bind, "127.0.0.1");
  EXPECT_EQ(s.own_hub.port, 8000);
  EXPECT_EQ(s.own_hub.retention_days, 14u);
  EXPECT_EQ(s.own_hub.hub_name, std::nullopt);

  // Writing keeps only known keys, and loading the result must give equal settings again.
  ASSERT_TRUE(write_settings_file(s, path));
  const std::string written = vumo::test::read_file(path);
  EXPECT_EQ(written.find("future"), std::string::npos);
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_NE(written.find("\"auth_kind\": \"bearer\""), std::string::npos);
  EXPECT_EQ(load_settings(path), s);
}

TEST(SettingsFile, LoadingDoesNotRewriteAndMissingFileIsSilent) {
  TempDir dir;
  const auto path = dir / "settings.json";
  LogCapture logs;
  EXPECT_EQ(load_settings(path), default_settings());
  EXPECT_FALSE(std::filesystem::exists(path));
  const std::string only_url = R"({"node":{"url":"http://10.0.0.2:6002"}})";
  settings_write_text(path, only_url);
  Settings s = load_settings(path);
  EXPECT_EQ(s.node.url, "http://10.0.0.2:6002");
  EXPECT_EQ(s.node.timeout_secs, 10u);
  // Defaults filled in while loading, such as the timeout of 10, are not written back.
  EXPECT_EQ(vumo::test::read_file(path), only_url);
  EXPECT_TRUE(logs.records().empty());
}

struct BadSettings {
  // Becomes part of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  std::string text;
  // A part of the error that has to appear in the log fields.
  const char* error_part;
};

class BadSettingsFile : public ::testing::TestWithParam<BadSettings> {};

TEST_P(BadSettingsFile, IsMovedAsideAndGivesDefaults) {
  TempDir dir;
  const auto path = dir / "settings.json";
  // An earlier backup is replaced: the check below expects the new bad text in its place.
  settings_write_text(dir / "settings.json.corrupt", "an older backup");
  settings_write_text(path, GetParam().text);
  LogCapture logs;
  EXPECT_EQ(load_settings(path), default_settings());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(vumo::test::read_file(dir / "settings.json.corrupt"), GetParam().text);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_EQ(records[0].target, "vumo_lib::settings");
  EXPECT_EQ(records[0].message, "settings file is invalid, using defaults");
  EXPECT_NE(records[0].fields.find(GetParam().error_part), std::string::npos) << records[0].fields;
  EXPECT_NE(records[0].fields.find("backup=" + (dir / "settings.json.corrupt").string()), std::string::npos);
}

// A single bad value is enough to have the file moved aside. 65536 is one above the largest u16,
// and the 7 in the long own_hub list is one element more than its six fields. In the row with two
// values the first is a valid object, so it is the text after it that is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, BadSettingsFile,
    ::testing::Values(
        BadSettings{"duplicate_key", R"({"node":{"url":"a","url":"b"}})", "duplicate field `url`"},
        BadSettings{"auth_word_case", R"({"node":{"auth_kind":"Basic"}})",
                    "unknown variant `Basic`, expected one of `none`, `basic`, `bearer`"},
        BadSettings{"auth_object_true", R"({"node":{"auth_kind":{"bearer":true}}})", "invalid type: boolean `true`"},
        BadSettings{"port_too_large", R"({"network":{"rpc_port":65536}})", "invalid value: integer `65536`, expected u16"},
        BadSettings{"timeout_fraction", R"({"node":{"timeout_secs":1.5}})", "invalid type: floating point `1.5`"},
        BadSettings{"timeout_negative", R"({"node":{"timeout_secs":-1}})", "invalid value: integer `-1`, expected u64"},
        BadSettings{"after_minutes_null", R"({"lock":{"after_minutes":null}})", "invalid type: null"},
        BadSettings{"section_null", R"({"chat":null})", "invalid type: null, expected struct ChatSettings"},
        BadSettings{"root_null", "null", "expected struct Settings"},
        BadSettings{"byte_order_mark", "\xEF\xBB\xBF{}", "err="},
        BadSettings{"second_value", "{} {}", "trailing characters"},
        BadSettings{"own_hub_too_long", R"({"own_hub":["a",1,true,1,"",null,7]})", "trailing characters"},
        BadSettings{"peers_not_text", R"({"network":{"peers":[1]}})", "invalid type: integer `1`, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty list works because fields are read by position and those left out take their defaults.
TEST(SettingsFile, EmptyObjectOrListAndWhiteSpaceReadAsDefaults) {
  for (const char* text : {"{}", "[]", " \t\r\n{}\n "}) {
    auto s = settings_from_text(text);
    ASSERT_TRUE(s) << text << ": " << s.error().display();
    EXPECT_EQ(*s, default_settings()) << text;
  }
}

TEST(SettingsFile, UnreadableFileWarnsAndIsLeftAlone) {
  TempDir dir;
  const auto path = dir / "settings.json";
  std::filesystem::create_directory(path);  // reading a folder fails with something other than "missing"
  LogCapture logs;
  EXPECT_EQ(load_settings(path), default_settings());
  // Only invalid text is moved aside; something that could not be read stays where it is.
  EXPECT_TRUE(std::filesystem::is_directory(path));
  ASSERT_TRUE(logs.has("cannot read settings, using defaults"));
}

TEST(SettingsFile, WriteFailureIsReported) {
  TempDir dir;
  settings_write_text(dir / "file", "x");
  // The parent of this path is a regular file, so no file can be created under it.
  EXPECT_FALSE(write_settings_file(default_settings(), dir / "file" / "settings.json"));
}

TEST(NodeSettings, TimeoutIsClamped) {
  // The timeout in use is held between 1 and 300 seconds, so a stored 0 gives 1 and 100000 gives
  // 300.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1}, {1, 1}, {299, 299}, {300, 300}, {100000, 300}};
  for (auto [given, used] : cases) {
    NodeSettings n = default_node_settings();
    n.timeout_secs = given;
    EXPECT_EQ(node_timeout_secs(n), used) << given;
  }
}

TEST(SettingsReplies, CompactFormsAndArguments) {
  Settings s = default_settings();
  EXPECT_EQ(vumo::core::json_write(node_settings_doc(s.node)).value(),
            R"({"url":"http://127.0.0.1:6002","mainchain_url":"http://127.0.0.1:50051","auth_kind":"none","username":"","timeout_secs":10})");
  EXPECT_EQ(chat_settings_to_json(s.chat).value(), R"({"hubs":[],"use_mailbox":true})");
  EXPECT_EQ(profile_settings_to_json(s.profiles).value(), R"({"resolver_url":null,"allow_private":false})");

  auto chat = parse_chat_settings_arg(vumo::core::Value::parse(R"({"chat":{"hubs":["h"]}})"), "save_chat_settings");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->hubs, std::vector<std::string>{"h"});
  // Left out of the argument, so it takes its default.
  EXPECT_TRUE(chat->use_mailbox);
  // An absent argument and one of the wrong type give different messages. Both name the command,
  // and the second also carries the reader's reason.
  EXPECT_EQ(parse_chat_settings_arg(vumo::core::Value::object(), "save_chat_settings").error(),
            "command save_chat_settings missing required key chat");
  EXPECT_EQ(parse_profile_settings_arg(vumo::core::Value::parse(R"({"profiles":{"allow_private":1}})"),
                                       "save_profile_settings")
                .error(),
            "invalid args `profiles` for command `save_profile_settings`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(secret_storage_word(SecretStorage::SessionOnly), "session_only");
  EXPECT_EQ(secret_storage_word(SecretStorage::Keychain), "keychain");
}

}  // namespace
