#pragma once
// A vumo-headless process driven line by line: requests go to its standard input as they are
// written, answers are read by a thread of its own and waited for by id, so a test can wait for
// one call while others are in flight. Standard error goes to a file in the process's folder.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vumo::headless::testing {

class HeadlessSession {
 public:
  // VUMO_DIR is `dir`; no session bus, so the credential store is unavailable.
  explicit HeadlessSession(const std::filesystem::path& dir, const std::vector<std::string>& extra_env = {}) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const std::string err_path = (dir / "stderr.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("VUMO_DIR=") && !v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env_text.emplace_back(v);
    }
    env_text.push_back("VUMO_DIR=" + dir.string());
    env_text.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string());
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = VUMO_HEADLESS_BIN;
    char* argv[] = {exe.data(), nullptr};
    const int spawned = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << exe;
      close(to_child[1]);
      close(from_child[0]);
      pid_ = -1;
      return;
    }
    in_ = to_child[1];
    out_ = from_child[0];
    reader_ = std::thread([this] { read_lines(); });
  }

  ~HeadlessSession() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      int status = 0;
      // The process ends by itself once its input is closed and its calls are answered.
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }
  HeadlessSession(const HeadlessSession&) = delete;
  HeadlessSession& operator=(const HeadlessSession&) = delete;

  // Sends {"id":id,"cmd":cmd,"args":args} (args is JSON text).
  void send(int id, const std::string& cmd, const std::string& args) {
    const std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}\n";
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = write(in_, line.data() + done, line.size() - done);
      if (n <= 0) {
        ADD_FAILURE() << "cannot write to vumo-headless";
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // The whole answer line of call `id`, or an empty text after the wait.
  std::string wait_for(int id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for_line("{\"id\":" + std::to_string(id) + ",", limit);
  }

  // The first line not yet taken that starts with `prefix` (an answer, an event).
  std::string wait_for_line(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->starts_with(prefix)) {
          std::string line = std::move(*it);
          lines_.erase(it);
          return line;
        }
      }
      if (closed_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        bool found = false;
        for (const auto& l : lines_) found = found || l.starts_with(prefix);
        if (!found) {
          ADD_FAILURE() << "no line starting with " << prefix;
          return {};
        }
      }
    }
  }

  // The call's answer: the text after "ok": or "reject": without the closing brace.
  struct Answer {
    bool ok = false;
    std::string json;
  };
  Answer call(int id, const std::string& cmd, const std::string& args) {
    send(id, cmd, args);
    return answer_of(wait_for(id));
  }

  static Answer answer_of(const std::string& line) {
    const auto ok = line.find(",\"ok\":");
    if (ok != std::string::npos && line.ends_with("}")) return {true, line.substr(ok + 6, line.size() - ok - 7)};
    const auto reject = line.find(",\"reject\":");
    if (reject != std::string::npos && line.ends_with("}"))
      return {false, line.substr(reject + 10, line.size() - reject - 11)};
    ADD_FAILURE() << "not an answer: " << line;
    return {};
  }

 private:
  void read_lines() {
    std::string pending;
    char buffer[8192];
    for (ssize_t n; (n = read(out_, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, end));
        }
        cv_.notify_all();
        pending.erase(0, end + 1);
      }
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

}  // namespace vumo::headless::testing
