#pragma once
// Time as the background tasks see it: the wall clock for activity and the idle lock, a
// monotonic clock for their schedules, and a sleep that ends early when the task is stopped.

#include <cstdint>
#include <memory>
#include <stop_token>

namespace vumo::app {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix milliseconds; 0 when the clock lies before 1970.
  virtual std::uint64_t unix_ms() = 0;
  // Milliseconds of a clock that never goes back; only differences mean anything.
  virtual std::uint64_t steady_ms() = 0;
  // Waits until steady_ms() reaches `deadline`; false when `stop` was requested first.
  virtual bool sleep_until(std::uint64_t deadline, std::stop_token stop) = 0;
};

// The machine's wall and monotonic clocks.
std::shared_ptr<Clock> system_clock();

// The machine's wall clock read directly, in Unix milliseconds; 0 when it lies before 1970.
std::uint64_t now_ms();

}  // namespace vumo::app
