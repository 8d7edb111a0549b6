#pragma once
// Collects the log records made while it lives (header only: every test target can use it).

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/log.hpp"

namespace vumo::test {

class LogCapture {
 public:
  LogCapture() {
    previous_ = core::set_log_sink([this](const core::LogRecord& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { core::set_log_sink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<core::LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::size_t count(std::string_view message) {
    std::size_t n = 0;
    for (const auto& r : records()) n += r.message == message;
    return n;
  }
  bool has(std::string_view message) { return count(message) > 0; }
  // The fields of every record with this message, in order.
  std::vector<std::string> fields_of(std::string_view message) {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.message == message) out.push_back(r.fields);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<core::LogRecord> records_;
  core::LogSink previous_;
};

}  // namespace vumo::test
