#pragma once
// The program's log output: the core's structured records written as text lines, with the
// filter and colour taken from the environment.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/core/log.hpp"

namespace vumo::app {

// The program's own target: its start and end, its background tasks, the desktop.
inline constexpr std::string_view kShellTarget = "vumo_lib";

using core::log_debug;
using core::log_enabled;
using core::log_error;
using core::log_event;
using core::log_info;
using core::log_warn;
using core::LogField;
using core::LogFilter;
using core::LogLevel;
using core::LogRecord;
using core::LogSink;
using core::set_log_sink;

inline constexpr std::string_view kDefaultLogFilter = "info,vumo_lib=debug";
// The environment variables read by logging_options_from_env.
inline constexpr const char* kLogFilterVariable = "VUMO_LOG";
inline constexpr const char* kNoColorVariable = "NO_COLOR";

LogFilter default_log_filter();

struct LoggingOptions {
  LogFilter filter = default_log_filter();
  bool color = true;
  std::FILE* out = stdout;
  // Why the filter asked for could not be used (the default is used instead).
  std::optional<std::string> filter_error;
};

// Options from the environment: the filter from VUMO_LOG (the default when it is unset or
// cannot be parsed, with the reason kept), colour unless NO_COLOR is set to a non-empty value.
LoggingOptions logging_options_from_env();

// Writes every admitted record as a text line to options.out and installs the filter for the
// whole process, for every library; a filter that could not be used is reported once on
// standard error.
void install_logging(const LoggingOptions& options);
inline void install_logging_from_env() { install_logging(logging_options_from_env()); }

}  // namespace vumo::app
