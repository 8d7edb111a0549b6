/*
 * Checks the background work of the app: the startup step, the relay for incoming envelopes, the
 * maintenance loop, the name job ticker and the queue and timer beneath them. A test builds a
 * state over a temporary directory and a fake credential store, wraps it with fakes and hooks in a
 * task context, and runs a task directly or on a thread. Events, notifications and many hook calls
 * land in one shared journal, so a single list comparison proves both content and order. Startup
 * has to run before a state holds a vault key, and a lock file must be written before startup if
 * the state is to begin locked. Time comes from a fake clock where periods matter, while short
 * real sleeps only give other threads a chance to act.
 */
#include "vumo/app/tasks/background.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "log_capture.hpp"
#include "vumo/services/log.hpp"
#include "test_support.hpp"
#include "vumo/app/dispatch/events.hpp"
#include "vumo/app/storage/lock_file.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/testing/fake_clock.hpp"

using namespace vumo;
using app::testing::FakeClock;
using app::testing::FakeCredentialStore;
using vumo::test::TempDir;

namespace {

// Lookups in the fake store must use the same service name that the state was created with, or the
// check for the vault key item would find nothing.
constexpr const char* kService = "app.vumo.Vumo.test";

// Events, notifications and hook calls in the one order they happened.
class Journal {
 public:
  // Locked because tasks under test may write from their own threads while the test thread reads.
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy, so a caller can walk the lines after the lock is released while other threads
  // keep adding.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Takes no lock itself: lines() already does, and the mutex is not recursive, so locking here as
  // well would deadlock.
  std::vector<std::string> starting_with(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class JournalSink final : public app::EventSink {
 public:
  explicit JournalSink(Journal& j) : j_(j) {}
  void emit(std::string_view event, const core::Value& payload) override {
    // The payload is written as JSON, so an event without one ends in "null" and a string payload
    // keeps its quotes, as in: event chat-message "alice".
    j_.add(fmt::format("event {} {}", event, payload.dump()));
  }

 private:
  Journal& j_;
};

class JournalDesktop final : public app::Desktop {
 public:
  explicit JournalDesktop(Journal& j) : j_(j) {}
  bool main_window_focused() override { return focused; }
  Result<Ok, std::string> show_notification(std::string_view title, std::string_view body) override {
    j_.add(fmt::format("notify {} / {}", title, body));
    return Ok{};
  }
  // Answers at once with an empty result, so a caller waiting for the dialog is never left
  // hanging.
  void choose_paths(const app::DialogRequest&, DialogDone done) override { done({}); }
  // Atomic because a test sets it on its own thread while a relay may read it on another.
  std::atomic<bool> focused{false};

 private:
  Journal& j_;
};

class FakeEndpoint final : public app::ChatEndpoint {
 public:
  std::string own_endpoint_id() const override { return "endpoint-1"; }
  app::ChatAddressSet address_set() const override { return {}; }
  Result<Ok, core::ChatError> send_direct(const core::PeerAddress&, const app::Envelope&) override {
    // A fixed failure makes an unexpected direct send visible as an error instead of passing as
    // delivered.
    return Unexpected(core::ChatError::unreachable("this endpoint sends nothing"));
  }
};

// Binds, or fails with a text, like the transport library would.
class FakeTransport final : public app::ChatTransport {
 public:
  explicit FakeTransport(std::optional<std::string> failure = std::nullopt) : failure_(std::move(failure)) {}
  Result<app::ChatBinding, std::string> bind(const core::Key32& key) override {
    std::lock_guard lock(mutex_);
    // The key is recorded before the failure is considered, so keys() counts attempts to bind and
    // not successes: the case "fresh, bind fails" still expects one key.
    keys_.push_back(key);
    if (failure_) return Unexpected(*failure_);
    return app::ChatBinding{std::make_shared<FakeEndpoint>(), queue};
  }
  std::vector<core::Key32> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  app::EnvelopeChannel channel = app::make_envelope_channel();
  // Shares the receiver with the channel, so tests can compare it with the pointer startup
  // returns. It is initialised from the member above and has to stay declared after it.
  std::shared_ptr<app::IncomingEnvelopes> queue = channel.receiver;

 private:
  std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<core::Key32> keys_;
};

// A store that, once armed, throws out of the middle of the blocking read.
class ThrowingStore final : public app::CredentialStore {
 public:
  Result<std::shared_ptr<app::CredentialEntry>, app::CredentialError> entry(std::string_view service,
                                                                            std::string_view name) override {
    // Thrown as an exception rather than returned as a CredentialError, which takes the path of a
    // step that dies instead of one that reports failure.
    if (armed) throw std::runtime_error("store crashed");
    return inner.entry(service, name);
  }
  std::atomic<bool> armed{false};
  FakeCredentialStore inner;
};

// Members are destroyed in reverse order: the runtime goes first, then the sink and desktop that
// refer to the journal, and the temporary directory last. Keep the journal declared before its
// users.
struct Fixture {
  TempDir dir;
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Journal journal;
  std::shared_ptr<JournalSink> sink = std::make_shared<JournalSink>(journal);
  std::shared_ptr<JournalDesktop> desktop = std::make_shared<JournalDesktop>(journal);
  app::Runtime runtime{1, 1};

  std::filesystem::path config() const { return dir / "config"; }
  std::filesystem::path data() const { return dir / "data"; }
  Fixture() {
    std::filesystem::create_directories(config());
    std::filesystem::create_directories(data());
  }
  // Its presence is what makes a later startup begin locked. It can also be written after startup,
  // which leaves the running state unlocked but gives the idle lock something to lock with.
  void write_lock_file() const { ASSERT_TRUE(app::write_lock_file(data(), core::Bytes{1, 2, 3})); }

  // The context points at this fixture's runtime, so it must not outlive the fixture. Leaving out
  // the transport gives a run without chat, and hooks left out stay unset.
  app::TaskContext context(app::AppStateRef state, std::shared_ptr<app::ChatTransport> chat = nullptr,
                           app::TaskHooks hooks = {}) {
    return app::TaskContext{std::move(state), &runtime, sink, desktop, std::move(chat), clock, std::move(hooks)};
  }
  // Each call builds a new state over the same directories and, by default, the same store, so
  // calling it twice in one test acts as a restart of the app.
  app::AppStateRef fresh(std::shared_ptr<app::CredentialStore> s = nullptr) {
    return app::create_app_state(config(), data(), s ? s : store, kService);
  }
  // Leaves out notifications and hook lines, which is why tests that care about those compare
  // journal.lines() instead.
  std::vector<std::string> events() { return journal.starting_with("event "); }
};

const std::string kLocked = "event locked null";
const std::string kKeychainReady = "event keychain-ready null";
const std::string kChatReady = "event chat-ready null";

}  // namespace

TEST(StartupTask, EventOrderAndWhatIsApplied) {
  // One row sets up the conditions and the expected result. vault_key_created stands for three
  // checks at once: the stored item, the key held in the state and encrypted contacts storage.
  struct Case {
    std::string label;
    bool lock_file = false;
    bool refuse_reads = false;
    bool damaged_chat_key = false;
    std::optional<std::string> bind_failure;
    std::vector<std::string> events;
    bool vault_key_created;
    std::optional<std::string> log;
    std::optional<std::string> chat_error;  // none: chat started
  };
  const std::string bind_error = "cannot start peer-to-peer networking: ";
  const std::vector<Case> cases = {
      {"fresh", false, false, false, std::nullopt, {kKeychainReady, kChatReady}, true, std::nullopt, std::nullopt},
      {"fresh, bind fails", false, false, false, "address in use", {kKeychainReady}, true,
       "peer-to-peer networking did not start", bind_error + "address in use"},
      // Locked: the stored chat key cannot be read yet, so nothing is bound until the unlock.
      {"lock file", true, false, false, std::nullopt, {kLocked, kKeychainReady}, false, std::nullopt, std::nullopt},
      {"lock file, bind fails", true, false, false, "no sockets", {kLocked, kKeychainReady}, false, std::nullopt,
       std::nullopt},
      {"store refuses reads", false, true, false, std::nullopt, {kKeychainReady, kChatReady}, false, "vault disabled",
       std::nullopt},
      {"damaged chat key", false, false, true, std::nullopt, {kKeychainReady}, true, "cannot read the chat key",
       "no place to store the chat key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    if (c.lock_file) f.write_lock_file();
    // Set before the state exists, so no read can succeed at any point of the run.
    f.store->state().refuse_reads = c.refuse_reads;
    auto transport = std::make_shared<FakeTransport>(c.bind_failure);
    auto state = f.fresh();
    if (c.damaged_chat_key) {
      // Written after the state is created, since the state supplies the path, and before startup,
      // which is where the chat key is read.
      ASSERT_TRUE(app::write_via_tmp(state->chat_key_path(), "not a vault"));
    }
    // Has to be in place before startup runs, or the messages it logs would be missed.
    vumo::test::LogCapture logs;

    // A default stop token has no source behind it and can never be stopped, so startup runs to
    // its end here.
    auto incoming = app::startup_task(f.context(state, transport), std::stop_token{});

    EXPECT_EQ(f.events(), c.events);
    EXPECT_EQ(f.store->item(kService, "vault-key-v1").has_value(), c.vault_key_created);
    EXPECT_EQ(state->current_vault_key().has_value(), c.vault_key_created);
    // Without a vault key there is nothing to encrypt contacts with, so they are kept for the
    // session only. Both the locked and the refused case end this way.
    EXPECT_EQ(state->contacts_storage().first,
              c.vault_key_created ? app::ContactsStorage::Encrypted : app::ContactsStorage::SessionOnly);
    EXPECT_EQ(state->state_read()->is_locked, c.lock_file);
    if (c.log) {
      EXPECT_TRUE(logs.has(*c.log));
    }
    // Chat networking starts in every case but the locked one; without a chat key nothing is bound.
    EXPECT_EQ(transport->keys().size(), c.damaged_chat_key || c.lock_file ? 0u : 1u);
    EXPECT_EQ(app::chat_waits_for_unlock(*state), c.lock_file);
    const auto chat = state->chat_status();
    EXPECT_EQ(chat.error, c.chat_error);
    // Tested ahead of chat_error because a locked start reports no error either, not even in the
    // row with a failing bind. Only the null receiver and the missing endpoint id show that chat
    // has not started.
    if (c.lock_file) {
      EXPECT_EQ(incoming, nullptr);
      EXPECT_FALSE(chat.endpoint_id);
    } else if (c.chat_error) {
      EXPECT_EQ(incoming, nullptr);
      EXPECT_FALSE(chat.endpoint_id);
    } else {
      // Startup hands back the transport's own receiver, so envelopes queued before the bind are
      // not lost.
      EXPECT_EQ(incoming, transport->queue);
      EXPECT_EQ(chat.endpoint_id, "endpoint-1");
    }
  }
}

TEST(StartupTask, ABlockingStepThatEndsAbnormallyAnnouncesNothingButChatStarts) {
  Fixture f;
  auto store = std::make_shared<ThrowingStore>();
  auto state = f.fresh(store);
  // Armed only after the state is built, so the throw happens inside startup and not while the
  // state is being created.
  store->armed = true;
  auto transport = std::make_shared<FakeTransport>();

  // Called without any guard: if the exception escaped the blocking step, the test would fail
  // right here.
  app::startup_task(f.context(state, transport), std::stop_token{});

  // Chat networking's own "chat-ready" is the only event; the keychain results were never applied.
  EXPECT_EQ(f.events(), (std::vector<std::string>{kChatReady}));
  // Loading, not SessionOnly: a crashed read leaves the state as it was, unlike a refused read,
  // which is a result and gets applied.
  EXPECT_EQ(state->contacts_storage().first, app::ContactsStorage::Loading);
  EXPECT_FALSE(state->current_vault_key());
  EXPECT_EQ(transport->keys().size(), 1u);
}

TEST(StartupTask, TheChatKeyIsStoredUnderTheNewVaultKeyAndUsedForTheEndpoint) {
  Fixture f;
  auto transport = std::make_shared<FakeTransport>();
  auto state = f.fresh();
  app::startup_task(f.context(state, transport), std::stop_token{});
  ASSERT_EQ(transport->keys().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(state->chat_key_path()));
  // A later run reads the same key back.
  EXPECT_EQ(state->chat_secret_key(), transport->keys()[0]);
}

// Locked at start, chat waits for the unlock and then binds the key the earlier run stored, so
// the endpoint is the one its published records name.
TEST(StartupTask, LockedAtStartChatStartsAfterTheUnlockWithTheStoredKey) {
  Fixture f;
  auto transport = std::make_shared<FakeTransport>();
  std::optional<app::VaultKey> vault_key;
  {
    auto first = f.fresh();
    app::startup_task(f.context(first, transport), std::stop_token{});
    // Kept beyond the first state because the chat key on disk was stored under this vault key,
    // and the unlock further down needs the same one to read it.
    vault_key = first->current_vault_key();
  }
  ASSERT_TRUE(vault_key.has_value());
  ASSERT_EQ(transport->keys().size(), 1u);
  // Written between the two runs: the first has to start unlocked to create both keys, the second
  // has to find the lock.
  f.write_lock_file();
  auto state = f.fresh();
  const auto context = f.context(state, transport);
  EXPECT_EQ(app::startup_task(context, std::stop_token{}), nullptr);
  ASSERT_TRUE(app::chat_waits_for_unlock(*state));

  // A stop while it waits ends the wait with nothing bound.
  std::stop_source stopped;
  stopped.request_stop();
  // The token is stopped before the call, so this returns on the test's own thread although the
  // state is still locked.
  EXPECT_EQ(app::chat_after_unlock(context, stopped.get_token()), nullptr);

  std::shared_ptr<app::IncomingEnvelopes> incoming;
  std::thread waiting([&] { incoming = app::chat_after_unlock(context, std::stop_token{}); });
  // Time for a wrong, early bind to show itself. The count then stays at the one key from the
  // first run.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(transport->keys().size(), 1u);
  state->unlock_state(*vault_key);
  waiting.join();
  // Read only after the join, which is what makes the waiting thread's write to incoming visible
  // here without a lock.
  EXPECT_EQ(incoming, transport->queue);
  ASSERT_EQ(transport->keys().size(), 2u);
  // Equal keys prove that the second run read the stored key; a newly made one would differ.
  EXPECT_EQ(transport->keys()[1], transport->keys()[0]);
  EXPECT_EQ(state->chat_status().endpoint_id, "endpoint-1");
  EXPECT_EQ(f.events().back(), kChatReady);
}

TEST(StartupTask, WithoutATransportChatDoesNotStart) {
  Fixture f;
  auto state = f.fresh();
  vumo::test::LogCapture logs;
  // Startup still finishes its keychain part: a missing transport is reported through the chat
  // status and the log, not by a failure of the whole step.
  EXPECT_EQ(app::startup_task(f.context(state), std::stop_token{}), nullptr);
  EXPECT_EQ(f.events(), (std::vector<std::string>{kKeychainReady}));
  EXPECT_EQ(state->chat_status().error, std::string("cannot start peer-to-peer networking: ") +
                                            std::string(app::kNoTransportText));
  EXPECT_TRUE(logs.has("peer-to-peer networking did not start"));
}

TEST(IncomingRelay, StoredEnvelopesAreAnnouncedAfterThePublicationInQueueOrder) {
  Fixture f;
  auto transport = std::make_shared<FakeTransport>();
  // Already waiting when the endpoint comes up: taken in only after the publication.
  for (const auto& [from, armored] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "stored"}, {"mallory", "dropped"}, {"bob", "stored"}})
    ASSERT_TRUE(transport->channel.sender.try_push({app::Envelope{from, armored, 1, std::nullopt}, "ep-" + from, {}}));
  // The hooks write into the same journal as the sink and desktop, which lets one comparison cover
  // the order between hook calls, notifications and events.
  app::TaskHooks hooks;
  hooks.publish_endpoint_record = [&](app::AppState&) { f.journal.add("publish"); };
  hooks.receive_envelope = [&](app::AppState&, const app::Envelope& e,
                               const std::string& source) -> app::Received {
    f.journal.add("receive " + e.from + " from " + source);
    if (e.armored == "stored") return {e.from};
    // An empty result means nothing was stored, so mallory gets a receive line but neither a
    // notification nor an event.
    return {};
  };
  auto state = f.fresh();
  const auto context = f.context(state, transport, hooks);
  auto incoming = app::startup_task(context, std::stop_token{});
  ASSERT_NE(incoming, nullptr);
  // With no sender left, the relay drains the three waiting envelopes and returns. Otherwise it
  // would wait forever, since its token can never be stopped.
  transport->channel.sender.reset();
  app::incoming_relay(context, *incoming, std::stop_token{});

  EXPECT_EQ(f.journal.lines(), (std::vector<std::string>{
                                   kKeychainReady,
                                   kChatReady,
                                   "publish",
                                   "receive alice from ep-alice",
                                   "notify Message from alice / Open Vumo to read it.",
                                   "event chat-message \"alice\"",
                                   "receive mallory from ep-mallory",
                                   "receive bob from ep-bob",
                                   "notify Message from bob / Open Vumo to read it.",
                                   "event chat-message \"bob\"",
                               }));
}

TEST(IncomingRelay, AFocusedWindowGetsTheEventWithoutTheNotification) {
  Fixture f;
  // Focus holds back only the notification; the event must still go out so that the open window
  // can show the message.
  f.desktop->focused = true;
  auto channel = app::make_envelope_channel();
  ASSERT_TRUE(channel.sender.try_push({app::Envelope{"alice", "x", 1, std::nullopt}, "ep", {}}));
  channel.sender.reset();
  app::TaskHooks hooks;
  hooks.receive_envelope = [](app::AppState&, const app::Envelope& e, const std::string&) {
    return app::Received{e.from};
  };
  app::incoming_relay(f.context(f.fresh(), nullptr, hooks), *channel.receiver, std::stop_token{});
  EXPECT_EQ(f.journal.lines(), (std::vector<std::string>{"event chat-message \"alice\""}));
}

TEST(IncomingRelay, WhileLockedNewEnvelopesAreRefusedAndQueuedOnesWaitForTheUnlock) {
  Fixture f;
  auto channel = app::make_envelope_channel();
  ASSERT_TRUE(channel.sender.try_push({app::Envelope{"alice", "queued", 1, std::nullopt}, "ep", {}}));
  auto state = f.fresh();
  // Locked before the relay starts, so the envelope already in the queue must not be handed to the
  // hook, which counts its calls.
  state->mark_locked();
  std::atomic<int> received{0};
  app::TaskHooks hooks;
  hooks.receive_envelope = [&](app::AppState&, const app::Envelope& e, const std::string&) {
    ++received;
    return app::Received{e.from};
  };
  std::stop_source stop;
  std::thread relay([&] { app::incoming_relay(f.context(state, nullptr, hooks), *channel.receiver, stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(received.load(), 0);
  // Refused is a prompt answer and differs from TimedOut: the queue has room, but nothing new is
  // accepted while the state is locked.
  EXPECT_EQ(channel.sender.push({app::Envelope{"bob", "new", 2, std::nullopt}, "ep", {}}, {}),
            app::EnvelopeQueue::Push::Refused);
  EXPECT_FALSE(channel.sender.try_push({app::Envelope{"bob", "new", 2, std::nullopt}, "ep", {}}));
  state->unlock_state(app::VaultKey{9, 9, 9});
  // Polls for up to 100 × 20 ms = 2 s, so a slow machine does not fail the test and a fast one
  // does not wait.
  for (int i = 0; i < 100 && received.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Exactly one: alice's envelope survived the lock, and neither refused one from bob slipped in.
  EXPECT_EQ(received.load(), 1);
  EXPECT_EQ(channel.sender.push({app::Envelope{"bob", "new", 3, std::nullopt}, "ep", {}}, {}),
            app::EnvelopeQueue::Push::Queued);
  for (int i = 0; i < 100 && received.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(received.load(), 2);
  // Ends the relay by closing the queue; without it the join would block.
  channel.sender.reset();
  relay.join();
}

namespace {
app::QueuedEnvelope item(std::string from) { return {app::Envelope{from, "x", 1, std::nullopt}, "ep", {}}; }
}  // namespace

TEST(EnvelopeQueue, BoundedAndStoppable) {
  auto channel = app::make_envelope_channel(2);
  auto& sender = channel.sender;
  EXPECT_TRUE(sender.try_push(item("a")));
  EXPECT_TRUE(sender.try_push(item("b")));
  EXPECT_FALSE(sender.try_push(item("c")));  // full
  // A push waits for room, unlike try_push, and gives up after the 20 ms set here. The envelope is
  // not queued, so c can be pushed again below.
  EXPECT_EQ(sender.push(item("c"), {}, std::chrono::milliseconds(20)), app::EnvelopeQueue::Push::TimedOut);
  std::stop_source stop;
  std::thread pusher([&] { EXPECT_EQ(sender.push(item("c"), stop.get_token()), app::EnvelopeQueue::Push::Queued); });
  EXPECT_EQ(channel.receiver->next({})->envelope.from, "a");  // makes room for the waiting push
  pusher.join();
  std::stop_source stopped;
  std::thread waiting([&] { EXPECT_EQ(sender.push(item("d"), stopped.get_token()), app::EnvelopeQueue::Push::Stopped); });
  // The queue holds b and c and is full again, so the push of d can end only through the stop. The
  // size of 2 checked afterwards shows that d was not added.
  stopped.request_stop();
  waiting.join();
  EXPECT_EQ(channel.receiver->size(), 2u);

  // An open queue with nothing in it waits until stopped.
  std::jthread taker([&](std::stop_token t) {
    // The first two takes use an empty token on purpose: the stop may be requested before this
    // thread gets going, and b and c must still come out.
    EXPECT_EQ(channel.receiver->next({})->envelope.from, "b");
    EXPECT_EQ(channel.receiver->next({})->envelope.from, "c");
    EXPECT_FALSE(channel.receiver->next(t));
  });
  taker.request_stop();
}

TEST(EnvelopeQueue, TheTwoEnds) {
  {
    // Every sending end gone: what is queued is still taken, then none.
    auto channel = app::make_envelope_channel(4);
    auto second = channel.sender;
    ASSERT_TRUE(second.try_push(item("a")));
    // Drops one of two sending ends. The queue stays open as long as the copy lives, which the
    // later push of b relies on.
    channel.sender.reset();
    std::atomic<bool> ended = false;
    std::thread taker([&] {
      EXPECT_EQ(channel.receiver->next({})->envelope.from, "a");
      EXPECT_EQ(channel.receiver->next({})->envelope.from, "b");
      EXPECT_FALSE(channel.receiver->next({}));
      ended = true;
    });
    ASSERT_TRUE(second.try_push(item("b")));  // the copy is an end of its own
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Both envelopes may be taken by now, yet the third take must still be waiting, because one
    // sender is left.
    EXPECT_FALSE(ended.load());
    second.reset();
    taker.join();
    EXPECT_TRUE(ended.load());
  }
  {
    // The receiving end gone: a waiting push and every later one fail.
    auto channel = app::make_envelope_channel(1);
    ASSERT_TRUE(channel.sender.try_push(item("a")));
    std::thread pusher([&] { EXPECT_EQ(channel.sender.push(item("b"), {}), app::EnvelopeQueue::Push::Closed); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The single slot is taken by a, so the push of b cannot succeed and has to report Closed
    // whether it was already waiting or only starts now.
    channel.receiver.reset();
    pusher.join();
    EXPECT_FALSE(channel.sender.try_push(item("c")));
    // Closed wins over full: the slot is still occupied, yet the push does not report TimedOut.
    EXPECT_EQ(channel.sender.push(item("c"), {}, std::chrono::milliseconds(10)), app::EnvelopeQueue::Push::Closed);
  }
}

namespace {

// Hooks that write into the journal; mail and paid messages come from the given senders.
app::TaskHooks journal_hooks(Journal& j, std::vector<std::string> mail, std::vector<std::string> paid) {
  app::TaskHooks hooks;
  hooks.collect_mail = [&j, mail](app::AppState&) {
    j.add("collect");
    return mail;
  };
  hooks.take_paid_messages = [&j, paid](app::AppState&) {
    j.add("paid");
    return paid;
  };
  hooks.publish_endpoint_record = [&j](app::AppState&) { j.add("publish"); };
  return hooks;
}

}  // namespace

TEST(MaintenancePass, MailIsCollectedOnlyWhenUnlockedWithAVaultKey) {
  struct Case {
    std::string label;
    bool started;
    bool lock_file;
    bool refuse_reads;
    bool collected;
  };
  // Both conditions are needed: "vault disabled" is unlocked but has no key, and without startup
  // no key has been read yet.
  const std::vector<Case> cases = {
      {"keychain read, unlocked", true, false, false, true},
      {"before the keychain is read", false, false, false, false},
      {"locked at start", true, true, false, false},
      {"vault disabled", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    if (c.lock_file) f.write_lock_file();
    f.store->state().refuse_reads = c.refuse_reads;
    auto state = f.fresh();
    if (c.started) app::startup_task(f.context(state), std::stop_token{});
    const auto hooks = journal_hooks(f.journal, {"alice"}, {});
    const auto pass = app::maintenance_pass(f.context(state, nullptr, hooks), 1);
    EXPECT_EQ(pass.mail_collected, c.collected);
    // Counts real hook calls besides checking the reported flag, so a pass that claims one thing
    // and does another is caught.
    EXPECT_EQ(f.journal.starting_with("collect").size(), c.collected ? 1u : 0u);
    // Paid messages are read whatever the lock says.
    EXPECT_EQ(f.journal.starting_with("paid").size(), 1u);
  }
}

TEST(MaintenancePass, MailThenPaidMessagesEachAnnouncedPerSender) {
  Fixture f;
  auto state = f.fresh();
  app::startup_task(f.context(state), std::stop_token{});
  // Startup has already written its own event, so the comparison starts from this position.
  const auto before = f.journal.lines().size();
  const auto hooks = journal_hooks(f.journal, {"alice", "bob"}, {"alice"});
  const auto pass = app::maintenance_pass(f.context(state, nullptr, hooks), 1);
  EXPECT_EQ(pass.mail_senders, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(pass.paid_senders, (std::vector<std::string>{"alice"}));
  // Alice appears twice since mail and paid messages are announced separately, without merging
  // senders. There is no "publish" line although the hook is set, because pass 1 is not one that
  // publishes.
  const auto lines = f.journal.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
            (std::vector<std::string>{
                "collect",
                "notify Message from alice / Open Vumo to read it.",
                "event chat-message \"alice\"",
                "notify Message from bob / Open Vumo to read it.",
                "event chat-message \"bob\"",
                "paid",
                "notify Message from alice / Open Vumo to read it.",
                "event chat-message \"alice\"",
            }));
}

TEST(MaintenancePass, IdleLockFallsExactlyAtTheSetMinutes) {
  struct Case {
    std::string label;
    std::uint64_t minutes;
    bool lock_file;
    std::int64_t offset_ms;  // from last activity + minutes × 60000
    bool locks;
  };
  const std::vector<Case> cases = {
      {"one millisecond early", 5, true, -1, false},
      {"exactly on time", 5, true, 0, true},
      {"long after", 5, true, 86'400'000, true},
      {"no idle lock set", 0, true, 86'400'000, false},
      {"no passphrase lock", 5, false, 86'400'000, false},
      {"minutes beyond 64 bits of milliseconds", UINT64_MAX / 60'000 + 1, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    auto state = f.fresh();
    app::startup_task(f.context(state), std::stop_token{});
    // Written after startup so that the state is unlocked with its vault key loaded; a lock file
    // present earlier would leave nothing for the idle lock to do.
    if (c.lock_file) f.write_lock_file();
    ASSERT_TRUE(state->set_lock_after_minutes(c.minutes));
    state->touch_activity();
    const std::uint64_t last = state->last_activity();
    // Five minutes give last + 300000, so the row with offset -1 checks at 299999 ms and must not
    // lock. For the largest row the product would wrap round to 8384, so it is not computed and
    // the clock stays at the last activity.
    const std::uint64_t due = c.minutes > UINT64_MAX / 60'000 ? last : last + c.minutes * 60'000;
    // The state is created without the fake clock, so the fake time is set relative to the
    // activity stamp the state itself reports. The signed step is needed for the offset of -1.
    f.clock->set_unix_ms(static_cast<std::uint64_t>(static_cast<std::int64_t>(due) + c.offset_ms));
    const auto events_before = f.events().size();

    const auto pass = app::maintenance_pass(f.context(state), 1);

    EXPECT_EQ(pass.idle_locked, c.locks);
    EXPECT_EQ(state->state_read()->is_locked, c.locks);
    // Locking also drops the key from memory; a lock that only set the flag would fail here.
    EXPECT_EQ(state->current_vault_key().has_value(), !c.locks);
    const auto events = f.events();
    ASSERT_EQ(events.size(), events_before + (c.locks ? 1 : 0));
    if (c.locks) {
      EXPECT_EQ(events.back(), kLocked);
    }
  }
}

TEST(MaintenanceLoop, RepublishesOnPassesFifteenAndThirtyOneMinuteApart) {
  Fixture f;
  auto clock = std::make_shared<FakeClock>(1'750'000'000'000, FakeClock::Mode::SelfAdvancing);
  auto state = f.fresh();
  std::stop_source stop;
  std::vector<std::uint64_t> pass_times;
  std::vector<std::size_t> publish_passes;
  app::TaskHooks hooks;
  hooks.take_paid_messages = [&](app::AppState&) {
    pass_times.push_back(clock->steady_ms());
    // Stopping inside pass 30 does not cut it short: that pass still publishes afterwards, as the
    // expected list shows.
    if (pass_times.size() == 30) stop.request_stop();
    return std::vector<std::string>{};
  };
  // Notes how many passes have begun, which equals the number of the current pass because the paid
  // hook runs before the publication.
  hooks.publish_endpoint_record = [&](app::AppState&) { publish_passes.push_back(pass_times.size()); };
  auto context = f.context(state, nullptr, hooks);
  // The fixture's clock moves only when a test advances it, so the loop would sleep forever on
  // this thread. The self-advancing one moves on by itself when slept on.
  context.clock = clock;

  app::maintenance_loop(context, stop.get_token());

  ASSERT_EQ(pass_times.size(), 30u);
  // The first pass is at 0, so pass 15 falls at 14 × 60000 = 840000 ms.
  for (std::size_t i = 0; i < pass_times.size(); ++i) EXPECT_EQ(pass_times[i], i * 60'000) << i;
  EXPECT_EQ(publish_passes, (std::vector<std::size_t>{15, 30}));
}

TEST(Periodic, FirstPassAtOnceMissedTicksCatchUpPassesNeverOverlap) {
  auto clock = std::make_shared<FakeClock>(0, FakeClock::Mode::SelfAdvancing);
  std::stop_source stop;
  struct Span {
    std::uint64_t start, end;
  };
  std::vector<Span> spans;
  std::atomic<int> running{0};
  app::run_periodic(*clock, 4'000, stop.get_token(), [&] {
    // The old value must be 0; anything else means that two passes were running at once.
    EXPECT_EQ(running.fetch_add(1), 0);
    const std::uint64_t start = clock->steady_ms();
    // Runs from 4000 to 14000. The two missed ticks then both start at 14000, and the next one is
    // back on the grid at 16000 instead of 18000.
    if (spans.size() == 1) clock->advance(10'000);  // the second pass overruns two and a half periods
    spans.push_back({start, clock->steady_ms()});
    if (spans.size() == 7) stop.request_stop();
    running.fetch_sub(1);
  });
  std::vector<std::uint64_t> starts;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    starts.push_back(spans[i].start);
    if (i > 0) {
      EXPECT_GE(spans[i].start, spans[i - 1].end);
    }
  }
  // Ticks at 8000 and 12000 were missed during the long pass: they run at once, then the grid holds.
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 4'000, 14'000, 14'000, 16'000, 20'000, 24'000}));
}

TEST(NameJobTicker, TicksEveryFourSecondsOnTheClockAndAnnouncesMovedJobs) {
  Fixture f;
  auto state = f.fresh();
  std::atomic<int> runs{0};
  std::atomic<bool> moved{false};
  app::TaskHooks hooks;
  hooks.run_name_jobs = [&](app::AppState&) {
    ++runs;
    return moved.load();
  };
  const auto context = f.context(state, nullptr, hooks);
  std::jthread ticker([&](std::stop_token stop) { app::name_job_ticker(context, stop); });
  auto runs_reach = [&](int n) {
    for (int i = 0; i < 1000 && runs.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Demands the exact count, so an extra run fails too, and waits until the ticker sleeps again.
    // Advancing the clock before that could miss the sleeper.
    return runs.load() == n && f.clock->wait_for_sleepers(1);
  };

  ASSERT_TRUE(runs_reach(1));  // the first run needs no tick
  // One millisecond short of the period, so the single run so far must stay the only one; the
  // advance by 1 below completes the 4000.
  f.clock->advance(3'999);
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  EXPECT_EQ(runs.load(), 1);
  moved = true;
  f.clock->advance(1);
  ASSERT_TRUE(runs_reach(2));
  // Reset while the ticker sleeps, so only the second run reports a move and only one event is
  // expected at the end.
  moved = false;
  // Moves from 4000 to 16000, which covers the ticks at 8000, 12000 and 16000 and brings the count
  // from 2 to 5.
  f.clock->advance(12'000);  // three ticks due at once
  ASSERT_TRUE(runs_reach(5));
  ticker.request_stop();
  // Joined before the events are read, so no late announcement can be missed.
  ticker.join();
  EXPECT_EQ(f.events(), (std::vector<std::string>{"event identity-changed null"}));
}

TEST(StartBackground, StartsAllThreeTasksAndStopsThemCleanly) {
  Fixture f;
  auto state = f.fresh();
  auto transport = std::make_shared<FakeTransport>();
  std::atomic<int> paid_runs{0}, job_runs{0};
  app::TaskHooks hooks;
  hooks.take_paid_messages = [&](app::AppState&) {
    ++paid_runs;
    return std::vector<std::string>{};
  };
  hooks.run_name_jobs = [&](app::AppState&) {
    ++job_runs;
    return false;
  };
  hooks.receive_envelope = [](app::AppState&, const app::Envelope& e, const std::string&) {
    return app::Received{e.from};
  };
  app::CommandContext context{state, f.sink, f.desktop};
  {
    auto tasks = app::start_background(context, f.runtime, {transport, f.clock, hooks});
    // The events are compared next, and without this wait startup might still be running.
    tasks.wait_startup();
    EXPECT_EQ(f.events(), (std::vector<std::string>{kKeychainReady, kChatReady}));
    // Both loops ran their first pass without the clock moving and now wait for the next tick.
    ASSERT_TRUE(f.clock->wait_for_sleepers(2));
    EXPECT_EQ(paid_runs.load(), 1);
    EXPECT_EQ(job_runs.load(), 1);
    // The relay runs.
    ASSERT_TRUE(transport->channel.sender.try_push({{"alice", "x", 1, std::nullopt}, "ep", {}}));
    // Waits for the third event after the two from startup; the notification for alice is not
    // counted, since events() filters it out.
    for (int i = 0; i < 1000 && f.events().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(f.events().back(), "event chat-message \"alice\"");
    tasks.stop();  // the relay and both loops are waiting: each ends at once
  }
  // Enough for one more maintenance pass and 60000 / 4000 = 15 job ticks, so a loop that outlived
  // the stop would show up in the counters.
  f.clock->advance(60'000);
  EXPECT_EQ(paid_runs.load(), 1);
  EXPECT_EQ(job_runs.load(), 1);
}

TEST(Events, PayloadsAndFailingSinks) {
  EXPECT_EQ(app::node_install_progress_payload(1'048'576, std::nullopt).dump(), "[1048576,null]");
  EXPECT_EQ(app::node_install_progress_payload(5, 10).dump(), "[5,10]");
  // The largest unsigned value must come out digit for digit; a detour through a signed or
  // floating-point number would change it.
  EXPECT_EQ(app::node_install_progress_payload(UINT64_MAX, UINT64_MAX).dump(),
            "[18446744073709551615,18446744073709551615]");

  class Failing final : public app::EventSink {
   public:
    // Stands for a window that is already closed when an event arrives.
    void emit(std::string_view, const core::Value&) override { throw std::runtime_error("window gone"); }
  } failing;
  // Neither a throwing sink nor a null one may disturb the task that emits, so emit_event has to
  // absorb both.
  EXPECT_NO_THROW(app::emit_event(&failing, app::kEventLocked));
  EXPECT_NO_THROW(app::emit_event(nullptr, app::kEventLocked));
}
