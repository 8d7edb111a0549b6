#pragma once
// The settings records the page sends inside command arguments.

#include <optional>
#include <string>
#include <string_view>

#include "vumo/app/state/settings.hpp"

namespace vumo::app {

// `save_settings` and `test_connection`: the node section and its secret (null or left out:
// no secret given).
struct SettingsUpdate {
  NodeSettings node;
  std::optional<std::string> secret;
};
struct OwnHubUpdate {
  OwnHubSettings hub;
};
struct NetworkUpdate {
  NetworkSettings network;
};

const core::JsonRecord<SettingsUpdate>& json_record(core::JsonTag<SettingsUpdate>);
const core::JsonRecord<OwnHubUpdate>& json_record(core::JsonTag<OwnHubUpdate>);
const core::JsonRecord<NetworkUpdate>& json_record(core::JsonTag<NetworkUpdate>);

// The `update` argument; failures are the argument decoder's plain texts.
Result<SettingsUpdate, std::string> parse_settings_update_arg(const core::Value& args, std::string_view command,
                                                              std::string_view key = "update");
Result<OwnHubUpdate, std::string> parse_own_hub_update_arg(const core::Value& args,
                                                           std::string_view command = "save_own_hub_settings",
                                                           std::string_view key = "update");
Result<NetworkUpdate, std::string> parse_network_update_arg(const core::Value& args,
                                                            std::string_view command = "save_network_settings",
                                                            std::string_view key = "update");

}  // namespace vumo::app
