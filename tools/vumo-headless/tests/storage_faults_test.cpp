// What vumo-headless keeps when the disk misbehaves under it: a full disk of the test's own (a
// small tmpfs), files it cannot read, a damaged journal, the data folder removed while it runs.
// Nothing answered as saved is lost, nothing of the user's is replaced, no half-written file is
// left, and every failure names what the user can act on.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "answer_texts.hpp"
#include "fake_node_fixture.hpp"
#include "headless_session.hpp"
#include "journal_frames.hpp"
#include "small_disk.hpp"
#include "test_support.hpp"
#include "vault_fixture.hpp"
#include "vumo/app/storage/credentials.hpp"
#include "vumo/app/storage/history_store.hpp"
#include "vumo/app/storage/vault.hpp"
#include "vumo/core/address_book.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/backup.hpp"
#include "vumo/core/history.hpp"
#include "vumo/core/json.hpp"
#include "vumo/headless/file_credential_store.hpp"

namespace vumo::headless {
namespace {

namespace fs = std::filesystem;
using core::Value;
using testing::error_json;
using testing::HeadlessSession;
using testing::parsed_json;
using testing::SmallDisk;
using testing::stored_message;

// Lists the names directly inside the folder, without their paths and without going into
// subfolders. Compared as a whole set, it catches an unexpected extra file as well as a missing
// one.
std::set<std::string> faulty_disk_names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Gives an error object's "message", or the raw JSON when the answer has another shape. In that
// case a plain string keeps its quotes, so a starts_with check on it fails and shows the whole
// answer.
std::string faulty_disk_text(const HeadlessSession::Answer& a) {
  const Value v = parsed_json(a.json);
  return v.is_object() && v.contains("message") ? v["message"].get<std::string>() : a.json;
}

// Each test lays out its files first and then calls start(), so the program meets the fault when
// it opens them or later while it runs.
class StorageFaults : public testing::VaultSessionTest {
 protected:
  // Ends the running session before launching the next, since two programs cannot share one data
  // folder. References from an earlier start() are not to be used afterwards. `wrapper` is handed
  // on to restart() for a test that needs the program run under another command.
  HeadlessSession& start(std::vector<std::string> wrapper = {}) {
    session_.reset();
    // Settings already written by the test stay as they are. The check needs no right to read the
    // file, so it also holds for one with all its permissions taken away.
    if (!fs::exists(dir_ / "config/settings.json")) write_settings(node_settings(url("/w")));
    auto& h = restart({keychain_env()}, wrapper);
    // Calls go out after the keychain is reported ready. A missing event is recorded as a failure,
    // but the test goes on.
    EXPECT_FALSE(h.wait_for_line(R"({"event":"keychain-ready")").empty());
    return h;
  }
  std::string log() const { return test::read_file(dir_ / "stderr.log"); }
};

// One conversation, "bob", with ids m-0, m-1 and so on, and stamps rising by one. The size is
// steered by the arguments: 6 messages of 8000 make about 48000 bytes of text, which the full-disk
// tests rely on.
core::History faulty_disk_history(std::size_t messages, std::size_t text_size) {
  core::History history;
  // Indexing creates the conversation, so asking for zero messages still gives "bob" with an empty
  // list.
  auto& bob = history.conversations["bob"].messages;
  for (std::size_t i = 0; i < messages; ++i)
    bob.push_back(stored_message("m-" + std::to_string(i), i % 2 == 1,
                                 "message " + std::to_string(i) + " " + std::string(text_size, 'x'),
                                 1'700'000'000'000 + i, true));
  return history;
}

// ---- exports into the user's folder ----

TEST_F(StorageFaults, ExportsGoThroughAFileOfTheirOwnAndLeaveNothingBehindOnAFullDisk) {
  seed_vault(faulty_disk_history(6, 8000));
  // Mounted before start(), because mounting may move this process into a new namespace that just
  // the children started later share. The disk covers the export folder alone.
  SmallDisk disk(dir_ / "user", 256);
  VUMO_SMALL_DISK_OR_SKIP(disk);
  const fs::path user = disk.path();
  // "notes.tmp" is what replacing the extension of "notes.txt" would give. An export that used
  // that name for its temporary file would overwrite this one.
  std::ofstream(user / "notes.tmp") << "the user's own notes";
  auto& h = start();

  const auto notes = h.call(1, "chat_export", Value{{"name", "bob"}, {"path", (user / "notes.txt").string()}}.dump());
  ASSERT_TRUE(notes.ok) << notes.json;
  EXPECT_EQ(test::read_file(user / "notes.tmp"), "the user's own notes");
  EXPECT_TRUE(test::read_file(user / "notes.txt").starts_with("Conversation with bob\n"));

  // An earlier export under a ".tmp" name, then a disk with no room for the next one.
  std::ofstream(user / "old.tmp") << "an earlier export";
  // Cuts 1024 bytes off the filler. As tmpfs hands out whole pages, this frees one page at most,
  // far too little with 4 KiB pages for an export of about 48000 bytes.
  disk.fill(1024);
  // The target itself ends in ".tmp" here. Writing straight into it, or to a temporary file of the
  // same name, would destroy the earlier export before the lack of space showed.
  const auto full = h.call(2, "chat_export", Value{{"name", "bob"}, {"path", (user / "old.tmp").string()}}.dump());
  EXPECT_EQ(full.json, error_json("file_io", "Cannot write that file: the disk is full: No space left on device (os error 28)"));
  EXPECT_EQ(test::read_file(user / "old.tmp"), "an earlier export");
  const auto backup = h.call(3, "vault_export", Value{{"path", (user / "backup.vumo").string()},
                                                      {"passphrase", "a passphrase for the test"}}.dump());
  EXPECT_EQ(backup.json, error_json("file_io", "Cannot write that file: the disk is full: No space left on device (os error 28)"));
  // Neither a partial "backup.vumo" nor a temporary file under whatever name may be left, hence
  // the exact set.
  EXPECT_EQ(faulty_disk_names(user), (std::set<std::string>{"filler", "notes.tmp", "notes.txt", "old.tmp"}));

  // With room again: only the files asked for appear.
  fs::remove(user / "filler");
  ASSERT_TRUE(h.call(4, "vault_export", Value{{"path", (user / "backup.vumo").string()},
                                              {"passphrase", "a passphrase for the test"}}.dump()).ok);
  ASSERT_TRUE(h.call(5, "chat_export", Value{{"name", "bob"}, {"path", (user / "old.tmp").string()}}.dump()).ok);
  EXPECT_EQ(faulty_disk_names(user), (std::set<std::string>{"backup.vumo", "notes.tmp", "notes.txt", "old.tmp"}));
  // The conversation has not changed since the first export, so equal bytes show that the old file
  // was replaced completely.
  EXPECT_EQ(test::read_file(user / "old.tmp"), test::read_file(user / "notes.txt"));
}

// ---- the history as the page sees it ----

TEST_F(StorageFaults, ADamagedJournalOpensWithEveryMessageBeforeTheDamageAndThePageIsTold) {
  core::History history = faulty_disk_history(2, 10);
  seed_vault(history);
  {
    // Five changes appended to the journal, as a run before would have.
    app::HistoryStore store(data() / "chat.vault", data() / "chat.journal");
    // The store lives in a block of its own, so it is gone before the journal is read, damaged and
    // opened by the program.
    ASSERT_TRUE(store.open(key_));
    ASSERT_TRUE(store.rewrite(key_, history));
    for (int i = 0; i < 5; ++i) {
      // Recording comes first: save_appended is then given the last message of the same history,
      // which is the one just added.
      core::history_record_received(history, "bob",
                                    stored_message("j-" + std::to_string(i), false, "journal " + std::to_string(i), 1'800'000'000'000 + i, true));
      ASSERT_TRUE(store.save_appended(key_, "bob", history.conversations.at("bob").messages.back(), history));
    }
  }
  // One byte of the fourth change's text changed.
  std::string bytes = test::read_file(data() / "chat.journal");
  // Offsets are taken from the intact bytes, before the change below.
  const test::JournalFrames frames = test::journal_frames_of(bytes);
  ASSERT_EQ(frames.records.size(), 6u);  // the header, then the five changes
  // Index 0 is the header, so index 4 is the fourth change, "j-3", and the expected sentence names
  // record 4 too. Flipping one bit is sure to alter the byte and keeps the file's length. "j-4" is
  // itself intact but comes after the damage.
  bytes[frames.offset_of(4) + 40] ^= 0x10;
  // The unnamed stream closes at the end of the statement, so the bytes are written out before the
  // program starts.
  std::ofstream(data() / "chat.journal", std::ios::binary | std::ios::trunc) << bytes;

  auto& h = start();
  const fs::path aside = data() / "chat.journal.corrupt";
  const std::string sentence = "the encrypted file " + (data() / "chat.journal").string() +
                               " is damaged: record 4 does not open; the messages before it are kept, and the file "
                               "was set aside as " + aside.string();
  const Value overview = parsed_json(h.call(1, "chat_overview", "{}").json);
  // Before what networking has to say (this build has no peer-to-peer transport).
  ASSERT_TRUE(overview["error"].is_string()) << overview.dump();
  // Just the beginning is compared, as other text may follow in the same string. The opened
  // conversation below has to match the sentence exactly.
  EXPECT_EQ(overview["error"].get<std::string>().substr(0, sentence.size()), sentence);
  const auto opened = h.call(2, "chat_open", R"({"name":"bob"})");
  ASSERT_TRUE(opened.ok) << opened.json;
  std::vector<std::string> ids;
  const Value thread = parsed_json(opened.json);
  for (const auto& m : thread["messages"]) ids.push_back(m["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"m-0", "m-1", "j-0", "j-1", "j-2"}));
  // The open conversation says so too, as the last of its keys.
  ASSERT_TRUE(thread.contains("error")) << opened.json;
  EXPECT_EQ(thread["error"], sentence);
  EXPECT_TRUE(opened.json.ends_with(",\"error\":" + Value(sentence).dump() + "}")) << opened.json;
  // The file set aside is the damaged journal byte for byte, so the two changes that were not
  // loaded, "j-3" and "j-4", are still in it.
  EXPECT_EQ(test::read_file(aside), bytes);
  EXPECT_NE(log().find("a damaged chat journal was set aside; the messages before the damage are kept"), std::string::npos);
  EXPECT_NE(log().find("path=" + aside.string()), std::string::npos);

  // The next start reads what was kept, with nothing more to say.
  auto& again = start();
  // The error may be null or a text about something else. Searching its dumped form works for
  // both.
  EXPECT_EQ(parsed_json(again.call(1, "chat_overview", "{}").json)["error"].dump().find("damaged"), std::string::npos);
  const Value reopened = parsed_json(again.call(2, "chat_open", R"({"name":"bob"})").json);
  // Two messages from the vault and three from the journal: the recovered ones were kept on disk
  // and not just in the first run's memory.
  EXPECT_EQ(reopened["messages"].size(), 5u);
  EXPECT_EQ(reopened["error"], nullptr) << reopened.dump();
  EXPECT_EQ(test::read_file(aside), bytes);
}

TEST_F(StorageFaults, AChatVaultThatCannotBeReadIsToldWhereTheConversationsWouldBe) {
  seed_vault(faulty_disk_history(2, 10));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lay;
    std::string sentence;
  };
  const fs::path vault = data() / "chat.vault";
  // A folder can be opened but not read, which fails for root as well, unlike a file without
  // permissions. The second case uses remove_all because the first leaves a folder at that path.
  // Its sentence stops before the cause, so the exact reason is left open.
  const std::vector<Case> cases = {
      {"a folder in its place", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); },
       "cannot read " + vault.string() + ": Is a directory (os error 21)"},
      {"damaged", [](const fs::path& p) { fs::remove_all(p); std::ofstream(p) << "not a vault"; },
       "the encrypted file " + vault.string() + " is damaged: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.lay(vault);
    auto& h = start();
    // The overview still answers and carries the failure in its "error" key, whereas chat_open
    // below is refused as a whole.
    const Value overview = parsed_json(h.call(1, "chat_overview", "{}").json);
    ASSERT_TRUE(overview["error"].is_string()) << overview.dump();
    EXPECT_TRUE(overview["error"].get<std::string>().starts_with(c.sentence)) << overview.dump();
    const auto opened = h.call(2, "chat_open", R"({"name":"bob"})");
    EXPECT_FALSE(opened.ok) << opened.json;
    EXPECT_TRUE(faulty_disk_text(opened).starts_with(c.sentence)) << opened.json;
    EXPECT_EQ(parsed_json(opened.json)["kind"], "internal");
    // Search and export say so too, rather than "nothing there".
    const fs::path out = dir_ / "out";
    const std::vector<std::pair<std::string, Value>> readers = {
        {"chat_search", {{"query", "message"}}},
        {"chat_export", {{"name", "bob"}, {"path", out.string()}}},
    };
    // Ids 1 and 2 are taken by the calls above. Counting starts over for each case because each
    // has a new session.
    int id = 3;
    for (const auto& [cmd, args] : readers) {
      const auto a = h.call(id++, cmd, args.dump());
      EXPECT_FALSE(a.ok) << cmd << ": " << a.json;
      EXPECT_TRUE(faulty_disk_text(a).starts_with(c.sentence)) << cmd << ": " << a.json;
      // A refused export must not leave an empty or partial file that could pass for a
      // conversation without messages.
      EXPECT_FALSE(fs::exists(out)) << cmd;
    }
  }
}

// ---- settings.json that cannot be read ----

TEST_F(StorageFaults, SettingsThatCannotBeReadAreNeverReplacedAndSavesWaitForThem) {
  // Running as root reads any file: the program runs without the right to pass over file modes.
  if (::system("setpriv --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
  // A program started by root receives just the capabilities still in its bounding set. With these
  // two taken out, file modes apply to it even though it runs as root.
  const std::vector<std::string> no_override = {"setpriv", "--bounding-set", "-dac_override,-dac_read_search"};
  // Three sections are filled in and the saves below change "chat" alone, so "node" and "profiles"
  // show whether a save starts from the file or from defaults.
  const Value mine{{"node", {{"url", url("/w")}, {"timeout_secs", 10}}},
                   {"profiles", {{"resolver_url", "https://resolver.example"}, {"allow_private", false}}},
                   {"chat", {{"hubs", {"https://hub.example"}}, {"use_mailbox", true}}}};
  write_settings(mine);
  const fs::path file = dir_ / "config/settings.json";
  // Read while the permissions still allow it. They are given back before the later comparison for
  // the same reason.
  const std::string before = test::read_file(file);
  fs::permissions(file, fs::perms::none);
  auto& h = start(no_override);
  // At this point the program runs on defaults. Saving would write those over the user's node and
  // profiles, so the call has to fail.
  const auto refused =
      h.call(1, "save_chat_settings", Value{{"chat", {{"hubs", Value::array()}, {"use_mailbox", false}}}}.dump());
  EXPECT_EQ(refused.json, error_json("internal", "cannot save settings: cannot read " + file.string() +
                                                     ": Permission denied (os error 13) (the file is kept as it is "
                                                     "until it can be read)"));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(test::read_file(file), before);
  EXPECT_NE(log().find("cannot read settings, using defaults"), std::string::npos);

  // Readable again: the change goes onto the user's settings.
  ASSERT_TRUE(h.call(2, "save_chat_settings", Value{{"chat", {{"hubs", {"https://other.example"}}, {"use_mailbox", false}}}}.dump()).ok);
  // The untouched sections come from the file, which was unreadable when the program started, so
  // the save must have read it again.
  const Value now = parsed_json(test::read_file(file));
  EXPECT_EQ(now["profiles"]["resolver_url"], "https://resolver.example");
  EXPECT_EQ(now["chat"]["hubs"], Value::array({"https://other.example"}));
  EXPECT_EQ(now["node"]["url"], url("/w"));
}

// ---- a full data folder ----

TEST_F(StorageFaults, AnImportOnAFullDiskIsSavedWholeOrNotAtAllAndLeavesNoTemporaryFile) {
  // Mounted before the vault is seeded, since a mount hides what the folder held before. The
  // stores, their temporary files and the filler then share the 640 KiB.
  SmallDisk disk(data(), 640);
  VUMO_SMALL_DISK_OR_SKIP(disk);
  core::AddressBook book;
  seed_vault(faulty_disk_history(40, 2000), book);
  core::Bundle bundle;
  for (int i = 0; i < 3; ++i) {
    core::Contact friend_contact;
    friend_contact.name = "friend" + std::to_string(i);
    bundle.contacts.contacts[friend_contact.name] = friend_contact;
  }
  bundle.history = faulty_disk_history(2, 10);
  // Without the prefix these would be "m-0" and "m-1", ids the seeded conversation already has.
  // "carol" below is a conversation it lacks, so the import has both to extend and to add.
  for (auto& m : bundle.history.conversations["bob"].messages) m.id = "imported-" + m.id;
  bundle.history.conversations["carol"].messages.push_back(stored_message("c-1", false, "from carol", 5, true));
  auto sealed = core::write_backup(bundle, "the import's passphrase");
  ASSERT_TRUE(sealed);
  // Lies outside the small disk, so the filler does not affect the backup and it can be read in
  // every round.
  const fs::path file = dir_ / "backup.vumo";
  std::ofstream(file, std::ios::binary) << std::string(sealed->begin(), sealed->end());
  auto& h = start();

  // Taken with the program already started, as the state a refused import has to leave unchanged.
  const std::string contacts_before = test::read_file(data() / "contacts.vault");
  const std::string history_before = test::read_file(data() / "chat.vault");
  // The room sizes below derive from this. It has to be above 4096, or the unsigned subtraction
  // wraps around to a huge number.
  const std::size_t history_size = history_before.size();
  int refused = 0;
  bool imported = false;
  // From no room at all to room for the contacts but not for the conversations, and past that.
  for (std::size_t keep : {std::size_t{0}, std::size_t{4096}, std::size_t{16384}, history_size / 2, history_size - 4096,
                           history_size + 65536}) {
    SCOPED_TRACE("room " + std::to_string(keep));
    const fs::path filler = disk.fill(keep);
    struct statvfs st{};
    ASSERT_EQ(::statvfs(data().c_str(), &st), 0);
    // Counted after the filler is in place and before the call, so a difference later comes from
    // the import.
    const auto free_before = st.f_bavail;
    const auto a = h.call(1, "vault_import", Value{{"path", file.string()}, {"passphrase", "the import's passphrase"}}.dump());
    // The first success ends the loop, because the stores have changed and the saved copies no
    // longer apply.
    if (a.ok) {
      imported = true;
      EXPECT_NE(test::read_file(data() / "contacts.vault"), contacts_before);
      EXPECT_NE(test::read_file(data() / "chat.vault"), history_before);
      break;
    }
    ++refused;
    EXPECT_EQ(parsed_json(a.json)["kind"], "internal");
    EXPECT_NE(faulty_disk_text(a).find("the disk is full: No space left on device (os error 28)"), std::string::npos) << a.json;
    // Both stores are checked in each refused round. With room for the contacts but not for the
    // conversations, replacing the first file before the second is sure to fit would leave half an
    // import.
    EXPECT_EQ(test::read_file(data() / "contacts.vault"), contacts_before);
    EXPECT_EQ(test::read_file(data() / "chat.vault"), history_before);
    // Nothing of the failed writes holds the free space.
    for (const char* tmp : {"contacts.tmp", "chat.tmp"}) EXPECT_FALSE(fs::exists(data() / tmp)) << tmp;
    ASSERT_EQ(::statvfs(data().c_str(), &st), 0);
    // Free space also shows what the names cannot: a deleted file that is still held open takes up
    // room though it no longer appears in the folder.
    EXPECT_EQ(st.f_bavail, free_before);
    // Makes the next fill() start from the same free space, so that each round has the room it
    // names.
    fs::remove(filler);
  }
  // Guards the loop itself. Success in an early round would leave the tight sizes untested, and no
  // success would mean that even the largest room was too small.
  EXPECT_GE(refused, 3);
  EXPECT_TRUE(imported);
  const Value contacts = parsed_json(h.call(2, "contacts_overview", "{}").json);
  // The seeded book had no contacts added, so three means that the refused attempts left no copies
  // behind, in memory or on disk.
  EXPECT_EQ(contacts["contacts"].size(), 3u);
}

// ---- the data folder removed while the program runs ----

TEST_F(StorageFaults, ADataFolderRemovedWhileRunningTakesNoWritesAndNoStoreReadsAsEmpty) {
  seed_vault(faulty_disk_history(2, 10));
  auto& h = start();
  // Shows that saving works while the folder exists, so the refusals below come from its removal.
  const auto before = h.call(1, "chat_allow", R"({"name":"alice","once":false})");
  ASSERT_TRUE(before.ok) << before.json;
  fs::remove_all(data());

  const std::string gone = "the data folder " + data().string() +
                           " was removed or replaced while Vumo was running; nothing more is saved until Vumo is "
                           "started again";
  struct Step {
    const char* cmd;
    const char* args;
  };
  // Four different changes, among them forgetting a stored conversation and resetting its session.
  // None may take the missing files for empty stores and report success.
  for (const Step& step : {Step{"chat_allow", R"({"name":"carol","once":false})"}, Step{"contact_block", R"({"name":"dave"})"},
                           Step{"chat_forget", R"({"name":"bob"})"}, Step{"chat_reset_session", R"({"name":"bob"})"}}) {
    SCOPED_TRACE(step.cmd);
    const auto a = h.call(2, step.cmd, step.args);
    EXPECT_FALSE(a.ok) << a.json;
    // Looks for the sentence inside the raw answer, so the check does not depend on the error's
    // kind or on text around it.
    EXPECT_NE(a.json.find(gone), std::string::npos) << a.json;
  }
  // Nothing was written anywhere, not even a new folder.
  EXPECT_FALSE(fs::exists(data()));
}

}  // namespace
}  // namespace vumo::headless
