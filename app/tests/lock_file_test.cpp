/*
 * Tests the passphrase rule, the lock file on a real folder and the JSON reply that reports the
 * lock state. The file tests go through write, read, exists and remove, first on a plain folder
 * and then on paths set up to make them fail. Errors are compared by kind and message, so a change
 * of wording shows up here.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support.hpp"
#include "vumo/app/storage/lock_file.hpp"

namespace {

using namespace vumo::app;
using vumo::test::TempDir;

TEST(LockPassphrase, CountsCharactersNotBytes) {
  // The umlauts take two bytes each in UTF-8. Eleven of them are 22 bytes and must still be
  // refused, which a check on the byte length would get wrong.
  const std::pair<std::string, bool> cases[] = {
      {"abcdefghijk", false},                 // 11
      {"abcdefghijkl", true},                 // 12
      {"äöüäöüäöüäö", false},                 // 11 characters, 22 bytes
      {"äöüäöüäöüäöü", true},                 // 12 characters
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    auto r = check_lock_passphrase(text);
    EXPECT_EQ(r.has_value(), ok) << text;
    if (!ok) {
      EXPECT_EQ(r.error().kind, "invalid_input");
      EXPECT_EQ(r.error().message,
                "Use at least 12 characters. This is the only thing standing between someone at your machine and "
                "every conversation in it.");
    }
  }
}

TEST(LockFile, WriteReadRemove) {
  TempDir dir;
  EXPECT_FALSE(lock_file_exists(dir.path()));
  auto missing = read_lock_file(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (LockFileError{"not_found", "There is no lock on this Vumo."}));

  // The 0 and 255 bytes would be lost or changed if the file were handled as text or as a C
  // string.
  const vumo::core::Bytes wrapped = {'V', 'U', 'M', 'O', 0, 1, 2, 255};
  ASSERT_TRUE(write_lock_file(dir.path(), wrapped));
  EXPECT_TRUE(lock_file_exists(dir.path()));
  EXPECT_EQ(read_lock_file(dir.path()).value(), wrapped);
  // No temporary file may stay behind next to the finished lock.
  EXPECT_FALSE(std::filesystem::exists(dir / "vault-lock.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "vault-lock.vumo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(remove_lock_file(dir.path()));
  EXPECT_FALSE(lock_file_exists(dir.path()));
  EXPECT_TRUE(remove_lock_file(dir.path()));  // already gone
}

TEST(LockFile, FailuresAndWhatCountsAsLocked) {
  TempDir dir;
  auto w = write_lock_file(dir / "not-there", vumo::core::Bytes{1});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, "file_io");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(w.error().message.rfind("Cannot set the lock: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "not-there"));  // the data folder is not made here

  // A non-empty folder at the lock path counts as a lock, yet cannot be read as one, and it cannot
  // be removed while something is inside.
  std::filesystem::create_directories(dir / "vault-lock.vumo" / "inside");
  EXPECT_TRUE(lock_file_exists(dir.path()));
  EXPECT_EQ(read_lock_file(dir.path()).error().message, "There is no lock on this Vumo.");
  auto r = remove_lock_file(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "file_io");
  EXPECT_EQ(r.error().message.rfind("Cannot remove the lock: ", 0), 0u);

  // A path the file system cannot check is taken as locked, never as "no lock".
  EXPECT_TRUE(lock_file_exists(dir / std::string(300, 'x')));
}

TEST(LockStatus, CompactReply) {
  // The minutes come first in the call but second in the reply.
  EXPECT_EQ(lock_status_to_json(0, LockState::Off), R"({"state":"off","after_minutes":0})");
  EXPECT_EQ(lock_status_to_json(1440, LockState::Unlocked), R"({"state":"unlocked","after_minutes":1440})");
  EXPECT_EQ(lock_status_to_json(5, LockState::Locked), R"({"state":"locked","after_minutes":5})");
}

}  // namespace
