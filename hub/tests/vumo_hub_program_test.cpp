// vumo-hub as a process: flags, the port file, one hub per folder, SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "hub_fixture.hpp"
#include "hub_program.hpp"

extern char** environ;

namespace vumo::hub::test {
namespace {

core::Value call(std::uint16_t port, std::string_view method) { return node_call(port, method, nullptr); }

TEST(VumoHubProgram, ServesWithItsFlagsAndEndsOnSigterm) {
  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  vumo::test::TempDir dir;
  const auto data = dir.path() / "hub one";
  HubProgram hub({"--data", data.string(), "--node", node.url(), "--listen", "127.0.0.1:0", "--port-file",
                  (dir.path() / "port").string(), "--name", "Town hub", "--retention-days", "3", "--no-mailbox"},
                 dir.path() / "err1");
  const auto port = wait_for_port(dir.path() / "port");
  ASSERT_TRUE(port) << vumo::test::read_file(dir.path() / "err1");

  const auto info = call(*port, "vumo_hub_info");
  EXPECT_EQ(info["name"], "Town hub");
  EXPECT_EQ(info["retention_days"], 3);
  EXPECT_EQ(info["roles"], (core::Value{"resolver", "directory", "channels"}));
  EXPECT_EQ(call(*port, "vumo_resolver_info")["bitname_commit_addr_v4"], fmt::format("127.0.0.1:{}", *port));

  // A second hub on the same folder is refused.
  HubProgram second({"--data", data.string(), "--node", node.url(), "--listen", "127.0.0.1:0"}, dir.path() / "err2");
  EXPECT_EQ(second.wait(15s), 1);
  EXPECT_EQ(vumo::test::read_file(dir.path() / "err2"), "another hub is using " + data.string() + "\n");
  EXPECT_EQ(call(*port, "vumo_hub_info")["name"], "Town hub");

  hub.terminate();
  EXPECT_EQ(hub.wait(10s), 0);
}

TEST(VumoHubProgram, RefusesWhatItCannotStartWith) {
  vumo::test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string data = (dir.path() / "d").string();
  for (const auto& c : std::vector<Case>{
           {{"--data", data, "--node", "http://127.0.0.1:1", "--listen", "::1:5"}, "`::1:5` is not an address\n"},
           {{"--data", data, "--node", "http://127.0.0.1:1", "--public-addr", "host:5"},
            "`host:5` is not an address and port\n"},
           {{"--data", data, "--node", "http://127.0.0.1:1", "--retention-days", "x"},
            "--retention-days: `x` is not a number of days\n"},
       }) {
    SCOPED_TRACE(c.err);
    HubProgram hub(c.args, dir.path() / "err");
    EXPECT_EQ(hub.wait(10s), 1);
    EXPECT_EQ(vumo::test::read_file(dir.path() / "err"), c.err);
  }
  HubProgram bad_node({"--data", data, "--node", "ftp://x", "--listen", "127.0.0.1:0"}, dir.path() / "err");
  EXPECT_EQ(bad_node.wait(10s), 1);
  EXPECT_FALSE(vumo::test::read_file(dir.path() / "err").empty());
}

}  // namespace
}  // namespace vumo::hub::test
