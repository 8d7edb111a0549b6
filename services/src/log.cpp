/*
 * Sets up logging for the whole process in two steps: options are read from the environment, then
 * installed. A filter text that doesn't parse doesn't stop this; its error travels in the options
 * and is printed to stderr once the logger is in place. Records go through one spdlog logger in
 * UTC time, while the filter is handed to core.
 */
#include "vumo/services/log.hpp"

#include <cstdlib>
#include <memory>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

namespace vumo::app {

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

// The level in capitals, as the records name it.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      // Each name is padded to five characters, so the messages after it line up.
      case spdlog::level::err: text = "ERROR"; break;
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

LogFilter default_log_filter() {
  auto f = LogFilter::parse(kDefaultLogFilter);
  return f ? *f : LogFilter{};
}

LoggingOptions logging_options_from_env() {
  LoggingOptions o;
  const char* text = std::getenv(kLogFilterVariable);
  if (text != nullptr && !blank(text)) {
    if (auto parsed = LogFilter::parse(text))
      o.filter = std::move(*parsed);
    else
      o.filter_error = std::move(parsed).error();
  }
  const char* no_color = std::getenv(kNoColorVariable);
  // A variable set to an empty string leaves colour on, as an unset one does.
  o.color = no_color == nullptr || *no_color == '\0';
  return o;
}

void install_logging(const LoggingOptions& options) {
  using Sink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
  auto sink = std::make_shared<Sink>(options.out, options.color ? spdlog::color_mode::always
                                                                : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("vumo", std::move(sink));
  // The logger itself drops nothing, which leaves the choice to the filter given to core below.
  logger->set_level(spdlog::level::trace);
  // Flushing on the lowest level means each record is written out at once, not left in a buffer if
  // the process dies.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
  core::set_log_filter(options.filter);
  if (options.filter_error) {
    std::fprintf(stderr, "ignoring %s: %s; using \"%.*s\"\n", kLogFilterVariable, options.filter_error->c_str(),
                 static_cast<int>(kDefaultLogFilter.size()), kDefaultLogFilter.data());
  }
}

}  // namespace vumo::app
