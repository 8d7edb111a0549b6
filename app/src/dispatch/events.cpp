/*
 * Sends events to an optional sink and treats delivery as best effort: a null sink is skipped and
 * a standard exception from it is swallowed. The other emitters funnel through emit_event.
 */
#include "vumo/app/dispatch/events.hpp"

#include <exception>
#include <string>

namespace vumo::app {

void emit_event(EventSink* sink, std::string_view event, const core::Value& payload) {
  if (sink == nullptr) return;
  try {
    sink->emit(event, payload);
  } catch (const std::exception&) {
    // An event that cannot go out is not retried; the emitter carries on.
  }
}

void emit_chat_message(EventSink* sink, std::string_view sender) {
  emit_event(sink, kEventChatMessage, core::Value(std::string(sender)));
}

// The array has two elements in both cases, so readers can index it: 512 of an unknown total is
// [512, null].
core::Value node_install_progress_payload(std::uint64_t so_far, std::optional<std::uint64_t> total) {
  core::Value payload = core::Value::array();
  payload.push_back(so_far);
  if (total) payload.push_back(*total);
  else payload.push_back(nullptr);
  return payload;
}

// Desktop and sink are independent; either may be null.
void announce_incoming_message(Desktop* desktop, EventSink* sink, std::string_view sender) {
  if (desktop != nullptr) notify_incoming_message(*desktop, sender);
  emit_chat_message(sink, sender);
}

}  // namespace vumo::app
