#pragma once
// The work of other subjects that the background tasks call: taking an envelope into the
// history, collecting hub mail, taking paid messages, publishing where this machine can be
// reached, and moving the name jobs. A hook that is not set is skipped.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vumo/app/chat/chat_messages.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/services/chat_transport.hpp"

namespace vumo::app {

struct TaskHooks {
  // The sender's name when a message was stored, and whether it is worth trying again;
  // failures are logged by the hook. The last argument is where the envelope came from (the
  // sending device's endpoint id).
  std::function<Received(AppState&, const Envelope&, const std::string&)> receive_envelope;
  // Senders whose collected mail added a message, each once, in order of first occurrence.
  std::function<std::vector<std::string>(AppState&)> collect_mail;
  // Senders whose paid messages were added, in the same form.
  std::function<std::vector<std::string>(AppState&)> take_paid_messages;
  // Sends this device's endpoint record to the configured chat hubs.
  std::function<void(AppState&)> publish_endpoint_record;
  // Advances every pending name job by one step; true when any job changed.
  std::function<bool(AppState&)> run_name_jobs;
};

// The hooks of the subjects built into this program; both programs start their tasks with them.
TaskHooks default_task_hooks();

}  // namespace vumo::app
