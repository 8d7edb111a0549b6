/*
 * Checks what the application state holds in memory, in its files and in the credential store
 * while it starts, saves settings, locks, unlocks and shuts down. The state tests build a
 * StateFixture, put settings, secrets or sealed vault files in place, and then take either
 * fresh(), a state that has not read the credential store, or started(), one that has been through
 * the startup stage. What the start is to find must be there before it runs. Afterwards the tests
 * compare the state's answers with the files and store entries left behind. Tests about waiting
 * use further threads, with time limits where a call is expected to block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <atomic>
#include <chrono>
#include <thread>

#include "log_capture.hpp"
#include "vumo/services/clock.hpp"
#include "vumo/services/log.hpp"
#include "test_support.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/app/storage/lock_file.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"
#include "vumo/services/files.hpp"

using namespace vumo;
using app::AppState;
using app::testing::FakeCredentialStore;
using vumo::test::TempDir;

namespace {

// The state is created with this service name and the tests put their entries under it too; under
// two different names the state would not find them.
constexpr const char* kStateService = "app.vumo.Vumo.test";
constexpr const char* kWaitText = "Vumo is still waiting for access to your keychain; try again in a moment.";

// Made anew for each case, so that no case sees the files or secrets of another. The store is
// shared with the state, which lets a test look at the entries after the state has changed them.
struct StateFixture {
  TempDir dir;
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  std::filesystem::path config() const { return dir / "config"; }
  std::filesystem::path data() const { return dir / "data"; }

  // Both folders are made up front because tests write settings, lock and vault files into them
  // before a state exists.
  StateFixture() {
    std::filesystem::create_directories(config());
    std::filesystem::create_directories(data());
  }
  // A failed ASSERT leaves only this helper, not the test that called it; gtest still counts the
  // test as failed.
  void write_settings(const app::Settings& s) const {
    ASSERT_TRUE(app::write_settings_file(s, config() / "settings.json"));
  }
  app::AppStateRef fresh() { return app::create_app_state(config(), data(), store, kStateService); }
  // The startup stage runs on the caller's thread, so the keys from the store are applied before
  // the state is handed over. Its result, whether there was a lock file, is dropped here.
  app::AppStateRef started(app::Runtime& runtime) {
    auto state = fresh();
    app::run_startup_stage(*state, runtime);
    return state;
  }
  // settings.json replaced by a folder with something in it: no file can be renamed over it.
  void block_settings_file() const {
    // The file has to go first, since a folder cannot be made where a file stands. Removing a file
    // that is not there is no error, so this also works when no settings were written.
    const auto p = config() / "settings.json";
    std::filesystem::remove(p);
    std::filesystem::create_directories(p / "in-the-way");
  }
};

// Equal numbers give equal keys and different numbers different ones, which is how tests make a
// file that the stored key does not open.
app::VaultKey key_of(std::uint8_t b) {
  app::VaultKey k;
  k.fill(b);
  return k;
}

core::Contact contact(std::string name) {
  core::Contact c;
  c.name = std::move(name);
  c.seq_id = "1";
  return c;
}

// The slot must hold a client, as it is dereferenced unchecked. The reference points into that
// client; a temporary slot lasts long enough for the one EXPECT_EQ it is written in.
const rpc::RpcAuth& auth_of(const app::NodeClientSlot& slot) { return (*slot)->endpoint().auth; }

}  // namespace

// Looks at the same state before and after the startup stage. Before it, contact changes are
// refused and a node call that needs the secret waits; after it, the lock file decides whether
// there is a vault key, and the kind of authentication decides what the client sends.
TEST(AppStateStartup, WithAndWithoutLockFileAndNodeAuthentication) {
  struct Case {
    bool lock_file;
    app::AuthKind auth;
  };
  // The Bearer case has a lock file as well, which shows that the node secret is read even while
  // the vault stays locked.
  const Case cases[] = {{false, app::AuthKind::None},
                        {false, app::AuthKind::Basic},
                        {true, app::AuthKind::None},
                        {true, app::AuthKind::Bearer}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "lock " << c.lock_file << " auth " << static_cast<int>(c.auth));
    StateFixture f;
    app::Runtime runtime(2, 2);
    app::Settings s = app::default_settings();
    s.node.auth_kind = c.auth;
    s.node.username = "user";
    f.write_settings(s);
    f.store->put(kStateService, std::string(app::kNodeSecretEntry), "s3cret");
    if (c.lock_file) {
      // The bytes are arbitrary: the file being there is enough for the state to start locked, and
      // this test does not unlock it.
      ASSERT_TRUE(app::write_lock_file(f.data(), core::Bytes{1, 2, 3}));
    }

    auto state = f.fresh();
    // Before the credential store is read.
    EXPECT_EQ(state->contacts_storage().first, app::ContactsStorage::Loading);
    auto refused = state->update_contacts([](core::AddressBook& b) { core::address_book_put_contact(b, contact("bob")); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind_word(), "internal");
    EXPECT_EQ(refused.error().message, kWaitText);
    // A node call that needs the secret waits for the store's read instead of going out without it.
    auto early = std::async(std::launch::async, [&] { return state->node_client(); });
    // Without authentication the call needs nothing from the store, and 5 seconds is just a
    // generous limit. In the other cases it must still be waiting after 300 ms, so each of them
    // takes at least that long.
    if (c.auth == app::AuthKind::None) {
      EXPECT_EQ(early.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    } else {
      EXPECT_EQ(early.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    }

    // The startup stage is what lets the waiting call finish, so it has to run before the result
    // is asked for.
    EXPECT_EQ(app::run_startup_stage(*state, runtime), c.lock_file);
    ASSERT_EQ(early.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const app::NodeClientSlot early_client = early.get();
    // The call that waited must get the same authentication as one made after the start.
    EXPECT_EQ(auth_of(early_client), auth_of(state->node_client()));
    EXPECT_TRUE(state->keychain_in_use());
    // No vault key was put in the store. Without a lock file the start therefore makes one and
    // stores it; with a lock file the entry must still be absent afterwards.
    if (c.lock_file) {
      EXPECT_EQ(state->lock_state(), app::LockState::Locked);
      EXPECT_FALSE(state->current_vault_key());
      EXPECT_EQ(state->contacts_storage().first, app::ContactsStorage::SessionOnly);
      EXPECT_FALSE(f.store->item(kStateService, std::string(app::kVaultKeyEntry))) << "vault key read while locked";
    } else {
      EXPECT_EQ(state->lock_state(), app::LockState::Off);
      ASSERT_TRUE(state->current_vault_key());
      EXPECT_EQ(state->contacts_storage().first, app::ContactsStorage::Encrypted);
      EXPECT_TRUE(f.store->item(kStateService, std::string(app::kVaultKeyEntry)));
    }
    switch (c.auth) {
      case app::AuthKind::None: EXPECT_EQ(auth_of(state->node_client()), rpc::RpcAuth::none()); break;
      case app::AuthKind::Basic: EXPECT_EQ(auth_of(state->node_client()), rpc::RpcAuth::basic("user", "s3cret")); break;
      case app::AuthKind::Bearer: EXPECT_EQ(auth_of(state->node_client()), rpc::RpcAuth::bearer("s3cret")); break;
    }
    // The store holds a secret in all four cases, so with None this shows that an entry alone does
    // not count as having one.
    EXPECT_TRUE(state->settings_snapshot().has_secret == (c.auth != app::AuthKind::None));
  }
}

// In the first half the contacts are sealed with key 7 and key 7 is stored, so they open. In the
// second they are sealed with key 7 while the store holds key 8, so the state has a key that does
// not fit the file.
TEST(AppStateStartup, OpensTheVaultFilesWithTheStoredKeyAndReportsDamage) {
  StateFixture f;
  app::Runtime runtime(1, 1);
  const auto key = key_of(7);
  ASSERT_TRUE(app::store_vault_key(*f.store, kStateService, key));
  core::AddressBook book;
  core::address_book_put_contact(book, contact("bob"));
  ASSERT_TRUE(app::seal_contacts_vault(key, f.data() / "contacts.vault", book));

  auto state = f.started(runtime);
  EXPECT_EQ(state->contacts_snapshot(), book);
  EXPECT_EQ(*state->current_vault_key(), key);

  // A contacts file the key does not open: reported, and changes refused instead of sealed over.
  StateFixture g;
  ASSERT_TRUE(app::store_vault_key(*g.store, kStateService, key_of(8)));
  ASSERT_TRUE(app::seal_contacts_vault(key, g.data() / "contacts.vault", book));
  const std::string before = vumo::test::read_file(g.data() / "contacts.vault");
  // The capture has to exist before the start, because the message is logged while the start reads
  // the file.
  vumo::test::LogCapture logs;
  auto damaged = g.started(runtime);
  EXPECT_TRUE(logs.has("cannot read contacts"));
  auto [storage, error] = damaged->contacts_storage();
  // The storage still counts as encrypted, since there is a key; the error beside it is what
  // blocks changes, and its text is repeated in the refusal.
  EXPECT_EQ(storage, app::ContactsStorage::Encrypted);
  ASSERT_TRUE(error);
  auto refused = damaged->set_channel_followed("news", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Your saved contacts couldn't be opened, so changes are not saved: " + *error);
  EXPECT_EQ(vumo::test::read_file(g.data() / "contacts.vault"), before);
}

// Takes the steps of the start one by one, so that a save can be placed between reading the store
// and applying what was read.
TEST(AppStateStartup, NodeSecretSavedDuringTheReadWins) {
  StateFixture f;
  app::Settings s = app::default_settings();
  s.node.auth_kind = app::AuthKind::Bearer;
  f.write_settings(s);
  f.store->put(kStateService, std::string(app::kNodeSecretEntry), "old");
  auto state = f.fresh();
  const auto inputs = state->startup_inputs();
  EXPECT_TRUE(inputs.node_secret_needed);
  // The readout is taken while the store holds "old". The save then stores "new", and applying the
  // readout afterwards must not bring "old" back into the client.
  auto readout = app::read_keychain_at_start(*f.store, kStateService, inputs.contacts_path, true, false);
  ASSERT_TRUE(state->set_node_settings(s.node, "new"));
  state->apply_keychain(std::move(readout));
  EXPECT_EQ(f.store->item(kStateService, std::string(app::kNodeSecretEntry)), "new");
  EXPECT_EQ(auth_of(state->node_client()), rpc::RpcAuth::bearer("new"));
}

TEST(AppStateNodeClient, UnusableUrlGivesTheSameConfigErrorUntilSaved) {
  StateFixture f;
  app::Settings s = app::default_settings();
  s.node.url = "ftp://127.0.0.1:6002";
  f.write_settings(s);
  auto state = f.fresh();
  auto first = state->node_client();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind_word(), "config");
  // Asking again must give an equal error, not a different one on the second try.
  EXPECT_EQ(state->node_client().error(), first.error());

  // New node settings with an unusable URL are refused before anything changes.
  f.store->put(kStateService, std::string(app::kNodeSecretEntry), "keep");
  app::NodeSettings bad = app::default_node_settings();
  bad.url = "gopher://x";
  EXPECT_EQ(state->set_node_settings(bad, "").error().kind_word(), "config");
  EXPECT_EQ(state->node_settings().url, "ftp://127.0.0.1:6002");

  // The same state gives a client as soon as usable settings are saved; it need not be created
  // again, and the startup stage has not run here.
  ASSERT_TRUE(state->set_node_settings(app::default_node_settings(), std::nullopt));
  EXPECT_TRUE(state->node_client());
}

TEST(AppStateSetters, NodeSecretUpdates) {
  struct Case {
    app::AuthKind auth;
    std::optional<std::string> secret;
    std::optional<std::string> stored_after;
  };
  // The four outcomes: None drops the held secret even if a text comes with it, an empty text
  // clears it, nullopt leaves it, and another text replaces it.
  const Case cases[] = {{app::AuthKind::None, "ignored", std::nullopt},
                        {app::AuthKind::Basic, "", std::nullopt},
                        {app::AuthKind::Bearer, std::nullopt, "held"},
                        {app::AuthKind::Basic, "fresh", "fresh"}};
  for (const auto& c : cases) {
    StateFixture f;
    app::Runtime runtime(1, 1);
    app::Settings s = app::default_settings();
    // Each case starts from Basic with "held" stored, so a different entry afterwards is the work
    // of the update.
    s.node.auth_kind = app::AuthKind::Basic;
    f.write_settings(s);
    f.store->put(kStateService, std::string(app::kNodeSecretEntry), "held");
    auto state = f.started(runtime);
    app::NodeSettings node = app::default_node_settings();
    node.auth_kind = c.auth;
    ASSERT_TRUE(state->set_node_settings(node, c.secret));
    EXPECT_EQ(f.store->item(kStateService, std::string(app::kNodeSecretEntry)), c.stored_after);
    EXPECT_EQ(state->node_settings(), node);
  }
}

// Two kinds of section behave differently when the file cannot be written. Chat, profiles, lock
// and node report the prefixed error and keep the old values; network and own hub report an error
// without the prefix, yet the new values are in use.
TEST(AppStateSetters, FailedWritesKeepOrReplaceTheSection) {
  StateFixture f;
  app::Runtime runtime(1, 1);
  f.store->put(kStateService, std::string(app::kNodeSecretEntry), "held");
  auto state = f.started(runtime);
  const app::Settings before = state->settings_snapshot().settings;
  // Blocked only after the start, so that the settings were loaded normally and `before` is what
  // the state held.
  f.block_settings_file();

  struct Case {
    const char* name;
    std::function<Result<Ok, app::CommandError>()> set;
    bool prefixed;  // "cannot save settings: …" and the old section kept
    std::function<bool()> changed;
  };
  app::NodeSettings node = app::default_node_settings();
  node.auth_kind = app::AuthKind::Bearer;
  node.url = "http://127.0.0.1:7000";
  // The values set must differ from those in `before`, or changed() could not tell a replaced
  // section from a kept one. All cases share one state, but each looks at its own section only, so
  // their order does not matter.
  const Case cases[] = {
      {"chat", [&] { return state->set_chat_settings({{"https://hub.example"}, false}); }, true,
       [&] { return state->chat_settings() != before.chat; }},
      {"profiles", [&] { return state->set_profile_settings({"https://resolver.example", true}); }, true,
       [&] { return state->profile_settings() != before.profiles; }},
      {"lock", [&] { return state->set_lock_after_minutes(5); }, true,
       [&] { return state->lock_after_minutes() != before.lock.after_minutes; }},
      {"node", [&] { return state->set_node_settings(node, "new-secret"); }, true,
       [&] { return state->node_settings() != before.node; }},
      {"network", [&] { app::NetworkSettings n; n.network = "regtest"; return state->set_network_settings(n); },
       false, [&] { return state->network_settings() != before.network; }},
      {"own hub", [&] { app::OwnHubSettings h; h.port = 9; return state->set_own_hub_settings(h); }, false,
       [&] { return state->own_hub_settings() != before.own_hub; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.set();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind_word(), "internal");
    EXPECT_EQ(r.error().message.starts_with("cannot save settings: "), c.prefixed) << r.error().message;
    // The bare prefix would mean that the reason for the failure got lost.
    EXPECT_NE(r.error().message, "cannot save settings: ");
    EXPECT_EQ(c.changed(), !c.prefixed);
  }
  // A save that did not reach the file leaves the stored secret and the client as they were.
  EXPECT_EQ(f.store->item(kStateService, std::string(app::kNodeSecretEntry)), "held");
  // The refused node update asked for port 7000; 6002 is the address in use before it.
  EXPECT_EQ(state->node_client().value()->endpoint().url.text(), "http://127.0.0.1:6002/");
}

TEST(AppStateSetters, ChatHubsAreCheckedBeforeAnythingChanges) {
  StateFixture f;
  auto state = f.fresh();
  // The bad address comes second, so a check of the first entry alone would miss it. One bad entry
  // refuses the whole list.
  auto r = state->set_chat_settings({{"https://hub.example", "ftp://hub.example"}, true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_word(), "config");
  EXPECT_NE(r.error().message.find("ftp://hub.example"), std::string::npos) << r.error().message;
  EXPECT_EQ(state->chat_settings(), app::default_chat_settings());

  // A blank entry passes the check and is kept as typed, neither trimmed nor dropped.
  ASSERT_TRUE(state->set_chat_settings({{"   ", "https://hub.example"}, true}));
  EXPECT_EQ(state->chat_settings().hubs, (std::vector<std::string>{"   ", "https://hub.example"}));
  // Loading the file anew shows that the change was written and not just kept in memory.
  EXPECT_EQ(app::load_settings(f.config() / "settings.json").chat, state->chat_settings());
}

TEST(AppStateVault, UnlockLockAndContacts) {
  StateFixture f;
  app::Runtime runtime(1, 1);
  auto state = f.started(runtime);
  // Copied before locking, because the state gives up its key then and unlock_state() needs it
  // back.
  const auto key = *state->current_vault_key();

  // The name is trimmed before it is stored: "  news " is followed as "news".
  auto followed = state->set_channel_followed("  news ", true);
  ASSERT_TRUE(followed);
  EXPECT_EQ(*followed, std::vector<std::string>{"news"});
  // Unfollowing a channel that is not followed is no error and returns the list as it stands.
  EXPECT_EQ(*state->set_channel_followed("other", false), std::vector<std::string>{"news"});

  state->lock_and_forget();
  EXPECT_TRUE(state->contacts_snapshot().followed.empty());
  EXPECT_TRUE(state->chat_keys().sessions.empty());
  EXPECT_FALSE(state->current_vault_key());

  // Taken before the unlock, so that `>=` shows the unlock itself counts as activity.
  const auto before = app::now_ms();
  state->unlock_state(key);
  EXPECT_GE(state->last_activity(), before);
  // The lock emptied the contacts in memory, so "news" can only come from the sealed file.
  EXPECT_EQ(state->followed_channels(), std::vector<std::string>{"news"});
  EXPECT_TRUE(state->keychain_in_use());
}

TEST(AppStateVault, WhileLockedEveryWriteIsRefusedUnderTheWriteLockAndNothingChanges) {
  // The commands check first; these are the checks made again where the write happens, for a
  // lock that falls in between.
  StateFixture f;
  app::Runtime runtime(1, 1);
  auto state = f.started(runtime);
  const auto key = *state->current_vault_key();
  // Something is saved in each of the three stores first, so that the files exist and a write made
  // while locked would show as a difference.
  ASSERT_TRUE(state->set_channel_followed("news", true));
  // Naming the conversation is the whole change: the lookup adds an empty one under "bob".
  ASSERT_TRUE(state->save_history([](core::History& h) { h.conversations["bob"]; }));
  ASSERT_TRUE(state->update_chat_keys([](core::ChatKeys& k) { k.sessions["bob"]; }));
  const auto files = [&] {
    std::vector<std::string> out;
    for (const char* name : {"contacts.vault", "chat.vault", "chat-keys.vault"})
      out.push_back(vumo::test::read_file(f.data() / name));
    return out;
  };
  const auto before = files();
  state->lock_and_forget();
  const app::CommandError unlock_first =
      app::command_error_new(app::CommandErrorKind::InvalidInput, "Unlock Vumo first, so this can be saved.");

  EXPECT_EQ(state->vault_write_refusal(app::VaultStores::Contacts), unlock_first);
  // Stores are combined with `|`, so one question can cover several of them.
  EXPECT_EQ(state->vault_write_refusal(app::VaultStores::History | app::VaultStores::ChatKeys), unlock_first);
  auto contacts = state->update_contacts([](core::AddressBook& b) { core::address_book_put_contact(b, contact("x")); });
  ASSERT_FALSE(contacts);
  EXPECT_EQ(contacts.error(), unlock_first);
  auto history = state->save_history([](core::History& h) { h.conversations["carol"]; });
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error(), unlock_first);
  auto keys = state->update_chat_keys([](core::ChatKeys& k) { k.sessions["carol"]; });
  ASSERT_FALSE(keys);
  // Here the failure is a vault error, not a command error as in the two calls before; converted,
  // it must read the same.
  EXPECT_EQ(app::command_error_from_vault(keys.error()), unlock_first);
  // A refused change must not stay behind in memory either, where it would look saved until the
  // next unlock.
  EXPECT_TRUE(state->history_snapshot().conversations.empty());
  EXPECT_TRUE(state->contacts_snapshot().contacts.empty());
  // Filing in the background writes nothing without the key either, and says nothing of it.
  state->update_history([](core::History& h) { h.conversations["dave"]; });
  // `before` was read ahead of the lock, so this also covers what locking itself might write.
  EXPECT_EQ(files(), before);

  state->unlock_state(key);
  EXPECT_EQ(state->followed_channels(), std::vector<std::string>{"news"});
  // "bob" was sealed before the lock and comes back from the file; "carol" was refused and must
  // not turn up.
  EXPECT_EQ(state->history_snapshot().conversations.count("bob"), 1u);
  EXPECT_EQ(state->history_snapshot().conversations.count("carol"), 0u);
  EXPECT_EQ(state->vault_write_refusal(app::VaultStores::Contacts | app::VaultStores::History), std::nullopt);
}

TEST(AppStateVault, ChatKeyIsOnePerRunWithoutAVaultKey) {
  StateFixture f;
  auto state = f.fresh();  // no vault key yet
  // Without a vault key the chat key exists in memory only: repeated calls must agree, and no file
  // may appear.
  auto first = state->chat_secret_key();
  ASSERT_TRUE(first);
  EXPECT_EQ(state->chat_secret_key(), first);
  EXPECT_FALSE(std::filesystem::exists(state->chat_key_path()));

  // Once the vault opens, the key in use is the one stored.
  state->unlock_state(key_of(3));
  EXPECT_EQ(state->chat_secret_key(), first);
  EXPECT_TRUE(std::filesystem::exists(state->chat_key_path()));
  // While locked, only the presence of a chat key is checked. The next unlock must bring back
  // `first` from the file, whatever was in use in between; at the first unlock there was no file,
  // so the key in use was stored.
  state->lock_and_forget();
  EXPECT_TRUE(state->chat_secret_key());
  state->unlock_state(key_of(3));
  EXPECT_EQ(state->chat_secret_key(), first);
}

TEST(AppStateVault, UnreadableHistoryAndChatKeysAreNotSealedOver) {
  StateFixture f;
  app::Runtime runtime(1, 1);
  // The start finds key 1, but the two vault files below are sealed with key 2, so there is a key
  // and neither file opens with it.
  ASSERT_TRUE(app::store_vault_key(*f.store, kStateService, key_of(1)));
  core::History other;
  other.conversations["bob"];
  ASSERT_TRUE(app::seal_history_vault(key_of(2), f.data() / "chat.vault", other));
  ASSERT_TRUE(app::seal_chat_keys_vault(key_of(2), f.data() / "chat-keys.vault", core::ChatKeys{}));
  const std::string history_before = vumo::test::read_file(f.data() / "chat.vault");
  const std::string keys_before = vumo::test::read_file(f.data() / "chat-keys.vault");

  vumo::test::LogCapture logs;
  auto state = f.started(runtime);
  EXPECT_TRUE(logs.has("cannot read chat history"));
  // An unopened history still takes changes in memory and logs that they cannot be saved. The chat
  // keys below are stricter: the change is refused without being run.
  state->update_history([](core::History& h) { h.conversations["carol"]; });
  EXPECT_EQ(state->history_snapshot().conversations.count("carol"), 1u);  // kept in memory
  EXPECT_TRUE(logs.has("cannot save chat history"));
  EXPECT_EQ(vumo::test::read_file(f.data() / "chat.vault"), history_before);

  // Shows whether the change was called at all, which the failed result alone would not tell.
  bool ran = false;
  auto r = state->update_chat_keys([&](core::ChatKeys&) { ran = true; });
  EXPECT_FALSE(r);
  EXPECT_FALSE(ran);
  EXPECT_EQ(vumo::test::read_file(f.data() / "chat-keys.vault"), keys_before);

  // With the right key everything opens and seals again.
  state->unlock_state(key_of(2));
  // Being equal to `other` also means that "carol" is gone: unlocking takes the history from the
  // file and does not merge it with what was in memory.
  EXPECT_EQ(state->history_snapshot(), other);
  state->update_history([](core::History& h) { h.conversations["dave"]; });
  EXPECT_NE(vumo::test::read_file(f.data() / "chat.vault"), history_before);
  EXPECT_TRUE(state->update_chat_keys([](core::ChatKeys&) { return 1; }));
}

TEST(AppStateLocks, PeerSessionLocksByExactName) {
  StateFixture f;
  auto state = f.fresh();
  // Counts the threads that hold the lock for "bob"; the thread for "bob " with a trailing space
  // takes part but is not counted.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto worker = [&](std::string name) {
    for (int i = 0; i < 50; ++i) {
      auto guard = state->peer_session_lock(name);
      // fetch_add returns the count before the addition, so 0 means this thread is alone and
      // another number means an overlap. The count goes down again before the guard is released at
      // the end of the pass; the other way round, false overlaps would be counted.
      if (name == "bob" && inside.fetch_add(1) != 0) ++overlaps;
      std::this_thread::yield();
      if (name == "bob") inside.fetch_sub(1);
    }
  };
  {
    // The threads are joined at the end of this block, so the counters are final when they are
    // read.
    std::jthread a(worker, "bob"), b(worker, "bob"), c(worker, "bob ");
  }
  EXPECT_EQ(overlaps.load(), 0);

  // Different texts are different locks: holding one does not block the others.
  auto held = state->peer_session_lock("bob");
  // One thread holds all three guards at once. If names were trimmed or compared without case, it
  // would wait here for itself, so reaching the end is the proof.
  auto other1 = state->peer_session_lock("bob ");
  auto other2 = state->peer_session_lock("Bob");
  SUCCEED();
}

TEST(AppStateLifecycle, ShutdownEndsTheManagedNodeAndTheOwnHub) {
  StateFixture f;
  auto state = f.fresh();
  state->shutdown();  // nothing running

  // The flag belongs to the test, not to this object, because shutdown() lets go of the process
  // and the test still has to see that it was ended.
  struct Process : app::ManagedNodeProcess {
    bool* ended;
    explicit Process(bool* e) : ended(e) {}
    std::uint32_t pid() const override { return 1; }
    Result<bool, std::error_code> has_ended() override { return *ended; }
    void terminate_and_wait() override { *ended = true; }
  };
  bool ended = false, aborted = false;
  {
    // The write guard ends with this block and must be gone before shutdown(), which empties these
    // same two fields.
    auto inner = state->state_write();
    inner->managed_node = app::ManagedNodeRunning{std::make_unique<Process>(&ended), "http://127.0.0.1:6012", f.data() / "node.log"};
    inner->own_hub = app::OwnHubRunning{f.data() / "hub", "127.0.0.1:7777", [] { return false; },
                                        [&] { aborted = true; }, "", false};
  }
  state->shutdown();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(aborted);
  auto inner = state->state_read();
  EXPECT_FALSE(inner->managed_node);
  EXPECT_FALSE(inner->own_hub);
}

TEST(AppStateLocks, LockStateWithoutLockFileTakesNoLock) {
  StateFixture f;
  auto state = f.fresh();
  auto writer = state->state_write();  // held: a reader would wait forever
  EXPECT_EQ(state->lock_state(), app::LockState::Off);
}

TEST(AppStateLocks, AWaitingWriterGoesBeforeNewReaders) {
  app::WriterPreferringRwLock lock;
  // This thread keeps its shared hold until near the end, so the writer cannot get in, and a
  // refused try_lock_shared() can only come from the writer waiting.
  lock.lock_shared();
  std::atomic<bool> wrote{false};
  std::jthread writer([&] {
    lock.lock();
    wrote = true;
    lock.unlock();
  });
  // Give the writer time to queue behind the reader.
  for (int i = 0; i < 100 && lock.try_lock_shared(); ++i) {
    // A successful try means that no writer waits yet; it is given back at once and tried again.
    // The loop ends at the first refusal or after 100 tries of 5 ms, about half a second.
    lock.unlock_shared();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // If this does succeed, the hold is given back, so that the writer can still finish and the test
  // fails instead of hanging.
  const bool overtaken = lock.try_lock_shared();
  if (overtaken) lock.unlock_shared();
  EXPECT_FALSE(overtaken) << "a new reader overtook the waiting writer";
  EXPECT_FALSE(wrote.load());
  // The last shared hold has to go before join(), since the writer cannot finish while it is held.
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
}

// A history save the disk (here: the writer) refuses is logged under the state's target with its
// reason as a field, whichever path saved it.
TEST(AppStateVault, AHistorySaveThatFailsIsLoggedUnderTheStateTarget) {
  StateFixture f;
  app::Runtime runtime(1, 1);
  ASSERT_TRUE(app::store_vault_key(*f.store, kStateService, key_of(5)));
  auto state = f.started(runtime);
  // The text is the reason why chat is not running; messages can still be filed in the history.
  state->load_chat_history(std::string("no transport here"));
  core::Message bad;
  bad.id = "m-1";
  bad.text = "\xff\xfe";  // the writer refuses text that is not UTF-8
  bad.at_ms = 1;
  bad.sealed = true;

  for (bool mine : {true, false}) {
    // A new capture for each pass, so that the record from the sent message cannot pass for one
    // from the received message.
    vumo::test::LogCapture logs;
    bad.from_me = mine;
    if (mine) EXPECT_FALSE(state->save_sent("bob", bad));
    else EXPECT_FALSE(state->file_received("bob", bad, std::nullopt));
    const auto records = logs.records();
    const auto it = std::find_if(records.begin(), records.end(),
                                 [](const core::LogRecord& r) { return r.message == "cannot save chat history"; });
    ASSERT_NE(it, records.end()) << (mine ? "sent" : "received");
    EXPECT_EQ(it->level, core::LogLevel::Error);
    EXPECT_EQ(it->target, "vumo_lib::state");
    EXPECT_TRUE(it->fields.starts_with("err=cannot write ")) << it->fields;
  }
}

// The history is read once at start, outside the state's lock: what asks for it or changes it
// meanwhile waits for that read and loses nothing of it.
TEST(AppStateVault, HistoryOpenedAtStartIsWaitedForAndNothingIsLost) {
  StateFixture f;
  app::Runtime runtime(1, 1);
  const auto key = key_of(6);
  ASSERT_TRUE(app::store_vault_key(*f.store, kStateService, key));
  core::History stored;
  // 40 conversations of 500 messages, 20,000 in all, make the read long enough for the requests
  // below to fall into it.
  for (int c = 0; c < 40; ++c) {
    auto& messages = stored.conversations["peer" + std::to_string(c)].messages;
    for (int m = 0; m < 500; ++m) {
      core::Message message;
      message.id = std::to_string(c) + "-" + std::to_string(m);
      message.text = "a message of some length, stored before the start " + message.id;
      message.at_ms = 1'000 + static_cast<std::uint64_t>(m);
      messages.push_back(std::move(message));
    }
  }
  ASSERT_TRUE(app::seal_history_vault(key, f.data() / "chat.vault", stored));

  auto state = f.fresh();
  // The start gets its own thread, so that this one can ask for the history while it is still
  // being read.
  std::jthread starter([&] { app::run_startup_stage(*state, runtime); });
  // As soon as the keychain's results are in, the history is asked for and changed.
  while (state->contacts_storage().first == app::ContactsStorage::Loading) std::this_thread::yield();
  // An empty or partial history here would mean that the call did not wait for the read.
  EXPECT_EQ(state->history_snapshot(), stored);
  ASSERT_TRUE(state->save_history([](core::History& h) { h.conversations["newcomer"]; }));
  // The start must be over before the comparison, so that a late replacement of the history, which
  // would lose "newcomer", would show.
  starter.join();

  core::History expected = stored;
  expected.conversations["newcomer"];
  EXPECT_EQ(state->history_snapshot(), expected);
  // Opened straight from the file, without the state, to show that the stored messages and the new
  // conversation were both sealed.
  const auto reopened = app::open_history_vault(key, f.data() / "chat.vault");
  // The result holds an optional, so both layers are checked before the double dereference below.
  ASSERT_TRUE(reopened && reopened->has_value());
  EXPECT_EQ(**reopened, expected);
}

TEST(AppStateVault, ChatStartOutcomeAndHistory) {
  StateFixture f;
  app::Runtime runtime(1, 1);
  const auto key = key_of(4);
  ASSERT_TRUE(app::store_vault_key(*f.store, kStateService, key));
  core::History h;
  h.conversations["bob"];
  ASSERT_TRUE(app::seal_history_vault(key, f.data() / "chat.vault", h));
  auto state = f.started(runtime);
  // The start opened chat.vault; the chat start reads it no second time.
  core::History later;
  later.conversations["carol"];
  // The file now holds "carol" while the state has "bob" in memory, so a second read would show up
  // in the snapshot.
  ASSERT_TRUE(app::seal_history_vault(key, f.data() / "chat.vault", later));

  state->load_chat_history(std::string("no place to store the chat key"));
  EXPECT_EQ(state->chat_status().error, "no place to store the chat key");
  EXPECT_FALSE(state->chat_status().endpoint_id);
  EXPECT_EQ(state->history_snapshot(), h);

  // The least an endpoint needs: the id is what this test looks at, and sending is refused because
  // nothing is sent here.
  struct Endpoint : app::ChatEndpoint {
    std::string own_endpoint_id() const override { return "abc"; }
    app::ChatAddressSet address_set() const override { return {}; }
    vumo::Result<vumo::Ok, vumo::core::ChatError> send_direct(const vumo::core::PeerAddress&,
                                                             const app::Envelope&) override {
      return vumo::Unexpected(vumo::core::ChatError::unreachable("not here"));
    }
  };
  // Given an endpoint instead of a reason, the second call replaces the first outcome: the id
  // appears and the earlier error is cleared.
  state->load_chat_history(std::make_shared<Endpoint>());
  EXPECT_EQ(state->chat_status().endpoint_id, "abc");
  EXPECT_FALSE(state->chat_status().error);
  EXPECT_TRUE(state->chat_node());
}
