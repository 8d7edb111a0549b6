/*
 * Filters log records by target and level, then hands them to a replaceable sink or, when none is
 * set, to spdlog. The filter is parsed from comma-separated directives and can come from the
 * environment. log_event checks the filter first, builds the record and only then looks up the
 * sink. Filter and sink are process-wide, each behind its own mutex, and neither lock is held
 * while a record is written.
 */
#include "vumo/app/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

namespace vumo::app {

namespace {

// Function-local statics are built on first use, so logging works even from the initializers of
// other files' globals.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
LogSink& current_sink() {
  static LogSink s;
  return s;
}

// The process-wide filter; absent until install_logging, when every record passes.
std::shared_mutex& filter_mutex() {
  static std::shared_mutex m;
  return m;
}
std::optional<LogFilter>& current_filter() {
  static std::optional<LogFilter> f;
  return f;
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

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// False for a word that is no level; "off" gives no level.
bool parse_level(std::string_view word, std::optional<LogLevel>& out) {
  // Matching ignores case, and trace is accepted as another word for debug because LogLevel has
  // nothing finer. On an unknown word, out is left untouched.
  const std::string w = lower(word);
  if (w == "off") {
    out.reset();
  } else if (w == "error") {
    out = LogLevel::Error;
  } else if (w == "warn") {
    out = LogLevel::Warn;
  } else if (w == "info") {
    out = LogLevel::Info;
  } else if (w == "debug" || w == "trace") {
    out = LogLevel::Debug;
  } else {
    return false;
  }
  return true;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-';
  });
}

// An empty directive is the default and matches all targets. Otherwise the match ends at a "::"
// boundary: "hub" covers "hub" and "hub::serve" but not "hubris".
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The level in capitals, as the records name it.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::err: text = "ERROR"; break;
      // Four-letter names get a leading space so that the messages line up in a column.
      case spdlog::level::warn: text = " WARN"; break;
      case spdlog::level::info: text = " INFO"; break;
      case spdlog::level::debug: text = "DEBUG"; break;
      default: text = "TRACE"; break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

}  // namespace

Result<LogFilter, std::string> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view part = trim_blanks(rest.substr(0, comma));
    if (!part.empty()) {
      Directive d;
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is tried as a level first, so "info" sets the default level, while "hub"
        // becomes a target with everything up to debug enabled. A target named like a level can
        // only be written with an equals sign, as in "info=debug".
        if (!parse_level(part, d.max_level) && valid_target(part)) {
          d.target = std::string(part);
          d.max_level = LogLevel::Debug;
        } else if (!parse_level(part, d.max_level)) {
          return std::unexpected(fmt::format("invalid log directive `{}`", part));
        }
      } else {
        const std::string_view target = trim_blanks(part.substr(0, eq));
        if (!valid_target(target) || !parse_level(trim_blanks(part.substr(eq + 1)), d.max_level)) {
          return std::unexpected(fmt::format("invalid log directive `{}`", part));
        }
        d.target = std::string(target);
      }
      // A later directive for the same target replaces the earlier one.
      std::erase_if(filter.directives_, [&](const Directive& o) { return o.target == d.target; });
      filter.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Longest target first, so that enabled can stop at its first match and still get the most
  // specific one. With "info,hub=off,hub::serve=debug" the order is hub::serve, hub, then the
  // default.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

LogFilter LogFilter::default_filter() {
  auto f = parse(kDefaultLogFilter);
  return f ? *f : LogFilter{};
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target_matches(d.target, target)) {
      // The first match decides alone. A directive without a level, from "off", blocks even
      // errors. The comparison relies on LogLevel values rising from Error to Debug.
      return d.max_level && static_cast<int>(level) <= static_cast<int>(*d.max_level);
    }
  }
  // Without a default directive only errors pass.
  return level == LogLevel::Error;
}

LoggingOptions logging_options_from_env() {
  LoggingOptions o;
  const char* text = std::getenv(kLogFilterVariable);
  if (text != nullptr && !trim_blanks(text).empty()) {
    // Text that does not parse is ignored, and the filter that LoggingOptions starts with stays in
    // force.
    if (auto parsed = LogFilter::parse(text)) o.filter = std::move(*parsed);
  }
  const char* no_color = std::getenv(kNoColorVariable);
  // A variable that is set but empty does not turn colour off.
  o.color = no_color == nullptr || *no_color == '\0';
  return o;
}

void install_logging(const LoggingOptions& options) {
  using Sink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
  auto sink = std::make_shared<Sink>(options.out, options.color ? spdlog::color_mode::always
                                                                : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The custom flag must be added before the pattern that uses it is compiled. The markers around
  // it limit colour to the level word.
  formatter->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("vumo", std::move(sink));
  // Lets everything through spdlog's own level check, so LogFilter alone decides; the next line
  // flushes after each record.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
  std::unique_lock lock(filter_mutex());
  current_filter() = options.filter;
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  {
    std::shared_lock lock(filter_mutex());
    if (current_filter() && !current_filter()->enabled(level, target)) return;
  }
  LogRecord r{level, std::string(target), std::string(message), {}};
  for (const auto& f : fields) {
    if (!r.fields.empty()) r.fields += ' ';
    r.fields.append(f.key).append("=").append(f.value);
  }
  LogSink sink;
  {
    std::lock_guard lock(sink_mutex());
    // Copied so that the sink runs without the mutex and may itself log or replace the sink. A
    // call already under way can therefore still reach the old sink after set_log_sink returns.
    sink = current_sink();
  }
  if (sink) {
    sink(r);
    return;
  }
  // Target "a", message "b" and field k=1 give "a: b k=1"; without fields there is no trailing
  // space.
  spdlog::log(to_spdlog(level), "{}: {}{}{}", r.target, r.message, r.fields.empty() ? "" : " ", r.fields);
}

// Returns the former sink so that a caller can put it back later.
LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(current_sink(), std::move(sink));
}

}  // namespace vumo::app
