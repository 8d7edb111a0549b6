// Saved contacts, name lookups, the passphrase lock and the encrypted backup end to end:
// vumo-headless as a process against the fake node as a process, with the credential store kept
// in a file, the vault files sealed with real keys, and restarts between the steps.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "answer_texts.hpp"
#include "fake_node_fixture.hpp"
#include "headless_session.hpp"
#include "test_support.hpp"
#include "vault_fixture.hpp"
#include "vumo/app/storage/credentials.hpp"
#include "vumo/app/storage/vault.hpp"
#include "vumo/core/address_book.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/backup.hpp"
#include "vumo/core/history.hpp"
#include "vumo/core/json.hpp"
#include "vumo/headless/file_credential_store.hpp"
#include "vumo/services/files.hpp"

namespace vumo::headless {
namespace {

namespace fs = std::filesystem;
using core::Value;
using testing::error_json;
using testing::hash_hex;
using testing::HeadlessSession;
using testing::json_text;
using testing::parsed_json;
using testing::stored_message;

// The path on the fake node that sessions use as their wallet unless a test gives another URL.
// Names laid with this path come back from lookup_name with is_mine true, and names laid at
// another path such as /bob with false.
constexpr const char* kWallet = "/w";
// Compared as part of a whole error answer, so it has to match the program's wording to the
// letter.
const std::string kBackupKeychainWait = "Vumo is still waiting for access to your keychain; try again in a moment.";
// 21 characters, well over the 12 that lock_set asks for, so a refusal in a test that uses it has
// some other cause than the passphrase's length.
const std::string kPassphrase = "correct horse battery";

// The two public keys of one wallet path, as text. In a name's record, svk goes under
// signing_pubkey and enc under encryption_pubkey.
struct Keys {
  std::string svk;
  std::string enc;
};

// Fixture that holds one vumo-headless session at a time in session_, over a directory that
// outlives it. Restarting within a test therefore keeps the vaults, the credential file and the
// lock, and that is how the tests check what was really saved. The chain side is changed through
// the static helpers, which talk to the fake node directly and not through the session.
class ContactsLockBackup : public testing::VaultSessionTest {
 protected:

  // Calls the fake node as the wallet at `path`. A failed call is recorded as a test failure and
  // gives a null Value. The error text in the message is read only when the check fails, because
  // gtest evaluates what is streamed in that case alone.
  static Value call_at(const std::string& path, const std::string& method, const Value& params = Value::array()) {
    auto c = client_at(url(path));
    auto r = rpc::call_value(*c, method, params);
    EXPECT_TRUE(r.has_value()) << method << ": " << r.error().display();
    return r ? *r : Value();
  }
  // Asks the wallet for fresh keys on each call, so two calls for one path do not give the same
  // pair. The braces evaluate from left to right, which puts the verifying key into svk and the
  // encryption key into enc.
  static Keys new_keys(const std::string& path) {
    return {call_at(path, "get_new_verifying_key").get<std::string>(),
            call_at(path, "get_new_encryption_key").get<std::string>()};
  }
  // Puts a name with its record on the fake chain, or replaces the record when the name is already
  // there, which is how a test lets the chain move on. An empty path or seq_id is left out of the
  // request instead of being sent as an empty string.
  static void lay_name(const std::string& name, const Value& record, const std::string& path = "",
                       const std::string& seq_id = "") {
    Value p = {{"name", name}, {"record", record}};
    if (!path.empty()) p["path"] = path;
    if (!seq_id.empty()) p["seq_id"] = seq_id;
    control("fake_name", p);
  }

  // Stops the running session (if any) and starts another.
  HeadlessSession& start(const std::vector<std::string>& env = {}, std::string node_url = {}) {
    // The old process goes before the settings are written, so that two sessions never share the
    // directory. This also ends every HeadlessSession reference taken earlier: after a start, use
    // the returned one or *session_.
    session_.reset();
    // An empty node_url means the usual wallet path. Settings are written anew on each start, so a
    // value that a session saved there, such as the lock's idle time, has to be read before the
    // next start.
    write_settings(node_settings(node_url.empty() ? url(kWallet) : node_url));
    return restart(env);
  }
  // With the credential file, once the stores are open.
  HeadlessSession& start_ready(std::string node_url = {}) {
    // The difference to a plain start() is the credential file: without it the session holds no
    // vault key and its contacts storage is session_only.
    auto& h = start({keychain_env()}, std::move(node_url));
    // Before this event the contacts commands answer that storage is still loading and edits are
    // refused, so a test that went on earlier would depend on timing.
    h.wait_for_line(R"({"event":"keychain-ready")");
    return h;
  }

  Value overview(HeadlessSession& h, int id) {
    const auto a = h.call(id, "contacts_overview", "{}");
    EXPECT_TRUE(a.ok) << a.json;
    return parsed_json(a.json);
  }
  // Gives the answer's text whether the command succeeded or failed, so one comparison covers both
  // results and an error can be checked against error_json() as a whole.
  std::string call_json(HeadlessSession& h, int id, const std::string& cmd, const Value& args) {
    return h.call(id, cmd, args.dump()).json;
  }
};

Value status(const std::string& s) { return Value{{"status", s}}; }
// Both flags may be false: that is the verdict for a record that moved on, for example to a new
// sequence id, while its two keys stayed the same.
Value changed(bool signing, bool encryption) {
  return Value{{"encryption_changed", encryption}, {"signing_changed", signing}, {"status", "keys_changed"}};
}

TEST_F(ContactsLockBackup, VerdictsFollowTheChainInEveryView) {
  // carol gets no keys on purpose. Her empty record covers the contact for whom there is nothing
  // to pin and nothing to compare.
  const Keys alice = new_keys("/alice"), bob = new_keys("/bob"), dave = new_keys("/dave"), erin = new_keys("/erin");
  lay_name("alice", {{"signing_pubkey", alice.svk}, {"encryption_pubkey", alice.enc}});
  lay_name("bob", {{"signing_pubkey", bob.svk}, {"encryption_pubkey", bob.enc}}, "", "3");
  lay_name("carol", Value::object());
  lay_name("dave", {{"signing_pubkey", dave.svk}, {"encryption_pubkey", dave.enc}});
  lay_name("erin", {{"signing_pubkey", erin.svk}, {"encryption_pubkey", erin.enc}});

  auto& h = start_ready();
  int id = 1;
  for (const char* name : {"alice", "bob", "carol", "dave", "erin"}) {
    // Each contact is pinned to the record the chain holds at this moment, so the verdict right
    // after adding has to be unchanged, also for carol without keys.
    const Value view = parsed_json(call_json(h, id++, "contact_add", {{"name", name}, {"note", ""}}));
    EXPECT_EQ(view["status"], status("unchanged")) << name;
  }
  // Adding a saved name again is allowed and takes over a note that is not blank, trimmed: \"
  // friend \" becomes \"friend\". The view is kept for later, when its added_at_ms must still be
  // the same.
  const Value bob_view = parsed_json(call_json(h, id++, "contact_add", {{"name", "bob"}, {"note", " friend "}}));
  EXPECT_EQ(bob_view["seq_id"], "3");
  EXPECT_EQ(bob_view["note"], "friend");

  // The chain moves on: bob's record changes without new keys, erin drops her signing key,
  // dave's name vanishes.
  lay_name("bob", {{"signing_pubkey", bob.svk}, {"encryption_pubkey", bob.enc}}, "", "7");
  // Leaving signing_pubkey out counts as a change of the signing key, not as an unknown value:
  // erin is expected with signing_changed true, encryption_changed false and a null current
  // signing key.
  lay_name("erin", {{"encryption_pubkey", erin.enc}});
  control("fake_forget_name", {{"name", "dave"}});

  // What the overview should say of one contact: its verdict and the keys the chain shows now,
  // with null for a key that is missing there or a name that is gone.
  struct Expect {
    std::string name;
    Value status;
    Value current_signing;
    Value current_encryption;
  };
  // The rows stand in the order in which the overview lists the contacts, since the loop below
  // compares by index. bob is the subtle one: his sequence id went from 3 to 7 with equal keys, so
  // he is keys_changed with both flags false.
  const std::vector<Expect> expected = {
      {"alice", status("unchanged"), alice.svk, alice.enc},
      {"bob", changed(false, false), bob.svk, bob.enc},
      {"carol", status("unchanged"), nullptr, nullptr},
      {"dave", status("gone"), nullptr, nullptr},
      {"erin", changed(true, false), nullptr, erin.enc},
  };
  const Value listed = overview(h, id++);
  EXPECT_EQ(listed["storage"], "encrypted");
  EXPECT_EQ(listed["error"], nullptr);
  // An ASSERT, because the loop indexes the list up to expected.size() and must not run over a
  // shorter one.
  ASSERT_EQ(listed["contacts"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const Value& v = listed["contacts"][i];
    EXPECT_EQ(v["name"], expected[i].name);
    EXPECT_EQ(v["status"], expected[i].status);
    EXPECT_EQ(v["current_signing_key"], expected[i].current_signing);
    EXPECT_EQ(v["current_encryption_key"], expected[i].current_encryption);
    // dave is no longer on the chain, so looking him up is an error without a contact verdict.
    // That answer is checked after the loop.
    if (expected[i].name != "dave") {
      const Value looked = parsed_json(call_json(h, id++, "lookup_name", {{"name", expected[i].name}}));
      EXPECT_EQ(looked["contact"], expected[i].status);
    }
  }
  EXPECT_EQ(call_json(h, id++, "lookup_name", {{"name", "dave"}}),
            error_json("not_found", "no BitName called `dave` is registered"));
  // Keys and fields are written in their fixed order.
  const std::string first = h.call(id++, "contacts_overview", "{}").json;
  // Checked on the raw text because the comparisons of parsed values above do not show the order
  // of the members. The match stops before the sequence id, whose value for alice the test did not
  // set.
  EXPECT_TRUE(first.starts_with(R"({"storage":"encrypted","error":null,"contacts":[{"name":"alice","seq_id":)")) << first;
  EXPECT_NE(first.find(R"(,"note":"","added_at_ms":)"), std::string::npos) << first;

  // Adding bob again re-pins the new sequence id and keeps his note and first-saved time.
  const Value repinned = parsed_json(call_json(h, id++, "contact_add", {{"name", "  bob "}, {"note", " "}}));
  EXPECT_EQ(repinned["seq_id"], "7");
  EXPECT_EQ(repinned["note"], "friend");
  EXPECT_EQ(repinned["added_at_ms"], bob_view["added_at_ms"]);
  // The same record gave keys_changed a moment ago. Adding again moved the pin from sequence id 3
  // to 7, so the verdict is measured against the new record.
  EXPECT_EQ(repinned["status"], status("unchanged"));
  // Trusting takes the chain's record as it stands, including what is absent: erin's pinned
  // signing key becomes null, and from then on its absence is no longer a change.
  const Value trusted = parsed_json(call_json(h, id++, "contact_trust_current_keys", {{"name", "erin"}}));
  EXPECT_EQ(trusted["signing_key"], nullptr);
  EXPECT_EQ(trusted["status"], status("unchanged"));
  EXPECT_EQ(call_json(h, id++, "contact_trust_current_keys", {{"name", "dave"}}),
            error_json("not_found", "no BitName called `dave` is registered"));

  // With the node stopped every contact is still listed, without verdicts.
  auto& offline = start_ready("http://127.0.0.1:" + std::to_string(test::unused_loopback_port()));
  // The five contacts come from the vault of the earlier session. An unreachable node says nothing
  // about a name, so the status is null here, which must stay distinct from \"gone\", the verdict
  // for a name the node answers it does not have.
  const Value unreachable = overview(offline, 1);
  ASSERT_EQ(unreachable["contacts"].size(), 5u);
  for (const auto& v : unreachable["contacts"]) {
    EXPECT_EQ(v["status"], nullptr) << v.dump();
    EXPECT_EQ(v["current_signing_key"], nullptr);
    EXPECT_EQ(v["current_encryption_key"], nullptr);
  }
}

TEST_F(ContactsLockBackup, StorageFollowsTheCredentialStore) {
  // alice exists on the chain, so the refusals of contact_add below come from the storage and not
  // from a failed lookup.
  lay_name("alice", Value::object());
  {
    // The credential store answers late: the stores are not open yet.
    auto& h = start({keychain_env(), "VUMO_HEADLESS_KEYCHAIN_DELAY_MS=4000"});
    // The delay of 4000 ms leaves room for the three calls before the key arrives. Reading is
    // answered at once with an empty list marked as loading, while the edits that follow are
    // refused, since an edit of that empty list could not be joined with what the vault holds.
    EXPECT_EQ(h.call(1, "contacts_overview", "{}").json,
              R"({"storage":"loading","error":null,"contacts":[],"blocked":[]})");
    EXPECT_EQ(h.call(2, "contact_add", R"({"name":"alice","note":""})").json, error_json("internal", kBackupKeychainWait));
    EXPECT_EQ(h.call(3, "contact_block", R"({"name":"alice"})").json, error_json("internal", kBackupKeychainWait));
    h.wait_for_line(R"({"event":"keychain-ready")");
  }
  // Stopped before the file is looked for, so a write that was still to come cannot slip in after
  // the check.
  session_.reset();
  EXPECT_FALSE(fs::exists(data() / "contacts.vault"));
  // No credential store at all: nothing can be saved, and an edit that would be gone at the next
  // start is refused, as a send is.
  auto& h = start();
  // The event also comes when there is no credential store. It says that the wait for the key is
  // over, not that a key was found.
  h.wait_for_line(R"({"event":"keychain-ready")");
  // The refusal names the file with its full path, so the text is built from this test's own data
  // folder.
  const std::string no_key = error_json("internal", "cannot write " + (data() / "contacts.vault").string() + ": no vault key is held");
  EXPECT_EQ(h.call(1, "contact_add", R"({"name":"alice","note":""})").json, no_key);
  EXPECT_EQ(h.call(2, "contact_block", R"({"name":"alice"})").json, no_key);
  EXPECT_EQ(h.call(3, "chat_allow", R"({"name":"alice","once":true})").json, no_key);
  const Value listed = overview(h, 4);
  // The refused commands left nothing in memory either: the list is empty, and not just missing
  // from the disk.
  EXPECT_EQ(listed["storage"], "session_only");
  EXPECT_EQ(listed["contacts"].size(), 0u);
  EXPECT_FALSE(fs::exists(data() / "contacts.vault"));
}

TEST_F(ContactsLockBackup, EditsTrimAsEachCommandSaysAndAnUnreadableStoreRefusesThem) {
  lay_name("alice", Value::object());
  auto& h = start_ready();
  ASSERT_TRUE(h.call(1, "contact_add", R"({"name":"alice","note":"first"})").ok);
  // One command of a running sequence, with its exact answer and the block list expected after it.
  // The rows build on each other, so one cannot be moved or dropped without going through those
  // that follow.
  struct Step {
    std::string cmd;
    Value args;
    std::string answer;
    std::vector<std::string> blocked;  // afterwards
  };
  // contact_set_note and contact_remove take the name as given, so \" alice\" matches nobody: the
  // first reports it, the second answers null and removes nothing. The block commands trim: \"
  // carol \" is stored as \"carol\" and \"carol \" unblocks it. alice is blocked after carol but
  // listed before her. U+0085 is a control character outside ASCII, two bytes in UTF-8.
  const std::vector<Step> steps = {
      {"contact_set_note", {{"name", " alice"}, {"note", "x"}}, error_json("not_found", "` alice` is not in your contacts"), {}},
      {"contact_remove", {{"name", " alice"}}, "null", {}},
      {"contact_block", {{"name", "  carol "}}, "null", {"carol"}},
      {"contact_block", {{"name", "alice"}}, "null", {"alice", "carol"}},
      {"contact_unblock", {{"name", "carol "}}, "null", {"alice"}},
      {"contact_block", {{"name", "   "}}, error_json("invalid_input", "Enter a BitName."), {"alice"}},
      {"contact_block", {{"name", "ca\u0085rol"}}, error_json("invalid_input", "A BitName cannot contain control characters."), {"alice"}},
      {"contact_unblock", {{"name", "   "}}, "null", {"alice"}},
      {"contact_set_note", {{"name", "alice"}, {"note", "  second  "}}, "null", {"alice"}},
  };
  int id = 2;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.cmd + " " + s.args.dump());
    EXPECT_EQ(call_json(h, id++, s.cmd, s.args), s.answer);
    const Value listed = overview(h, id++);
    EXPECT_EQ(listed["blocked"], Value(s.blocked));
    // alice stays saved through the whole sequence: removing \" alice\" did not touch her, and
    // blocking a contact does not remove it.
    ASSERT_EQ(listed["contacts"].size(), 1u);
  }
  // Saved and blocked at once; the edits are in the vault after a restart.
  start_ready();
  const Value saved = overview(*session_, 1);
  EXPECT_EQ(saved["contacts"][0]["note"], "second");
  EXPECT_EQ(saved["blocked"], Value::array({"alice"}));

  // A contacts file that no longer opens: every edit is refused and the file is left alone.
  session_.reset();
  const std::string damaged = "this is not a sealed vault";
  // The stream is a temporary, so the bytes are written and the file closed at the end of this
  // statement, before the next session opens it.
  std::ofstream(data() / "contacts.vault", std::ios::binary | std::ios::trunc) << damaged;
  auto& broken = start_ready();
  const Value listed = overview(broken, 1);
  ASSERT_TRUE(listed["error"].is_string()) << listed.dump();
  // Built from the error that the overview reports, so the test also requires that each refused
  // edit gives the same cause as the overview does.
  const std::string refusal =
      error_json("internal", "Your saved contacts couldn't be opened, so changes are not saved: " +
                                 listed["error"].get<std::string>());
  const std::vector<std::pair<std::string, Value>> edits = {
      {"contact_add", {{"name", "alice"}, {"note", ""}}},  {"contact_set_note", {{"name", "alice"}, {"note", "n"}}},
      {"contact_remove", {{"name", "alice"}}},             {"contact_block", {{"name", "bob"}}},
      {"contact_unblock", {{"name", "alice"}}},
  };
  id = 2;
  for (const auto& [cmd, args] : edits) EXPECT_EQ(call_json(broken, id++, cmd, args), refusal) << cmd;
  // Keeping the bytes matters: an edit saved over a file that does not open would replace the
  // user's contacts with a list holding just that edit.
  EXPECT_EQ(test::read_file(data() / "contacts.vault"), damaged);
}

TEST_F(ContactsLockBackup, LookupTrimsJudgesHoldingAndRemembersRecentNames) {
  const std::string commitment(64, 'a');
  // Laid at the session's own wallet path, with bob at another one, so the two lookups differ in
  // is_mine.
  lay_name("alice", {{"commitment", commitment}, {"paymail_fee_sats", 25}}, kWallet);
  lay_name("bob", Value::object(), "/bob");
  auto& h = start_ready();
  const std::string alice = h.call(1, "lookup_name", R"({"name":" alice  "})").json;
  const Value a = parsed_json(alice);
  // The start and the end are matched separately because the sequence id and the fields after it
  // are not fixed by this test. What is fixed is the trimmed name, its hash and the order of the
  // fields around that gap.
  EXPECT_TRUE(alice.starts_with(R"({"name":"alice","hash":")" + hash_hex("alice") + R"(","seq_id":)")) << alice;
  EXPECT_TRUE(alice.ends_with(R"(,"socket_addr_v4":null,"socket_addr_v6":null,"commitment":")" + commitment +
                              R"(","paymail_fee_sats":25,"is_mine":true,"contact":null})"))
      << alice;
  const Value b = parsed_json(h.call(2, "lookup_name", R"({"name":"bob"})").json);
  EXPECT_EQ(b["commitment"], nullptr);
  EXPECT_EQ(b["paymail_fee_sats"], nullptr);
  EXPECT_EQ(b["is_mine"], false);
  // The latest name comes first: alice was looked up before bob.
  EXPECT_EQ(h.call(3, "name_suggestions", "{}").json, R"(["bob","alice"])");
  // Looking alice up again moves her to the front instead of listing her twice.
  EXPECT_TRUE(h.call(4, "lookup_name", R"({"name":"alice"})").ok);
  EXPECT_EQ(h.call(5, "name_suggestions", "{}").json, R"(["alice","bob"])");
  // Failed lookups remember nothing.
  EXPECT_EQ(h.call(6, "lookup_name", R"({"name":"ghost"})").json,
            error_json("not_found", "no BitName called `ghost` is registered"));
  EXPECT_EQ(h.call(7, "lookup_name", R"({"name":"  "})").json, error_json("invalid_input", "Enter a BitName."));
  EXPECT_EQ(h.call(8, "name_suggestions", "{}").json, R"(["alice","bob"])");
  // A wallet that cannot be listed does not fail the lookup.
  script({{"method", "get_wallet_utxos"}, {"times", 1}, {"error", {{"code", -32000}, {"message", "busy"}}}});
  // alice was is_mine true in the first lookup. With the scripted error on the one
  // get_wallet_utxos call the lookup still succeeds, but ownership falls back to false.
  EXPECT_EQ(parsed_json(h.call(9, "lookup_name", R"({"name":"alice"})").json)["is_mine"], false);

  control("fake_names", {{"count", 51}, {"prefix", "n"}});
  // 51 lookups, n0 to n50, under the ids 10 to 60, so the id 70 used below is free.
  for (int i = 0; i <= 50; ++i)
    ASSERT_TRUE(h.call(10 + i, "lookup_name", Value{{"name", "n" + std::to_string(i)}}.dump()).ok) << i;
  // The list holds 50 names, latest first. After n50 the oldest entries have dropped out: n0 as
  // well as alice and bob from before, which leaves n50 down to n1.
  std::vector<std::string> recent;
  for (int i = 50; i >= 1; --i) recent.push_back("n" + std::to_string(i));
  EXPECT_EQ(parsed_json(h.call(70, "name_suggestions", "{}").json), Value(recent));
}

TEST_F(ContactsLockBackup, PassphraseLockMovesTheKeyAndSurvivesRestarts) {
  core::AddressBook book;
  book.contacts["alice"] = {"alice", "1", std::nullopt, std::nullopt, "note", 5};
  core::History history;
  history.conversations["bob"].messages = {stored_message("m1", false, "hi", 1), stored_message("m2", true, "hello", 2)};
  seed_vault(history, book);
  // A copy of the key the vaults are sealed with. The test uses it below to write a contacts vault
  // itself, which the session can then open.
  const app::VaultKey key = key_;
  // Twelve characters but 24 bytes in UTF-8: exactly at the minimum when counted in characters.
  const std::string twelve_two_byte = "éééééééééééé";
  {
    auto& h = start_ready();
    // Eleven characters, one below the minimum. The next call has twelve characters, all of them
    // spaces, and is refused as blank instead of short.
    EXPECT_EQ(h.call(1, "lock_set", R"({"passphrase":"12345678901"})").json,
              error_json("invalid_input", "Use at least 12 characters. This is the only thing standing between "
                                          "someone at your machine and every conversation in it."));
    EXPECT_EQ(h.call(2, "lock_set", R"({"passphrase":"            "})").json,
              error_json("invalid_input", "Choose a passphrase. Without one there is nothing protecting the file."));
    // The refused attempts must have moved nothing: there is no lock file, and the key is still in
    // the credential file. Were it removed too early, the next start could not open the vaults.
    EXPECT_FALSE(fs::exists(data() / "vault-lock.vumo"));
    EXPECT_NE(test::read_file(keychain()).find("vault-key-v1"), std::string::npos);
    EXPECT_EQ(call_json(h, 3, "lock_set", {{"passphrase", twelve_two_byte}}), R"({"state":"unlocked","after_minutes":0})");
    // Setting the lock takes the plain key out of the credential file. From here on the way to it
    // after a restart is the lock file together with the passphrase.
    EXPECT_EQ(test::read_file(keychain()).find("vault-key-v1"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((data() / "vault-lock.vumo").c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the lock file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(call_json(h, 4, "lock_set", {{"passphrase", kPassphrase}}),
              error_json("invalid_input", "A lock is already set. Remove it first to choose a different passphrase."));
    // The key stays held until the next start.
    EXPECT_EQ(overview(h, 5)["contacts"].size(), 1u);
  }
  {
    // Uses start() and not start_ready(), because the first event is itself under test: \"locked\"
    // has to come before \"keychain-ready\", and both waits take whatever event comes next.
    auto& h = start({keychain_env()});
    EXPECT_EQ(h.wait_for_line(R"({"event":)"), R"({"event":"locked","payload":null})");
    EXPECT_TRUE(h.wait_for_line(R"({"event":)").starts_with(R"({"event":"keychain-ready")"));
    // While locked the contacts are not shown at all, although the vault on disk still holds
    // alice.
    EXPECT_EQ(overview(h, 1)["contacts"], Value::array());
    EXPECT_EQ(h.call(2, "lock_status", "{}").json, R"({"state":"locked","after_minutes":0})");
    EXPECT_EQ(h.call(3, "unlock", R"({"passphrase":"not the passphrase"})").json,
              error_json("wrong_passphrase", "that passphrase doesn't open this backup, or the file has been altered"));
    EXPECT_EQ(h.call(4, "lock_status", "{}").json, R"({"state":"locked","after_minutes":0})");
    EXPECT_EQ(call_json(h, 5, "unlock", {{"passphrase", twelve_two_byte}}), R"({"state":"unlocked","after_minutes":0})");
    EXPECT_EQ(overview(h, 6)["contacts"][0]["note"], "note");
    // The export is used for its counts: it shows that unlocking opened the conversations as well,
    // the one with bob and its two messages.
    const Value exported = parsed_json(call_json(h, 7, "vault_export",
                                            {{"path", (dir_ / "after-unlock.vumo").string()}, {"passphrase", kPassphrase}}));
    EXPECT_EQ(exported["conversations"], 1);
    EXPECT_EQ(exported["messages"], 2);
    // Unlocking while unlocked opens the stores from disk again.
    core::AddressBook on_disk = book;
    on_disk.contacts["alice"].note = "from disk";
    // Written behind the running session's back. The overview still shows \"note\" from memory,
    // and after a second unlock it shows \"from disk\", so the unlock did read the file again.
    ASSERT_TRUE(app::seal_contacts_vault(key, data() / "contacts.vault", on_disk));
    EXPECT_EQ(overview(h, 8)["contacts"][0]["note"], "note");
    EXPECT_EQ(call_json(h, 9, "unlock", {{"passphrase", twelve_two_byte}}), R"({"state":"unlocked","after_minutes":0})");
    EXPECT_EQ(overview(h, 10)["contacts"][0]["note"], "from disk");

    EXPECT_EQ(h.call(11, "lock_now", "{}").json, R"({"state":"locked","after_minutes":0})");
    // Locking twice is not an error; the state is simply reported again.
    EXPECT_EQ(h.call(12, "lock_now", "{}").json, R"({"state":"locked","after_minutes":0})");
    // Removing the lock while locked opens the stores with the key it held.
    EXPECT_EQ(call_json(h, 13, "lock_remove", {{"passphrase", twelve_two_byte}}), R"({"state":"off","after_minutes":0})");
    EXPECT_EQ(overview(h, 14)["storage"], "encrypted");
    EXPECT_FALSE(fs::exists(data() / "vault-lock.vumo"));
    // The counterpart of setting the lock: the key is back in the credential file, so the next
    // start needs no passphrase.
    EXPECT_NE(test::read_file(keychain()).find("vault-key-v1"), std::string::npos);
    // This edit is sealed under the key after the lock's removal. The next session finding zed
    // blocked shows that the key put back is the one that opens the vault.
    EXPECT_TRUE(h.call(16, "contact_block", R"({"name":"zed"})").ok);
  }
  {
    auto& h = start({keychain_env()});
    // The first event is already keychain-ready, so no \"locked\" came before it.
    EXPECT_TRUE(h.wait_for_line(R"({"event":)").starts_with(R"({"event":"keychain-ready")"));
    EXPECT_EQ(h.call(1, "lock_status", "{}").json, R"({"state":"off","after_minutes":0})");
    EXPECT_EQ(overview(h, 2)["blocked"], Value::array({"zed"}));
    EXPECT_EQ(h.call(3, "lock_now", "{}").json,
              error_json("invalid_input", "There is no lock to close. Set one under Settings → Lock."));
    EXPECT_EQ(call_json(h, 4, "unlock", {{"passphrase", twelve_two_byte}}),
              error_json("not_found", "There is no lock on this Vumo."));
    // A time that is too long is cut to 1440 minutes, one day, and not refused.
    EXPECT_EQ(h.call(5, "lock_set_idle", R"({"afterMinutes":5000})").json, R"({"state":"off","after_minutes":1440})");
    // Values that are not a whole number of minutes from zero up are refused instead of being cut
    // to the range. The status read afterwards still says 1440, so none of them changed the
    // setting.
    for (const char* bad : {"null", "-1", "1.5", "\"5\""})
      EXPECT_FALSE(h.call(6, "lock_set_idle", std::string(R"({"afterMinutes":)") + bad + "}").ok) << bad;
    EXPECT_FALSE(h.call(7, "lock_set_idle", "{}").ok);
    EXPECT_EQ(h.call(8, "lock_status", "{}").json, R"({"state":"off","after_minutes":1440})");
    EXPECT_EQ(h.call(9, "lock_touch", "{}").json, "null");
  }
  // Read before the start() below, which writes settings.json anew.
  EXPECT_EQ(parsed_json(test::read_file(dir_ / "config/settings.json"))["lock"]["after_minutes"], 1440);
  // Without a credential store there is no key to protect.
  auto& h = start();
  h.wait_for_line(R"({"event":"keychain-ready")");
  EXPECT_EQ(call_json(h, 1, "lock_set", {{"passphrase", kPassphrase}}),
            error_json("internal", "Vumo hasn't opened its vault yet, so there is no key to protect. Try again in a moment."));
  EXPECT_FALSE(fs::exists(data() / "vault-lock.vumo"));
}

// The backup's bundle opened the way the reader of another installation would.
core::Bundle open_backup(const fs::path& path, const std::string& passphrase) {
  // The bytes need a name of their own: read_backup gets a view of them, so they must live until
  // it returns.
  const std::string bytes = test::read_file(path);
  auto bundle = core::read_backup(core::as_bytes(bytes), passphrase);
  EXPECT_TRUE(bundle.has_value()) << path;
  // A backup that does not open is reported as a failure and gives an empty bundle, so the
  // comparisons that follow fail too instead of reading a missing value.
  return bundle ? *bundle : core::Bundle{};
}

// The container with one header value replaced; the sealed part is kept as it is.
std::string with_header_value(const std::string& container, const std::string& key, const Value& value) {
  // The container has 8 leading bytes, then the header's length as 4 bytes with the highest first,
  // then the JSON header, then the sealed part. Each char goes through uint8_t first, since a
  // signed char of 0x80 or more would otherwise spread ones over the higher bits. Bytes 0, 0, 1,
  // 44 give 256 + 44 = 300.
  const auto len = (std::uint32_t(std::uint8_t(container[8])) << 24) | (std::uint32_t(std::uint8_t(container[9])) << 16) |
                   (std::uint32_t(std::uint8_t(container[10])) << 8) | std::uint32_t(std::uint8_t(container[11]));
  Value header = parsed_json(container.substr(12, len));
  header[key] = value;
  const std::string text = header.dump();
  std::string out = container.substr(0, 8);
  // The new header can be longer or shorter than the old one, so its own length is written,
  // highest byte first as above. With the old length the reader would cut the header at the wrong
  // place.
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((text.size() >> shift) & 0xff));
  // The sealed part is found by the old length, because `container` still holds the old header.
  return out + text + container.substr(12 + len);
}

TEST_F(ContactsLockBackup, BackupExportsAndMergesWithoutLosingAnything) {
  const Keys me = new_keys(kWallet);
  lay_name("me", {{"signing_pubkey", me.svk}}, kWallet);
  core::AddressBook book;
  book.contacts["alice"] = {"alice", "1", std::string("alice-sign"), std::string("alice-enc"), "old friend", 5};
  book.contacts["bob"] = {"bob", "2", std::nullopt, std::nullopt, "", 6};
  core::History history;
  history.conversations["bob"].messages = {stored_message("m1", false, "one", 1), stored_message("m2", true, "two", 2)};
  history.conversations["bob"].unread = 1;
  seed_vault(history, book);
  auto& h = start_ready();
  // Makes \"me\" one of the session's own names, which the exported bundle must then contain.
  ASSERT_EQ(h.call(1, "label_identity", R"({"name":"me"})").json, "null");

  const fs::path weak = dir_ / "weak.vumo", strong = dir_ / "strong.vumo", blank = dir_ / "blank.vumo";
  // Three characters are enough for an export, which only warns through weak_passphrase, whereas
  // lock_set refuses anything below twelve. The next call has exactly twelve characters and is not
  // called weak.
  EXPECT_EQ(call_json(h, 2, "vault_export", {{"path", weak.string()}, {"passphrase", "abc"}}),
            R"({"path":)" + json_text(weak.string()) +
                R"(,"contacts":2,"conversations":1,"messages":2,"weak_passphrase":true})");
  EXPECT_EQ(parsed_json(call_json(h, 3, "vault_export", {{"path", strong.string()}, {"passphrase", "twelve chars"}}))["weak_passphrase"],
            false);
  EXPECT_EQ(call_json(h, 4, "vault_export", {{"path", blank.string()}, {"passphrase", "  "}}),
            error_json("invalid_input", "Choose a passphrase. Without one there is nothing protecting the file."));
  EXPECT_FALSE(fs::exists(blank));
  struct stat st {};
  ASSERT_EQ(::stat(strong.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exporting over a backup replaces it whole and leaves nothing beside it.
  ASSERT_TRUE(h.call(5, "vault_export", Value{{"path", weak.string()}, {"passphrase", "abcd"}}.dump()).ok);
  // The directory is searched for a remaining .part file, since one left beside the backup would
  // be a second, possibly incomplete copy.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(entry.path().extension() == ".part") << entry.path();
  const core::Bundle exported = open_backup(weak, "abcd");
  EXPECT_EQ(exported.own_names, std::vector<std::string>{"me"});
  EXPECT_EQ(exported.contacts, book);
  // Compares the whole history, so the unread count of 1 is part of the backup too.
  EXPECT_EQ(exported.history, history);

  // Its own backup again: nothing is added and the conversations count as read.
  EXPECT_EQ(call_json(h, 6, "vault_import", {{"path", weak.string()}, {"passphrase", "abcd"}}),
            R"({"contacts_added":0,"contacts_kept":2,"names_added":0,"conversations":0,"messages_added":0})");
  const fs::path after = dir_ / "after.vumo";
  ASSERT_TRUE(h.call(7, "vault_export", Value{{"path", after.string()}, {"passphrase", kPassphrase}}.dump()).ok);
  core::Bundle reread = open_backup(after, kPassphrase);
  EXPECT_EQ(reread.contacts, book);
  EXPECT_EQ(reread.history.conversations["bob"].unread, 0u);

  // A backup from elsewhere: alice with other keys, a new contact, three new and two known messages.
  core::Bundle other;
  // \"me\" is known already and \"zed\" is not, which makes names_added 1 below.
  other.own_names = {"me", "zed"};
  // The same name with other keys, sequence id and time. The saved contact must win: taking the
  // backup's keys would replace pinned keys without the user's say.
  other.contacts.contacts["alice"] = {"alice", "9", std::string("other-sign"), std::string("other-enc"), "", 1};
  other.contacts.contacts["carol"] = {"carol", "4", std::nullopt, std::string("carol-enc"), "met at work", 3};
  // The spaces are there to show that the import trims blocked names; it is kept as \"spam\".
  other.contacts.blocked = {" spam "};
  // New and known messages are interleaved, and their times 1, 3, 2, 4, 5 are out of order, so
  // neither skipping a common beginning nor appending the whole list would give the expected
  // result.
  other.history.conversations["bob"].messages = {stored_message("m1", false, "one", 1), stored_message("n1", false, "three", 3),
                                                 stored_message("m2", true, "two", 2), stored_message("n2", true, "four", 4),
                                                 stored_message("n3", false, "five", 5)};
  other.history.conversations["bob"].unread = 3;
  const fs::path elsewhere = dir_ / "elsewhere.vumo";
  {
    auto sealed = core::write_backup(other, kPassphrase);
    ASSERT_TRUE(sealed);
    std::ofstream(elsewhere, std::ios::binary) << std::string(sealed->begin(), sealed->end());
  }
  // carol is added, and alice is kept as she was. bob's conversation existed before but gained n1,
  // n2 and n3, so it counts as 1; importing the session's own backup, which added no message, gave
  // 0.
  EXPECT_EQ(call_json(h, 8, "vault_import", {{"path", elsewhere.string()}, {"passphrase", kPassphrase}}),
            R"({"contacts_added":1,"contacts_kept":1,"names_added":1,"conversations":1,"messages_added":3})");
  ASSERT_TRUE(h.call(9, "vault_export", Value{{"path", after.string()}, {"passphrase", kPassphrase}}.dump()).ok);
  reread = open_backup(after, kPassphrase);
  EXPECT_EQ(reread.contacts.contacts["alice"], book.contacts["alice"]);
  EXPECT_EQ(reread.contacts.contacts["carol"], other.contacts.contacts["carol"]);
  EXPECT_EQ(reread.contacts.blocked, (std::set<std::string, std::less<>>{"spam"}));
  std::vector<std::string> ids;
  for (const auto& m : reread.history.conversations["bob"].messages) ids.push_back(m.id);
  // m1 and m2 appear once each, and the times now run from 1 to 5.
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2", "n1", "n2", "n3"}));
  EXPECT_EQ(reread.history.conversations["bob"].unread, 0u);
  // Own names are kept in the order of their hashes.
  std::sort(reread.own_names.begin(), reread.own_names.end());
  EXPECT_EQ(reread.own_names, (std::vector<std::string>{"me", "zed"}));
}

// A backup made while the stores on disk cannot be opened would hold none of their contacts and
// conversations; it is refused, and the good backup already at that path stays as it was.
TEST_F(ContactsLockBackup, AnExportWhileTheStoresCannotBeOpenedIsRefusedAndKeepsTheBackupThere) {
  core::AddressBook book;
  book.contacts["alice"] = {"alice", "1", std::string("alice-sign"), std::string("alice-enc"), "", 5};
  core::History history;
  history.conversations["alice"].messages = {stored_message("m1", false, "one", 1)};
  seed_vault(history, book);
  const fs::path backup = dir_ / "good.vumo";
  {
    auto& h = start_ready();
    ASSERT_TRUE(h.call(1, "vault_export", Value{{"path", backup.string()}, {"passphrase", kPassphrase}}.dump()).ok);
  }
  // The good bytes of all three files are kept, so each case can be undone and starts from one
  // fault of its own.
  const std::string good = test::read_file(backup);
  const std::string chat_vault = test::read_file(data() / "chat.vault");
  const std::string keychain_file = test::read_file(keychain());

  // The damage is a function so that it happens when its turn comes in the loop. Done while the
  // table is built, both faults would be there at once.
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string refusal;
  };
  const Case cases[] = {
      {"chat.vault damaged",
       [&] { std::ofstream(data() / "chat.vault", std::ios::binary | std::ios::trunc) << chat_vault.substr(0, 40); },
       "the encrypted file " + (data() / "chat.vault").string() + " is damaged"},
      {"the keychain's file damaged", [&] { std::ofstream(keychain(), std::ios::trunc) << "{ not json"; },
       "Your saved contacts and conversations are in " + data().string() +
           " but cannot be opened without the vault key, which the keychain does not give now, so a backup "
           "would hold none of them; nothing was written."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    {
      auto& h = start_ready();
      const auto answer = h.call(2, "vault_export", Value{{"path", backup.string()}, {"passphrase", kPassphrase}}.dump());
      EXPECT_FALSE(answer.ok) << answer.json;
      // Searches for the text within the answer because the message may go on with details after
      // it.
      EXPECT_NE(answer.json.find(c.refusal), std::string::npos) << answer.json;
    }
    EXPECT_EQ(test::read_file(backup), good);
    std::ofstream(data() / "chat.vault", std::ios::binary | std::ios::trunc) << chat_vault;
    std::ofstream(keychain(), std::ios::binary | std::ios::trunc) << keychain_file;
  }
  // Mended, the stores export whole again.
  auto& h = start_ready();
  ASSERT_TRUE(h.call(3, "vault_export", Value{{"path", backup.string()}, {"passphrase", kPassphrase}}.dump()).ok);
  const core::Bundle reread = open_backup(backup, kPassphrase);
  EXPECT_EQ(reread.contacts, book);
  EXPECT_EQ(reread.history, history);
}

TEST_F(ContactsLockBackup, RefusedImportsChangeNothing) {
  core::AddressBook book;
  book.contacts["alice"] = {"alice", "1", std::nullopt, std::nullopt, "", 5};
  core::History history;
  history.conversations["bob"].messages = {stored_message("m1", false, "one", 1)};
  seed_vault(history, book);
  // Nothing in this bundle is in the stores already, so merging any part of it would show as a
  // change.
  core::Bundle incoming;
  incoming.own_names = {"zed"};
  incoming.contacts.contacts["carol"] = {"carol", "4", std::nullopt, std::nullopt, "", 3};
  incoming.history.conversations["dan"].messages = {stored_message("d1", false, "hey", 9)};
  auto sealed = core::write_backup(incoming, kPassphrase);
  ASSERT_TRUE(sealed);
  const std::string good(sealed->begin(), sealed->end());
  // Writes a file into the test's directory and returns its path, so the table of cases below can
  // create its inputs in place.
  const auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  };
  const auto stored = [&] {
    std::map<std::string, std::string> files;
    for (const char* f : {"contacts.vault", "chat.vault", "chat.journal", "names.json"})
      files[f] = fs::exists(data() / f) ? test::read_file(data() / f) : "<none>";
    return files;
  };

  const fs::path fifo = dir_ / "pipe.vumo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string label;
    std::string path;
    std::string passphrase;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"wrong passphrase", put("good.vumo", good), "wrong passphrase",
       error_json("wrong_passphrase", "that passphrase doesn't open this backup, or the file has been altered")},
      {"a text file", put("notes.txt", "just some notes\n"), kPassphrase,
       error_json("damaged_file", "that file is not a Vumo backup")},
      {"memory beyond the bound", put("huge.vumo", with_header_value(good, "memory_kib", 4294967295u)), kPassphrase,
       error_json("damaged_file", "the backup is damaged: unusable key settings: memory cost is too large")},
      {"no such file", (dir_ / "missing.vumo").string(), kPassphrase,
       error_json("file_io", "Cannot read that file: No such file or directory (os error 2)")},
      // Neither is read: a device has no end, and a pipe would keep the call waiting for a writer.
      {"a device", "/dev/zero", kPassphrase,
       error_json("file_io",
                  "Cannot read that file: not a regular file (a device, a pipe or a socket is never read as one)")},
      {"a pipe", fifo.string(), kPassphrase,
       error_json("file_io",
                  "Cannot read that file: not a regular file (a device, a pipe or a socket is never read as one)")},
  };
  {
    auto& h = start_ready();
    // Taken once the session is ready, so what the start itself may write is not mistaken for an
    // effect of an import.
    const auto before = stored();
    int id = 1;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(call_json(h, id++, "vault_import", {{"path", c.path}, {"passphrase", c.passphrase}}), c.answer);
      EXPECT_EQ(stored(), before);
    }
    // Peak memory stayed far below what the damaged header asked for (4 TiB).
    EXPECT_LT(testing::proc_status_kib(h.process().pid(), "VmHWM"), 1024 * 1024);

    // Locked: nothing merged could be saved, so nothing is merged.
    ASSERT_EQ(call_json(h, id++, "lock_set", {{"passphrase", kPassphrase}}), R"({"state":"unlocked","after_minutes":0})");
    ASSERT_EQ(h.call(id++, "lock_now", "{}").json, R"({"state":"locked","after_minutes":0})");
    // Taken again, so the comparison covers the locked import alone and not what setting the lock
    // may have written.
    const auto locked_before = stored();
    // The file and the passphrase are both good here, so the lock is the one reason left to
    // refuse.
    EXPECT_EQ(call_json(h, id++, "vault_import", {{"path", put("good.vumo", good)}, {"passphrase", kPassphrase}}),
              error_json("invalid_input", "Unlock Vumo first, so the imported contacts and conversations can be saved."));
    EXPECT_EQ(stored(), locked_before);
    // Puts the key back for the next start. With the lock still set, that session would come up
    // locked and not reach the damaged contacts file.
    ASSERT_EQ(call_json(h, id++, "lock_remove", {{"passphrase", kPassphrase}}), R"({"state":"off","after_minutes":0})");
  }
  // A contacts store that does not open: the import is refused before anything is merged.
  session_.reset();
  std::ofstream(data() / "contacts.vault", std::ios::binary | std::ios::trunc) << "damaged";
  auto& h = start_ready();
  const auto before = stored();
  const std::string answer = call_json(h, 1, "vault_import", {{"path", put("good.vumo", good)}, {"passphrase", kPassphrase}});
  EXPECT_TRUE(answer.starts_with(
      R"({"kind":"internal","message":"Your saved contacts couldn't be opened, so changes are not saved: )"))
      << answer;
  EXPECT_EQ(stored(), before);
  // Nor is a backup made that would hold none of the saved contacts.
  const std::string exported =
      call_json(h, 2, "vault_export", {{"path", (dir_ / "x.vumo").string()}, {"passphrase", kPassphrase}});
  EXPECT_TRUE(exported.starts_with(
      R"({"kind":"internal","message":"Your saved contacts couldn't be opened, so changes are not saved: )"))
      << exported;
  EXPECT_FALSE(fs::exists(dir_ / "x.vumo"));
}

TEST_F(ContactsLockBackup, AnImportWhoseConversationsCannotBeSavedIsRefusedOrToldAndKeptNowhere) {
  core::AddressBook book;
  book.contacts["alice"] = {"alice", "1", std::nullopt, std::nullopt, "", 5};
  core::History history;
  history.conversations["bob"].messages = {stored_message("m1", false, "one", 1)};
  seed_vault(history, book);
  core::Bundle incoming;
  incoming.contacts.contacts["carol"] = {"carol", "4", std::nullopt, std::nullopt, "", 3};
  // Five messages, d0 to d4 with the times 9 to 13, in a conversation the stores do not have.
  for (int i = 0; i < 5; ++i)
    incoming.history.conversations["dan"].messages.push_back(stored_message("d" + std::to_string(i), false, "hey", 9 + i));
  auto sealed = core::write_backup(incoming, kPassphrase);
  ASSERT_TRUE(sealed);
  const fs::path backup = dir_ / "in.vumo";
  std::ofstream(backup, std::ios::binary) << std::string(sealed->begin(), sealed->end());
  const Value import_args{{"path", backup.string()}, {"passphrase", kPassphrase}};
  const fs::path chat_vault = data() / "chat.vault";
  const std::string good_history = test::read_file(chat_vault);
  const auto stored = [&] {
    std::map<std::string, std::string> files;
    for (const char* f : {"contacts.vault", "chat.vault", "chat.journal", "names.json"})
      files[f] = fs::exists(data() / f) ? test::read_file(data() / f) : "<none>";
    return files;
  };
  // Exports to a file just to read the counts, which tell what the session holds in memory; the
  // files on disk are compared separately.
  const auto held = [&](HeadlessSession& h, int id) {
    return parsed_json(call_json(h, id, "vault_export", {{"path", (dir_ / "held.vumo").string()}, {"passphrase", kPassphrase}}));
  };

  // chat.vault does not open: refused in the same hold as the contacts checks, nothing merged.
  std::ofstream(chat_vault, std::ios::binary | std::ios::trunc) << "damaged";
  {
    auto& h = start_ready();
    const auto before = stored();
    const std::string answer = call_json(h, 1, "vault_import", import_args);
    EXPECT_TRUE(answer.starts_with(R"({"kind":"internal","message":"the encrypted file )" + chat_vault.string() +
                                   " is damaged: "))
        << answer;
    EXPECT_EQ(stored(), before);
    // The contacts vault does open, so the list works, and carol is not in it: an import refused
    // because of the conversations leaves no half behind.
    EXPECT_EQ(overview(h, 2)["contacts"].size(), 1u);
  }

  // chat.vault opens but cannot be written: the failure is the command's, and nothing of the
  // import is merged, on disk or in memory: neither the conversations nor the contacts.
  session_.reset();
  ASSERT_TRUE(app::write_via_tmp(chat_vault, good_history));
  // A folder where the temporary file would go makes writing chat.vault fail while reading it
  // still works. It is created after the good history is back in place, since that is a write to
  // the same file.
  fs::create_directory(data() / "chat.tmp");
  {
    auto& h = start_ready();
    const std::string answer = call_json(h, 1, "vault_import", import_args);
    EXPECT_TRUE(answer.starts_with(R"({"kind":"internal","message":"cannot write )" + chat_vault.string() + ": "))
        << answer;
    // The failed write must leave the earlier vault whole, byte for byte.
    EXPECT_EQ(test::read_file(chat_vault), good_history);
    const Value now = held(h, 2);
    EXPECT_EQ(now["conversations"], 1);
    EXPECT_EQ(now["messages"], 1);
    EXPECT_EQ(now["contacts"], 1);
  }

  // Once it can be written, the same import adds the conversation, and it is there after a restart.
  session_.reset();
  fs::remove(data() / "chat.tmp");
  {
    auto& h = start_ready();
    EXPECT_EQ(call_json(h, 1, "vault_import", import_args),
              R"({"contacts_added":1,"contacts_kept":0,"names_added":0,"conversations":1,"messages_added":5})");
  }
  auto& h = start_ready();
  const Value after = held(h, 1);
  // bob and dan, with 1 + 5 = 6 messages, read by a new session, so the counts come from the disk.
  EXPECT_EQ(after["conversations"], 2);
  EXPECT_EQ(after["messages"], 6);
}

}  // namespace
}  // namespace vumo::headless
