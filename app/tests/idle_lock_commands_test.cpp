// The idle lock as the page sets it: the lock and idle time through the command table, activity
// through lock_touch, and the maintenance pass run against a clock the test sets.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/dispatch/events.hpp"
#include "vumo/app/storage/lock_file.hpp"
#include "vumo/app/tasks/background.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"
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
  app::Runtime runtime{1, 1};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  app::AppStateRef state;
  app::CommandTable table = app::build_command_table();

  LockInstallation() {
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "data");
    state = app::create_app_state(dir / "config", dir / "data", std::make_shared<app::testing::FakeCredentialStore>(),
                                  "app.vumo.Vumo.test");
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

}  // namespace
