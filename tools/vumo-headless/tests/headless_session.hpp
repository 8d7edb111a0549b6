#pragma once
// A vumo-headless process driven line by line: requests go to its standard input as they are
// written, answers are read by a thread of its own and waited for by id, so a test can wait for
// one call while others are in flight. Standard error goes to a file in the process's folder.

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

#include "headless_process.hpp"

namespace vumo::headless::testing {

class HeadlessSession {
 public:
  // VUMO_DIR is `dir`; no session bus, so the credential store is unavailable.
  explicit HeadlessSession(const std::filesystem::path& dir, const std::vector<std::string>& extra_env = {},
                           const std::vector<std::string>& wrapper = {})
      : process_(launch(dir, extra_env, wrapper)) {
    if (process_.started()) reader_ = std::thread([this] { read_lines(); });
  }

  ~HeadlessSession() {
    // The process ends by itself once its input is closed and its calls are answered.
    process_.close_input();
    if (!process_.wait_exit(std::chrono::seconds(10), std::chrono::milliseconds(50))) process_.kill_now();
    if (reader_.joinable()) reader_.join();
  }
  HeadlessSession(const HeadlessSession&) = delete;
  HeadlessSession& operator=(const HeadlessSession&) = delete;

  HeadlessProcess& process() { return process_; }

  // Sends {"id":id,"cmd":cmd,"args":args} (args is JSON text).
  void send(int id, const std::string& cmd, const std::string& args) {
    const std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}\n";
    if (!process_.write_input(line)) ADD_FAILURE() << "cannot write to vumo-headless";
  }

  // The whole answer line of call `id`, or an empty text after the wait.
  std::string wait_for(int id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for_line("{\"id\":" + std::to_string(id) + ",", limit);
  }

  // The first line not yet taken that starts with `prefix` (an answer, an event).
  std::string wait_for_line(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto line = take_line(prefix, limit);
    if (!line) {
      ADD_FAILURE() << "no line starting with " << prefix;
      return {};
    }
    return std::move(*line);
  }

  // The same, for a line that may rightly never come: nothing after the wait.
  std::optional<std::string> take_line(const std::string& prefix, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (bool last = false;; last = last || closed_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->starts_with(prefix)) {
          std::string line = std::move(*it);
          lines_.erase(it);
          return line;
        }
      }
      if (last) return std::nullopt;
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
  static HeadlessLaunch launch(const std::filesystem::path& dir, const std::vector<std::string>& extra_env,
                               const std::vector<std::string>& wrapper) {
    HeadlessLaunch l;
    l.wrapper = wrapper;
    l.env = headless_dir_env(dir);
    l.env.insert(l.env.end(), extra_env.begin(), extra_env.end());
    l.err = HeadlessLaunch::Err::file;
    l.err_file = dir / "stderr.log";
    return l;
  }

  void read_lines() {
    std::string pending;
    char buffer[8192];
    for (ssize_t n; (n = read(process_.out(), buffer, sizeof buffer)) > 0;) {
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

  HeadlessProcess process_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

}  // namespace vumo::headless::testing
