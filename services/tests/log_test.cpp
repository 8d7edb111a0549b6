/*
 * Tests the log filter, the options taken from the environment, and the lines the logger writes.
 * Filter tests parse a directive string and ask the result about one level and target; environment
 * tests set a variable around one call and read the options back. Writing tests open a file,
 * install a logger on it, log through the global functions, flush, and read the file by its path.
 * The installed logger outlives the test that set it, so these tests install one on stderr before
 * they close their file.
 */
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {
namespace {

// One question put to a freshly parsed filter: does it let this level through for this target?
struct FilterCase {
  const char* filter;
  LogLevel level;
  const char* target;
  bool enabled;
};

// A directive covers its target and the children below "::", not names that merely begin alike.
// With "debug,vumo_lib=error,vumo_lib::x=trace", DEBUG passes for vumo_lib::x::y through the trace
// directive, while WARN is stopped for vumo_lib::y, which has just the error one.
TEST(LogFilter, DirectivesByTargetAndLevel) {
  const FilterCase cases[] = {
      {"info,vumo_lib=debug", LogLevel::Debug, "vumo_lib", true},
      {"info,vumo_lib=debug", LogLevel::Debug, "vumo_lib::commands::chat", true},
      {"info,vumo_lib=debug", LogLevel::Debug, "vumo_hub::mailbox", false},
      {"info,vumo_lib=debug", LogLevel::Info, "vumo_hub::mailbox", true},
      {"info,vumo_lib=debug", LogLevel::Debug, "vumo_library", false},  // a prefix, not a child
      {"warn,vumo_lib::state=off", LogLevel::Error, "vumo_lib::state", false},
      {"warn,vumo_lib::state=off", LogLevel::Error, "vumo_lib::statement", true},
      {"warn", LogLevel::Info, "vumo_chat", false},
      {"WARN", LogLevel::Warn, "vumo_chat", true},
      {"vumo_chat", LogLevel::Debug, "vumo_chat", true},  // a bare target admits everything
      {"vumo_chat", LogLevel::Warn, "vumo_hub", false},   // without a default only errors pass
      {"vumo_chat", LogLevel::Error, "vumo_hub", true},
      {"off", LogLevel::Error, "vumo_lib", false},
      {"debug,vumo_lib=error,vumo_lib::x=trace", LogLevel::Debug, "vumo_lib::x::y", true},
      {"debug,vumo_lib=error,vumo_lib::x=trace", LogLevel::Warn, "vumo_lib::y", false},
      {"info, vumo_lib = debug ,", LogLevel::Debug, "vumo_lib", true},
      {"debug,info", LogLevel::Debug, "vumo_x", false},  // a later directive replaces the earlier
  };
  for (const auto& c : cases) {
    auto f = LogFilter::parse(c.filter);
    ASSERT_TRUE(f.has_value()) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " / " << c.target;
  }
  // One malformed directive fails the whole parse: a slash or inner space in a target, an empty or
  // unknown level, an empty target, a second "=". Spaces around the parts and a trailing comma are
  // accepted above.
  for (const char* bad : {"vumo/lib", "vumo_lib=", "vumo_lib=loud", "=debug", "vumo lib=info", "a=b=c"}) {
    EXPECT_FALSE(LogFilter::parse(bad).has_value()) << bad;
  }
}

// Runs fn with one environment variable set (or unset), restoring it afterwards.
template <class F>
void with_env(const char* name, const char* value, F fn) {
  const char* old = std::getenv(name);
  // Copied, because setenv and unsetenv may invalidate the text getenv points at.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // A null value removes the variable, which is a different case from setting it to "".
  value ? setenv(name, value, 1) : unsetenv(name);
  fn();
  saved ? setenv(name, saved->c_str(), 1) : unsetenv(name);
}

TEST(LogFilter, FromEnvironmentWithDefault) {
  struct Case {
    const char* value;
    bool hub_debug;  // what the chosen filter says of DEBUG for vumo_hub
    bool lib_debug;
  };
  // Unset, empty and unparsable values give the same default, DEBUG for vumo_lib but not for
  // vumo_hub. A valid value replaces that default whole, so "info" takes DEBUG from vumo_lib too.
  for (const Case c : {Case{nullptr, false, true}, Case{"", false, true}, Case{"not a filter!", false, true},
                       Case{"debug", true, true}, Case{"info", false, false}}) {
    with_env(kLogFilterVariable, c.value, [&] {
      const auto o = logging_options_from_env();
      EXPECT_EQ(o.filter.enabled(LogLevel::Debug, "vumo_hub"), c.hub_debug) << (c.value ? c.value : "(unset)");
      EXPECT_EQ(o.filter.enabled(LogLevel::Debug, "vumo_lib::x"), c.lib_debug) << (c.value ? c.value : "(unset)");
    });
  }
  // An empty value counts as unset here: colour goes off for "1" but stays on for "".
  for (auto [value, color] : {std::pair<const char*, bool>{nullptr, true}, {"", true}, {"1", false}}) {
    with_env(kNoColorVariable, value, [&] { EXPECT_EQ(logging_options_from_env().color, color); });
  }
}

TEST(Logging, WritesFilteredLinesWithOrWithoutColour) {
  test::TempDir dir;
  for (bool color : {false, true}) {
    const auto path = dir / (color ? "color.log" : "plain.log");
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    LoggingOptions o;
    o.color = color;
    o.out = out;
    install_logging(o);
    // o.filter keeps its default, which is what admits the vumo_lib::state debug line and drops
    // the vumo_hub one.
    log_info("vumo_lib", "vumo starting", {{"config_dir", "/c"}, {"data_dir", "/d"}});
    log_debug("vumo_lib::state", "admitted");
    log_debug("vumo_hub", "filtered out");
    std::fflush(out);
    const std::string text = test::read_file(path);
    EXPECT_NE(text.find("vumo_lib: vumo starting config_dir=/c data_dir=/d"), std::string::npos) << text;
    EXPECT_NE(text.find("vumo_lib::state: admitted"), std::string::npos) << text;
    EXPECT_EQ(text.find("filtered out"), std::string::npos) << text;
    EXPECT_NE(text.find("INFO"), std::string::npos) << text;
    // Escape sequences must be present exactly when colour is on, so both passes of the loop test
    // something.
    EXPECT_EQ(text.find("\x1b[") != std::string::npos, color) << text;
    // Back to a plain logger before the file goes.
    LoggingOptions reset;
    reset.out = stderr;
    reset.color = false;
    install_logging(reset);
    std::fclose(out);
  }
}

TEST(Logging, FieldValuesCannotStartALine) {
  test::TempDir dir;
  const auto path = dir / "fields.log";
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  LoggingOptions o;
  o.color = false;
  o.out = out;
  install_logging(o);
  struct Case {
    std::string value;
    std::string written;
  };
  // Control bytes become visible escapes, while quotes, backslashes, é and the lone byte 0x80 pass
  // unchanged. The length 8 keeps the zero byte inside the string, and the literal is split after
  // \x07 because the "e" of "esc" would otherwise be read as a hex digit.
  const std::vector<Case> cases = {
      {"plain \"quoted\" \\ é", "plain \"quoted\" \\ é"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0bell", 8) + "\x07" "esc\x1b" "\x1f\x7f\x80", "nul\\u0000bell\\u0007esc\\u001b\\u001f\\u007f\x80"},
      {"x\n2026-01-01T00:00:00.000000Z ERROR vumo_hub: hub stopped", "x\\n2026-01-01T00:00:00.000000Z ERROR vumo_hub: hub stopped"},
  };
  // The second field shows that text after the value survives, even when the value holds a zero
  // byte.
  for (const auto& c : cases) log_info("vumo_hub", "field", {{"name", c.value}, {"n", "1"}});
  std::fflush(out);
  LoggingOptions reset;
  reset.out = stderr;
  reset.color = false;
  install_logging(reset);
  std::fclose(out);

  std::istringstream lines(test::read_file(path));
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // One line for each case: a raw newline from any value, such as the forged ERROR entry, would
  // raise the count.
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_TRUE(got[i].ends_with("INFO vumo_hub: field name=" + cases[i].written + " n=1")) << got[i];
}

}  // namespace
}  // namespace vumo::app
