#pragma once
// vumo-hub as a process beside the chat process tests, and envelopes sent straight to a side's
// peer-to-peer endpoint from the test process (a device no profile lists).

#include <sodium.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chat_side.hpp"
#include "hub_program.hpp"
#include "test_support.hpp"
#include "vumo/chat/direct.hpp"
#include "vumo/headless/p2p_chat.hpp"
#include "vumo/platform/p2p.hpp"

namespace vumo::headless::testing {

// vumo-hub on a folder of its own, asking the fake node about names and signatures. Optionally on
// a small tmpfs of its own (a hub whose disk fills), mounted in a mount namespace of the hub's
// alone, where the system allows one.
class RunningHub {
 public:
  struct Options {
    // The bytes of a tmpfs the hub's folder is mounted on; none: the folder as it is.
    std::optional<std::size_t> disk_bytes;
  };
  explicit RunningHub(std::string node_url) : RunningHub(std::move(node_url), Options{}) {}
  RunningHub(std::string node_url, Options options) : node_url_(std::move(node_url)), options_(options) {
    std::filesystem::create_directories(dir_ / "hub");
    start();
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
  // Its folder: "hub" (its data) and "err" (what it wrote since its last start).
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Killed: nobody answers at its port any more.
  void stop() { program_.reset(); }
  // Starts again on its folder and its port (0 the first time: one the system picks).
  void start() {
    program_.reset();
    std::filesystem::remove(dir_ / "port");
    std::vector<std::string> launcher;
    if (options_.disk_bytes)
      launcher = {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
                  "mount -t tmpfs -o size=" + std::to_string(*options_.disk_bytes) + " tmpfs \"$0\" && exec \"$@\"",
                  (dir_ / "hub").string()};
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    program_.emplace(std::vector<std::string>{"--data", (dir_ / "hub").string(), "--node", node_url_, "--listen",
                                              listen, "--port-file", (dir_ / "port").string(), "--allow-private"},
                     dir_ / "err", launcher);
    port_ = hub::test::wait_for_port(dir_ / "port").value_or(0);
    if (!options_.disk_bytes) {
      EXPECT_NE(port_, 0) << test::read_file(dir_ / "err");
    }
  }

 private:
  std::string node_url_;
  Options options_;
  test::TempDir dir_;
  std::optional<hub::test::HubProgram> program_;
  std::uint16_t port_ = 0;
};

// The side's endpoint as its log announced it at its last start.
inline std::optional<core::PeerAddress> announced_address(const Side& side) {
  static const std::regex line(R"(peer-to-peer endpoint bound endpoint=([0-9a-f]{64}) addresses=(\S*))");
  for (int i = 0; i < 100; ++i) {
    const std::string text = side.log();
    std::optional<core::PeerAddress> last;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      core::PeerAddress peer;
      const std::string hex = (*it)[1];
      std::size_t n = 0;
      if (sodium_hex2bin(peer.endpoint_id.data(), 32, hex.data(), hex.size(), nullptr, &n, nullptr) != 0) break;
      peer.addresses = {(*it)[2]};
      last = peer;
    }
    if (last) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// Sends one envelope to `to` from an endpoint that no profile lists.
inline void send_straight(const Side& to, const app::Envelope& envelope) {
  const auto peer = announced_address(to);
  ASSERT_TRUE(peer.has_value()) << to.log();
  p2p::Seed seed;
  randombytes_buf(seed.data(), seed.size());
  auto stranger = p2p::Endpoint::bind(seed, {kDirectProtocol}, {"127.0.0.1:0"}, {});
  ASSERT_TRUE(stranger.has_value()) << stranger.error();
  auto sent = chat::send_direct(**stranger, *peer, envelope);
  ASSERT_TRUE(sent) << sent.error().display();
}

}  // namespace vumo::headless::testing
