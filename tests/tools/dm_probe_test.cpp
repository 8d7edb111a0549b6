// dm-probe as two real processes on loopback: one listens with a scripted answer, the other dials
// with scripted streams; each prints what it saw.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dm_probe_process.hpp"

namespace {

using vumo::test::Probe;

using namespace std::chrono_literals;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(DmProbe, ScriptedExchangesShowWhatEachSideSaw) {
  struct Case {
    const char* name;
    std::vector<std::string> listen;  // extra arguments of the listener
    std::vector<std::string> dial;    // extra arguments of the dialler
    std::vector<std::string> listener_saw;
    std::vector<std::string> dialler_saw;
  };
  const std::string big = "prefix=262144,fill=262144";
  const Case cases[] = {
      {"a full request answered ok",
       {"--answer", "text:ok"},
       {"--send", big},
       {"stream 0 carried 262148 bytes", "connection closed by the peer: code=0 reason=\"done\""},
       {"stream 0 answer \"ok\" (2 bytes)", "connection closed here: code=0 reason=\"done\""}},
      {"65 bytes back", {"--answer", "bytes65"}, {"--send", "prefix=2,body=hi"}, {"stream 0 carried \"\\x00\\x00\\x00\\x02hi\" (6 bytes)"},
       {"stream 0 answer \"" + std::string(65, 'k') + "\" (65 bytes)"}},
      {"invalid UTF-8 back", {"--answer", "invalid-utf8"}, {"--send", "body=x"}, {},
       {"stream 0 answer \"o\\xc3(\\xffk\" (5 bytes)"}},
      {"nothing back", {"--answer", "nothing"}, {"--send", "body=x"}, {}, {"stream 0 answer \"\" (0 bytes)"}},
      {"an answer never finished", {"--answer", "text:ok", "--no-finish"}, {"--send", "body=x", "--wait-ms", "500"},
       {}, {"stream 0 no answer: the wait for the peer ran out after 500 ms"}},
      {"a body that stops early and never ends", {"--wait-ms", "500"}, {"--send", "prefix=100,body=only-this,nofinish", "--wait-ms", "3000"},
       {"stream 0 failed: the wait for the peer ran out after 500 ms"}, {}},
      {"streams in a row", {}, {"--send", "body=one", "--send", "body=two"},
       {"stream 0 carried \"one\" (3 bytes)", "stream 1 carried \"two\" (3 bytes)"},
       {"stream 0 answer \"ok\" (2 bytes)", "stream 1 answer \"ok\" (2 bytes)"}},
      {"streams at once", {}, {"--together", "--send", "body=a", "--send", "body=b", "--send", "body=c"},
       {"stream 2 carried \"c\" (1 bytes)"}, {"stream 2 answer \"ok\" (2 bytes)"}},
      {"another close code and reason", {}, {"--send", "body=a", "--close", "7:bye"},
       {"connection closed by the peer: code=7 reason=\"bye\""}, {"connection closed here: code=7 reason=\"bye\""}},
      {"an RSA certificate", {"--accept-ms", "1500"}, {"--cert", "rsa"}, {"no connection came"},
       {"no connection: cannot connect to"}},
      {"an ECDSA certificate", {"--accept-ms", "1500"}, {"--cert", "ecdsa"}, {"no connection came"},
       {"no connection: cannot connect to"}},
      {"another protocol", {"--accept-ms", "1500"}, {"--alpn", "vumo/dm/0"}, {"no connection came"},
       {"no connection: cannot connect to"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> listen_args = {"listen", "--bind", "127.0.0.1:0"};
    listen_args.insert(listen_args.end(), c.listen.begin(), c.listen.end());
    Probe listener(listen_args);
    auto first = listener.line();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->starts_with("listening ")) << *first;
    const std::string id = first->substr(10, 64), address = first->substr(75);

    std::vector<std::string> dial_args = {"dial", "--id", id, "--addr", address};
    dial_args.insert(dial_args.end(), c.dial.begin(), c.dial.end());
    auto [dial_lines, dial_status] = Probe(dial_args).finish();
    auto [listen_lines, listen_status] = listener.finish();
    const std::string dialled = joined(dial_lines), listened = joined(listen_lines);
    for (const auto& want : c.dialler_saw) EXPECT_NE(dialled.find(want), std::string::npos) << want << "\n" << dialled;
    for (const auto& want : c.listener_saw)
      EXPECT_NE(listened.find(want), std::string::npos) << want << "\n" << listened;
    const bool refused = !c.listener_saw.empty() && c.listener_saw[0] == "no connection came";
    EXPECT_EQ(dial_status, refused ? 3 : 0) << dialled;
    if (!refused) {
      EXPECT_NE(listened.find("connection from "), std::string::npos) << listened;
    }
  }
}

}  // namespace
