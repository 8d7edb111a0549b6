/*
 * Exercises routines that work on the app state: comparing pinned contact keys with the node's
 * record, remembering own names, building status and settings replies, judging signers and locking
 * after idle time. Most tests create a state over a temporary folder and a fake credential store,
 * change it, then check the returned value, the reply JSON, the log or the files on disk. Node
 * lookups go to an in-memory node handed over through a factory, so its records and its failures
 * can be changed between calls. Tests that store contacts in the state or use the vault key run
 * the startup stage first.
 */
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "vumo/services/log.hpp"
#include "test_support.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/storage/lock_file.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"

using namespace vumo;
using app::KeyStatus;

namespace {
constexpr const char* kRoutinesService = "app.vumo.Vumo.test";
std::string doc_text(const core::Doc& d) { return *core::json_write(d); }

struct RoutinesFixture {
  // Declared first and so destroyed last, after the state that was created over its folders.
  vumo::test::TempDir dir;
  std::shared_ptr<app::testing::FakeCredentialStore> store = std::make_shared<app::testing::FakeCredentialStore>();
  app::AppStateRef state;
  RoutinesFixture() {
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "data");
    state = app::create_app_state(dir / "config", dir / "data", store, kRoutinesService);
  }
};
}  // namespace

// A contact's pins are its seq_id, signing key and encryption key. A difference in one of them
// gives KeysChanged, and the two flags tell which key differs.
TEST(SharedRoutines, ComparePinnedKeys) {
  core::Contact c;
  c.name = "bob";
  c.seq_id = "7";
  c.signing_key = "S";
  struct Row {
    std::optional<core::NameRecord> record;
    KeyStatus expected;
    const char* json;
  };
  using K = KeyStatus::Kind;
  // A new seq_id alone, 8 against the pinned 7, is KeysChanged with both flags false. Keys are
  // compared exactly, so "S " differs from "S", and a key the record no longer has counts as
  // changed. bob has no encryption key pinned, so a record with "E" sets encryption_changed.
  const Row rows[] = {
      {std::nullopt, {K::Gone}, R"({"status":"gone"})"},
      {core::NameRecord{"7", "S", std::nullopt}, {K::Unchanged}, R"({"status":"unchanged"})"},
      {core::NameRecord{"8", "S", std::nullopt}, {K::KeysChanged, false, false},
       R"({"status":"keys_changed","signing_changed":false,"encryption_changed":false})"},
      {core::NameRecord{"7", "S", "E"}, {K::KeysChanged, false, true},
       R"({"status":"keys_changed","signing_changed":false,"encryption_changed":true})"},
      {core::NameRecord{"7", std::nullopt, std::nullopt}, {K::KeysChanged, true, false},
       R"({"status":"keys_changed","signing_changed":true,"encryption_changed":false})"},
      {core::NameRecord{"7", "S ", "E"}, {K::KeysChanged, true, true},
       R"({"status":"keys_changed","signing_changed":true,"encryption_changed":true})"},
  };
  for (const auto& r : rows) {
    const auto status = app::compare_pinned_keys(c, r.record);
    EXPECT_EQ(status, r.expected) << r.json;
    EXPECT_EQ(doc_text(app::key_status_doc(status)), r.json);
  }
  // Having no status at all, as opposed to Gone, is written as null.
  EXPECT_EQ(doc_text(app::key_status_doc(std::optional<KeyStatus>{})), "null");
}

TEST(SharedRoutines, RememberOwnName) {
  RoutinesFixture f;
  const auto names_json = f.dir / "data" / "names.json";
  vumo::test::LogCapture logs;
  app::remember_own_name(*f.state, "alice");
  EXPECT_TRUE(std::filesystem::exists(names_json));
  EXPECT_EQ(f.state->own_names(), std::vector<std::string>{"alice"});

  // Already known: no write, no log.
  std::filesystem::remove(names_json);
  // The file was just removed, so a second write would bring it back and be noticed.
  app::remember_own_name(*f.state, "alice");
  EXPECT_FALSE(std::filesystem::exists(names_json));
  EXPECT_TRUE(logs.records().empty());

  // A failed write is logged and the name kept in memory.
  std::filesystem::create_directories(names_json / "in-the-way");
  // names.json is now a folder with something in it, which a file cannot replace.
  app::remember_own_name(*f.state, "bob");
  EXPECT_TRUE(logs.has("cannot save own name"));
  EXPECT_EQ(f.state->own_names().size(), 2u);
}

// UINT64_MAX fits neither a signed 64-bit integer nor, without loss, a double, so these replies
// show that the counts are written as full unsigned integers.
TEST(SharedRoutines, ReplyViewsWriteU64MaxInFull) {
  RoutinesFixture f;
  {
    auto inner = f.state->state_write();
    inner->settings.lock.after_minutes = UINT64_MAX;
    inner->settings.node.timeout_secs = UINT64_MAX;
    inner->settings.node.url = "http://node.example:1";
    inner->settings.own_hub.retention_days = UINT64_MAX;
  }
  EXPECT_EQ(doc_text(app::lock_status_doc(app::lock_status_view(*f.state))),
            R"({"state":"off","after_minutes":18446744073709551615})");

  const auto view = app::settings_view(*f.state);
  EXPECT_EQ(view.default_url, "http://127.0.0.1:6002");
  const std::string settings = *app::settings_view_to_json(view);
  EXPECT_NE(settings.find(R"("timeout_secs":18446744073709551615)"), std::string::npos) << settings;
  EXPECT_TRUE(settings.ends_with(R"(,"has_secret":false,"secret_storage":"keychain","default_url":"http://127.0.0.1:6002"})"))
      << settings;
  EXPECT_TRUE(settings.starts_with(R"({"node":{"url":"http://node.example:1",)")) << settings;

  // A store that cannot make the entry reports session_only even with no secret held.
  RoutinesFixture g;
  // Set before the second state is created, so that state starts with a store that is not
  // available.
  g.store->state().available = false;
  auto state = app::create_app_state(g.dir / "config", g.dir / "data", g.store, kRoutinesService);
  EXPECT_EQ(app::settings_view(*state).secret_storage, app::SecretStorage::SessionOnly);

  auto hub = app::own_hub_status_view(*f.state);
  // The expected prefix is 58 characters long. The keys after it are left out of this comparison,
  // and retention_days is looked for on its own below.
  EXPECT_EQ(doc_text(app::own_hub_status_doc(hub)).substr(0, 58),
            R"({"running":false,"url":null,"data_dir":null,"in_use":false)");
  EXPECT_NE(app::own_hub_status_to_json(hub)->find(R"("retention_days":18446744073709551615)"), std::string::npos);
}

TEST(SharedRoutines, OwnHubInUseIsAnExactMatch) {
  RoutinesFixture f;
  bool finished = false;
  {
    auto inner = f.state->state_write();
    // The first callback tells whether the hub has ended: the view reports running until it
    // returns true. It refers to finished, so the test ends the hub by setting that flag.
    inner->own_hub = app::OwnHubRunning{f.dir / "hub", "127.0.0.1:7777", [&] { return finished; }, [] {}, "", false};
  }
  // in_use compares the hub's URL with the chat hubs as plain text. A trailing slash or an
  // upper-case scheme names the same address but is no match.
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
  // The first entry named exactly bitnames wins: BitNames is passed over, and z is taken before w.
  EXPECT_EQ(app::find_bitnames_address({{"BitNames", "x"}, {"btc", "y"}, {"bitnames", "z"}, {"bitnames", "w"}}),
            (app::PaymentEntry{"bitnames", "z"}));
  EXPECT_FALSE(app::find_bitnames_address({{"BITNAMES", "x"}, {"bitnames ", "y"}}));

  core::AddressBook book;
  core::Contact carol;
  carol.name = "carol";
  book.contacts["carol"] = carol;
  const auto hc = core::blake3_hash(std::string_view("carol"));
  // A contact is found by the hash of its name. The known pairs come first, so "known first" wins
  // over carol although both match, and a hash found in neither gives nothing.
  EXPECT_EQ(app::name_for_hash(hc, {}, book), "carol");
  EXPECT_EQ(app::name_for_hash(hc, {{hc, "known first"}}, book), "known first");
  EXPECT_FALSE(app::name_for_hash(core::blake3_hash(std::string_view("dave")), {{hc, "x"}}, book));
}

namespace {
// The node's name records in memory, counting the lookups.
class RecordNode final : public core::NodeAccess {
 public:
  std::map<core::Hash32, core::NameRecord> records;
  // While set, lookups fail even if a record exists, but they are still counted.
  bool unreachable = false;
  int calls = 0;
  Result<std::optional<core::NameRecord>, core::NodeFailure> bitname_data(const core::Hash32& hash) override {
    ++calls;
    if (unreachable) return Unexpected(core::NodeFailure::from(rpc::RpcError::unreachable("http://127.0.0.1:1/", "refused")));
    auto it = records.find(hash);
    // An absent record is a success with an empty optional, which callers must tell apart from a
    // failure.
    if (it == records.end()) return std::optional<core::NameRecord>{};
    return std::optional<core::NameRecord>(it->second);
  }
  Result<std::string, core::NodeFailure> sign_arbitrary_msg(std::string_view, std::string_view) override {
    return Unexpected(core::NodeFailure{});
  }
  Result<core::Bytes, core::NodeFailure> decrypt_msg(std::string_view, std::string_view) override {
    return Unexpected(core::NodeFailure{});
  }
};
// Records are keyed by the BLAKE3 hash of the name, so a record stored under hash_of("bob") is the
// one found for bob.
core::Hash32 hash_of(std::string_view name) { return core::blake3_hash(name); }
}  // namespace

TEST(SharedRoutines, CheckNameKeysAndSignerVerdicts) {
  RoutinesFixture f;
  app::Runtime runtime(1, 1);
  app::run_startup_stage(*f.state, runtime);
  auto node = std::make_shared<RecordNode>();
  // Ignores the client it is given and returns the same node each time, so calls adds up over the
  // test and changes to records show in the next lookup.
  const app::NodeAccessFactory factory = [&](const rpc::RpcClientRef&) { return node; };
  core::Contact bob;
  bob.name = "bob";
  bob.seq_id = "3";
  bob.signing_key = "SB";
  ASSERT_TRUE(f.state->update_contacts([&](core::AddressBook& b) { core::address_book_put_contact(b, bob); }));
  app::remember_own_name(*f.state, "alice");

  // Not a contact: no node call.
  EXPECT_FALSE(app::check_name_keys(*f.state, "carol", factory));
  EXPECT_EQ(node->calls, 0);
  EXPECT_EQ(app::check_name_keys(*f.state, "bob", factory), (KeyStatus{KeyStatus::Kind::Gone}));
  node->records[hash_of("bob")] = {"3", "SB", std::nullopt};
  // The record equals bob's pins, so the result is the default KeyStatus, which is Unchanged.
  EXPECT_EQ(app::check_name_keys(*f.state, "bob", factory), KeyStatus{});
  node->unreachable = true;
  // A failed lookup gives no status rather than Gone: an unreachable node says nothing about the
  // name.
  EXPECT_FALSE(app::check_name_keys(*f.state, "bob", factory));
  node->unreachable = false;

  using V = core::SignerVerdict::Kind;
  struct Row {
    V kind;
    std::string name;
    std::vector<std::string> matching;
    bool valid;
    bool trusted;
    std::vector<std::string> known;
    bool has_contact;
  };
  const auto hex = [](std::string_view n) { return core::hex_encode_32(hash_of(n)); };
  // trusted needs both the Verified kind and a valid signature, as the first three rows show. In
  // the Unclaimed rows, text that is not hex and hashes that belong to no contact or own name are
  // dropped. The rest keep the order they came in, so bob is listed before alice, and the contact
  // is the one found through bob's hash.
  const Row rows[] = {
      {V::Verified, "bob", {}, true, true, {}, true},
      {V::Verified, "bob", {}, false, false, {}, true},
      {V::KeyMismatch, "bob", {}, true, false, {}, true},
      {V::UnknownName, "zed", {}, true, false, {}, false},
      {V::Unclaimed, "", {hex("nobody"), "not hex"}, true, false, {}, false},
      {V::Unclaimed, "", {hex("nobody"), hex("bob"), hex("alice")}, true, false, {"bob", "alice"}, true},
  };
  for (const auto& r : rows) {
    core::SignatureCheck outcome;
    outcome.signer.kind = r.kind;
    outcome.signer.name = r.name;
    outcome.signer.matching_names = r.matching;
    outcome.signature_valid = r.valid;
    const auto verdict = app::signer_verdict(*f.state, outcome, factory);
    EXPECT_EQ(verdict.trusted, r.trusted) << r.name;
    EXPECT_EQ(verdict.known_matches, r.known) << r.name;
    EXPECT_EQ(verdict.contact.has_value(), r.has_contact) << r.name;
  }

  // A hash that is both an own name and a contact lists the own name.
  app::remember_own_name(*f.state, "bob");
  core::SignatureCheck both;
  both.signer.kind = V::Unclaimed;
  both.signer.matching_names = {hex("bob")};
  // bob must appear once, not once as an own name and again as a contact.
  EXPECT_EQ(app::signer_verdict(*f.state, both, factory).known_matches, std::vector<std::string>{"bob"});

  // The outer trust of a file includes its content; the inner one does not.
  app::FileVerifyOutcome file;
  file.outcome.signer.kind = V::Verified;
  file.outcome.signer.name = "bob";
  file.outcome.signature_valid = true;
  file.content_matches = false;
  // The signature is valid and bob is verified, but content_matches is false, so only the outer
  // verdict loses its trust.
  const auto checked = app::file_signer_verdict(*f.state, file, factory);
  EXPECT_FALSE(checked.trusted);
  EXPECT_TRUE(checked.verification.trusted);
}

TEST(SharedRoutines, IdleLockPass) {
  RoutinesFixture f;
  app::Runtime runtime(1, 1);
  app::run_startup_stage(*f.state, runtime);
  const auto key = *f.state->current_vault_key();
  const std::uint64_t t0 = 1'000'000'000;
  struct Row {
    std::uint64_t minutes;
    bool lock_file;
    std::uint64_t last;
    std::uint64_t now;
    bool locks;
  };
  // The limit is inclusive: 5 minutes are 300000 ms, so 299999 ms idle does not lock and 300000
  // does. In the row with the clock set back, a wrapped difference would look like a huge idle
  // time and lock. In the last row, a wrapped product of UINT64_MAX and 60000 would be 2^64 -
  // 60000, less than the idle time, and would lock too.
  const Row rows[] = {
      {0, true, 0, t0, false},                       // no idle lock
      {5, false, 0, t0, false},                      // no lock file: Off
      {5, true, t0, t0 + 5 * 60'000 - 1, false},     // not yet
      {5, true, t0, t0 + 5 * 60'000, true},          // due
      {5, true, t0 + 10, t0, false},                 // clock went back: floored at 0
      {5, true, 0, t0, true},                        // never touched
      {UINT64_MAX, true, 0, UINT64_MAX, false},      // never due
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(f.state->set_lock_after_minutes(r.minutes));
    if (r.lock_file) {
      ASSERT_TRUE(app::write_lock_file(f.dir / "data", core::Bytes{1}));
    } else {
      ASSERT_TRUE(app::remove_lock_file(f.dir / "data"));
    }
    // An earlier row may have locked the state, so the key is put back first. The activity time is
    // set after that, so the pass sees the row's own value.
    f.state->unlock_state(key);
    f.state->state_write()->last_activity_ms = r.last;
    EXPECT_EQ(app::idle_lock_pass(*f.state, r.now), r.locks) << r.minutes << " " << r.now;
    // Locking drops the vault key, so its presence must agree with the returned value.
    EXPECT_EQ(f.state->current_vault_key().has_value(), !r.locks);
  }
  // Already locked: nothing to do.
  EXPECT_FALSE(app::idle_lock_pass(*f.state, UINT64_MAX));
}
