// Asking a hub to describe itself before the user adds it to the chat settings. Reads no state
// and changes nothing; the description is passed on as the hub sent it.

#include "commands/registry.hpp"
#include "vumo/core/hub_info.hpp"
#include "vumo/rpc/hub_client.hpp"

namespace vumo::app::commands {

namespace {

CommandOutcome hub_info(const CommandContext&, Text url) {
  auto hub = rpc::hub_client_new(url);
  if (!hub) return Unexpected(command_error_new(CommandErrorKind::Config, hub.error().display()));
  // Whatever goes wrong from here on (also a hub's own refusal) reads as a hub that cannot be used.
  auto info =
      hub->call("vumo_hub_info", core::Value::array(), [](core::Value v) { return core::deserialize_hub_info(v); });
  if (!info) return Unexpected(command_error_new(CommandErrorKind::Unreachable, info.error().display()));
  return core::json_doc(*info);
}

}  // namespace

void add_hub_info_commands(CommandTable& t) { t.add<Text>("hub_info", {"url"}, hub_info); }

}  // namespace vumo::app::commands
