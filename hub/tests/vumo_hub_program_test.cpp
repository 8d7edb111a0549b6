// vumo-hub as a process: flags, the port file, one hub per folder, SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "hub_fixture.hpp"
#include "hub_program.hpp"
#include "mail_requests.hpp"

extern char** environ;

namespace vumo::hub::test {
namespace {

// Sends the method with null params; the fake node and the hub are both reached through
// `node_call`, so only the port decides which process answers.
core::Value call(std::uint16_t port, std::string_view method) { return node_call(port, method, nullptr); }

// Runs one hub through its whole life: start with flags, answer calls, keep its folder against a
// second hub, end on SIGTERM. The folder name has a space in it, so the path must travel as one
// argument.
TEST(VumoHubProgram, ServesWithItsFlagsAndEndsOnSigterm) {
  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  vumo::test::TempDir dir;
  const auto data = dir.path() / "hub one";
  // Port 0 lets the system choose a free port, so the port file is the only way the test learns
  // where to call.
  HubProgram hub({"--data", data.string(), "--node", node.url(), "--listen", "127.0.0.1:0", "--port-file",
                  (dir.path() / "port").string(), "--name", "Town hub", "--retention-days", "3", "--no-mailbox"},
                 dir.path() / "err1");
  const auto port = wait_for_port(dir.path() / "port");
  ASSERT_TRUE(port) << vumo::test::read_file(dir.path() / "err1");

  const auto info = call(*port, "vumo_hub_info");
  EXPECT_EQ(info["name"], "Town hub");
  EXPECT_EQ(info["retention_days"], 3);
  // `mailbox` is absent because of `--no-mailbox`. The extra parentheses keep the preprocessor
  // from splitting the braced list into several macro arguments.
  EXPECT_EQ(info["roles"], (core::Value{"resolver", "directory", "channels"}));
  // No `--public-addr` was given, so the hub must announce the address it listens on, with the
  // port really bound and not the 0 from the flag.
  EXPECT_EQ(call(*port, "vumo_resolver_info")["bitname_commit_addr_v4"], fmt::format("127.0.0.1:{}", *port));

  // A second hub on the same folder is refused.
  HubProgram second({"--data", data.string(), "--node", node.url(), "--listen", "127.0.0.1:0"}, dir.path() / "err2");
  EXPECT_EQ(second.wait(15s), 1);
  EXPECT_EQ(vumo::test::read_file(dir.path() / "err2"), "another hub is using " + data.string() + "\n");
  // The refused start must not have disturbed the hub that holds the folder.
  EXPECT_EQ(call(*port, "vumo_hub_info")["name"], "Town hub");

  hub.terminate();
  EXPECT_EQ(hub.wait(10s), 0);
}

// Each bad flag must end the process with status 1 and exactly one line naming the offending text.
// The cases share one data folder and one error file, so a run that kept the folder or left text
// behind would spoil the next comparison.
TEST(VumoHubProgram, RefusesWhatItCannotStartWith) {
  vumo::test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string data = (dir.path() / "d").string();
  // `::1:5` is an IPv6 address without the brackets that would set its port apart, `host:5` has a
  // name where a numeric address is wanted, and `x` is no number.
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
  // Only the status and the presence of some message are checked here; the wording for a bad node
  // URL is left open.
  HubProgram bad_node({"--data", data, "--node", "ftp://x", "--listen", "127.0.0.1:0"}, dir.path() / "err");
  EXPECT_EQ(bad_node.wait(10s), 1);
  EXPECT_FALSE(vumo::test::read_file(dir.path() / "err").empty());
}


// Milliseconds since the Unix epoch. The value is signed and sent to another process, so it has to
// come from the system clock; a steady clock's count has no agreed starting point.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Deposits answered while many are under way together, many into one folder at once, are all
// held after the hub is killed mid-stream and started again on its folder, each one readable;
// the kill comes at a different point of the stream in each round.
TEST(VumoHubProgram, EveryAnsweredDepositSurvivesAKill) {
  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  vumo::test::TempDir dir;
  Signer alice;
  const std::vector<std::string> recipients = {"bob", "carol", "erin"};
  // `keys[name]` creates the signer on first use, and the same one signs that recipient's fetches
  // later, so the key published at the fake node matches.
  std::map<std::string, Signer> keys;
  for (const auto& name : recipients) {
    ASSERT_TRUE(node_call(node.port(), "fake_name", {{"name", name}, {"record", {{"signing_pubkey", keys[name].key_text()}}}})
                    .is_string());
  }
  ASSERT_TRUE(node_call(node.port(), "fake_name", {{"name", "alice"}, {"record", {{"signing_pubkey", alice.key_text()}}}})
                  .is_string());
  const auto data = dir.path() / "hub";
  // Each run gets its own port file and error file but the same data folder. With a shared port
  // file, `wait_for_port` could read the port of the hub killed a round earlier.
  const auto start = [&](const std::string& tag) {
    return std::make_unique<HubProgram>(
        std::vector<std::string>{"--data", data.string(), "--node", node.url(), "--listen", "127.0.0.1:0", "--port-file",
                                 (dir.path() / ("port" + tag)).string()},
        dir.path() / ("err" + tag));
  };

  // Guards `answered` while senders run. `expect_all_held` reads the map without it, which works
  // because it is called only before a round's senders start or after they were joined.
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> answered;  // recipient → ids, over every round
  // Checks that the answered ids are a subset of the held ones, not that the two are equal: a
  // deposit may be stored and the hub killed before its answer gets out.
  const auto expect_all_held = [&](std::uint16_t port, const std::string& tag) {
    for (const auto& name : recipients) {
      SCOPED_TRACE(name);
      // The same time goes into the parameters and into the signed statement, so it is read once;
      // two readings could differ by a millisecond and the signature would no longer fit.
      const std::uint64_t at = wall_ms();
      const auto items = node_call(port, "vumo_mailbox_fetch",
                                   core::Value::array({name, at, keys[name].sign(fetch_statement(name, at))}));
      ASSERT_TRUE(items.is_array()) << items.dump();
      std::set<std::string> held;
      for (const auto& item : items) held.insert(item["id"].get<std::string>());
      for (const auto& id : answered[name]) EXPECT_TRUE(held.contains(id)) << id;
    }
    EXPECT_EQ(vumo::test::read_file(dir.path() / ("err" + tag)).find("unreadable"), std::string::npos);
  };
  int round = 0;
  // The counts are per round, as `count` starts again from 0, while `answered` keeps growing:
  // after the three rounds it reflects at least 30 + 120 + 200 = 350 answers.
  for (const int kill_after : {30, 120, 200}) {
    SCOPED_TRACE(kill_after);
    const std::string tag = std::to_string(++round);
    auto hub = start(tag);
    const auto port = wait_for_port(dir.path() / ("port" + tag));
    ASSERT_TRUE(port) << vumo::test::read_file(dir.path() / ("err" + tag));
    // Every answer of an earlier round is held when the next one starts.
    expect_all_held(*port, tag);

    // `count` and `stop` are declared before `senders`, so they outlive the threads that refer to
    // them.
    std::atomic<int> count{0};
    std::atomic<bool> stop{false};
    std::vector<std::jthread> senders;
    for (int t = 0; t < 16; ++t)
      senders.emplace_back([&, t] {
        // One kept connection each, made before the kill: after it, a send or an answer fails.
        vumo::test::LoopbackClient connection(*port);
        for (int k = 0; !stop; ++k) {
          // Rotates through the recipients from a different start per sender: sender 1 goes carol,
          // erin, bob. At `k` = 0, senders 0, 3, 6, 9, 12 and 15 all write to bob, which gives the
          // simultaneous deposits into one folder.
          const std::string& to = recipients[static_cast<std::size_t>(t + k) % recipients.size()];
          // Round, sender and counter make each text different. `sent` alone would not tell
          // envelopes apart, since all 16 senders use 1000 + `k`.
          const std::string armored = fmt::format("round {} sender {} envelope {}", round, t, k);
          const std::uint64_t sent = 1'000 + static_cast<std::uint64_t>(k);
          const std::uint64_t at = wall_ms();
          const core::Value request{
              {"jsonrpc", "2.0"},
              {"id", k},
              {"method", "vumo_mailbox_deposit"},
              {"params", core::Value::array({to, "alice", armored, sent, at,
                                             alice.sign(deposit_statement(to, "alice", at, armored))})}};
          if (!connection.send(http_request("POST", "/", request.dump()))) return;
          // Parsing with exceptions off gives a discarded value for an empty or cut-off body; an
          // exception leaving the thread would end the whole test program.
          const auto body = core::Value::parse(connection.response().body, nullptr, false);
          if (body.is_discarded()) return;  // the hub is gone
          // An error reply has no `result`, so this becomes null: the comparison below fails and
          // the sender stops.
          const auto reply = body.value("result", core::Value());
          EXPECT_EQ(reply, item_id(sent, armored));
          if (!reply.is_string()) return;
          // The id is recorded before `count` rises, so when the main thread sees 30, at least 30
          // answers are already in the map.
          std::lock_guard lock(mutex);
          answered[to].insert(reply.get<std::string>());
          ++count;
        }
      });
    // Bounds the wait, so a hub that stops answering fails the count check below instead of
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count < kill_after && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // SIGKILL cannot be caught, so the hub gets no chance to flush or tidy up. `stop` is set only
    // afterwards, so that deposits are still under way when the kill lands.
    kill(hub->pid(), SIGKILL);
    hub->wait(10s);
    stop = true;
    // Destroying the `jthread`s joins them; after this line nothing else touches `answered` or
    // `count`.
    senders.clear();
    ASSERT_GE(count.load(), kill_after) << vumo::test::read_file(dir.path() / ("err" + tag));
    // An envelope being written has no name until it is placed: the kill leaves none half-made.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data))
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }

  // The last round's answers have had no later start to check them, so one more run on the folder
  // does it.
  auto hub = start("last");
  const auto again = wait_for_port(dir.path() / "portlast");
  ASSERT_TRUE(again) << vumo::test::read_file(dir.path() / "errlast");
  expect_all_held(*again, "last");
}

}  // namespace
}  // namespace vumo::hub::test
