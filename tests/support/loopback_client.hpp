#pragma once
// A raw HTTP client socket on loopback for server tests: what a hostile or idle client does is not
// what an HTTP library does. Every read is bounded, so a test cannot hang.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "test_support.hpp"

namespace vumo::test {

using namespace std::chrono_literals;

class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port) {
    fd_ = test::connect_loopback(port);
    if (fd_ < 0) ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  ~LoopbackClient() { close(); }
  LoopbackClient(LoopbackClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LoopbackClient(const LoopbackClient&) = delete;
  bool connected() const { return fd_ >= 0; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // False once the server no longer takes what is sent.
  bool send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  struct Response {
    int status = 0;  // 0: none came
    std::string head;
    std::string body;
  };
  // One whole response (its body by Content-Length; none to a HEAD), or status 0 when none came in
  // `limit`.
  Response response(std::chrono::milliseconds limit = 10s, bool to_head = false) {
    Response r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end = std::string::npos;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(deadline)) return r;
    r.head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    std::size_t length = 0;
    if (const auto cl = lower(r.head).find("\r\ncontent-length: "); cl != std::string::npos && !to_head)
      length = std::stoul(r.head.substr(cl + 18));
    while (pending_.size() < length)
      if (!read_more(deadline)) return r;
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    if (r.head.starts_with("HTTP/1.1 ")) r.status = std::stoi(r.head.substr(9, 3));
    return r;
  }

  // True when the server closes the connection within `limit` (unread data is thrown away).
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }

 private:
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool read_more(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

}  // namespace vumo::test
