// names.json and namelog.json on disk: what a file that cannot be read, or does not parse, leaves
// behind, for both stores alike.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>

#include "log_capture.hpp"
#include "vumo/services/log.hpp"
#include "test_support.hpp"
#include "vumo/app/names/name_log.hpp"
#include "vumo/app/names/names_store.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/folder_lock.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vumo;
using namespace vumo::app;
using vumo::test::LogCapture;
using vumo::test::TempDir;

void store_write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A store loaded from `path` and then changed once (which saves it when it can).
struct Loaded {
  std::optional<std::string> unusable;
  bool empty = false;
  Result<Ok, std::string> change = Ok{};
};

struct StoreKind {
  const char* file;
  const char* unreadable_log;
  const char* damaged_log;
  std::function<Loaded(const fs::path&)> load_and_change;
};

Loaded names_store(const fs::path& path) {
  NamesStore s = load_names_store(path);
  Loaded out{s.unusable, s.own.empty() && s.registrations.empty(), Ok{}};
  if (auto put = put_own_name(s, "alice"); !put) out.change = Unexpected(put.error());
  return out;
}

Loaded name_log(const fs::path& path) {
  NameLog log = load_name_log(path);
  Loaded out{log.unusable, log.disk == NameLogDisk{}, Ok{}};
  if (auto pass = update_name_log(log, {{core::blake3_hash("alice"), NameSnapshot{}}}, 5); !pass)
    out.change = Unexpected(pass.error());
  return out;
}

class StoreFiles : public ::testing::TestWithParam<StoreKind> {};

TEST_P(StoreFiles, UnreadableFileStaysAndIsNeverWrittenOver) {
  const StoreKind& kind = GetParam();
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> make;  // the store's path
    std::string io;
  };
  const Case cases[] = {
      {"folder_in_its_place",
       [&](const TempDir& d) {
         fs::create_directories(d / kind.file / "inside");
         return d / kind.file;
       },
       "Is a directory (os error 21)"},
      {"file_in_place_of_its_folder",
       [&](const TempDir& d) {
         store_write_text(d / "data", "a file, not a folder");
         return d / "data" / kind.file;
       },
       "Not a directory (os error 20)"},
      // Larger than the store is ever written (sparse: no byte of it on disk): refused unread,
      // where it would have taken its size in memory at every start.
      {"larger_than_any_store",
       [&](const TempDir& d) {
         std::ofstream(d / kind.file, std::ios::binary) << "{";
         fs::resize_file(d / kind.file, kSmallStoreLimit + 1);
         return d / kind.file;
       },
       "File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = c.make(dir);
    LogCapture logs;
    const Loaded loaded = kind.load_and_change(path);
    const std::string expected = std::string("cannot read ") + kind.file + ": " + c.io;
    EXPECT_EQ(loaded.unusable, expected);
    ASSERT_FALSE(loaded.change);
    EXPECT_EQ(loaded.change.error(), expected);
    EXPECT_TRUE(logs.has(kind.unreadable_log));
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(entry.path().string().ends_with(".corrupt")) << entry.path();
  }
  TempDir dir;
  fs::create_directories(dir / kind.file / "inside");
  kind.load_and_change(dir / kind.file);
  EXPECT_TRUE(fs::is_directory(dir / kind.file / "inside"));
  EXPECT_FALSE(fs::exists(tmp_path_for(dir / kind.file)));
}

TEST_P(StoreFiles, DamagedFilesAreNumberedAsideAndNoBackupIsReplaced) {
  const StoreKind& kind = GetParam();
  TempDir dir;
  const fs::path path = dir / kind.file;
  const std::string base = path.string();
  LogCapture logs;
  for (int i = 1; i <= 3; ++i) {
    store_write_text(path, "damaged " + std::to_string(i));
    const Loaded loaded = kind.load_and_change(path);
    EXPECT_FALSE(loaded.unusable) << i;
    EXPECT_TRUE(loaded.empty) << i;
    EXPECT_TRUE(loaded.change) << i;  // usable again: the change is saved to a new file
  }
  EXPECT_EQ(vumo::test::read_file(base + ".corrupt"), "damaged 1");
  EXPECT_EQ(vumo::test::read_file(base + ".corrupt.2"), "damaged 2");
  EXPECT_EQ(vumo::test::read_file(base + ".corrupt.3"), "damaged 3");
  EXPECT_TRUE(logs.has(kind.damaged_log));

  // Every numbered name taken: the file stays where it is and the store is not used.
  for (int n = 4; n <= 1000; ++n) store_write_text(base + ".corrupt." + std::to_string(n), "older");
  store_write_text(path, "damaged again");
  const Loaded stuck = kind.load_and_change(path);
  const std::string expected = std::string(kind.file) + " is damaged and cannot be moved aside: File exists (os error 17)";
  EXPECT_EQ(stuck.unusable, expected);
  EXPECT_FALSE(stuck.change);
  EXPECT_EQ(vumo::test::read_file(path), "damaged again");
  EXPECT_EQ(vumo::test::read_file(base + ".corrupt.1000"), "older");
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoreFiles,
    ::testing::Values(StoreKind{"names.json", "cannot read the names store", "names store is invalid, starting empty",
                                names_store},
                      StoreKind{"namelog.json", "cannot read the name log", "name log is invalid, starting empty",
                                name_log}),
    [](const auto& info) { return std::string(info.param.file == std::string("names.json") ? "names" : "namelog"); });

TEST(MoveAside, LeavesAFolderInTheBackupsPlaceAlone) {
  TempDir dir;
  store_write_text(dir / "x.json", "bad");
  fs::create_directories(dir / "x.json.corrupt" / "held");
  auto moved = move_aside(dir / "x.json");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, dir / "x.json.corrupt.2");
  EXPECT_TRUE(fs::exists(dir / "x.json.corrupt" / "held"));
  EXPECT_EQ(vumo::test::read_file(dir / "x.json.corrupt.2"), "bad");
  EXPECT_EQ(move_aside(dir / "missing.json").error(), std::errc::no_such_file_or_directory);
}

TEST(FolderLock, OneHolderAtATime) {
  TempDir dir;
  std::optional<FolderLock> held;
  {
    auto first = lock_data_dir(dir / "data");  // made when missing
    ASSERT_TRUE(first) << first.error().display();
    held.emplace(std::move(*first));
  }
  EXPECT_TRUE(fs::exists(dir / "data" / std::string(kInstanceLockName)));
  // A second open of the file is a second holder, as another process would be.
  auto second = lock_data_dir(dir / "data");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held());
  EXPECT_EQ(second.error().display(), "another Vumo is using " + (dir / "data").string());

  // Removed and made again while held, the folder is still taken, under every spelling of its path.
  fs::remove_all(dir / "data");
  for (const fs::path& spelling : {dir / "data", dir / "data" / "." / ".." / "data"}) {
    auto remade = lock_data_dir(spelling);
    ASSERT_FALSE(remade) << spelling;
    EXPECT_EQ(remade.error().display(), "another Vumo is using " + spelling.string());
  }

  FolderLock moved = std::move(*held);  // still held after a move
  held.reset();
  EXPECT_FALSE(lock_data_dir(dir / "data"));
  { FolderLock gone = std::move(moved); }
  auto again = lock_data_dir(dir / "data");
  EXPECT_TRUE(again) << again.error().display();

  // A child started while the lock is held (a managed node, say) does not keep it after us.
  pid_t child = -1;
  {
    auto parent = lock_data_dir(dir / "data2");
    ASSERT_TRUE(parent) << parent.error().display();
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  }
  // The kernel lets posix_spawn return a moment before the child's descriptors marked
  // close-on-exec are closed, so the lock may take that moment to come free; a child that kept
  // the descriptor would hold it for its 30 seconds.
  auto after_child = lock_data_dir(dir / "data2");
  for (int i = 0; !after_child && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after_child = lock_data_dir(dir / "data2");
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(after_child) << after_child.error().display();

  auto missing = lock_folder(dir / "nowhere", "hub.lock");  // the folder is not made here
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().held());
  EXPECT_EQ(missing.error().display(),
            "cannot lock " + (dir / "nowhere").string() + ": No such file or directory (os error 2)");
}

// Any local user may bind any abstract name. A program of another user holding the name of this
// user's data folder does not stop this user's Vumo (only the folder's lock file guards it then),
// while one of this user's own programs holding it still does.
TEST(FolderLock, ANameHeldByAnotherUserIsNotAnotherVumo) {
  if (::getuid() != 0) GTEST_SKIP() << "running a squatter as another user needs root";
  TempDir dir;
  fs::create_directories(dir / "data");
  // The name, as anyone who can guess the folder's path can make it.
  const std::string name = "vumo-data/" + std::to_string(::getuid()) + "/" +
                           core::blake3_hex(core::as_bytes("vumo data folder\n" + fs::canonical(dir / "data").native()));
  struct Case {
    const char* who;
    uid_t uid;
    bool refused;
  } cases[] = {{"another user", 65534, false}, {"this user", ::getuid(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t squatter = ::fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      if (::setgid(c.uid) != 0 || ::setuid(c.uid) != 0) ::_exit(2);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) ::_exit(3);
      (void)!::write(ready[1], "x", 1);
      char byte;
      (void)!::read(hold[0], &byte, 1);  // until the test is done
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the squatter could not bind the name";
    LogCapture logs;
    {
      auto first = lock_data_dir(dir / "data");
      if (c.refused) {
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().display(), "another Vumo is using " + (dir / "data").string());
      } else {
        ASSERT_TRUE(first) << first.error().display();
        EXPECT_TRUE(logs.has("another user's program holds the name of this data folder"));
        // A second Vumo on the folder is still refused, by the lock file.
        auto second = lock_data_dir(dir / "data");
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().held());
      }
    }
    ::close(hold[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(squatter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
