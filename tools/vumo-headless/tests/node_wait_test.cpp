// vumo-headless against a slow or demanding node, as processes: commands that need no node are
// never held up by calls that wait on it, the stored node secret is read before the first call,
// and the node client's log lines obey the one log filter.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_node_fixture.hpp"
#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/app/storage/credentials.hpp"
#include "vumo/core/json.hpp"

namespace vumo::headless {
namespace {

using namespace std::chrono_literals;
using core::Value;
using testing::HeadlessSession;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t wait_count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class NodeWaitHeadless : public rpc::test_fixture::FakeNodeTest {
 protected:
  void write_settings(const Value& node) {
    std::filesystem::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config/settings.json") << Value{{"node", node}}.dump(2);
  }
  HeadlessSession& start(const std::vector<std::string>& env = {}) {
    session_ = std::make_unique<HeadlessSession>(dir_.path(), env);
    return *session_;
  }
  // Waits until the fake node has seen `n` more calls than `from`.
  static bool node_saw(std::size_t from, std::size_t n, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (requests().size() >= from + n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  test::TempDir dir_;
  std::unique_ptr<HeadlessSession> session_;
};

TEST_F(NodeWaitHeadless, CallsWaitingOnTheNodeHoldUpNoOtherCommand) {
  write_settings({{"url", url("/w")}, {"timeout_secs", 60}});
  auto& h = start();
  // More waiting calls than the machine has cores, so a pool of one thread per core is full.
  const int waiting = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) * 2 + 2;
  script({{"method", "bitname_data"}, {"times", waiting}, {"delay_ms", 12000}});
  const std::size_t before = requests().size();
  for (int i = 0; i < waiting; ++i) h.send(100 + i, "resolve_name", R"({"name":"alice"})");
  ASSERT_TRUE(node_saw(before, static_cast<std::size_t>(waiting))) << "the calls did not all reach the node";

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(h.call(1, "name_suggestions", "{}").json, "[]");
  // A password message: its key derivation runs on the blocking pool.
  const auto sealed = h.call(2, "notepad_encrypt_password", R"({"text":"hi","password":"pw"})");
  EXPECT_TRUE(sealed.ok) << sealed.json;
  const auto opened = h.call(3, "notepad_decrypt_password", R"({"text":)" + sealed.json + R"(,"password":"pw"})");
  EXPECT_TRUE(opened.ok) << opened.json;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "answered only after the node calls";
  for (int i = 0; i < waiting; ++i) EXPECT_FALSE(h.wait_for(100 + i, 30s).empty());
}

TEST_F(NodeWaitHeadless, TheFirstCallWaitsForTheStoredNodeSecret) {
  control("fake_auth", {{"bearer", "t0ken"}});
  write_settings({{"url", url("/w")}, {"auth_kind", "bearer"}, {"timeout_secs", 10}});
  const auto keychain = dir_ / "keychain.json";
  std::ofstream(keychain) << Value{{app::credential_service_name_for(dir_.path().string()),
                                    {{std::string(app::kNodeSecretEntry), "t0ken"}}}}
                                 .dump();
  // The store answers slowly, so the call below is sent long before the secret is known.
  auto& h = start({"VUMO_HEADLESS_KEYCHAIN=file:" + keychain.string(), "VUMO_HEADLESS_KEYCHAIN_DELAY_MS=800"});
  const auto answer = h.call(1, "resolve_name", R"({"name":"nobody"})");
  EXPECT_EQ(answer.json.find("unauthorized"), std::string::npos) << answer.json;
  const Value log = requests();
  ASSERT_FALSE(log.empty());
  for (const auto& r : log) EXPECT_EQ(r["authorization"], "Bearer t0ken") << r.dump();
}

TEST_F(NodeWaitHeadless, EveryLibraryLogsThroughTheOneFilter) {
  write_settings({{"url", url("/w")}});
  struct Case {
    std::string filter;
    bool rpc_lines;
    std::size_t filter_complaints;
  };
  const Case cases[] = {{"off", false, 0}, {"debug", true, 0}, {"warn,bitnames_rpc=debug", true, 0},
                        {"info,vumo_lib=debug", false, 0}, {"nonsense=loud", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    std::filesystem::remove(dir_ / "stderr.log");
    {
      auto& h = start({"VUMO_LOG=" + c.filter});
      h.call(1, "resolve_name", R"({"name":"alice"})");
      session_.reset();
    }
    const std::string err = slurp(dir_ / "stderr.log");
    EXPECT_EQ(err.find("rpc call") != std::string::npos, c.rpc_lines) << err;
    EXPECT_EQ(wait_count_of(err, "ignoring VUMO_LOG"), c.filter_complaints) << err;
    // No session bus here: the unavailable keyring is reported once, not once per entry.
    if (c.filter == "debug") {
      EXPECT_EQ(wait_count_of(err, "keychain unavailable"), 1u) << err;
    }
  }
}

TEST_F(NodeWaitHeadless, AStopSignalDoesNotWaitForASlowNode) {
  write_settings({{"url", url("/w")}, {"timeout_secs", 120}});
  auto& h = start();
  script({{"method", "bitname_data"}, {"times", 1}, {"delay_ms", 60000}});
  const std::size_t before = requests().size();
  h.send(1, "resolve_name", R"({"name":"alice"})");
  ASSERT_TRUE(node_saw(before, 1));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(h.process().pid(), SIGTERM), 0);
  const auto status = h.process().wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "still running";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 15s);
  EXPECT_NE(slurp(dir_ / "stderr.log").find("vumo stopping calls_in_flight=1"), std::string::npos)
      << slurp(dir_ / "stderr.log");
}

}  // namespace
}  // namespace vumo::headless
