#pragma once
// The background tasks: the start-up task (credential store, vault, lock, then chat
// networking and the incoming relay), the maintenance loop every 60 seconds and the name-job
// ticker every 4 seconds. Each loop is a thin schedule over a single pass, so a pass can be
// driven on its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/state/platform.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/app/tasks/task_hooks.hpp"
#include "vumo/services/chat_transport.hpp"
#include "vumo/services/clock.hpp"
#include "vumo/services/thread_pool.hpp"

namespace vumo::app {

inline constexpr std::uint64_t kMaintenancePeriodMs = 60'000;
inline constexpr std::uint64_t kNameJobPeriodMs = 4'000;
// Every this many maintenance passes the endpoint record is published again.
inline constexpr std::uint64_t kRepublishEveryPasses = 15;

// What every task uses. `chat` may be empty (the build has no transport); `events` and
// `desktop` may be empty in a test.
struct TaskContext {
  AppStateRef state;
  Runtime* runtime = nullptr;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<ChatTransport> chat;
  std::shared_ptr<Clock> clock;
  TaskHooks hooks;
  std::uint64_t maintenance_period_ms = kMaintenancePeriodMs;
};

// The text kept as the chat error when the program has no peer-to-peer transport.
inline constexpr std::string_view kNoTransportText = "this build has no peer-to-peer transport";

// Reads the credential store on the blocking pool, applies what it read, announces "locked"
// (with a lock file) and "keychain-ready", then starts chat networking unless the state is
// locked (chat_after_unlock starts it then). Gives the relay's queue when chat started (the
// caller runs `incoming_relay` on it). A blocking step that ends abnormally applies and
// announces nothing; chat networking still starts. A stop request while the store is read ends
// the task without either.
std::shared_ptr<IncomingEnvelopes> startup_task(const TaskContext& context, std::stop_token stop);

// Chat key, endpoint, "chat-ready", publication; the relay's queue when the endpoint bound.
// With `load_history` false the history already held is kept (it was opened by an unlock).
std::shared_ptr<IncomingEnvelopes> start_chat_networking(const TaskContext& context, bool load_history = true);

// Locked at start, with no endpoint yet: the stored chat key is sealed under the vault key, so
// chat networking starts only after the unlock.
bool chat_waits_for_unlock(AppState& state);
// Waits for the unlock (or `stop`), then starts chat networking with the stored key.
std::shared_ptr<IncomingEnvelopes> chat_after_unlock(const TaskContext& context, std::stop_token stop);

// Takes envelopes one by one until the queue closes or `stop` is requested.
void incoming_relay(const TaskContext& context, IncomingEnvelopes& incoming, std::stop_token stop);

// What one maintenance pass did.
struct MaintenancePass {
  bool mail_collected = false;  // the collection ran (unlocked, with a vault key)
  std::vector<std::string> mail_senders;
  std::vector<std::string> kept_senders;  // from envelopes the listener kept and filed now
  std::vector<std::string> paid_senders;
  bool idle_locked = false;
  bool republished = false;
};
// Pass `number` (1 for the first): mail, paid messages, idle lock, and on every 15th pass the
// endpoint record.
MaintenancePass maintenance_pass(const TaskContext& context, std::uint64_t number);

// One tick of the name jobs; true when a job moved ("identity-changed" was emitted).
bool name_job_pass(const TaskContext& context);

// Runs `pass` on a fixed grid: the first at once, then every `period_ms` from the first. Ticks
// missed while a pass ran fall due at once, one after another; passes never overlap. Returns
// when `stop` is requested.
void run_periodic(Clock& clock, std::uint64_t period_ms, std::stop_token stop, const std::function<void()>& pass);

void maintenance_loop(const TaskContext& context, std::stop_token stop);
void name_job_ticker(const TaskContext& context, std::stop_token stop);

struct BackgroundOptions {
  std::shared_ptr<ChatTransport> chat;  // none: chat does not start
  std::shared_ptr<Clock> clock;         // none: the system clock
  std::optional<TaskHooks> hooks;       // none: default_task_hooks()
  std::uint64_t maintenance_period_ms = kMaintenancePeriodMs;
};

// The running tasks. stop() (or the destructor) ends the loops and the relay and waits for
// them; a pass under way is finished first.
class BackgroundTasks {
 public:
  BackgroundTasks();
  ~BackgroundTasks();
  BackgroundTasks(BackgroundTasks&&) noexcept;
  BackgroundTasks& operator=(BackgroundTasks&&) noexcept;

  // Waits until the start-up task has finished (chat networking included, not the relay).
  void wait_startup();
  void stop();

 private:
  friend BackgroundTasks start_background(const CommandContext&, Runtime&, BackgroundOptions);
  struct Threads;
  std::unique_ptr<Threads> threads_;
};

// Starts the start-up task, the maintenance loop and the name-job ticker, in that order, each
// on a thread of its own; returns at once. The start-up task reads the credential store itself,
// so run_startup_stage is not called beside it. The runtime and the state must outlive the
// returned handle.
BackgroundTasks start_background(const CommandContext& context, Runtime& runtime, BackgroundOptions options = {});

}  // namespace vumo::app
