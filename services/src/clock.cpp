/*
 * Supplies the process's real clock: wall time in milliseconds since the Unix epoch, and a
 * monotonic time that sleeps are measured against, so setting the system's date does not move a
 * deadline.
 */
#include "vumo/services/clock.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vumo::app {

namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t unix_ms() override { return now_ms(); }

  std::uint64_t steady_ms() override {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }

  // `deadline` is on the scale of steady_ms(); one already past returns at once, and a stop
  // requested by then gives false.
  bool sleep_until(std::uint64_t deadline, std::stop_token stop) override {
    using namespace std::chrono;
    const steady_clock::time_point at{duration_cast<steady_clock::duration>(milliseconds(deadline))};
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Only a stop request ends the wait early; the predicate is re-checked after spurious wake-ups.
    woken.wait_until(lock, stop, at, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::uint64_t now_ms() {
  using namespace std::chrono;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 reads as 0, since the cast would turn a negative count into a huge
  // one.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace vumo::app
