#pragma once
// One command run through the real command table, as the page would call it, for benchmarks that
// time a whole command against the node calls it makes.

#include <cstddef>
#include <string>

#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/core/json.hpp"

namespace vumo::bench {

// The command with empty arguments; the reply's length, or 0 when it failed.
inline std::size_t command_reply_size(const app::AppStateRef& state, const app::CommandTable& table,
                                      const std::string& name) {
  const app::CommandContext context{state, nullptr, nullptr, nullptr};
  const auto index = app::find_command(name);
  if (!index) return 0;
  const app::CommandCall call{name, core::json_parse("{}").value(), nullptr};
  const app::CommandAnswer answer = table.handler(*index)(call, context);
  return answer.ok ? answer.json.size() : 0;
}

}  // namespace vumo::bench
