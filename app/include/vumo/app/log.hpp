#pragma once
// Structured log events: a level, a target naming the module, a message and key=value fields.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vumo::app {

enum class LogLevel { Error, Warn, Info, Debug };

struct LogField {
  std::string_view key;
  std::string value;
};

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
  std::string fields;  // "key=value key=value"
};

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});
inline void log_warn(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Warn, target, message, fields);
}

// Where records go; without a sink they go to spdlog's default logger. Returns the previous sink.
using LogSink = std::function<void(const LogRecord&)>;
LogSink set_log_sink(LogSink sink);

}  // namespace vumo::app
