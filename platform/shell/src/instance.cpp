/*
 * Lets a second start of the program bring up the window of the one already running on the same
 * data folder, over a Unix socket. Both sides get the same socket path from show_socket_path,
 * which hashes the data folder. The running program holds a ShowListener, whose GLib service reads
 * a short request on the main loop, calls the show callback and sends back a fixed answer. The
 * second start calls ask_to_show, which connects, sends the request and reports whether that
 * answer came. The listener must be started by the holder of the data folder's lock, because it
 * removes whatever socket file it finds.
 */
#include "vumo/platform/instance.hpp"

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstanceLogTarget = "vumo_lib";
constexpr std::size_t kMaxRequest = 64;
constexpr guint kExchangeSeconds = 2;

std::string errno_text(int err) { return app::os_error_text({err, std::generic_category()}); }

// The socket's folder: ours alone. A folder of another user, or anything else at that path, is
// refused rather than used.
Result<Ok, std::string> private_folder(const fs::path& dir) {
  // Makes one level only, so the runtime folder itself must exist. A folder that is already there
  // is fine at this point; the checks below decide whether it is used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Unexpected(fmt::format("cannot make {}: {}", dir.string(), errno_text(errno)));
  struct stat st {};
  // lstat does not follow a link, so a link at this path is seen as a link and refused as "not a
  // folder", even when it leads to one.
  if (::lstat(dir.c_str(), &st) != 0) return Unexpected(fmt::format("cannot read {}: {}", dir.string(), errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return Unexpected(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return Unexpected(fmt::format("{} belongs to another user", dir.string()));
  // 077 covers the group's and others' bits: a mode of 0755 leaves 055 and is cut down to 0700,
  // while 0700 leaves 0 and needs no change.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return Unexpected(fmt::format("cannot restrict {}: {}", dir.string(), errno_text(errno)));
  return Ok{};
}

// One accepted connection: the request is read up to its line end, then answered and closed.
struct Exchange {
  // A reference of our own, taken in on_incoming and given back in finish.
  GSocketConnection* connection;
  // Shared with the listener, so an exchange still under way when the listener is destroyed has a
  // callback to call.
  std::shared_ptr<std::function<void()>> show;
  char buffer[kMaxRequest];
  std::string request;
};

// The one place where an Exchange is freed. Each pass through on_read ends either here or in
// read_more, and the exchange must not be touched after either.
void finish(Exchange* exchange) {
  g_io_stream_close(G_IO_STREAM(exchange->connection), nullptr, nullptr);
  g_object_unref(exchange->connection);
  delete exchange;
}

void read_more(Exchange* exchange);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
  if (n <= 0) return finish(exchange);  // closed early, timed out or failed: no answer
  exchange->request.append(exchange->buffer, static_cast<std::size_t>(n));
  // A stream may deliver the request in pieces, so reading goes on until a line end or 64 bytes.
  // 64 bytes without a line end are then compared as they are.
  if (exchange->request.find('\n') == std::string::npos && exchange->request.size() < kMaxRequest)
    return read_more(exchange);
  // The whole text must match: bytes that arrive after the line end in the same read make it an
  // unknown request, which is closed without an answer.
  if (exchange->request == kShowRequest) {
    app::log_debug(kInstanceLogTarget, "asked to show the window");
    (*exchange->show)();
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(exchange->connection));
    // A blocking write on the main loop; the timeout set in on_incoming bounds how long a client
    // that does not read can hold it.
    g_output_stream_write_all(out, kShowAnswer.data(), kShowAnswer.size(), nullptr, nullptr, nullptr);
  } else {
    app::log_debug(kInstanceLogTarget, "unknown request on the show socket");
  }
  finish(exchange);
}

void read_more(Exchange* exchange) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(exchange->connection));
  // At least 1, because on_read comes back here only while the request is shorter than
  // kMaxRequest; request can therefore not grow past 64 bytes.
  const std::size_t room = kMaxRequest - exchange->request.size();
  g_input_stream_read_async(in, exchange->buffer, room, G_PRIORITY_DEFAULT, nullptr, on_read, exchange);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  // A client that connects and says nothing is let go after a moment.
  g_socket_set_timeout(g_socket_connection_get_socket(connection), kExchangeSeconds);
  // The service drops its own reference once the signal has been handled, while the reads go on
  // after that, hence the extra one.
  auto* exchange = new Exchange{G_SOCKET_CONNECTION(g_object_ref(connection)),
                                *static_cast<std::shared_ptr<std::function<void()>>*>(data), {}, {}};
  read_more(exchange);
  return TRUE;
}

}  // namespace

// Gives the socket's path without creating anything. The name has a fixed length, however long the
// data folder's path is: 16 bytes of the hash make 32 hex digits, and with ".sock" 37 characters.
Result<fs::path, std::string> show_socket_path(const std::optional<std::string>& runtime_dir, const fs::path& data_dir) {
  if (!runtime_dir || runtime_dir->empty()) return Unexpected(std::string("XDG_RUNTIME_DIR is not set"));
  const fs::path runtime(*runtime_dir);
  if (!runtime.is_absolute()) return Unexpected(fmt::format("XDG_RUNTIME_DIR is not a full path: {}", *runtime_dir));
  // The same folder however it was spelt (relative, through links) names the same socket.
  std::error_code ec;
  fs::path full = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  if (ec) full = data_dir;
  const core::Hash32 hash = core::blake3_hash(full.string());
  const std::string name = core::hex_encode(core::ByteView(hash.data(), 16)) + ".sock";
  fs::path socket = runtime / "vumo" / name;
  // Equal length is refused too, as the path needs a closing zero byte inside sun_path.
  if (socket.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return Unexpected(fmt::format("the runtime folder's path is too long for a socket: {}", socket.string()));
  return socket;
}

// True means that the running program sent the full answer, which it does after calling its show
// callback. Every failure, a timeout included, gives false; run_shell then prints that Vumo is
// already running.
bool ask_to_show(const fs::path& socket, int limit_ms) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof address.sun_path) return false;
  // The closing zero is not copied: address was zeroed above, and the length check leaves at least
  // one byte for it.
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  // A program that has just taken the lock may not listen yet: a short wait for it.
  const auto connect_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(limit_ms, 1000));
  int fd = -1;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // 1500 ms becomes 1 s and 500000 µs. The limit holds for each send or receive by itself, not
    // for the whole exchange.
    timeval tv{limit_ms / 1000, (limit_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    const int err = errno;
    ::close(fd);
    // ENOENT means no socket file yet, ECONNREFUSED a file nobody listens on; both can pass while
    // the other program starts, so they are tried again every 100 ms. Any other error is final.
    if ((err != ENOENT && err != ECONNREFUSED) || std::chrono::steady_clock::now() >= connect_end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool shown = false;
  // MSG_NOSIGNAL turns a closed connection into a failed send. Without it SIGPIPE would end this
  // process, as run_shell ignores that signal only later, on the path that opens a window.
  if (::send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kShowRequest.size())) {
    std::string answer;
    char buffer[16];
    while (answer.size() < kShowAnswer.size()) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    shown = answer == kShowAnswer;
  }
  ::close(fd);
  return shown;
}

// Has no destructor that releases the service: ~ShowListener does it, and the failure paths in
// start do it by hand.
struct ShowListener::Impl {
  fs::path socket;
  std::shared_ptr<std::function<void()>> show;
  GSocketService* service = nullptr;
};

ShowListener::ShowListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops accepting before the socket is closed and its file removed, so that a later start finds no
// leftover. Exchanges already accepted finish by themselves.
ShowListener::~ShowListener() {
  g_socket_service_stop(impl_->service);
  g_socket_listener_close(G_SOCKET_LISTENER(impl_->service));
  g_object_unref(impl_->service);
  ::unlink(impl_->socket.c_str());
}

Result<std::unique_ptr<ShowListener>, std::string> ShowListener::start(const fs::path& socket,
                                                                       std::function<void()> show) {
  VUMO_TRY(private_folder(socket.parent_path()));
  // A program that was killed leaves its socket file behind, and binding to an existing path
  // fails. No file at all is the usual case and no error.
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT)
    return Unexpected(fmt::format("cannot remove the old {}: {}", socket.string(), errno_text(errno)));
  auto impl = std::make_unique<Impl>();
  impl->socket = socket;
  impl->show = std::make_shared<std::function<void()>>(std::move(show));
  impl->service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(socket.c_str());
  GError* err = nullptr;
  const gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(impl->service), address, G_SOCKET_TYPE_STREAM,
                                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err);
  g_object_unref(address);
  if (!added) {
    std::string text = fmt::format("cannot listen on {}: {}", socket.string(), err->message);
    g_error_free(err);
    g_object_unref(impl->service);
    return Unexpected(std::move(text));
  }
  // The folder already keeps others out; the socket itself is ours alone as well.
  if (::chmod(socket.c_str(), 0600) != 0) {
    std::string text = fmt::format("cannot restrict {}: {}", socket.string(), errno_text(errno));
    g_socket_listener_close(G_SOCKET_LISTENER(impl->service));
    g_object_unref(impl->service);
    ::unlink(socket.c_str());
    return Unexpected(std::move(text));
  }
  // The handler gets the address of a field inside Impl. It stays valid when impl is moved below,
  // since only the pointer moves, and ~ShowListener stops the service before Impl is freed.
  g_signal_connect(impl->service, "incoming", G_CALLBACK(on_incoming), &impl->show);
  // Connections are accepted when the main loop runs. A client that connects earlier, while the
  // window is still being built, waits in the socket's queue.
  g_socket_service_start(impl->service);
  return std::unique_ptr<ShowListener>(new ShowListener(std::move(impl)));
}

}  // namespace vumo::platform
