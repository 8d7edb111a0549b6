#pragma once
// Starting vumo-headless as a child process for the tests: its standard input and output are
// pipes, standard error is inherited, piped or sent to a file, and the environment is the test's
// own without any VUMO_* setting or session bus, so nothing of the developer's machine leaks in.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vumo::headless::testing {

// VUMO_DIR is `dir`, and the session bus address points at nothing inside it, so the credential
// store is unavailable.
inline std::vector<std::string> headless_dir_env(const std::filesystem::path& dir) {
  return {"VUMO_DIR=" + dir.string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()};
}

struct HeadlessLaunch {
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // added to the cleaned environment
  enum class Err { inherit, pipe, file } err = Err::inherit;
  std::filesystem::path err_file;  // with Err::file
  bool err_append = false;         // keep what earlier runs wrote to err_file
  // A program that runs vumo-headless in its place (e.g. setpriv with fewer rights); it must
  // exec it, so the process id stays the same.
  std::vector<std::string> wrapper;
};

// A started vumo-headless: `in` is its standard input, `out` its output, `err` its error output
// when piped (else -1). The destructor closes what is still open and, if the process still runs,
// kills it.
class HeadlessProcess {
 public:
  explicit HeadlessProcess(const HeadlessLaunch& launch) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    const bool pipe_err = launch.err == HeadlessLaunch::Err::pipe;
    if (pipe(in) != 0 || pipe(out) != 0 || (pipe_err && pipe(err) != 0)) {
      ADD_FAILURE() << "pipe";
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
        if (fd >= 0) close(fd);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string err_path = launch.err_file.string();
    if (pipe_err) {
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    } else if (launch.err == HeadlessLaunch::Err::file) {
      const int flags = O_WRONLY | O_CREAT | (launch.err_append ? O_APPEND : O_TRUNC);
      posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), flags, 0600);
    }
    for (int fd : {in[1], out[0], err[0]})
      if (fd >= 0) posix_spawn_file_actions_addclose(&actions, fd);

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("VUMO_") && !v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env_text.emplace_back(v);
    }
    env_text.insert(env_text.end(), launch.env.begin(), launch.env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = VUMO_HEADLESS_BIN;
    std::vector<std::string> args = launch.args;
    std::vector<std::string> head = launch.wrapper;
    if (!head.empty()) {
      args.insert(args.begin(), exe);
      args.insert(args.begin(), head.begin() + 1, head.end());
      exe = head.front();
    }
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const int spawned = posix_spawnp(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {in[0], out[1], err[1]})
      if (fd >= 0) close(fd);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << exe;
      for (int fd : {in[1], out[0], err[0]})
        if (fd >= 0) close(fd);
      pid_ = -1;
      return;
    }
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ~HeadlessProcess() {
    close_input();
    kill_now();
    close_fd(out_);
    close_fd(err_);
  }
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int in() const { return in_; }
  int out() const { return out_; }
  int err() const { return err_; }

  // Takes the output descriptor over (e.g. for fdopen); the process no longer closes it.
  int release_out() {
    const int fd = out_;
    out_ = -1;
    return fd;
  }

  // Writes all of `text` to the standard input; false once the process stopped reading.
  bool write_input(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Ends the input; vumo-headless ends by itself once its calls are answered.
  void close_input() { close_fd(in_); }

  // Ends the process at once if it still runs.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Reads the output until the process closes it.
  static std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  // The exit status, waiting as long as it takes.
  int wait() {
    int status = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // The exit status if the process ends within `limit`; after that it is still running.
  std::optional<int> wait_exit(std::chrono::milliseconds limit,
                               std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(poll);
    }
    return std::nullopt;
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// A "VmHWM"-style figure of /proc/PID/status in KiB (peak resident memory), or -1.
inline long proc_status_kib(pid_t pid, std::string_view field) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  const std::string key = std::string(field) + ":";
  const auto at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// A whole run: `input` written to the standard input (then closed) while the output, and the
// error output when piped, are read to their end.
struct HeadlessRun {
  std::string out;
  std::string err;
  int status = -1;
};
inline HeadlessRun run_headless(const std::string& input, const HeadlessLaunch& launch) {
  HeadlessProcess process(launch);
  HeadlessRun run;
  if (!process.started()) return run;
  std::thread writer([&] {
    process.write_input(input);
    process.close_input();
  });
  std::thread err_reader;
  if (process.err() >= 0) err_reader = std::thread([&] { run.err = HeadlessProcess::read_all(process.err()); });
  run.out = HeadlessProcess::read_all(process.out());
  writer.join();
  if (err_reader.joinable()) err_reader.join();
  run.status = process.wait();
  return run;
}

}  // namespace vumo::headless::testing
