#pragma once
// Structured log events: a level, a target naming the module, a message and key=value fields.
// Every library logs through here, so one filter (set by the program at start) governs them all.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/result.hpp"

namespace vumo::core {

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
inline void log_error(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Error, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Warn, target, message, fields);
}
inline void log_info(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Info, target, message, fields);
}
inline void log_debug(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Debug, target, message, fields);
}
// Whether a record of this level and target would be written (to skip building costly fields).
bool log_enabled(LogLevel level, std::string_view target);

// Where records go; without a sink they go to spdlog's default logger. Returns the previous sink.
using LogSink = std::function<void(const LogRecord&)>;
LogSink set_log_sink(LogSink sink);

// The level filter: comma-separated directives, each "level", "target=level" or "target".
// A bare level sets the default; a target matches itself and its "::" children, the longest
// matching target wins; a bare target admits everything below it. Levels: off, error, warn,
// info, debug, trace (any letter case; nothing logs below debug, so trace admits what debug does).
class LogFilter {
 public:
  struct Directive {
    std::string target;                 // empty: the default
    std::optional<LogLevel> max_level;  // none: off
  };

  // Fails with a short description of the first directive that cannot be read.
  static Result<LogFilter, std::string> parse(std::string_view text);

  bool enabled(LogLevel level, std::string_view target) const;

 private:
  std::vector<Directive> directives_;  // longest target first
};

// The filter of the whole process (records given to a sink are filtered too); until one is set
// every record passes.
void set_log_filter(LogFilter filter);

}  // namespace vumo::core
