#pragma once
// A body run in a child process whose address space may grow by a set budget: memory bounds are
// held there, where a loaded machine or what earlier tests left in the heap does not disturb them.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vumo::test {

inline std::size_t address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

struct ChildOutcome {
  bool exited_normally = false;
  std::string said;
};

// Runs `body` in a child whose address space may grow by at most `budget` bytes over what it
// holds at the start, and gives back what `body` returned.
inline ChildOutcome run_with_budget(std::size_t budget, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    // Memory the test process freed earlier is room beyond the budget: take all that is left, then
    // give back just the budget.
    constexpr std::size_t kBlock = 64 * 1024;
    std::vector<void*> held;
    held.reserve(1 << 20);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = address_space_bytes() + budget;
    std::string said = "setrlimit failed";
    if (setrlimit(RLIMIT_AS, &limit) == 0) {
      for (void* p; held.size() < held.capacity() && (p = std::malloc(kBlock)) != nullptr;) held.push_back(p);
      for (std::size_t freed = 0; freed < budget && !held.empty(); freed += kBlock) {
        std::free(held.back());
        held.pop_back();
      }
      said = body();
    }
    const bool sent = write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  ChildOutcome out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.said.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child) out.exited_normally = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

}  // namespace vumo::test
