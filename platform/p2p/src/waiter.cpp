/*
 * Parks one thread on a futex word: `wake` sets `woken` and makes the system call only on the
 * change from 0, while `sleep` waits for it and resets it, so a wake that comes first is not lost.
 */
#include "waiter.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vumo::p2p::detail {

void Waiter::wake() {
  if (woken.exchange(1, std::memory_order_release) == 0)
    ::syscall(SYS_futex, &woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void Waiter::sleep(std::optional<std::chrono::steady_clock::time_point> deadline) {
  timespec at{};
  if (deadline) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  // The steady clock is the monotonic one, which a bitset wait measures its bound by.
  while (woken.load(std::memory_order_acquire) == 0) {
    // The kernel sleeps only if the word is still 0. The bound is an absolute time, so a retry
    // after a signal does not extend it.
    const long rv = ::syscall(SYS_futex, &woken, FUTEX_WAIT_BITSET_PRIVATE, 0, deadline ? &at : nullptr, nullptr,
                              FUTEX_BITSET_MATCH_ANY);
    if (rv != 0 && errno == ETIMEDOUT) break;
  }
  woken.store(0, std::memory_order_relaxed);
}

}  // namespace vumo::p2p::detail
