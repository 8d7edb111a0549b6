#pragma once
// vumo-hub on a folder of its own, asking the fake node about names and signatures, for the
// chat process tests. Optionally on a small tmpfs of its own (a hub whose disk fills), mounted
// in a mount namespace of the hub's alone, where the system allows one.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hub_program.hpp"
#include "test_support.hpp"

namespace vumo::headless::testing {

class RunningHub {
 public:
  struct Options {
    // The bytes of a tmpfs the hub's folder is mounted on; none: the folder as it is.
    std::optional<std::size_t> disk_bytes;
  };
  explicit RunningHub(const std::string& node_url) : RunningHub(node_url, Options{}) {}
  RunningHub(const std::string& node_url, Options options) {
    std::filesystem::create_directories(dir_ / "hub");
    std::vector<std::string> launcher;
    if (options.disk_bytes)
      launcher = {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
                  "mount -t tmpfs -o size=" + std::to_string(*options.disk_bytes) + " tmpfs \"$0\" && exec \"$@\"",
                  (dir_ / "hub").string()};
    program_.emplace(std::vector<std::string>{"--data", (dir_ / "hub").string(), "--node", node_url, "--listen",
                                              "127.0.0.1:0", "--port-file", (dir_ / "port").string(), "--allow-private"},
                     dir_ / "err", launcher);
    port_ = hub::test::wait_for_port(dir_ / "port").value_or(0);
    if (!options.disk_bytes) {
      EXPECT_NE(port_, 0) << test::read_file(dir_ / "err");
    }
  }
  // False when the hub did not start (a tmpfs the system would not mount).
  bool running() const { return port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How many items wait in the hub's mailbox folder, for anyone.
  std::size_t waiting() const {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir_ / "hub" / "mailbox", ec), end; !ec && it != end;
         it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".json") ++n;
    return n;
  }
  std::string errors() const { return test::read_file(dir_ / "err"); }
  // Killed: nobody answers at its port any more.
  void stop() { program_.reset(); }

 private:
  test::TempDir dir_;
  std::optional<hub::test::HubProgram> program_;
  std::uint16_t port_ = 0;
};

}  // namespace vumo::headless::testing
