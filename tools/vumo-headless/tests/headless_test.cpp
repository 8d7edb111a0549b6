#include "vumo/headless/headless.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "headless_process.hpp"
#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/services/thread_pool.hpp"

namespace vumo::headless {
namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(HeadlessProcess, AnswersJsonLinesAndExitsWhenInputEnds) {
  test::TempDir dir;
  const std::string input =
      "{\"id\":1,\"cmd\":\"Unlock\",\"args\":{}}\n"
      "\n"
      "{\"id\":\"two\",\"cmd\":\"notepad_sign\",\"args\":{\"signer\":\"alice\"}}\n"
      "{\"id\":3,\"cmd\":\"unlock\",\"args\":{\"passphrase\":\"x\"}}\n"
      "{\"cmd\":\"contact_trust_current_keysx\"}\n"
      "{\"id\":5,\"cmd\":\"notepad_verify\",\"args\":{\"text\":\"t\"}}\n"
      "not json\n"
      "{\"id\":7,\"cmd\":\"unlock \",\"args\":{}}\n";
  testing::HeadlessLaunch launch;
  launch.env = testing::headless_dir_env(dir.path());
  const testing::HeadlessRun run = testing::run_headless(input, launch);
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);

  auto lines = split_lines(run.out);
  // The start-up task's events are checked on their own.
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("{\"event\":"); });
  std::vector<std::string> expected = {
      R"({"id":1,"reject":"Command Unlock not found"})",
      R"({"id":"two","reject":"invalid args `text` for command `notepad_sign`: command notepad_sign missing required key text"})",
      R"({"id":3,"reject":{"kind":"not_found","message":"There is no lock on this Vumo."}})",
      R"({"id":null,"reject":"Command contact_trust_current_keysx not found"})",
      R"({"id":5,"reject":{"kind":"invalid_input","message":"no BitNames signed or encrypted message found in the text"}})",
      R"({"id":null,"reject":"invalid request: expected ident at line 1 column 2"})",
      R"({"id":7,"reject":"Command unlock  not found"})",
  };
  // Answers come as calls finish, so only the set of lines is fixed.
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

// With its file credential store the program never needs the Secret Service, so libsecret and the
// GLib it brings are not even mapped: fewer libraries to load and relocate before the first answer.
TEST(HeadlessProcess, StartsWithoutTheSecretServiceLibraries) {
  test::TempDir dir;
  testing::HeadlessSession h(dir.path(), {"VUMO_HEADLESS_KEYCHAIN=file:" + (dir.path() / "keychain.json").string()});
  h.wait_for_line(R"({"event":"keychain-ready")");
  ASSERT_TRUE(h.call(1, "get_settings", "{}").ok);
  std::FILE* maps = std::fopen(("/proc/" + std::to_string(h.process().pid()) + "/maps").c_str(), "r");
  ASSERT_NE(maps, nullptr);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, maps)) > 0;) text.append(buffer, n);
  std::fclose(maps);
  ASSERT_NE(text.find("libc.so"), std::string::npos);
  for (const char* library : {"libsecret-1.so", "libgio-2.0.so", "libgobject-2.0.so", "libglib-2.0.so"})
    EXPECT_EQ(text.find(library), std::string::npos) << library << " is mapped";
}

// A session bus that takes the connection and never answers holds the Secret Service store's
// first use for its whole timeout: commands that need no credential must not wait behind it.
TEST(HeadlessProcess, AnswersWhileTheKeyringHangs) {
  test::TempDir dir;
  // The address the session points the bus at: listened on, never accepted from.
  const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bus, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir.path() / "no-bus").string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(bus, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(bus, 8), 0);
  {
    testing::HeadlessSession h(dir.path());
    h.send(1, "lock_status", "{}");
    const auto answer = h.take_line(R"({"id":1,)", std::chrono::seconds(8));
    ASSERT_TRUE(answer.has_value()) << "no answer while the keyring hangs";
    EXPECT_EQ(*answer, R"({"id":1,"ok":{"state":"off","after_minutes":0}})");
    // The keyring's read is still under way: the start-up has not claimed it ready.
    EXPECT_FALSE(h.take_line(R"({"event":"keychain-ready")", std::chrono::milliseconds(0)).has_value());
    // At its end the program finishes the start-up's read, which this bus would hold for its timeout.
    h.process().kill_now();
  }
  ::close(bus);
}

TEST(HeadlessLines, EventsAndNotifications) {
  EXPECT_EQ(event_line("locked", nullptr), R"({"event":"locked","payload":null})");
  EXPECT_EQ(event_line("chat-message", "al\"ice"), R"({"event":"chat-message","payload":"al\"ice"})");
  EXPECT_EQ(event_line("node-install-progress", core::Value::array({1048576, nullptr})),
            R"({"event":"node-install-progress","payload":[1048576,null]})");
  EXPECT_EQ(notification_line("Message from bob", "Open Vumo to read it."),
            R"({"notification":{"title":"Message from bob","body":"Open Vumo to read it."}})");

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    LineWriter out(file);
    LineEventSink events(out);
    events.emit("keychain-ready", nullptr);
    LineDesktop desktop(out);
    EXPECT_FALSE(desktop.main_window_focused());
    EXPECT_TRUE(desktop.show_notification("t", "b"));
  }
  std::rewind(file);
  char buffer[512] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  EXPECT_EQ(std::string(buffer, n),
            "{\"event\":\"keychain-ready\",\"payload\":null}\n{\"notification\":{\"title\":\"t\",\"body\":\"b\"}}\n");
}

TEST(HeadlessLoop, WaitsForCallsInFlightAtTheEndOfInput) {
  app::CommandTable table;
  table.add<std::string>("notepad_verify", {"text"}, [](const app::CommandContext&, std::string text) -> app::CommandOutcome {
    if (text == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return core::Doc(text);
  });
  app::ThreadPool pool(2);
  app::Dispatcher dispatcher(std::make_shared<const app::CommandTable>(std::move(table)), app::CommandContext{},
                             std::make_shared<app::PoolExecutor>(pool));
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  LineWriter out(file);
  const std::string input =
      "{\"id\":1,\"cmd\":\"notepad_verify\",\"args\":{\"text\":\"slow\"}}\n"
      "{\"id\":2,\"cmd\":\"notepad_verify\",\"args\":{\"text\":\"quick\"}}\n";
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);
  EXPECT_EQ(run_request_loop(in[0], out, dispatcher), RequestLoopEnd::InputEnded);
  close(in[0]);
  std::rewind(file);
  char buffer[512] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  // Both answered before the loop returned, the quick one first.
  EXPECT_EQ(std::string(buffer, n), "{\"id\":2,\"ok\":\"quick\"}\n{\"id\":1,\"ok\":\"slow\"}\n");
}

TEST(HeadlessLines, RequestParsing) {
  auto r = parse_request_line(R"({"id":[1],"cmd":"lock_now"})");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->cmd, "lock_now");
  EXPECT_TRUE((*r)->args.is_object());
  EXPECT_EQ(answer_line((*r)->id, {true, "null"}), R"({"id":[1],"ok":null})");
  // Ids come back exactly as written, also for requests that are refused.
  const std::pair<std::string_view, std::string_view> ids[] = {
      {R"({"id":2,"cmd":5})", "2"},
      {R"({"id":18446744073709551616,"cmd":"x"})", "18446744073709551616"},
      {R"({"id": -1.50e+3 ,"cmd":"x"})", "-1.50e+3"},
      {R"({"cmd":"x","id":{"a":[1,"}]"]},"args":{}})", R"({"a":[1,"}]"]})"},
      {R"({"i\u0064":"k\"q","id":2})", R"("k\"q")"},
      {R"({"cmd":"x"})", "null"},
      {R"([{"id":1}])", "null"},
      {R"({"id":1,)", "null"},
  };
  for (const auto& [line, id] : ids) EXPECT_EQ(request_id_text(line), id) << line;
  auto blank = parse_request_line("  \r");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  EXPECT_EQ(parse_request_line(R"({"id":1,"cmd":2})").error(), "invalid request: \"cmd\" must be a JSON string");
  EXPECT_EQ(parse_request_line("[1]").error(), "invalid request: a request is a JSON object");
}

}  // namespace
}  // namespace vumo::headless
