#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "test_support.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"
#include "vumo/core/blake3.hpp"

using namespace vumo;
using app::KeyStatus;

namespace {
constexpr const char* kService = "app.vumo.Vumo.test";
std::string text(const core::Doc& d) { return *core::json_write(d); }

struct Fixture {
  vumo::test::TempDir dir;
  std::shared_ptr<app::testing::FakeCredentialStore> store = std::make_shared<app::testing::FakeCredentialStore>();
  app::AppStateRef state;
  Fixture() {
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "data");
    state = app::create_app_state(dir / "config", dir / "data", store, kService);
  }
};
}  // namespace

TEST(SharedRoutines, ComparePinnedKeys) {
  core::Contact c;
  c.name = "bob";
  c.seq_id = "7";
  c.signing_key = "S";
  struct Row {
    std::optional<app::PinnedRecord> record;
    KeyStatus expected;
    const char* json;
  };
  using K = KeyStatus::Kind;
  const Row rows[] = {
      {std::nullopt, {K::Gone}, R"({"status":"gone"})"},
      {app::PinnedRecord{"S", std::nullopt, "7"}, {K::Unchanged}, R"({"status":"unchanged"})"},
      {app::PinnedRecord{"S", std::nullopt, "8"}, {K::KeysChanged, false, false},
       R"({"status":"keys_changed","signing_changed":false,"encryption_changed":false})"},
      {app::PinnedRecord{"S", "E", "7"}, {K::KeysChanged, false, true},
       R"({"status":"keys_changed","signing_changed":false,"encryption_changed":true})"},
      {app::PinnedRecord{std::nullopt, std::nullopt, "7"}, {K::KeysChanged, true, false},
       R"({"status":"keys_changed","signing_changed":true,"encryption_changed":false})"},
      {app::PinnedRecord{"S ", "E", "7"}, {K::KeysChanged, true, true},
       R"({"status":"keys_changed","signing_changed":true,"encryption_changed":true})"},
  };
  for (const auto& r : rows) {
    const auto status = app::compare_pinned_keys(c, r.record);
    EXPECT_EQ(status, r.expected) << r.json;
    EXPECT_EQ(text(app::key_status_doc(status)), r.json);
  }
  EXPECT_EQ(text(app::key_status_doc(std::optional<KeyStatus>{})), "null");
}

TEST(SharedRoutines, RememberOwnName) {
  Fixture f;
  const auto names_json = f.dir / "data" / "names.json";
  app::test::LogCapture logs;
  app::remember_own_name(*f.state, "alice");
  EXPECT_TRUE(std::filesystem::exists(names_json));
  EXPECT_EQ(f.state->own_names(), std::vector<std::string>{"alice"});

  // Already known: no write, no log.
  std::filesystem::remove(names_json);
  app::remember_own_name(*f.state, "alice");
  EXPECT_FALSE(std::filesystem::exists(names_json));
  EXPECT_TRUE(logs.records().empty());

  // A failed write is logged and the name kept in memory.
  std::filesystem::create_directories(names_json / "in-the-way");
  app::remember_own_name(*f.state, "bob");
  EXPECT_TRUE(logs.has("cannot save own name"));
  EXPECT_EQ(f.state->own_names().size(), 2u);
}

TEST(SharedRoutines, ReplyViewsWriteU64MaxInFull) {
  Fixture f;
  {
    auto inner = f.state->state_write();
    inner->settings.lock.after_minutes = UINT64_MAX;
    inner->settings.node.timeout_secs = UINT64_MAX;
    inner->settings.node.url = "http://node.example:1";
    inner->settings.own_hub.retention_days = UINT64_MAX;
  }
  EXPECT_EQ(text(app::lock_status_doc(app::lock_status_view(*f.state))),
            R"({"state":"off","after_minutes":18446744073709551615})");

  const auto view = app::settings_view(*f.state);
  EXPECT_EQ(view.default_url, "http://127.0.0.1:6002");
  const std::string settings = text(app::settings_view_doc(view));
  EXPECT_NE(settings.find(R"("timeout_secs":18446744073709551615)"), std::string::npos) << settings;
  EXPECT_TRUE(settings.ends_with(R"(,"has_secret":false,"secret_storage":"keychain","default_url":"http://127.0.0.1:6002"})"))
      << settings;
  EXPECT_TRUE(settings.starts_with(R"({"node":{"url":"http://node.example:1",)")) << settings;

  // A store that cannot make the entry reports session_only even with no secret held.
  Fixture g;
  g.store->state().available = false;
  auto state = app::create_app_state(g.dir / "config", g.dir / "data", g.store, kService);
  EXPECT_EQ(app::settings_view(*state).secret_storage, app::SecretStorage::SessionOnly);

  auto hub = app::own_hub_status_view(*f.state);
  EXPECT_EQ(text(app::own_hub_status_doc(hub)).substr(0, 58),
            R"({"running":false,"url":null,"data_dir":null,"in_use":false)");
  EXPECT_NE(text(app::own_hub_status_doc(hub)).find("18446744073709551615"), std::string::npos);
}

TEST(SharedRoutines, OwnHubInUseIsAnExactMatch) {
  Fixture f;
  bool finished = false;
  {
    auto inner = f.state->state_write();
    inner->own_hub = app::OwnHubRunning{f.dir / "hub", "127.0.0.1:7777", [&] { return finished; }, [] {}};
  }
  const std::pair<std::vector<std::string>, bool> rows[] = {
      {{"http://127.0.0.1:7777"}, true},
      {{"http://127.0.0.1:7777/"}, false},
      {{"HTTP://127.0.0.1:7777"}, false},
      {{}, false}};
  for (const auto& [hubs, in_use] : rows) {
    ASSERT_TRUE(f.state->set_chat_settings({hubs, true}));
    const auto status = app::own_hub_status_view(*f.state);
    EXPECT_EQ(status.in_use, in_use);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.url, "http://127.0.0.1:7777");
    EXPECT_EQ(status.data_dir, (f.dir / "hub").string());
  }
  finished = true;
  EXPECT_FALSE(app::own_hub_status_view(*f.state).running);
}

TEST(SharedRoutines, Lookups) {
  EXPECT_EQ(app::find_bitnames_address({{"BitNames", "x"}, {"btc", "y"}, {"bitnames", "z"}, {"bitnames", "w"}}),
            (app::PaymentEntry{"bitnames", "z"}));
  EXPECT_FALSE(app::find_bitnames_address({{"BITNAMES", "x"}, {"bitnames ", "y"}}));

  core::AddressBook book;
  core::Contact carol;
  carol.name = "carol";
  book.contacts["carol"] = carol;
  const auto hc = core::blake3_hash(std::string_view("carol"));
  EXPECT_EQ(app::name_for_hash(hc, {}, book), "carol");
  EXPECT_EQ(app::name_for_hash(hc, {{hc, "known first"}}, book), "known first");
  EXPECT_FALSE(app::name_for_hash(core::blake3_hash(std::string_view("dave")), {{hc, "x"}}, book));
}
