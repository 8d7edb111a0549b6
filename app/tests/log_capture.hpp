/*
 * Swaps itself in as the log sink and puts the former sink back at the end, so captures must end
 * in reverse order of their start.
 */
#pragma once
// Collects the log records made while it lives.

#include <mutex>
#include <string>
#include <vector>

#include "vumo/app/log.hpp"

namespace vumo::app::test {

class LogCapture {
 public:
  // The sink holds this object's address, so the object must stay where it was made.
  LogCapture() {
    previous_ = set_log_sink([this](const LogRecord& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { set_log_sink(std::move(previous_)); }
  std::vector<LogRecord> records() {
    // Returns a copy made under the lock, so callers can walk it while other threads log.
    std::lock_guard lock(mutex_);
    return records_;
  }
  bool has(std::string_view message) {
    for (const auto& r : records())
      if (r.message == message) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<LogRecord> records_;
  LogSink previous_;
};

}  // namespace vumo::app::test
