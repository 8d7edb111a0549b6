#pragma once
// The settings file: every choice of the user that is not a secret, in six sections.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "vumo/core/json_record.hpp"
#include "vumo/core/result.hpp"

namespace vumo::app {

enum class AuthKind { None, Basic, Bearer };

// Where the node secret is kept, as the settings view reports it.
enum class SecretStorage { Keychain, SessionOnly };
std::string_view secret_storage_word(SecretStorage s);

struct NodeSettings {
  std::string url;
  std::string mainchain_url;
  AuthKind auth_kind = AuthKind::None;
  std::string username;
  std::uint64_t timeout_secs = 10;
  bool operator==(const NodeSettings&) const = default;
};

struct ProfileSettings {
  std::optional<std::string> resolver_url;
  bool allow_private = false;
  bool operator==(const ProfileSettings&) const = default;
};

struct ChatSettings {
  std::vector<std::string> hubs;
  bool use_mailbox = true;
  bool operator==(const ChatSettings&) const = default;
};

struct LockSettings {
  std::uint64_t after_minutes = 0;
  bool operator==(const LockSettings&) const = default;
};

struct NetworkSettings {
  std::string network;
  std::string magic;
  std::string mainchain_grpc;
  std::vector<std::string> peers;
  std::uint16_t rpc_port = 6012;
  std::uint16_t net_port = 4012;
  std::uint16_t zmq_port = 28012;
  bool operator==(const NetworkSettings&) const = default;
};

struct OwnHubSettings {
  std::string bind;
  std::uint16_t port = 7777;
  bool mailbox = true;
  std::uint64_t retention_days = 14;
  std::string public_addr;
  std::optional<std::string> hub_name;
  bool operator==(const OwnHubSettings&) const = default;
};

struct Settings {
  NodeSettings node;
  ProfileSettings profiles;
  ChatSettings chat;
  LockSettings lock;
  NetworkSettings network;
  OwnHubSettings own_hub;
  bool operator==(const Settings&) const = default;
};

NodeSettings default_node_settings();
ProfileSettings default_profile_settings();
ChatSettings default_chat_settings();
LockSettings default_lock_settings();
NetworkSettings default_network_settings();
OwnHubSettings default_own_hub_settings();
Settings default_settings();

// The time-out the node client is built with: 0 gives 1 s, 300 or more give 300 s.
std::uint64_t node_timeout_secs(const NodeSettings& node);

// The settings file's text (pretty, two spaces, no final line break) and its strict reader.
core::JsonResult<std::string> settings_to_text(const Settings& settings);
core::JsonResult<Settings> settings_from_text(std::string_view text);

// Reads the file; never fails: a missing file gives the defaults, an unreadable one the defaults
// with a warning, an invalid one is moved aside to "settings.json.corrupt" and gives the defaults.
Settings load_settings(const std::filesystem::path& path);
// The same, and for a file that is there but cannot be read, the sentence saying so: such a file
// holds the user's settings still and must never be replaced by defaults.
struct SettingsLoad {
  Settings settings;
  std::optional<std::string> unreadable;
};
SettingsLoad load_settings_file(const std::filesystem::path& path);
Result<Ok, std::error_code> write_settings_file(const Settings& settings, const std::filesystem::path& path);

// Compact JSON of the sections, as replies carry them.
core::Doc node_settings_doc(const NodeSettings& s);
core::Doc network_settings_doc(const NetworkSettings& s);
core::Doc own_hub_settings_doc(const OwnHubSettings& s);
core::Doc chat_settings_doc(const ChatSettings& s);
core::Doc profile_settings_doc(const ProfileSettings& s);
core::JsonResult<std::string> chat_settings_to_json(const ChatSettings& s);
core::JsonResult<std::string> profile_settings_to_json(const ProfileSettings& s);

// A named argument of a page command read as a settings section (missing fields take the
// defaults). Errors: "command {command} missing required key {key}" and
// "invalid args `{key}` for command `{command}`: {error}".
Result<ChatSettings, std::string> parse_chat_settings_arg(const core::Value& args, std::string_view command,
                                                          std::string_view key = "chat");
Result<ProfileSettings, std::string> parse_profile_settings_arg(const core::Value& args, std::string_view command,
                                                                std::string_view key = "profiles");

// Reads one named argument with the record reader of T, with the texts above.
template <class T>
Result<T, std::string> parse_record_arg(const core::Value& args, std::string_view command, std::string_view key);
std::string missing_arg_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view command, std::string_view key, const core::JsonError& error);

template <class T>
Result<T, std::string> parse_record_arg(const core::Value& args, std::string_view command, std::string_view key) {
  if (!args.is_object()) return Unexpected(missing_arg_text(command, key));
  auto it = args.find(std::string(key));
  if (it == args.end()) return Unexpected(missing_arg_text(command, key));
  auto r = core::json_from_value<T>(*it);
  if (!r) return Unexpected(invalid_arg_text(command, key, r.error()));
  return std::move(*r);
}

const core::JsonRecord<NodeSettings>& json_record(core::JsonTag<NodeSettings>);
const core::JsonRecord<ProfileSettings>& json_record(core::JsonTag<ProfileSettings>);
const core::JsonRecord<ChatSettings>& json_record(core::JsonTag<ChatSettings>);
const core::JsonRecord<LockSettings>& json_record(core::JsonTag<LockSettings>);
const core::JsonRecord<NetworkSettings>& json_record(core::JsonTag<NetworkSettings>);
const core::JsonRecord<OwnHubSettings>& json_record(core::JsonTag<OwnHubSettings>);
const core::JsonRecord<Settings>& json_record(core::JsonTag<Settings>);

}  // namespace vumo::app

namespace vumo::core {
// "none", "basic", "bearer"; also read from an object whose only key is one of them, valued null.
template <>
struct JsonCodec<app::AuthKind> {
  static JsonResult<app::AuthKind> read(const JsonNode& n);
  static Doc write(app::AuthKind k);
};
}  // namespace vumo::core
