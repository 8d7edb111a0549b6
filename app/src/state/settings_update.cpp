/*
 * Describes the JSON shape of three settings changes and parses each from a command's arguments.
 * Each parser hands its type to parse_record_arg and returns either the update or an error text
 * that names the command and key it was given.
 */
#include "vumo/app/state/settings_update.hpp"

namespace vumo::app {

// The fields are registered without a default, unlike the sections in the stored Settings. What is
// parsed here is a request for a change, not a file that may lack newer keys.
const core::JsonRecord<SettingsUpdate>& json_record(core::JsonTag<SettingsUpdate>) {
  static const auto r = core::JsonRecord<SettingsUpdate>("struct SettingsUpdate")
                            .field("node", &SettingsUpdate::node)
                            .field("secret", &SettingsUpdate::secret);
  return r;
}

const core::JsonRecord<OwnHubUpdate>& json_record(core::JsonTag<OwnHubUpdate>) {
  static const auto r = core::JsonRecord<OwnHubUpdate>("struct OwnHubUpdate").field("hub", &OwnHubUpdate::hub);
  return r;
}

const core::JsonRecord<NetworkUpdate>& json_record(core::JsonTag<NetworkUpdate>) {
  static const auto r =
      core::JsonRecord<NetworkUpdate>("struct NetworkUpdate").field("network", &NetworkUpdate::network);
  return r;
}

Result<SettingsUpdate, std::string> parse_settings_update_arg(const core::Value& args, std::string_view command,
                                                              std::string_view key) {
  return parse_record_arg<SettingsUpdate>(args, command, key);
}

Result<OwnHubUpdate, std::string> parse_own_hub_update_arg(const core::Value& args, std::string_view command,
                                                           std::string_view key) {
  return parse_record_arg<OwnHubUpdate>(args, command, key);
}

Result<NetworkUpdate, std::string> parse_network_update_arg(const core::Value& args, std::string_view command,
                                                            std::string_view key) {
  return parse_record_arg<NetworkUpdate>(args, command, key);
}

}  // namespace vumo::app
