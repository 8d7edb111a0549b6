#pragma once
// Puts this device's signed endpoint record at each configured chat hub, so peers can find
// where it is reached now.

#include <cstdint>

#include "vumo/app/state/state.hpp"

namespace vumo::app {

inline constexpr std::string_view kChatCommandsTarget = "vumo_lib::commands::chat";

// Needs the running endpoint, the chat key and at least one hub that is not blank; does nothing
// otherwise. A hub that fails is logged and the next one is tried; nothing is given back.
void publish_endpoint_record(AppState& state, std::uint64_t now_ms);

}  // namespace vumo::app
