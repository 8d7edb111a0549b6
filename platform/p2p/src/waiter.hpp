#pragma once
// A caller blocked until its condition holds. After every event the network thread wakes
// exactly the callers whose condition came true: a wake-up costs a context switch, and one
// that finds nothing to do costs two more (for the lock, then to sleep again). The waiter is
// woken after the lock is left (woken under it, it would only block again on the lock), and
// on a word of its own rather than a condition variable, whose inner mutex the woken caller
// would find still held by the waker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace vumo::p2p::detail {

struct Waiter {
  std::function<bool()> ready;
  std::atomic<std::uint32_t> woken{0};
  void wake();
  // Until woken or `deadline`; at once when woken already.
  void sleep(std::optional<std::chrono::steady_clock::time_point> deadline);
};

}  // namespace vumo::p2p::detail
