#pragma once
// The events the backend pushes to the page: the six names and their payloads.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vumo/app/state/platform.hpp"
#include "vumo/core/json.hpp"

namespace vumo::app {

inline constexpr std::string_view kEventLocked = "locked";
inline constexpr std::string_view kEventKeychainReady = "keychain-ready";
inline constexpr std::string_view kEventChatReady = "chat-ready";
inline constexpr std::string_view kEventChatMessage = "chat-message";
inline constexpr std::string_view kEventIdentityChanged = "identity-changed";
inline constexpr std::string_view kEventNodeInstallProgress = "node-install-progress";

// Delivery is not confirmed: a sink that is missing or fails is passed over.
void emit_event(EventSink* sink, std::string_view event, const core::Value& payload = core::Value());

// "chat-message" with the sender's name as a JSON string.
void emit_chat_message(EventSink* sink, std::string_view sender);

// [bytes so far, total or null].
core::Value node_install_progress_payload(std::uint64_t so_far, std::optional<std::uint64_t> total);

// A stored incoming message: the desktop notification (left out while the window has the
// focus), then "chat-message" with the same name.
void announce_incoming_message(Desktop* desktop, EventSink* sink, std::string_view sender);

}  // namespace vumo::app
