#include "vumo/app/log.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace vumo::app {

namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
LogSink& current_sink() {
  static LogSink s;
  return s;
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Debug: return spdlog::level::debug;
  }
  return spdlog::level::info;
}

}  // namespace

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  LogRecord r{level, std::string(target), std::string(message), {}};
  for (const auto& f : fields) {
    if (!r.fields.empty()) r.fields += ' ';
    r.fields.append(f.key).append("=").append(f.value);
  }
  LogSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  if (sink) {
    sink(r);
    return;
  }
  spdlog::log(to_spdlog(level), "{}: {}{}{}", r.target, r.message, r.fields.empty() ? "" : " ", r.fields);
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(current_sink(), std::move(sink));
}

}  // namespace vumo::app
