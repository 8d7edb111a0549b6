// Files read whole (stores, backups) and a log's tail, as a damaged disk or a careless path
// leaves them: devices, pipes, folders, links and files larger than any store is written.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vumo/services/files.hpp"

namespace vumo::app {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text, mode_t mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(FileReads, OnlyARegularFileWithinItsLimitIsRead) {
  test::TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path sparse = dir / "huge";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // One byte past the limit, without a byte of it on disk.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSmallStoreLimit + 1)), 0);
    ::close(fd);
  }
  put(dir / "exact", std::string(4096, 'x'), 0600);

  struct Case {
    const char* name;
    fs::path path;
    std::uint64_t limit;
    std::error_code error;  // none: read
  };
  const Case cases[] = {
      {"a pipe with no writer", fifo, kSmallStoreLimit, not_a_regular_file_error()},
      {"a device without end", "/dev/zero", kLargeStoreLimit, not_a_regular_file_error()},
      {"a folder", dir.path(), kSmallStoreLimit, std::make_error_code(std::errc::is_a_directory)},
      {"past the limit", sparse, kSmallStoreLimit, std::make_error_code(std::errc::file_too_large)},
      {"a missing file", dir / "none", kSmallStoreLimit, std::make_error_code(std::errc::no_such_file_or_directory)},
      {"exactly the limit", dir / "exact", 4096, {}},
      {"one byte under the file", dir / "exact", 4095, std::make_error_code(std::errc::file_too_large)},
  };
  for (const auto& c : cases) {
    for (const bool own : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (own ? " (own)" : ""));
      const auto started = std::chrono::steady_clock::now();
      auto text = own ? read_own_file_text(c.path, c.limit) : read_file_text(c.path, c.limit);
      // Refused at once: nothing waits for a writer or reads what it will not keep.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
      if (!c.error) {
        ASSERT_TRUE(text.has_value()) << text.error().message();
        EXPECT_EQ(text->size(), 4096u);
      } else {
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error(), c.error) << text.error().message();
      }
    }
  }
  EXPECT_EQ(io_text(not_a_regular_file_error()),
            "not a regular file (a device, a pipe or a socket is never read as one)");
}

// A store of ours is narrowed to its owner as it is read; one that is a link is read where it
// points, and the file there, outside the program's folders, keeps its mode.
TEST(FileReads, AnOwnFileThatIsALinkIsReadAndWhatItPointsAtKeepsItsMode) {
  test::TempDir dir;
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "data");
  put(dir / "outside" / "shared.json", "{\"kept\":1}", 0644);
  fs::create_symlink(dir / "outside" / "shared.json", dir / "data" / "settings.json");
  put(dir / "data" / "names.json", "{\"own\":[]}", 0644);

  auto linked = read_own_file_text(dir / "data" / "settings.json", kSmallStoreLimit);
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_EQ(*linked, "{\"kept\":1}");
  EXPECT_EQ(mode_of(dir / "outside" / "shared.json"), 0644u);

  auto own = read_own_file_text(dir / "data" / "names.json", kSmallStoreLimit);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(mode_of(dir / "data" / "names.json"), 0600u);
}

TEST(FileReads, ATailIsTheEndOfTheFileAndSaysWhetherItIsAll) {
  test::TempDir dir;
  put(dir / "log", "first\nsecond\nthird\n", 0600);
  bool whole = false;
  auto all = read_file_tail(dir / "log", 1024, &whole);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, "first\nsecond\nthird\n");
  EXPECT_TRUE(whole);
  auto end = read_file_tail(dir / "log", 8, &whole);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, "d\nthird\n");
  EXPECT_FALSE(whole);
  EXPECT_EQ(read_file_tail("/dev/zero", 8).error(), not_a_regular_file_error());
}

}  // namespace
}  // namespace vumo::app
