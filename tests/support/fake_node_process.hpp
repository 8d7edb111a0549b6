#pragma once
// Starts the fake BitNames node (bitnames-fake) as a process on a loopback port chosen by the
// system, and ends it with SIGTERM when the object goes.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace vumo::test {

class FakeNodeProcess {
 public:
  explicit FakeNodeProcess(const std::string& executable, std::vector<std::string> extra_args = {});
  ~FakeNodeProcess();
  FakeNodeProcess(const FakeNodeProcess&) = delete;
  FakeNodeProcess& operator=(const FakeNodeProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // For a test that stops the node outright (SIGSTOP) to see what waits on it.
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "/") const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port whose connections are refused: held bound, never listening, until the process ends.
std::uint16_t unused_loopback_port();

}  // namespace vumo::test
