#include "vumo/headless/headless.hpp"

#include <fcntl.h>
#include <spawn.h>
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

#include "test_support.hpp"
#include "vumo/app/thread_pool.hpp"

extern char** environ;

namespace vumo::headless {
namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs vumo-headless with `input` on its standard input; gives its standard output and exit status.
struct ProcessRun {
  std::string out;
  int status = -1;
};
ProcessRun run_headless(const std::string& input, const std::vector<std::string>& env_extra) {
  int to_child[2], from_child[2];
  EXPECT_EQ(pipe(to_child), 0);
  EXPECT_EQ(pipe(from_child), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("VUMO_DIR=") && !v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env_text.emplace_back(v);
  }
  env_text.insert(env_text.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = VUMO_HEADLESS_BIN;
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  ProcessRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << exe;
    close(to_child[1]);
    close(from_child[0]);
    return run;
  }
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = write(to_child[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(to_child[1]);
  });
  char buffer[4096];
  for (ssize_t n; (n = read(from_child[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<std::size_t>(n));
  writer.join();
  close(from_child[0]);
  waitpid(pid, &run.status, 0);
  return run;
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
  const ProcessRun run = run_headless(input, {"VUMO_DIR=" + dir.path().string(),
                                       "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()});
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);

  auto lines = split_lines(run.out);
  // The start-up task's events are checked on their own.
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("{\"event\":"); });
  std::vector<std::string> expected = {
      R"({"id":1,"reject":"Command Unlock not found"})",
      R"({"id":"two","reject":"invalid args `text` for command `notepad_sign`: command notepad_sign missing required key text"})",
      R"({"id":3,"reject":{"kind":"unsupported","message":"This command isn't available in this build yet."}})",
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
  std::istringstream in(
      "{\"id\":1,\"cmd\":\"notepad_verify\",\"args\":{\"text\":\"slow\"}}\n"
      "{\"id\":2,\"cmd\":\"notepad_verify\",\"args\":{\"text\":\"quick\"}}\n");
  run_request_loop(in, out, dispatcher);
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
  auto blank = parse_request_line("  \r");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  EXPECT_EQ(parse_request_line(R"({"id":1,"cmd":2})").error(), "invalid request: \"cmd\" must be a JSON string");
  EXPECT_EQ(parse_request_line("[1]").error(), "invalid request: a request is a JSON object");
}

}  // namespace
}  // namespace vumo::headless
