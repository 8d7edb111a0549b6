#pragma once
// A clock for tests. Wall and monotonic time move together, only when the test says so, or,
// in the self-advancing mode, by jumping straight to whatever deadline a sleeper names, so a
// periodic loop runs pass after pass without real waiting.

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "vumo/services/clock.hpp"

namespace vumo::app::testing {

class FakeClock final : public Clock {
 public:
  enum class Mode { Manual, SelfAdvancing };

  explicit FakeClock(std::uint64_t unix_ms = 1'750'000'000'000, Mode mode = Mode::Manual)
      : unix_(unix_ms), mode_(mode) {}

  std::uint64_t unix_ms() override {
    std::lock_guard lock(mutex_);
    return unix_;
  }
  std::uint64_t steady_ms() override {
    std::lock_guard lock(mutex_);
    return steady_;
  }

  bool sleep_until(std::uint64_t deadline, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (stop.stop_requested()) return false;
    if (mode_ == Mode::SelfAdvancing) {
      if (deadline > steady_) move_locked(deadline - steady_);
      return true;
    }
    ++sleepers_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return steady_ >= deadline; });
    --sleepers_;
    return !stop.stop_requested();
  }

  void advance(std::uint64_t ms) {
    std::lock_guard lock(mutex_);
    move_locked(ms);
  }
  // Sets the wall clock alone (the schedule does not move).
  void set_unix_ms(std::uint64_t ms) {
    std::lock_guard lock(mutex_);
    unix_ = ms;
  }

  // Waits (up to the real time given) until `count` threads sleep on this clock.
  bool wait_for_sleepers(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sleepers_ >= count; });
  }

 private:
  void move_locked(std::uint64_t ms) {
    steady_ += ms;
    unix_ += ms;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t unix_;
  std::uint64_t steady_ = 0;
  Mode mode_;
  int sleepers_ = 0;
};

}  // namespace vumo::app::testing
