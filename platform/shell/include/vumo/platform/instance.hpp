#pragma once
// The desktop program's answer to being started twice on one data folder: the running program
// listens on a socket in the user's runtime folder, and a second start asks it to show its
// window instead of running beside it. Only the word "show" is understood; nothing else, and no
// secret, ever goes over the socket.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/core/result.hpp"

namespace vumo::platform {

// The request line and its answer.
inline constexpr std::string_view kShowRequest = "show\n";
inline constexpr std::string_view kShowAnswer = "shown\n";

// "{runtime_dir}/vumo/{first 16 bytes of BLAKE3 of the data folder's full path, hex}.sock", so two
// data folders have two sockets. Fails without a runtime folder, or when the path does not fit a
// Unix socket address.
Result<std::filesystem::path, std::string> show_socket_path(const std::optional<std::string>& runtime_dir,
                                                            const std::filesystem::path& data_dir);

// Asks the program listening on `socket` to show its window; true once it said it did. Waits
// at most `limit_ms` for each step.
bool ask_to_show(const std::filesystem::path& socket, int limit_ms = 5000);

// Listens on the socket in the default GLib main context and calls `show` there for each
// request. The socket's folder is made (or kept) 0700 and owned by us, the socket is 0600; a
// file left at the path by an earlier run is removed first (the caller holds the data folder's
// lock, so no running program owns it). The socket is removed when the listener is destroyed.
class ShowListener {
 public:
  static Result<std::unique_ptr<ShowListener>, std::string> start(const std::filesystem::path& socket,
                                                                  std::function<void()> show);
  ~ShowListener();
  ShowListener(const ShowListener&) = delete;
  ShowListener& operator=(const ShowListener&) = delete;

  struct Impl;

 private:
  explicit ShowListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vumo::platform
