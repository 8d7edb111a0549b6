#include <fmt/format.h>

#include "vumo/platform/shell.hpp"

namespace vumo::platform {

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Result<BridgeCall, std::string> parse_bridge_call(std::string_view message) {
  auto parsed = core::json_parse_value(message);
  if (!parsed) return std::unexpected(fmt::format("invalid IPC message: {}", parsed.error().display()));
  const core::Value& v = *parsed;
  if (!v.is_object()) return std::unexpected(std::string("invalid IPC message: expected an object"));
  const auto cmd = v.find("cmd");
  if (cmd == v.end() || !cmd->is_string()) {
    return std::unexpected(std::string("invalid IPC message: missing command name"));
  }
  BridgeCall call;
  call.name = cmd->get<std::string>();
  const auto args = v.find("args");
  call.args = args == v.end() || args->is_null() ? core::Value::object() : *args;
  return call;
}

std::string bridge_envelope(const CommandAnswer& answer) {
  core::Value envelope = core::Value::object();
  envelope[answer.ok ? "ok" : "err"] = answer.value;
  try {
    return envelope.dump();
  } catch (const std::exception& e) {
    // A result holding invalid UTF-8 cannot travel as JSON; the page gets a rejection instead.
    core::Value failure = core::Value::object();
    failure["err"] = fmt::format("cannot encode the reply: {}", e.what());
    return failure.dump(-1, ' ', false, core::Value::error_handler_t::replace);
  }
}

}  // namespace vumo::platform
