// The passphrase lock as the page drives it: the lock and idle time through the command table,
// activity through lock_touch, the maintenance pass run against a clock the test sets, and lock
// commands sent at the same moment.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/dispatch/events.hpp"
#include "vumo/app/storage/lock_file.hpp"
#include "vumo/app/tasks/background.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"
#include "vumo/core/backup.hpp"
#include "vumo/services/testing/fake_clock.hpp"

using namespace vumo;
using app::testing::FakeClock;

namespace {

class CountingSink final : public app::EventSink {
 public:
  void emit(std::string_view event, const core::Value&) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

struct LockInstallation {
  test::TempDir dir;
  // Blocking work of two commands runs side by side, as on the product's pool.
  app::Runtime runtime{2, 4};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::shared_ptr<app::testing::FakeCredentialStore> store = std::make_shared<app::testing::FakeCredentialStore>();
  app::AppStateRef state;
  app::CommandTable table = app::build_command_table();

  LockInstallation() {
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "data");
    state = app::create_app_state(dir / "config", dir / "data", store, "app.vumo.Vumo.test");
    app::startup_task(task(), std::stop_token{});
  }
  app::TaskContext task() { return app::TaskContext{state, &runtime, sink, nullptr, nullptr, clock, {}}; }

  app::CommandAnswer call(const std::string& name, const std::string& args) {
    const auto index = app::find_command(name);
    EXPECT_TRUE(index.has_value()) << name;
    app::CommandContext context{state, sink, nullptr, &runtime};
    return table.handler(*index)(app::CommandCall{name, core::json_parse(args).value(), {}}, context);
  }
  std::size_t locked_events() {
    std::size_t n = 0;
    for (const auto& e : sink->events()) n += e == "locked";
    return n;
  }
};

TEST(IdleLockCommands, FallsAtFiveMinutesAfterTheLastTouchAndNeverWhenTheClockWentBack) {
  struct Case {
    std::string label;
    std::int64_t since_touch_ms;  // clock minus the touched time
    bool locks;
  };
  const std::vector<Case> cases = {
      {"299,999 ms idle", 299'999, false},
      {"300,000 ms idle", 300'000, true},
      {"clock set back an hour", -3'600'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LockInstallation s;
    ASSERT_EQ(s.call("lock_set", R"({"passphrase":"a passphrase of some length"})").json,
              R"({"state":"unlocked","after_minutes":0})");
    ASSERT_EQ(s.call("lock_set_idle", R"({"afterMinutes":5})").json, R"({"state":"unlocked","after_minutes":5})");
    ASSERT_EQ(s.call("lock_touch", "{}").json, "null");
    const std::uint64_t touched = s.state->last_activity();
    ASSERT_GT(touched, 0u);
    s.clock->set_unix_ms(static_cast<std::uint64_t>(static_cast<std::int64_t>(touched) + c.since_touch_ms));

    EXPECT_EQ(app::maintenance_pass(s.task(), 1).idle_locked, c.locks);
    // A second pass finds the state locked already (or still not idle long enough).
    EXPECT_FALSE(app::maintenance_pass(s.task(), 2).idle_locked);
    EXPECT_EQ(s.locked_events(), c.locks ? 1u : 0u);
    EXPECT_EQ(s.call("lock_status", "{}").json,
              std::string(R"({"state":")") + (c.locks ? "locked" : "unlocked") + R"(","after_minutes":5})");
    EXPECT_EQ(s.state->current_vault_key().has_value(), !c.locks);
  }
}

TEST(IdleLockCommands, AnIdleTimeOfZeroOrNoLockNeverLocks) {
  for (const bool with_lock : {true, false}) {
    SCOPED_TRACE(with_lock ? "lock set, idle 0" : "no lock, idle 5");
    LockInstallation s;
    if (with_lock) {
      ASSERT_TRUE(s.call("lock_set", R"({"passphrase":"a passphrase of some length"})").ok);
      ASSERT_TRUE(s.call("lock_set_idle", R"({"afterMinutes":0})").ok);
    } else {
      ASSERT_TRUE(s.call("lock_set_idle", R"({"afterMinutes":5})").ok);
    }
    s.clock->set_unix_ms(s.state->last_activity() + 86'400'000);
    EXPECT_FALSE(app::maintenance_pass(s.task(), 1).idle_locked);
    EXPECT_EQ(s.locked_events(), 0u);
  }
}

// Two lock commands at once: two sets whose key derivations run side by side, and a remove that
// arrives while the set before it waits for a slow credential store (a keyring that asks to be
// unlocked first) to take the key out.
TEST(LockCommands, TwoAtOnceLeaveTheKeyInOnePlaceAndOnlyAnAnsweredPassphraseOpensIt) {
  struct Case {
    const char* name;
    const char* second;
    const char* second_args;
    bool after_lock_file;  // sent once the first has written its lock file, else at once
    bool second_ok;        // else exactly one of the two is answered ok
    bool locked_after;     // the key in the lock file (else back in the credential store)
    int delete_ms;         // how long the store takes to delete, longer than a key derivation
  };
  const Case cases[] = {
      {"set, and set another at once", "lock_set", R"({"passphrase":"the second passphrase"})", false, false, true, 0},
      {"set, then remove", "lock_remove", R"({"passphrase":"the first passphrase"})", true, true, false, 2500},
  };
  // Each case runs whole, whatever stops the one before it.
  const auto run = [](const Case& c) {
    LockInstallation s;
    const auto key = s.state->current_vault_key();
    ASSERT_TRUE(key.has_value());
    const std::string service = s.state->service();
    s.store->state().delete_delay = std::chrono::milliseconds(c.delete_ms);

    app::CommandAnswer first, second;
    std::thread setting([&] { first = s.call("lock_set", R"({"passphrase":"the first passphrase"})"); });
    // A remove comes once the first has written its lock file and waits for the store.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (c.after_lock_file && !app::lock_file_exists(s.dir / "data") && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    second = s.call(c.second, c.second_args);
    setting.join();

    std::string set_with = "the first passphrase", refused_with = "the second passphrase";
    if (c.second_ok) {
      EXPECT_TRUE(first.ok) << first.json;
      EXPECT_TRUE(second.ok) << second.json;
    } else {
      // Two sets at once: either may come first, and the other is refused.
      ASSERT_NE(first.ok, second.ok) << first.json << " / " << second.json;
      if (second.ok) std::swap(set_with, refused_with);
      EXPECT_NE((first.ok ? second : first)
                    .json.find("A lock is already set. Remove it first to choose a different passphrase."),
                std::string::npos);
    }
    // The key is in exactly one place, and the lock opens with the passphrase answered as set.
    const auto kept = s.store->item(service, std::string(app::kVaultKeyEntry));
    ASSERT_EQ(app::lock_file_exists(s.dir / "data"), c.locked_after);
    ASSERT_EQ(kept.has_value(), !c.locked_after);
    if (c.locked_after) {
      auto wrapped = app::read_lock_file(s.dir / "data");
      ASSERT_TRUE(wrapped.has_value());
      auto opened = core::unwrap_vault_key(*wrapped, set_with);
      ASSERT_TRUE(opened.has_value());
      EXPECT_TRUE(std::equal(opened->bytes().begin(), opened->bytes().end(), key->begin(), key->end()));
      EXPECT_FALSE(core::unwrap_vault_key(*wrapped, refused_with).has_value());
    } else {
      EXPECT_EQ(*kept, core::base64_encode(*key));
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

}  // namespace
