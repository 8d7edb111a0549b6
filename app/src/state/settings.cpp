/*
 * Converts the app's settings to and from JSON and loads and saves them on disk. Each settings
 * struct has a default_* function and a json_record table, and the root Settings table nests the
 * six section tables, so settings_to_text and settings_from_text cover the whole tree in one call.
 * load_settings_file falls back to the defaults on failure and reports a file it could not read,
 * so that callers can hold back saves; write_settings_file goes the other way. The tables are
 * built on first use and shared from then on.
 */
#include "vumo/app/state/settings.hpp"

#include <fmt/format.h>

#include "vumo/app/dispatch/command_error.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::core {

// Accepts two spellings of the same value: the plain word "bearer", or an object with that word as
// its only key and null as its value, {"bearer": null}. Anything else is a type error that carries
// the node's position.
JsonResult<app::AuthKind> JsonCodec<app::AuthKind>::read(const JsonNode& n) {
  static const std::vector<std::pair<app::AuthKind, std::string_view>> kWords = {
      {app::AuthKind::None, "none"}, {app::AuthKind::Basic, "basic"}, {app::AuthKind::Bearer, "bearer"}};
  // Shared by both spellings. The position is passed in because an unknown word is reported at the
  // end of the string in one form and at the end of the key in the other.
  auto by_word = [&](const std::string& word, std::optional<JsonPosition> at) -> JsonResult<app::AuthKind> {
    for (const auto& [k, w] : kWords)
      if (w == word) return k;
    return Unexpected(json_unknown_variant(word, {"none", "basic", "bearer"}, at));
  };
  if (n.is_string()) return by_word(n.string(), n.end());
  // An object with no members or with two or more falls through to the type error below.
  if (n.is_object() && n.members().size() == 1) {
    const auto& [key, value] = n.members()[0];
    // The key is checked before the value, so {"foo": 1} is reported as an unknown variant, not as
    // a wrong value type. Without a recorded key end the object's own end is used.
    VUMO_TRY_ASSIGN(auto kind, by_word(key, n.members()[0].key_end() ? n.members()[0].key_end() : n.end()));
    if (!value.is_null()) return Unexpected(json_invalid_type(value, "unit variant"));
    return kind;
  }
  return Unexpected(json_invalid_type(n, "string or map"));
}

// The words must match kWords in read, or a saved file would not load again.
Doc JsonCodec<app::AuthKind>::write(app::AuthKind k) {
  switch (k) {
    case app::AuthKind::None: return "none";
    case app::AuthKind::Basic: return "basic";
    case app::AuthKind::Bearer: return "bearer";
  }
  // Reached only for a value outside the enumerators; it is then written as no authentication.
  return "none";
}

}  // namespace vumo::core

namespace vumo::app {

using core::Doc;
using core::JsonRecord;
using core::JsonTag;
using core::kJsonDefault;

namespace {

constexpr std::string_view kSettingsLogTarget = "vumo_lib::settings";

// The maker's mainchain service and seed peer for the signet the managed node joins; the
// peer stands in until the maker publishes its address (a documentation-range address).
constexpr std::string_view kDefaultMainchainGrpc = "signet.vumo.app:50051";
constexpr std::string_view kDefaultPeer = "203.0.113.1:4002";

}  // namespace

std::string_view secret_storage_word(SecretStorage s) {
  return s == SecretStorage::Keychain ? "keychain" : "session_only";
}

// Filled by position, so the values must stay in the order in which NodeSettings declares its
// fields. The last one is the timeout in seconds.
NodeSettings default_node_settings() {
  return {"http://127.0.0.1:6002", "http://127.0.0.1:50051", AuthKind::None, "", 10};
}
ProfileSettings default_profile_settings() { return {}; }
ChatSettings default_chat_settings() { return {}; }
LockSettings default_lock_settings() { return {}; }
// Also filled by position; the three ports at the end are rpc, net and zmq, and swapping two of
// them would still compile.
NetworkSettings default_network_settings() {
  return {"signet", "76756d6f", std::string(kDefaultMainchainGrpc), {std::string(kDefaultPeer)}, 6012, 4012, 28012};
}
OwnHubSettings default_own_hub_settings() {
  return {.bind = "0.0.0.0", .port = 7777, .mailbox = true, .retention_days = 14, .public_addr = "",
          .hub_name = std::nullopt};
}
Settings default_settings() {
  return {default_node_settings(),    default_profile_settings(), default_chat_settings(),
          default_lock_settings(),    default_network_settings(), default_own_hub_settings()};
}

// Limits the stored timeout to 1 through 300 seconds when it is used, leaving the setting itself
// unchanged: 0 gives 1, 10 stays 10, 5000 gives 300.
std::uint64_t node_timeout_secs(const NodeSettings& node) {
  if (node.timeout_secs == 0) return 1;
  if (node.timeout_secs >= 300) return 300;
  return node.timeout_secs;
}

// The JsonTag argument carries no data and only selects the overload for this struct. The table is
// a function-local static, so it is built once, even when several threads ask first, and the
// returned reference stays valid.
const JsonRecord<NodeSettings>& json_record(JsonTag<NodeSettings>) {
  // Declared before the table because the table's field defaults are read from it.
  static const NodeSettings d = default_node_settings();
  static const auto r = JsonRecord<NodeSettings>("struct NodeSettings")
                            .field_default("url", &NodeSettings::url, d.url)
                            .field_default("mainchain_url", &NodeSettings::mainchain_url, d.mainchain_url)
                            .field_default("auth_kind", &NodeSettings::auth_kind, d.auth_kind)
                            .field_default("username", &NodeSettings::username, d.username)
                            .field_default("timeout_secs", &NodeSettings::timeout_secs, d.timeout_secs);
  return r;
}

const JsonRecord<ProfileSettings>& json_record(JsonTag<ProfileSettings>) {
  static const auto r = JsonRecord<ProfileSettings>("struct ProfileSettings")
                            .field("resolver_url", &ProfileSettings::resolver_url, kJsonDefault)
                            .field_default("allow_private", &ProfileSettings::allow_private, false);
  return r;
}

// The use_mailbox default is written out here while default_chat_settings uses the struct's own
// initialisers, so a change to one has to be made in the other as well.
const JsonRecord<ChatSettings>& json_record(JsonTag<ChatSettings>) {
  static const auto r = JsonRecord<ChatSettings>("struct ChatSettings")
                            .field("hubs", &ChatSettings::hubs, kJsonDefault)
                            .field_default("use_mailbox", &ChatSettings::use_mailbox, true);
  return r;
}

const JsonRecord<LockSettings>& json_record(JsonTag<LockSettings>) {
  static const auto r = JsonRecord<LockSettings>("struct LockSettings")
                            .field_default("after_minutes", &LockSettings::after_minutes, std::uint64_t{0});
  return r;
}

const JsonRecord<NetworkSettings>& json_record(JsonTag<NetworkSettings>) {
  static const NetworkSettings d = default_network_settings();
  static const auto r = JsonRecord<NetworkSettings>("struct NetworkSettings")
                            .field_default("network", &NetworkSettings::network, d.network)
                            .field_default("magic", &NetworkSettings::magic, d.magic)
                            .field_default("mainchain_grpc", &NetworkSettings::mainchain_grpc, d.mainchain_grpc)
                            .field_default("peers", &NetworkSettings::peers, d.peers)
                            .field_default("rpc_port", &NetworkSettings::rpc_port, d.rpc_port)
                            .field_default("net_port", &NetworkSettings::net_port, d.net_port)
                            .field_default("zmq_port", &NetworkSettings::zmq_port, d.zmq_port);
  return r;
}

// hub_name is optional and takes kJsonDefault; the other fields take their defaults from
// default_own_hub_settings.
const JsonRecord<OwnHubSettings>& json_record(JsonTag<OwnHubSettings>) {
  static const OwnHubSettings d = default_own_hub_settings();
  static const auto r = JsonRecord<OwnHubSettings>("struct OwnHubSettings")
                            .field_default("bind", &OwnHubSettings::bind, d.bind)
                            .field_default("port", &OwnHubSettings::port, d.port)
                            .field_default("mailbox", &OwnHubSettings::mailbox, d.mailbox)
                            .field_default("retention_days", &OwnHubSettings::retention_days, d.retention_days)
                            .field_default("public_addr", &OwnHubSettings::public_addr, d.public_addr)
                            .field("hub_name", &OwnHubSettings::hub_name, kJsonDefault);
  return r;
}

// Each section has its own default, so a file written before a section existed can still be read,
// with that section at its defaults.
const JsonRecord<Settings>& json_record(JsonTag<Settings>) {
  static const auto r = JsonRecord<Settings>("struct Settings")
                            .field_default("node", &Settings::node, default_node_settings())
                            .field_default("profiles", &Settings::profiles, default_profile_settings())
                            .field_default("chat", &Settings::chat, default_chat_settings())
                            .field_default("lock", &Settings::lock, default_lock_settings())
                            .field_default("network", &Settings::network, default_network_settings())
                            .field_default("own_hub", &Settings::own_hub, default_own_hub_settings());
  return r;
}

core::JsonResult<std::string> settings_to_text(const Settings& settings) {
  return core::json_text_pretty(settings);
}

core::JsonResult<Settings> settings_from_text(std::string_view text) { return core::json_from_text<Settings>(text); }

// For callers that need only the values; it drops the reason why a file could not be read.
Settings load_settings(const std::filesystem::path& path) { return load_settings_file(path).settings; }

// Returns usable settings in every case. The second member is set only when the file exists but
// could not be read; AppState then refuses to save until a later read succeeds, so the unread file
// is not replaced by defaults.
SettingsLoad load_settings_file(const std::filesystem::path& path) {
  auto text = read_own_file_text(path, kSmallStoreLimit);
  if (!text) {
    // A missing file is the normal first run: defaults, no warning and no error.
    if (text.error() == std::errc::no_such_file_or_directory) return {default_settings(), {}};
    log_warn(kSettingsLogTarget, "cannot read settings, using defaults",
             {{"path", path.string()}, {"err", io_text(text.error())}});
    return {default_settings(), "cannot read " + path.string() + ": " + io_text(text.error())};
  }
  auto parsed = settings_from_text(*text);
  // The file parsed, so its contents are returned with no error text.
  if (parsed) return {std::move(*parsed), {}};
  std::filesystem::path backup = path;
  // Replaces only the last extension: settings.json becomes settings.json.corrupt in the same
  // folder.
  backup.replace_extension("json.corrupt");
  log_warn(kSettingsLogTarget, "settings file is invalid, using defaults",
           {{"path", path.string()}, {"err", parsed.error().display()}, {"backup", backup.string()}});
  std::error_code ignored;
  std::filesystem::rename(path, backup, ignored);
  return {default_settings(), {}};
}

// Serialises before touching the disk, so settings that cannot be turned into text leave the
// existing file as it was.
Result<Ok, std::error_code> write_settings_file(const Settings& settings, const std::filesystem::path& path) {
  auto text = settings_to_text(settings);
  // The caller expects an error code, so the JSON error's own text is dropped here in favour of a
  // generic one.
  if (!text) return Unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return write_via_tmp(path, *text);
}

Doc node_settings_doc(const NodeSettings& s) { return core::json_doc(s); }
Doc network_settings_doc(const NetworkSettings& s) { return core::json_doc(s); }
Doc own_hub_settings_doc(const OwnHubSettings& s) { return core::json_doc(s); }
Doc chat_settings_doc(const ChatSettings& s) { return core::json_doc(s); }
Doc profile_settings_doc(const ProfileSettings& s) { return core::json_doc(s); }
core::JsonResult<std::string> chat_settings_to_json(const ChatSettings& s) { return core::json_text(s); }
core::JsonResult<std::string> profile_settings_to_json(const ProfileSettings& s) { return core::json_text(s); }

std::string missing_arg_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// invalid_args_text takes the key before the command, the reverse of this function's own order.
std::string invalid_arg_text(std::string_view command, std::string_view key, const core::JsonError& error) {
  return invalid_args_text(key, command, error.display());
}

Result<ChatSettings, std::string> parse_chat_settings_arg(const core::Value& args, std::string_view command,
                                                          std::string_view key) {
  return parse_record_arg<ChatSettings>(args, command, key);
}

Result<ProfileSettings, std::string> parse_profile_settings_arg(const core::Value& args, std::string_view command,
                                                                std::string_view key) {
  return parse_record_arg<ProfileSettings>(args, command, key);
}

}  // namespace vumo::app
