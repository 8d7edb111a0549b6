// The incoming spool on real files: entries are sealed and private, the bound holds a sender
// back until there is room, an entry that cannot be read back is moved aside with a warning,
// and an envelope kept but not queued is taken back out.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "log_capture.hpp"
#include "test_support.hpp"
#include "vumo/app/chat/incoming_spool.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/services/files.hpp"

namespace {

namespace app = vumo::app;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each call draws a new key, so a second call gives a key that cannot open what was sealed under
// the first. The wrong-key read further down relies on that.
app::VaultKey random_key() {
  app::VaultKey key{};
  const auto bytes = vumo::core::random_bytes(key.size());
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// The number goes into the text and the third field, so two items never compare equal by accident.
// A negative n wraps in the cast, -1 becoming 18446744073709551615, which is still a distinct
// value.
app::QueuedEnvelope item(int n) {
  return {app::Envelope{"alice", "armored " + std::to_string(n), static_cast<std::uint64_t>(n), std::nullopt},
          std::string(64, 'e'), {}};
}

// The deadline is a fixed point on the steady clock, counted from this call. It has to be made
// anew for each keep, or time spent on earlier entries would eat into the wait of later ones.
auto soon(std::chrono::milliseconds wait = 200ms) { return std::chrono::steady_clock::now() + wait; }

TEST(IncomingSpool, EntriesAreSealedPrivateAndReadBackInOrder) {
  vumo::test::TempDir dir;
  const app::VaultKey key = random_key();
  app::IncomingSpool spool(dir / "incoming");
  auto first = spool.keep(key, item(1), soon(), {});
  auto second = spool.keep(key, item(2), soon(), {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(spool.entries(), (std::vector<std::string>{*first, *second}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "incoming" / *first).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "incoming").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The armored text must not show up in the raw file bytes, which is how the test tells a sealed
  // entry from a plain one.
  EXPECT_EQ(vumo::test::read_file(dir / "incoming" / *first).find("armored 1"), std::string::npos);
  auto back = spool.read(key, *second);
  ASSERT_TRUE(back) << back.error().text;
  // item() leaves kept_as unset and read() fills in the entry name, so the expected value needs it
  // before the two can be compared whole.
  app::QueuedEnvelope expected = item(2);
  expected.kept_as = *second;
  EXPECT_EQ(*back, expected);

  // Another run of the program finds them; a write cut short is gone.
  ASSERT_TRUE(app::write_via_tmp(dir / "incoming" / "9999999999999-00000001.tmp", "half"));
  app::IncomingSpool again(dir / "incoming");
  EXPECT_EQ(again.entries(), (std::vector<std::string>{*first, *second}));
  EXPECT_FALSE(fs::exists(dir / "incoming" / "9999999999999-00000001.tmp"));
}

TEST(IncomingSpool, AFullSpoolHoldsTheSenderUntilThereIsRoomOrTheWaitEnds) {
  vumo::test::TempDir dir;
  const app::VaultKey key = random_key();
  app::IncomingSpool spool(dir / "incoming");
  // Each entry gets its own deadline, and none should need it, since there is room up to and
  // including number kMaxEntries.
  for (std::size_t i = 0; i < app::IncomingSpool::kMaxEntries; ++i)
    ASSERT_TRUE(spool.keep(key, item(static_cast<int>(i)), soon(), {})) << i;
  // Nobody removes anything here, so the 200 ms run out and the call fails. The size check below
  // shows that the refused item left no entry behind.
  auto refused = spool.keep(key, item(-1), soon(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the incoming spool is full");
  EXPECT_EQ(spool.size(), app::IncomingSpool::kMaxEntries);

  // The name is fetched before the thread starts, because the thread's lambda reads it by
  // reference.
  const std::string oldest = spool.entries().front();
  std::thread filer([&] {
    std::this_thread::sleep_for(100ms);
    spool.remove(oldest);
  });
  // Room appears after about 100 ms, well inside the 5 s allowed, so this keep has to succeed. One
  // entry went out and one came in, which leaves the size at the limit again.
  auto kept = spool.keep(key, item(-2), soon(5s), {});
  // The thread uses the spool and the name by reference and must end before either goes out of
  // scope.
  filer.join();
  EXPECT_TRUE(kept);
  EXPECT_EQ(spool.size(), app::IncomingSpool::kMaxEntries);
}

TEST(IncomingSpool, AnEntryThatCannotBeReadIsMovedAsideWithAWarning) {
  vumo::test::TempDir dir;
  const app::VaultKey key = random_key();
  app::IncomingSpool spool(dir / "incoming");
  auto entry = spool.keep(key, item(1), soon(), {});
  ASSERT_TRUE(entry);
  // A failed read leaves the entry where it is. Taking it out of the list is a separate step for
  // the caller, done by move_aside below.
  EXPECT_FALSE(spool.read(random_key(), *entry));
  vumo::test::LogCapture logs;
  spool.move_aside(*entry, "cannot be decrypted");
  EXPECT_TRUE(logs.has("a kept incoming message cannot be read"));
  EXPECT_TRUE(spool.entries().empty());
  EXPECT_TRUE(fs::exists(dir / "incoming" / (*entry + ".unreadable")));
  // A fresh spool on the same folder must skip the renamed file too, or the bad entry would come
  // back at the next start.
  app::IncomingSpool again(dir / "incoming");
  EXPECT_TRUE(again.entries().empty());
}

// Keeps every envelope in a spool; the queue takes one back when it cannot hold it.
class Keeper final : public app::EnvelopeKeeper {
 public:
  explicit Keeper(app::IncomingSpool& spool) : spool_(spool) {}
  std::optional<std::string> keep(const app::QueuedEnvelope& item, std::chrono::steady_clock::time_point until,
                                  std::stop_token stop) override {
    // The reason for a refusal is dropped here, as the interface can report only an entry name or
    // nothing.
    auto kept = spool_.keep(key_, item, until, stop);
    return kept ? std::optional<std::string>(*kept) : std::nullopt;
  }
  void discard(const std::string& entry) override { spool_.remove(entry); }

 private:
  // Held by reference, so the spool must outlive the keeper. The test declares the spool before
  // the channel that shares ownership of the keeper.
  app::IncomingSpool& spool_;
  app::VaultKey key_ = random_key();
};

TEST(IncomingSpool, TheQueueNamesTheKeptEntryAndTakesBackWhatItCouldNotHold) {
  vumo::test::TempDir dir;
  app::IncomingSpool spool(dir / "incoming");
  // With room for one envelope, the second push below has to wait for a reader that does not come.
  auto channel = app::make_envelope_channel(1);
  channel.receiver->keep_with(std::make_shared<Keeper>(spool));
  EXPECT_EQ(channel.sender.push(item(1), {}, 100ms), app::EnvelopeQueue::Push::Queued);
  EXPECT_EQ(channel.sender.push(item(2), {}, 100ms), app::EnvelopeQueue::Push::TimedOut);
  // The second envelope timed out, so its entry must be gone again. A leftover would be a stored
  // message whose sender was told it was not accepted.
  ASSERT_EQ(spool.size(), 1u);
  auto next = channel.receiver->next({});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kept_as, spool.entries().front());
  EXPECT_EQ(next->envelope.armored, "armored 1");
}

}  // namespace
