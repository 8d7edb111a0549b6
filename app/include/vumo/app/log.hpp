#pragma once
// Structured log events: a level, a target naming the module, a message and key=value fields.

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/result.hpp"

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

// Where records go; without a sink they go to spdlog's default logger. Returns the previous sink.
using LogSink = std::function<void(const LogRecord&)>;
LogSink set_log_sink(LogSink sink);

// The level filter: comma-separated directives, each "level", "target=level" or "target".
// A bare level sets the default; a target matches itself and its "::" children, the longest
// matching target wins; a bare target admits everything below it. Levels: off, error, warn,
// info, debug, trace (any letter case; nothing logs below debug, so trace admits what debug does).
inline constexpr std::string_view kDefaultLogFilter = "info,vumo_lib=debug";
// The environment variables read by install_logging_from_env.
inline constexpr const char* kLogFilterVariable = "VUMO_LOG";
inline constexpr const char* kNoColorVariable = "NO_COLOR";

class LogFilter {
 public:
  struct Directive {
    std::string target;                 // empty: the default
    std::optional<LogLevel> max_level;  // none: off
  };

  // Fails with a short description of the first directive that cannot be read.
  static Result<LogFilter, std::string> parse(std::string_view text);
  static LogFilter default_filter();

  bool enabled(LogLevel level, std::string_view target) const;

 private:
  std::vector<Directive> directives_;  // longest target first
};

struct LoggingOptions {
  LogFilter filter = LogFilter::default_filter();
  bool color = true;
  std::FILE* out = stdout;
};

// Options from the environment: the filter from VUMO_LOG (the default when it is unset or
// cannot be parsed), colour unless NO_COLOR is set to a non-empty value.
LoggingOptions logging_options_from_env();

// Writes every admitted record as a text line to options.out and installs the filter for the
// whole process (records given to a sink set with set_log_sink are filtered too).
void install_logging(const LoggingOptions& options);
inline void install_logging_from_env() { install_logging(logging_options_from_env()); }

}  // namespace vumo::app
