// vumo-headless's own protocol as a process: ids given back as written, the request limit, and
// how the program ends (input closed, stop signals, output gone).

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "headless_process.hpp"
#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/headless/headless.hpp"

namespace vumo::headless {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessSession;

std::string loop_slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(HeadlessRequests, IdsComeBackExactlyAsWritten) {
  test::TempDir dir;
  HeadlessSession h(dir.path());
  struct Case {
    std::string line;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"id":2,"cmd":5})", R"({"id":2,"reject":"invalid request: \"cmd\" must be a JSON string"})"},
      {R"({"id":18446744073709551616,"cmd":"nope"})", R"({"id":18446744073709551616,"reject":"Command nope not found"})"},
      {R"({"id": 1.50 ,"cmd":"nope"})", R"({"id":1.50,"reject":"Command nope not found"})"},
      {R"({"cmd":"nope","id":{"k":[1,"}"]}})", R"({"id":{"k":[1,"}"]},"reject":"Command nope not found"})"},
      {R"({"id":"\u00e9","args":[],"cmd":"nope"})", R"({"id":"\u00e9","reject":"Command nope not found"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(h.process().write_input(c.line + "\n"));
    EXPECT_EQ(h.wait_for_line(c.answer.substr(0, c.answer.find("\"reject\""))), c.answer) << c.line;
  }
}

// Writes `size` bytes of 'x' (and then `rest`) to the process's input from a thread of its own.
std::thread write_long_line(testing::HeadlessProcess& p, std::size_t size, std::string rest) {
  return std::thread([&p, size, rest = std::move(rest)] {
    const std::string chunk(1 << 20, 'x');
    for (std::size_t done = 0; done < size; done += chunk.size())
      if (!p.write_input(std::string_view(chunk).substr(0, std::min(chunk.size(), size - done)))) return;
    p.write_input(rest);
  });
}

TEST(HeadlessRequests, LinesBeyondTheLimitAreRefusedWithoutBeingKept) {
  test::TempDir dir;
  HeadlessSession h(dir.path());
  const std::string refused =
      R"({"id":null,"reject":"invalid request: a request may be at most 8388608 bytes long"})";
  // 96 MiB on one line, then a call that must still be answered.
  std::thread writer = write_long_line(h.process(), 96u << 20, "\n{\"id\":1,\"cmd\":\"nope\"}\n");
  EXPECT_EQ(h.wait_for_line("{\"id\":null", 60s), refused);
  EXPECT_EQ(h.wait_for(1), R"({"id":1,"reject":"Command nope not found"})");
  writer.join();
  // The line was never held whole: the peak stays far below its size.
  const long peak = testing::proc_status_kib(h.process().pid(), "VmHWM");
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 64 * 1024) << "peak resident KiB";

  // A request of exactly the limit is read and answered as any other.
  std::string exact = R"({"id":2,"cmd":"nope")";
  exact += std::string(kRequestLimit - exact.size() - 1, ' ') + "}";
  ASSERT_EQ(exact.size(), kRequestLimit);
  ASSERT_TRUE(h.process().write_input(exact + "\n"));
  EXPECT_EQ(h.wait_for(2), R"({"id":2,"reject":"Command nope not found"})");
  ASSERT_TRUE(h.process().write_input(exact + " \n"));
  EXPECT_EQ(h.wait_for_line("{\"id\":null"), refused);
}

TEST(HeadlessRequests, AnEndlessLineAtTheEndOfInputIsRefusedAndTheProgramEnds) {
  test::TempDir dir;
  testing::HeadlessLaunch launch;
  launch.env = testing::headless_dir_env(dir.path());
  testing::HeadlessProcess p(launch);
  ASSERT_TRUE(p.started());
  std::thread writer = write_long_line(p, 256u << 20, "");
  std::string out;
  std::thread reader([&] { out = testing::HeadlessProcess::read_all(p.out()); });
  writer.join();
  const long peak = testing::proc_status_kib(p.pid(), "VmHWM");
  p.close_input();
  reader.join();
  const int status = p.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(out.find(R"({"id":null,"reject":"invalid request: a request may be at most 8388608 bytes long"})"),
            std::string::npos)
      << out;
  EXPECT_LT(peak, 64 * 1024) << "peak resident KiB";
}

TEST(HeadlessEnd, StopSignalsEndInOrderWithStatusZero) {
  for (const int stop : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stop);
    test::TempDir dir;
    HeadlessSession h(dir.path());
    EXPECT_TRUE(h.call(1, "name_suggestions", "{}").ok);
    ASSERT_EQ(kill(h.process().pid(), stop), 0);
    const auto status = h.process().wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "still running";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(loop_slurp(dir / "stderr.log").find("vumo stopping"), std::string::npos) << loop_slurp(dir / "stderr.log");
  }
}

TEST(HeadlessEnd, AClosedOutputEndsTheProgramCleanly) {
  test::TempDir dir;
  testing::HeadlessLaunch launch;
  launch.env = testing::headless_dir_env(dir.path());
  // Our own writes to its input fail once it is gone: an error here, not a signal.
  signal(SIGPIPE, SIG_IGN);
  testing::HeadlessProcess p(launch);
  ASSERT_TRUE(p.started());
  close(p.release_out());
  // Its answers have nowhere to go: the first failed write ends the program, not SIGPIPE.
  for (int i = 0; i < 50 && p.write_input("{\"id\":1,\"cmd\":\"lock_status\"}\n"); ++i)
    std::this_thread::sleep_for(20ms);
  const auto status = p.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << "still running";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace vumo::headless
