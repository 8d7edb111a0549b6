// Built with -fsanitize=thread: many readers and writers on the shared state at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"

using namespace vumo;

// Four reader tasks loop over the getters while a plain thread makes 60 rounds of changes. The
// expectations inside the readers catch changes that show in halves; the thread sanitizer catches
// unguarded access that happens to give the right values.
TEST(StateConcurrency, ReadersAndWritersWithoutRaces) {
  vumo::test::TempDir dir;
  auto store = std::make_shared<app::testing::FakeCredentialStore>();
  auto state = app::create_app_state(dir / "config", dir / "data", store, "app.vumo.Vumo.tsan");
  app::Runtime runtime(4, 2);
  app::run_startup_stage(*state, runtime);

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::future<void>> readers;
  for (int r = 0; r < 4; ++r) {
    readers.push_back(runtime.commands().submit([&, r] {
      while (!stop.load()) {
        auto client = state->node_client();
        auto chat = state->chat_settings();
        auto contacts = state->contacts_snapshot();
        auto snapshot = state->settings_snapshot();
        auto [storage, error] = state->contacts_storage();
        (void)state->lock_state();
        (void)state->last_activity();
        EXPECT_TRUE(client.has_value());
        // A writer's change is never seen half made.
        EXPECT_LE(contacts.followed.size(), 1u);
        // The writer sets both fields in one call, no hubs with true on even rounds and one hub
        // with false on odd ones, so a mix of two rounds fails here. The settings in place before
        // the first round must fit the rule too.
        EXPECT_EQ(snapshot.settings.chat.use_mailbox, snapshot.settings.chat.hubs.empty());
        (void)storage;
        (void)error;
        { auto peer = state->peer_session_lock(r % 2 ? "bob" : "carol"); }
        ++reads;
      }
    }));
  }
  // A failed ASSERT in this lambda returns from the lambda alone, so the join and the stop flag
  // still follow and the readers end.
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) {
      state->touch_activity();
      // One change swaps the followed channel: a reader sees one of them, never both or none.
      ASSERT_TRUE(state->update_contacts([&](core::AddressBook& book) {
        book.followed.clear();
        book.followed.insert(i % 2 ? "news" : "other");
      }));
      const bool mailbox = i % 2 == 0;
      ASSERT_TRUE(state->set_chat_settings({mailbox ? std::vector<std::string>{} : std::vector<std::string>{"https://hub.example"},
                                            mailbox}));
      ASSERT_TRUE(state->set_node_settings(app::default_node_settings(), std::nullopt));
      state->update_history([&](core::History& h) { h.conversations["bob"]; });
      // Read before lock_and_forget, because unlock_state needs it afterwards; without a key the
      // unlock is skipped.
      auto key = state->current_vault_key();
      state->lock_and_forget();
      if (key) state->unlock_state(*key);
    }
  });
  writer.join();
  stop = true;
  // Waits for each reader and rethrows what it threw. The tasks hold references to stop, reads and
  // state, so they must end before this scope does.
  for (auto& f : readers) f.get();
  EXPECT_GT(reads.load(), 0u);
}
