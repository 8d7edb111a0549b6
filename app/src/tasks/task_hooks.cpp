/*
 * Binds each background task to the app function that does its work. The hooks take the state on
 * each call, so the returned set holds no state of its own apart from the shared job runner and a
 * clock.
 */
#include "vumo/app/tasks/task_hooks.hpp"

#include <memory>

#include "vumo/app/chat/chat_delivery.hpp"
#include "vumo/app/chat/chat_messages.hpp"
#include "vumo/app/chat/endpoint_publication.hpp"
#include "vumo/app/names/name_jobs.hpp"
#include "vumo/app/wallet/paid_messages.hpp"
#include "vumo/services/clock.hpp"

namespace vumo::app {

TaskHooks default_task_hooks() {
  TaskHooks hooks;
  // The runner keeps fetched reveal keys from one pass to the next.
  auto runner = std::make_shared<NameJobRunner>();
  hooks.run_name_jobs = [runner](AppState& state) { return runner->pass(state); };
  hooks.collect_mail = [](AppState& state) { return collect_mail(state); };
  hooks.take_paid_messages = [](AppState& state) { return take_paid_messages(state); };
  hooks.receive_envelope = [](AppState& state, const Envelope& envelope, const std::string& source) {
    return receive_envelopes(state, envelope, source);
  };
  // The clock is obtained once, when the hooks are built, and read again at each publication for
  // the current time.
  hooks.publish_endpoint_record = [clock = system_clock()](AppState& state) {
    publish_endpoint_record(state, clock->unix_ms());
  };
  return hooks;
}

}  // namespace vumo::app
