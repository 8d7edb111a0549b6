// The history's journal beside chat.vault, on real files with the real cipher: what is appended
// reads back, a torn end is ignored, records moved or brought in from elsewhere are damage, a
// journal of another chat.vault is set aside, and folding starts a new journal.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "journal_frames.hpp"
#include "log_capture.hpp"
#include "stored_message.hpp"
#include "test_support.hpp"
#include "vumo/app/storage/history_store.hpp"
#include "vumo/services/files.hpp"

namespace {

using namespace vumo;
namespace fs = std::filesystem;
using vumo::test::journal_frames_of;
using vumo::test::JournalFrames;
using vumo::test::TempDir;

app::VaultKey journal_key(std::uint8_t fill = 3) {
  app::VaultKey k{};
  k.fill(fill);
  return k;
}

// Sealed, as every message the journal tests lay.
core::Message journal_message(std::string id, bool mine, std::string text, std::uint64_t at) {
  return test::stored_message(std::move(id), mine, std::move(text), at, true);
}

void write_journal_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

constexpr std::string_view kDamageWarning = "a damaged chat journal was set aside; the messages before the damage are kept";

class HistoryJournal : public ::testing::Test {
 protected:
  fs::path vault() const { return dir_ / "chat.vault"; }
  fs::path journal() const { return dir_ / "chat.journal"; }

  void receive(const std::string& peer, const std::string& text) {
    ++n_;
    ASSERT_TRUE(core::history_record_received(held_, peer, journal_message("r-" + std::to_string(n_), false, text, n_)));
    auto saved = store_.save_appended(key_, peer, held_.conversations.at(peer).messages.back(), held_);
    ASSERT_TRUE(saved) << saved.error().display();
  }
  void send(const std::string& peer, const std::string& text) {
    ++n_;
    core::history_record(held_, peer, journal_message("s-" + std::to_string(n_), true, text, n_));
    auto saved = store_.save_appended(key_, peer, held_.conversations.at(peer).messages.back(), held_);
    ASSERT_TRUE(saved) << saved.error().display();
  }
  void mark_read(const std::string& peer) {
    core::history_mark_read(held_, peer);
    auto saved = store_.save_read(key_, peer, held_);
    ASSERT_TRUE(saved) << saved.error().display();
  }
  // What a new start reads; an empty history when there is none, a failure fails the test.
  core::History reopened(const app::VaultKey& key) const {
    app::HistoryStore fresh(vault(), journal());
    auto opened = fresh.open(key);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    return opened && *opened ? **opened : core::History{};
  }
  core::History reopened() const { return reopened(key_); }
  Result<std::optional<core::History>, app::VaultError> open_again() const {
    app::HistoryStore fresh(vault(), journal());
    return fresh.open(key_);
  }

  TempDir dir_;
  app::VaultKey key_ = journal_key();
  app::HistoryStore store_{vault(), journal()};
  core::History held_;
  std::uint64_t n_ = 0;
};

TEST_F(HistoryJournal, ChangesAreAppendedBesideChatVaultAndReadBackAsTheyWereMade) {
  auto first = store_.open(key_);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
  receive("ann", "one");  // no chat.vault yet: written whole, with a journal after it
  ASSERT_TRUE(fs::exists(vault()));
  ASSERT_TRUE(fs::exists(journal()));
  const std::string vault_bytes = test::read_file(vault());
  const auto journal_start = fs::file_size(journal());

  send("ann", "two");
  receive("b\xc3\xb6" "b", "\xc3\xa9t\xc3\xa9 \xe2\x98\x83");
  mark_read("ann");
  receive("ann", "three");
  receive("ann", "three");  // another message with the same text (another id)
  EXPECT_EQ(test::read_file(vault()), vault_bytes);
  EXPECT_GT(fs::file_size(journal()), journal_start);
  struct stat st {};
  ASSERT_EQ(::stat(journal().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const core::History back = reopened();
  EXPECT_EQ(back, held_);
  EXPECT_EQ(back.conversations.at("ann").unread, 2u);
  EXPECT_EQ(back.conversations.at("ann").messages.size(), 4u);

  // A later start goes on appending to the same journal.
  app::HistoryStore later(vault(), journal());
  auto opened = later.open(key_);
  ASSERT_TRUE(opened && opened->has_value());
  core::History h = **opened;
  core::history_record(h, "ann", journal_message("s-later", true, "later", 99));
  ASSERT_TRUE(later.save_appended(key_, "ann", h.conversations.at("ann").messages.back(), h));
  EXPECT_EQ(test::read_file(vault()), vault_bytes);
  EXPECT_EQ(reopened(), h);
}

TEST_F(HistoryJournal, ATornLastRecordIsIgnoredAndTheNextChangeFollowsTheLastWholeOne) {
  ASSERT_TRUE(store_.open(key_));
  receive("ann", "one");
  send("ann", "two");
  const core::History before_last = held_;
  const std::string whole = test::read_file(journal());
  receive("ann", "the one a crash cut short");
  const std::string with_last = test::read_file(journal());
  const std::size_t start = whole.size(), end = with_last.size();

  struct Cut {
    const char* name;
    std::string bytes;
  };
  std::vector<Cut> cuts = {
      {"two bytes of its length", with_last.substr(0, start + 2)},
      {"its length only", with_last.substr(0, start + 4)},
      {"part of its nonce", with_last.substr(0, start + 20)},
      {"all but its last byte", with_last.substr(0, end - 1)},
      {"zeros where it should be", whole + std::string(end - start, '\0')},
      {"its length, then zeros", with_last.substr(0, start + 4) + std::string(end - start - 4, '\0')},
  };
  // A tag the disk never received; a changed one is damage (below).
  std::string zero_tag = with_last;
  std::fill(zero_tag.end() - 16, zero_tag.end(), '\0');
  cuts.push_back({"its tag never written", zero_tag});
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    write_journal_bytes(journal(), cut.bytes);
    app::HistoryStore next(vault(), journal());
    auto opened = next.open(key_);
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_TRUE(opened->has_value());
    EXPECT_EQ(**opened, before_last);
    core::History h = **opened;
    core::history_record(h, "ann", journal_message("s-after", true, "after the crash", 50));
    ASSERT_TRUE(next.save_appended(key_, "ann", h.conversations.at("ann").messages.back(), h));
    EXPECT_EQ(reopened(), h);
    EXPECT_EQ(test::read_file(journal()).substr(0, start), whole);
  }
}

TEST_F(HistoryJournal, RecordsMovedDroppedAlteredOrBroughtInFromAnotherJournalAreDamage) {
  ASSERT_TRUE(store_.open(key_));
  receive("ann", "one");
  receive("ann", "two");
  receive("ann", "three");
  receive("ann", "four");
  const std::string good = test::read_file(journal());
  const JournalFrames f = journal_frames_of(good);
  ASSERT_EQ(f.records.size(), 4u);  // the header and three changes

  // A journal of its own with the same key, beside the same chat.vault.
  TempDir other_dir;
  fs::copy_file(vault(), other_dir / "chat.vault");
  app::HistoryStore other(other_dir / "chat.vault", other_dir / "chat.journal");
  auto other_history = other.open(key_);
  ASSERT_TRUE(other_history && other_history->has_value());
  core::History oh = **other_history;
  core::history_record_received(oh, "ann", journal_message("x-1", false, "from elsewhere", 7));
  ASSERT_TRUE(other.save_appended(key_, "ann", oh.conversations.at("ann").messages.back(), oh));
  const JournalFrames foreign = journal_frames_of(test::read_file(other_dir / "chat.journal"));
  ASSERT_EQ(foreign.records.size(), 2u);

  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  auto with = [&](auto change) {
    JournalFrames g = f;
    change(g);
    return g.join();
  };
  std::string altered = good;
  altered[f.preamble.size() + f.records[0].size() + 30] ^= 1;
  std::string bad_id = good;
  bad_id[10] ^= 1;
  std::vector<Case> cases = {
      {"two swapped", with([](JournalFrames& g) { std::swap(g.records[1], g.records[2]); }), "record 1 does not open"},
      {"the last two swapped", with([](JournalFrames& g) { std::swap(g.records[2], g.records[3]); }), "record 2 does not open"},
      {"one dropped", with([](JournalFrames& g) { g.records.erase(g.records.begin() + 1); }), "record 1 does not open"},
      {"one from another journal", with([&](JournalFrames& g) { g.records[1] = foreign.records[1]; }), "record 1 does not open"},
      {"another journal's header", with([&](JournalFrames& g) { g.records[0] = foreign.records[0]; }), "its header does not open"},
      {"a byte changed", altered, "record 1 does not open"},
      {"the journal's name changed", bad_id, "its header does not open"},
      {"not a journal", std::string("not a journal at all, just text"), "it is not a chat journal"},
  };
  std::string last_changed = good;
  last_changed[good.size() - 3] ^= 0x40;
  cases.push_back({"a byte of the last record changed", last_changed, "record 3 does not open"});
  const std::string vault_bytes = test::read_file(vault());
  const core::History in_vault = app::open_history_vault(key_, vault()).value().value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_journal_bytes(vault(), vault_bytes);
    write_journal_bytes(journal(), c.bytes);
    fs::remove(dir_ / "chat.journal.corrupt");
    test::LogCapture log;
    app::HistoryStore fresh(vault(), journal());
    auto opened = fresh.open(key_);
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_TRUE(fresh.damage());
    EXPECT_EQ(fresh.damage()->display(), "the encrypted file " + journal().string() + " is damaged: " + c.reason +
                                             "; the messages before it are kept, and the file was set aside as " +
                                             (dir_ / "chat.journal.corrupt").string());
    // Set aside whole, named in the log; what came before the damage is kept, in chat.vault too.
    EXPECT_EQ(test::read_file(dir_ / "chat.journal.corrupt"), c.bytes);
    ASSERT_EQ(log.count(kDamageWarning), 1u);
    EXPECT_NE(log.fields_of(kDamageWarning)[0].find((dir_ / "chat.journal.corrupt").string()), std::string::npos);
    const auto& ann = (*opened)->conversations.at("ann").messages;
    const auto& kept_before = in_vault.conversations.at("ann").messages;
    ASSERT_GE(ann.size(), kept_before.size());
    EXPECT_TRUE(std::equal(kept_before.begin(), kept_before.end(), ann.begin()));
    EXPECT_EQ(reopened(), **opened);
    EXPECT_FALSE(fs::exists(dir_ / "chat.journal.corrupt.2"));
  }
}

// Every byte of a journal of twelve changes damaged in turn (a bit of each length, nonce and text
// of every record; of the last one its text only, as a longer length there is a cut write): no
// message before the damaged record is lost, the damaged bytes are kept whole, the log names
// them, and the next start reads the same history without a word.
TEST_F(HistoryJournal, DamageAnywhereKeepsEveryRecordBeforeItAndTheDamagedBytes) {
  ASSERT_TRUE(store_.open(key_));
  receive("ann", "the first, in chat.vault");
  std::vector<core::History> after;  // the held history after each record
  after.push_back(held_);
  for (int i = 0; i < 12; ++i) {
    if (i % 3 == 2) send("bob", "to bob " + std::to_string(i));
    else receive("ann", "message " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 7, 'x'));
    after.push_back(held_);
  }
  const std::string good = test::read_file(journal());
  const std::string vault_bytes = test::read_file(vault());
  const JournalFrames f = journal_frames_of(good);
  ASSERT_EQ(f.records.size(), 13u);
  struct Spot {
    std::size_t at;
    std::size_t record;
  };
  std::vector<Spot> spots;
  std::size_t start = f.preamble.size();
  for (std::size_t r = 0; r < f.records.size(); ++r) {
    const bool last = r + 1 == f.records.size();
    if (!last)
      for (std::size_t b = 0; b < 4; ++b) spots.push_back({start + b, r});
    spots.push_back({start + 4 + 5, r});
    spots.push_back({start + 4 + 24 + 3, r});
    spots.push_back({start + f.records[r].size() - 1, r});
    start += f.records[r].size();
  }
  ASSERT_GE(spots.size(), 50u);
  for (std::size_t i = 0; i < spots.size(); ++i) {
    const Spot spot = spots[i];
    SCOPED_TRACE("byte " + std::to_string(spot.at) + " of record " + std::to_string(spot.record));
    std::string damaged = good;
    damaged[spot.at] = static_cast<char>(damaged[spot.at] ^ (1 << (i % 8)));
    write_journal_bytes(vault(), vault_bytes);
    write_journal_bytes(journal(), damaged);
    for (const char* aside : {"chat.journal.corrupt", "chat.journal.corrupt.2"}) fs::remove(dir_ / aside);
    test::LogCapture log;
    app::HistoryStore fresh(vault(), journal());
    auto opened = fresh.open(key_);
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_TRUE(opened->has_value());
    ASSERT_TRUE(fresh.damage());
    // Record 0 is the header: what chat.vault holds is the history before record 1.
    const core::History& before = after[spot.record == 0 ? 0 : spot.record - 1];
    EXPECT_EQ(**opened, before);
    EXPECT_EQ(test::read_file(dir_ / "chat.journal.corrupt"), damaged);
    ASSERT_EQ(log.count(kDamageWarning), 1u);
    EXPECT_NE(log.fields_of(kDamageWarning)[0].find("path=" + (dir_ / "chat.journal.corrupt").string()), std::string::npos);
    test::LogCapture quiet;
    EXPECT_EQ(reopened(), before);
    EXPECT_TRUE(quiet.records().empty());
    EXPECT_FALSE(fs::exists(dir_ / "chat.journal.corrupt.2"));
  }
}

// A fold cut short by a kill, sixty times at random moments: chat.vault is replaced first and a
// new journal begun after, and what a kill between the two leaves is recognised and removed as
// held already, never reported as damage nor set aside; every change the child saw saved is there.
TEST_F(HistoryJournal, KillsDuringFoldsLeaveNothingThatReadsAsDamage) {
  constexpr int kRounds = 60;
  std::mt19937 random(20261217);
  std::uint64_t next_id = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::uint64_t first_id = next_id;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      app::HistoryStore store(vault(), journal());
      auto opened = store.open(key_);
      if (!opened) ::_exit(2);
      core::History h = *opened ? **opened : core::History{};
      store.set_compact_after(1);  // every change folds
      for (std::uint64_t id = first_id;; ++id) {
        core::history_record_received(h, "ann", journal_message("k-" + std::to_string(id), false, "kill " + std::to_string(id), id));
        if (!store.save_appended(key_, "ann", h.conversations.at("ann").messages.back(), h)) ::_exit(3);
        const std::uint64_t saved = id;
        if (::write(ready[1], &saved, sizeof saved) != sizeof saved) ::_exit(4);
      }
    }
    ::close(ready[1]);
    std::uint64_t saved = 0;
    bool any = false;
    // At least one change, then a kill somewhere in the folds that follow.
    ASSERT_EQ(::read(ready[0], &saved, sizeof saved), static_cast<ssize_t>(sizeof saved));
    any = true;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ::waitpid(child, nullptr, 0);
    for (std::uint64_t n; ::read(ready[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);) saved = n;
    ::close(ready[0]);
    ASSERT_TRUE(any);

    test::LogCapture log;
    app::HistoryStore fresh(vault(), journal());
    auto opened = fresh.open(key_);
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_TRUE(opened->has_value());
    EXPECT_FALSE(fresh.damage());
    EXPECT_TRUE(log.records().empty()) << "a fold's journal reported: " << log.records().front().message;
    EXPECT_FALSE(fs::exists(dir_ / "chat.journal.corrupt"));
    const auto& ann = (*opened)->conversations.at("ann").messages;
    ASSERT_FALSE(ann.empty());
    // Every change reported saved is there, once, in order; one more may be (saved, not reported).
    const std::uint64_t last_id = std::stoull(ann.back().id.substr(2));
    EXPECT_GE(last_id, saved);
    EXPECT_EQ(ann.size(), last_id + 1);
    next_id = last_id + 1;
  }
}

TEST_F(HistoryJournal, AJournalOfAnotherChatVaultIsSetAsideNeverReplayed) {
  test::LogCapture log;
  ASSERT_TRUE(store_.open(key_));
  receive("ann", "one");
  receive("bob", "hi");
  receive("ann", "two");
  const std::string old_journal = test::read_file(journal());

  // Forgetting writes chat.vault whole; a crash before its new journal leaves the old one.
  core::history_forget(held_, "ann");
  ASSERT_TRUE(store_.rewrite(key_, held_));
  write_journal_bytes(journal(), old_journal);
  EXPECT_EQ(reopened(), held_);  // ann stays forgotten, bob's message is there once
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(test::read_file(dir_ / "chat.journal.corrupt"), old_journal);
  EXPECT_EQ(log.count("a chat journal that does not extend chat.vault was set aside"), 1u);

  // A build that knows no journal writes chat.vault whole, changes of the journal included.
  app::HistoryStore store(vault(), journal());
  ASSERT_TRUE(store.open(key_));
  core::history_record_received(held_, "bob", journal_message("r-9", false, "again", 9));
  ASSERT_TRUE(store.save_appended(key_, "bob", held_.conversations.at("bob").messages.back(), held_));
  ASSERT_TRUE(app::seal_history_vault(key_, vault(), held_));
  const core::History back = reopened();
  EXPECT_EQ(back, held_);
  EXPECT_EQ(back.conversations.at("bob").messages.size(), 2u);
  // Everything it held is in chat.vault: removed as held already, nothing set aside.
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_FALSE(fs::exists(dir_ / "chat.journal.corrupt.2"));

  // No chat.vault at all: nothing to replay onto.
  ASSERT_TRUE(store.open(key_));
  core::history_record_received(held_, "bob", journal_message("r-10", false, "and again", 10));
  ASSERT_TRUE(store.save_appended(key_, "bob", held_.conversations.at("bob").messages.back(), held_));
  fs::remove(vault());
  EXPECT_EQ(reopened(), core::History{});
  EXPECT_TRUE(fs::exists(dir_ / "chat.journal.corrupt.2"));
  EXPECT_EQ(log.count("a chat journal that does not extend chat.vault was set aside"), 2u);
}

TEST_F(HistoryJournal, PastItsShareTheJournalIsFoldedIntoChatVaultAndANewOneBegins) {
  ASSERT_TRUE(store_.open(key_));
  receive("ann", "start");
  // The usual share: a quarter of chat.vault, at least 256 KiB of records.
  const std::string text(1000, 'x');
  std::string vault_bytes = test::read_file(vault());
  int rewrites = 0;
  for (int i = 0; i < 600; ++i) {
    receive("ann", text);
    EXPECT_LE(store_.journal_bytes(), app::HistoryStore::kCompactAfter + 2048);
    if (const std::string now = test::read_file(vault()); now != vault_bytes) {
      ++rewrites;
      vault_bytes = now;
      EXPECT_EQ(store_.journal_bytes(), 0u);
    }
  }
  // Past 256 KiB of records, then again (a quarter of chat.vault stays below that here).
  EXPECT_GE(rewrites, 2);
  EXPECT_LE(rewrites, 3);
  EXPECT_EQ(reopened(), held_);

  // A fixed bound; each fold names a new journal.
  store_.set_compact_after(300);
  const std::string before = test::read_file(journal()).substr(8, 16);
  receive("ann", "short");
  receive("ann", text);
  EXPECT_EQ(store_.journal_bytes(), 0u);
  EXPECT_NE(test::read_file(journal()).substr(8, 16), before);
  EXPECT_EQ(reopened(), held_);

  // At the end: folded when the journal holds anything, left alone when it holds nothing.
  store_.set_compact_after(std::nullopt);
  const std::string folded = test::read_file(vault());
  ASSERT_TRUE(store_.compact(key_, held_));
  EXPECT_EQ(test::read_file(vault()), folded);
  receive("ann", "last");
  ASSERT_TRUE(store_.compact(key_, held_));
  EXPECT_NE(test::read_file(vault()), folded);
  EXPECT_EQ(store_.journal_bytes(), 0u);
  EXPECT_EQ(reopened(), held_);
}

TEST_F(HistoryJournal, AChatVaultOfAnEarlierBuildOpensAndTakesChanges) {
  fs::copy_file(fs::path(VUMO_APP_FIXTURES) / "earlier-chat.vault", vault());
  app::VaultKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
  app::HistoryStore store(vault(), journal());
  auto opened = store.open(key);
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(opened->has_value());
  core::History h = **opened;
  ASSERT_EQ(h.conversations.size(), 3u);
  const auto& ann = h.conversations.at("ann");
  ASSERT_EQ(ann.messages.size(), 2u);
  EXPECT_EQ(ann.unread, 1u);
  EXPECT_EQ(ann.messages[0].text, "hello ann");
  EXPECT_TRUE(ann.messages[0].from_me);
  EXPECT_EQ(ann.messages[1].text, "hi! \xc3\xa9t\xc3\xa9 \xf0\x9f\x99\x82");
  EXPECT_EQ(ann.messages[1].note, "via hub.example");
  const auto& bob = h.conversations.at("bob");
  EXPECT_EQ(bob.messages.at(0).trust, core::Trust::unverified("the name's key does not match"));
  EXPECT_EQ(bob.messages.at(0).file, "attachments/ab12.bin");
  EXPECT_FALSE(bob.messages.at(0).sealed);
  EXPECT_EQ(h.conversations.at("carol").unread, 0u);
  EXPECT_EQ(h.conversations.at("carol").messages.at(0).note, "paid 500 sats");
  EXPECT_FALSE(fs::exists(journal()));  // opening writes nothing

  core::history_record_received(h, "carol", journal_message("r-1", false, "new", 1800000000000));
  ASSERT_TRUE(store.save_appended(key, "carol", h.conversations.at("carol").messages.back(), h));
  EXPECT_EQ(reopened(key), h);
}

TEST_F(HistoryJournal, AChatVaultThatDoesNotOpenLeavesTheJournalAsItIs) {
  ASSERT_TRUE(store_.open(key_));
  receive("ann", "one");
  receive("ann", "two");
  const std::string journal_bytes = test::read_file(journal());
  const std::string vault_bytes = test::read_file(vault());

  auto wrong_key = app::HistoryStore(vault(), journal()).open(journal_key(9));
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().kind, app::VaultError::Kind::Undecryptable);
  write_journal_bytes(vault(), "damaged");
  auto damaged = open_again();
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().display().starts_with("the encrypted file " + vault().string() + " is damaged: "));
  EXPECT_EQ(test::read_file(journal()), journal_bytes);
  EXPECT_FALSE(fs::exists(dir_ / "chat.journal.corrupt"));

  write_journal_bytes(vault(), vault_bytes);
  EXPECT_EQ(reopened(), held_);
}

// An append that the disk refuses half-way is cut off again; when chat.vault cannot be written
// whole either, the change fails and nothing of it is on disk.
TEST_F(HistoryJournal, AChangeTheDiskRefusesLeavesNothingOfItBehind) {
  ASSERT_TRUE(store_.open(key_));
  receive("ann", std::string(4000, 'a'));  // chat.vault is then larger than the journal
  for (int i = 0; i < 4; ++i) receive("ann", "message " + std::to_string(i));
  const core::History before = held_;
  const std::string journal_bytes = test::read_file(journal());
  const std::string vault_bytes = test::read_file(vault());

  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Room for a few bytes of one more record, and for no chat.vault of this size.
  rlimit limit = old_limit;
  limit.rlim_cur = journal_bytes.size() + 10;
  ASSERT_LT(limit.rlim_cur, vault_bytes.size() + 200);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  core::history_record_received(held_, "ann", journal_message("r-big", false, std::string(500, 'y'), 77));
  auto saved = store_.save_appended(key_, "ann", held_.conversations.at("ann").messages.back(), held_);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, app::VaultError::Kind::Io);
  EXPECT_TRUE(saved.error().display().starts_with("cannot write " + vault().string() + ": ")) << saved.error().display();
  EXPECT_EQ(test::read_file(journal()), journal_bytes);
  EXPECT_EQ(test::read_file(vault()), vault_bytes);
  EXPECT_EQ(reopened(), before);

  // With room again, the same store goes on.
  held_ = before;
  receive("ann", "after");
  EXPECT_EQ(reopened(), held_);

  // A text the writer refuses (not UTF-8) is refused as a whole write refuses it, and leaves
  // no record that a later start could not read.
  const std::string journal_now = test::read_file(journal());
  core::History bad = held_;
  core::history_record_received(bad, "ann", journal_message("r-bad", false, "\xff\xfe", 78));
  auto refused = store_.save_appended(key_, "ann", bad.conversations.at("ann").messages.back(), bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("cannot write " + vault().string() + ": ")) << refused.error().display();
  EXPECT_EQ(test::read_file(journal()), journal_now);
  EXPECT_EQ(reopened(), held_);
}

}  // namespace
