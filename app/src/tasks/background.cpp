#include "vumo/app/tasks/background.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vumo/app/chat/incoming_spool.hpp"
#include "vumo/app/dispatch/events.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/storage/lock_file.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {

namespace {

Clock& clock_of(const TaskContext& context) { return context.clock ? *context.clock : *system_clock(); }

// The blocking step's result, handed from the blocking pool to the waiting task.
struct KeychainHandoff {
  std::mutex mutex;
  std::condition_variable_any done_changed;
  bool done = false;
  std::optional<KeychainReadout> readout;  // none: the step ended abnormally
};

std::shared_ptr<KeychainHandoff> read_keychain_on_pool(const TaskContext& context, const StartupInputs& inputs,
                                                       bool lock_set) {
  auto handoff = std::make_shared<KeychainHandoff>();
  auto job = [handoff, state = context.state, inputs, lock_set] {
    std::optional<KeychainReadout> readout;
    try {
      readout = read_keychain_at_start(state->credential_store(), state->service(), inputs.contacts_path,
                                       inputs.node_secret_needed, lock_set);
    } catch (...) {
      readout.reset();
    }
    {
      std::lock_guard lock(handoff->mutex);
      handoff->readout = std::move(readout);
      handoff->done = true;
    }
    handoff->done_changed.notify_all();
  };
  if (context.runtime != nullptr) context.runtime->blocking().post(std::move(job));
  else job();
  return handoff;
}

// Mail taken in while the vault is shut could only be kept in memory, yet the hub would be
// told it was received.
bool mail_may_be_taken(AppState& state) { return !state.receipt_refusal(); }

bool state_is_locked(AppState& state) { return state.state_read()->is_locked; }
constexpr std::chrono::milliseconds kLockedRelayPoll{100};

// A failure that escapes a task ends that task alone, as the runtime would.
template <class F>
void run_task(std::string_view task, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log_error(kShellTarget, "background task ended", {{"task", std::string(task)}, {"err", e.what()}});
  } catch (...) {
    log_error(kShellTarget, "background task ended", {{"task", std::string(task)}, {"err", "unknown failure"}});
  }
}

}  // namespace

std::shared_ptr<IncomingEnvelopes> startup_task(const TaskContext& context, std::stop_token stop) {
  AppState& state = *context.state;
  const StartupInputs inputs = state.startup_inputs();
  const bool lock_set = lock_file_exists(state.data_dir());

  auto handoff = read_keychain_on_pool(context, inputs, lock_set);
  std::optional<KeychainReadout> readout;
  {
    std::unique_lock lock(handoff->mutex);
    handoff->done_changed.wait(lock, stop, [&] { return handoff->done; });
    if (!handoff->done) {
      state.keychain_read_ended();
      return nullptr;  // stopping: the pool finishes the read on its own
    }
    readout = std::move(handoff->readout);
  }
  if (!readout) state.keychain_read_ended();

  if (readout) {
    state.apply_keychain(std::move(*readout));
    if (lock_set) {
      state.mark_locked();
      emit_event(context.events.get(), kEventLocked);
    }
    emit_event(context.events.get(), kEventKeychainReady);
  }
  // Locked, the stored chat key cannot be read: an endpoint bound now would be another key's,
  // which no published record names, so chat waits for the unlock (chat_after_unlock).
  if (chat_waits_for_unlock(state)) return nullptr;
  return start_chat_networking(context);
}

bool chat_waits_for_unlock(AppState& state) {
  auto inner = state.state_read();
  return inner->is_locked && !inner->vault_key && !inner->chat_node;
}

std::shared_ptr<IncomingEnvelopes> chat_after_unlock(const TaskContext& context, std::stop_token stop) {
  while (state_is_locked(*context.state)) {
    if (stop.stop_requested()) return nullptr;
    std::this_thread::sleep_for(kLockedRelayPoll);
  }
  return start_chat_networking(context, false);
}

std::shared_ptr<IncomingEnvelopes> start_chat_networking(const TaskContext& context, bool load_history) {
  AppState& state = *context.state;
  auto key = state.chat_secret_key();
  // After an unlock the history is the one the unlock opened; only the endpoint is new.
  const auto started = [&](ChatStart outcome) {
    if (load_history) state.load_chat_history(std::move(outcome));
    else state.set_chat_start(std::move(outcome));
  };
  if (!key) {
    started(std::string("no place to store the chat key"));
    return nullptr;
  }
  Result<ChatBinding, std::string> bound =
      context.chat ? context.chat->bind(*key) : Result<ChatBinding, std::string>(Unexpected(std::string(kNoTransportText)));
  core::secure_zero(*key);
  if (bound && (!bound->endpoint || !bound->incoming))
    bound = Unexpected(std::string("the transport gave no endpoint"));
  if (!bound) {
    std::string text = fmt::format("cannot start peer-to-peer networking: {}", bound.error());
    log_error(kShellTarget, "peer-to-peer networking did not start", {{"err", text}});
    started(std::move(text));
    return nullptr;
  }
  started(bound->endpoint);
  emit_event(context.events.get(), kEventChatReady);
  if (context.hooks.publish_endpoint_record) context.hooks.publish_endpoint_record(state);
  return std::move(bound->incoming);
}

void incoming_relay(const TaskContext& context, IncomingEnvelopes& incoming, std::stop_token stop) {
  // A locked state could keep a message only in memory, yet its sender would hear "ok": new
  // envelopes are turned away ("busy", so the sender leaves them at a hub) and what is queued
  // waits for the unlock.
  // The same holds while chat.vault or chat-keys.vault does not open. What is accepted is kept
  // on disk (sealed with the vault key) before its sender hears "ok", and leaves the spool only
  // once it is filed.
  std::weak_ptr<AppState> weak = context.state;
  incoming.refuse_while([weak] {
    auto state = weak.lock();
    return state && state->receipt_refusal().has_value();
  });
  incoming.keep_with(spool_keeper(weak));
  const auto announce = [&](const std::vector<std::string>& senders) {
    for (const auto& sender : senders) announce_incoming_message(context.desktop.get(), context.events.get(), sender);
  };
  // What an earlier run accepted and did not file.
  if (context.hooks.receive_envelope) announce(retry_kept_envelopes(*context.state, context.hooks.receive_envelope));
  while (auto item = incoming.next(stop)) {
    while (state_is_locked(*context.state)) {
      if (stop.stop_requested()) return;
      std::this_thread::sleep_for(kLockedRelayPoll);
    }
    if (!context.hooks.receive_envelope) continue;
    const Received received = item->kept_as.empty()
                                  ? context.hooks.receive_envelope(*context.state, item->envelope, item->sender_endpoint)
                                  : file_kept_envelope(*context.state, *item, context.hooks.receive_envelope);
    if (received.sender) announce({*received.sender});
  }
}

MaintenancePass maintenance_pass(const TaskContext& context, std::uint64_t number) {
  AppState& state = *context.state;
  MaintenancePass out;
  if (context.hooks.collect_mail && mail_may_be_taken(state)) {
    out.mail_collected = true;
    out.mail_senders = context.hooks.collect_mail(state);
    for (const auto& sender : out.mail_senders)
      announce_incoming_message(context.desktop.get(), context.events.get(), sender);
  }
  if (context.hooks.receive_envelope) {
    out.kept_senders = retry_kept_envelopes(state, context.hooks.receive_envelope);
    for (const auto& sender : out.kept_senders)
      announce_incoming_message(context.desktop.get(), context.events.get(), sender);
  }
  if (context.hooks.take_paid_messages) {
    out.paid_senders = context.hooks.take_paid_messages(state);
    for (const auto& sender : out.paid_senders)
      announce_incoming_message(context.desktop.get(), context.events.get(), sender);
  }
  out.idle_locked = idle_lock_pass(state, clock_of(context).unix_ms());
  if (out.idle_locked) emit_event(context.events.get(), kEventLocked);
  if (number % kRepublishEveryPasses == 0 && context.hooks.publish_endpoint_record) {
    context.hooks.publish_endpoint_record(state);
    out.republished = true;
  }
  return out;
}

bool name_job_pass(const TaskContext& context) {
  if (!context.hooks.run_name_jobs || !context.hooks.run_name_jobs(*context.state)) return false;
  emit_event(context.events.get(), kEventIdentityChanged);
  return true;
}

void run_periodic(Clock& clock, std::uint64_t period_ms, std::stop_token stop, const std::function<void()>& pass) {
  // Deadlines advance from the first tick, not from the end of a pass, so a late pass is
  // followed at once by the ticks it missed.
  std::uint64_t due = clock.steady_ms();
  while (clock.sleep_until(due, stop)) {
    pass();
    due += period_ms;
  }
}

void maintenance_loop(const TaskContext& context, std::stop_token stop) {
  std::uint64_t passes = 0;
  run_periodic(clock_of(context), context.maintenance_period_ms, stop, [&] { maintenance_pass(context, ++passes); });
}

void name_job_ticker(const TaskContext& context, std::stop_token stop) {
  run_periodic(clock_of(context), kNameJobPeriodMs, stop, [&] { name_job_pass(context); });
}

// --- The running tasks ---

struct BackgroundTasks::Threads {
  TaskContext context;
  std::mutex mutex;
  std::condition_variable startup_changed;
  bool startup_done = false;
  // Joined in reverse order: ticker, maintenance, then the start-up task and relay.
  std::jthread startup;
  std::jthread maintenance;
  std::jthread ticker;

  void finish_startup() {
    {
      std::lock_guard lock(mutex);
      startup_done = true;
    }
    startup_changed.notify_all();
  }
};

BackgroundTasks::BackgroundTasks() = default;
BackgroundTasks::~BackgroundTasks() { stop(); }
BackgroundTasks::BackgroundTasks(BackgroundTasks&&) noexcept = default;
BackgroundTasks& BackgroundTasks::operator=(BackgroundTasks&& other) noexcept {
  if (this != &other) {
    stop();
    threads_ = std::move(other.threads_);
  }
  return *this;
}

void BackgroundTasks::wait_startup() {
  if (!threads_) return;
  std::unique_lock lock(threads_->mutex);
  threads_->startup_changed.wait(lock, [&] { return threads_->startup_done; });
}

void BackgroundTasks::stop() {
  if (!threads_) return;
  for (auto* t : {&threads_->startup, &threads_->maintenance, &threads_->ticker}) t->request_stop();
  for (auto* t : {&threads_->ticker, &threads_->maintenance, &threads_->startup})
    if (t->joinable()) t->join();
  threads_.reset();
}

BackgroundTasks start_background(const CommandContext& context, Runtime& runtime, BackgroundOptions options) {
  BackgroundTasks tasks;
  tasks.threads_ = std::make_unique<BackgroundTasks::Threads>();
  BackgroundTasks::Threads& t = *tasks.threads_;
  t.context = TaskContext{context.state,
                          &runtime,
                          context.events,
                          context.desktop,
                          std::move(options.chat),
                          options.clock ? std::move(options.clock) : system_clock(),
                          options.hooks ? std::move(*options.hooks) : default_task_hooks(),
                          options.maintenance_period_ms};
  t.startup = std::jthread([&t](std::stop_token stop) {
    std::shared_ptr<IncomingEnvelopes> incoming;
    run_task("startup", [&] { incoming = startup_task(t.context, stop); });
    t.finish_startup();
    if (!incoming && !stop.stop_requested() && chat_waits_for_unlock(*t.context.state))
      run_task("chat start", [&] { incoming = chat_after_unlock(t.context, stop); });
    if (incoming) run_task("incoming relay", [&] { incoming_relay(t.context, *incoming, stop); });
  });
  t.maintenance = std::jthread(
      [&t](std::stop_token stop) { run_task("maintenance", [&] { maintenance_loop(t.context, stop); }); });
  t.ticker = std::jthread(
      [&t](std::stop_token stop) { run_task("name jobs", [&] { name_job_ticker(t.context, stop); }); });
  return tasks;
}

}  // namespace vumo::app
