/*
 * Filters log records by level and target, renders their fields as key=value text and hands them
 * to an installed sink, or to spdlog when there is none. LogFilter::parse builds the filter from a
 * comma-separated text, set_log_filter installs it, and log_event consults it before doing any
 * other work. The filter and the sink are process-wide, each behind its own mutex, so they can be
 * replaced while other threads log.
 */
#include "vumo/core/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vumo::core {

namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
// Read and replaced only with sink_mutex held; the function itself takes no lock.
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

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// False for a word that is no level; "off" gives no level.
bool parse_level(std::string_view word, std::optional<LogLevel>& out) {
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
    // Debug is the most detailed level here, so trace is taken as another word for it.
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

// An empty directive matches every target. Otherwise the match must end at a whole path segment:
// net covers net and net::tcp but not network.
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

// Control characters in a field value are written escaped, so no outside text (a name, a peer's
// error) can end the record's line and forge the next one.
void append_escaped(std::string& out, std::string_view value) {
  for (const char ch : value) {
    // The cast matters where char is signed: bytes of multi-byte UTF-8 would be negative, compare
    // below 0x20 and be escaped. As unsigned they pass through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", c); break;
    }
  }
}

}  // namespace

// Each part is a level, a target or target=level, and empty parts are skipped. For example,
// "info,net=debug,net=off" ends as net switched off and info for everything else. One bad part
// fails the whole text.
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
        // A bare word is tried as a level first, so "debug" sets the default and cannot name a
        // target. A bare target gets everything up to Debug.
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
  // Longest target first, so that enabled can stop at the first match and still use the most
  // specific directive. The default has an empty target and therefore sorts last.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target_matches(d.target, target)) {
      // An absent max_level means off and blocks even errors. The comparison relies on LogLevel
      // values rising from Error to Debug.
      return d.max_level && static_cast<int>(level) <= static_cast<int>(*d.max_level);
    }
  }
  // Without a default directive only errors pass.
  return level == LogLevel::Error;
}

void set_log_filter(LogFilter filter) {
  std::unique_lock lock(filter_mutex());
  current_filter() = std::move(filter);
}

bool log_enabled(LogLevel level, std::string_view target) {
  std::shared_lock lock(filter_mutex());
  return !current_filter() || current_filter()->enabled(level, target);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  if (!log_enabled(level, target)) return;
  LogRecord r{level, std::string(target), std::string(message), {}};
  for (const auto& f : fields) {
    if (!r.fields.empty()) r.fields += ' ';
    r.fields.append(f.key).append("=");
    append_escaped(r.fields, f.value);
  }
  // The sink is copied under the lock and called after its release, so a sink may log or replace
  // the sink without deadlocking, and a slow one does not hold up other threads here.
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

// Returns the previous sink so that the caller can put it back later.
LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(current_sink(), std::move(sink));
}

}  // namespace vumo::core
