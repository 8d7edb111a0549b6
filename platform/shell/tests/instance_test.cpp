// The show socket without a display: a real listener in the GLib main context, real clients.

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vumo/platform/instance.hpp"

namespace vumo::platform {
namespace {

namespace fs = std::filesystem;

// Runs the default main context until `pending` is ready, as the shell's event loop would.
template <class T>
T serve_until(std::future<T>& pending) {
  // The zero wait only polls, and the iteration does not block when nothing is due, so this thread
  // keeps serving the listener while a client waits on another thread. The client must therefore
  // never run on this thread.
  while (pending.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pending.get();
}

// A client that writes `request`, then reads until the listener closes the connection.
std::string raw_exchange(const fs::path& socket, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy has no length check. It relies on show_socket_path refusing any path that would not
  // fit with its end byte.
  std::strcpy(address.sun_path, socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // This text differs from the empty answer that refused requests get, so a failed connection
    // cannot pass for a refusal.
    return "no connection";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Writing has been shut down by now, so the listener sees the end of the request even when it
  // has no line end.
  std::string answer;
  char buffer[64];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// Does not follow a symbolic link, and masks off the file type so that only the permission and
// special bits are compared.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ShowSocket, PathPerDataFolder) {
  test::TempDir dir;
  fs::create_directories(dir / "a");
  const std::string run = (dir / "run").string();
  auto a = show_socket_path(run, dir / "a");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->parent_path(), dir / "run" / "vumo");
  EXPECT_EQ(a->filename().string().size(), 32u + 5u);  // 16 bytes in hex, ".sock"
  // The path is resolved before it is turned into a name, so two spellings of one data folder lead
  // to the same socket even though "b" does not exist.
  EXPECT_EQ(show_socket_path(run, dir / "b" / ".." / "a").value(), *a);
  EXPECT_NE(show_socket_path(run, dir / "b").value(), *a);
  // The longest runtime folder that fits: 64 characters, 6 for "/vumo/" and 37 for the name make
  // 107, and the end byte fills the 108 that Linux allows.
  EXPECT_EQ(show_socket_path("/" + std::string(63, 'r'), dir / "a").value().native().size(), 107u);

  struct Refused {
    std::optional<std::string> runtime;
    std::string error_start;
  };
  const Refused refused[] = {
      {std::nullopt, "XDG_RUNTIME_DIR is not set"},
      {"", "XDG_RUNTIME_DIR is not set"},
      {"run/user", "XDG_RUNTIME_DIR is not a full path"},
      // "/vumo/" and the 37-character name after it: 65 characters leave no room for the end byte.
      {"/" + std::string(64, 'r'), "the runtime folder's path is too long for a socket"},
  };
  for (const Refused& r : refused) {
    auto path = show_socket_path(r.runtime, dir / "a");
    ASSERT_FALSE(path) << path->string();
    EXPECT_TRUE(path.error().starts_with(r.error_start)) << path.error();
  }
}

TEST(ShowSocket, OnlyShowIsAnsweredAndTheSocketIsPrivate) {
  test::TempDir dir;
  fs::create_directories(dir / "run");
  const fs::path socket = show_socket_path((dir / "run").string(), dir / "data").value();
  // A socket file left by a run that crashed is no obstacle.
  fs::create_directories(socket.parent_path());
  ::chmod(socket.parent_path().c_str(), 0755);
  { std::ofstream(socket) << "left over"; }

  // A plain int is enough, because the callback runs on this thread, inside serve_until.
  int shown = 0;
  auto listener = ShowListener::start(socket, [&] { ++shown; });
  ASSERT_TRUE(listener) << listener.error();
  // The folder was set to 0755 above, so the listener has to tighten an existing folder and not
  // merely create new ones privately.
  EXPECT_EQ(mode_of(socket.parent_path()), 0700u);
  EXPECT_EQ(mode_of(socket), 0600u);
  EXPECT_EQ(fs::symlink_status(socket).type(), fs::file_type::socket);

  // The question is asked from another thread because it waits for an answer that only this
  // thread's main context can produce.
  auto asked = std::async(std::launch::async, [&] { return ask_to_show(socket); });
  EXPECT_TRUE(serve_until(asked));
  EXPECT_EQ(shown, 1);

  struct Other {
    const char* name;
    std::string request;
  };
  // The request must be exactly "show" and a line end. Anything less, more or longer is closed
  // without a single byte in reply and must not raise the count.
  const Other others[] = {
      {"another_word", "quit\n"},
      {"show_without_line_end", "show"},
      {"show_with_more", "show\nshow\n"},
      {"nothing", ""},
      {"too_long", std::string(200, 's')},
  };
  for (const Other& o : others) {
    auto answer = std::async(std::launch::async, [&] { return raw_exchange(socket, o.request); });
    EXPECT_EQ(serve_until(answer), "") << o.name;
  }
  EXPECT_EQ(shown, 1);

  // Destroys the listener itself, which also removes its socket file; the later question then
  // fails instead of finding a stale socket.
  listener->reset();
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(ask_to_show(socket, 300));
}

TEST(ShowSocket, AFolderOfAnotherUserIsNotUsed) {
  // Only root may change a folder's owner, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  test::TempDir dir;
  const fs::path folder = dir / "vumo";
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  auto listener = ShowListener::start(folder / "x.sock", [] {});
  ASSERT_FALSE(listener);
  // The error names the folder, not the socket, and the next check shows that nothing was created
  // inside it.
  EXPECT_EQ(listener.error(), folder.string() + " belongs to another user");
  EXPECT_FALSE(fs::exists(folder / "x.sock"));
}

}  // namespace
}  // namespace vumo::platform
