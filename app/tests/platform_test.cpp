/*
 * Checks when an incoming message leads to a desktop notification and how the config and data
 * folders are chosen. notify_incoming_message runs against an in-memory desktop that records what
 * it is asked to show or fails on demand, while a log sink collects what is logged.
 * choose_directories runs over a table of environments, and its result is compared with the
 * expected pair of folders, or with none.
 */
#include <gtest/gtest.h>

#include "vumo/app/state/platform.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {
namespace {

class FakeDesktop final : public Desktop {
 public:
  bool focused = false;
  // While set, show_notification returns this text as its error and adds nothing to shown.
  std::optional<std::string> failure;
  std::vector<std::pair<std::string, std::string>> shown;

  bool main_window_focused() override { return focused; }
  Result<Ok, std::string> show_notification(std::string_view title, std::string_view body) override {
    if (failure) return std::unexpected(*failure);
    shown.emplace_back(title, body);
    return Ok{};
  }
  // Completes at once with an empty argument, before returning to the caller.
  void choose_paths(const DialogRequest&, DialogDone done) override { done({}); }
};

TEST(IncomingNotification, SkippedWhileFocusedShownOtherwiseFailureLoggedAtDebug) {
  std::vector<LogRecord> records;
  auto old = set_log_sink([&](const LogRecord& r) { records.push_back(r); });

  FakeDesktop desktop;
  desktop.focused = true;
  notify_incoming_message(desktop, "alice");
  EXPECT_TRUE(desktop.shown.empty());

  desktop.focused = false;
  notify_incoming_message(desktop, "alice");
  ASSERT_EQ(desktop.shown.size(), 1u);
  EXPECT_EQ(desktop.shown[0].first, "Message from alice");
  EXPECT_EQ(desktop.shown[0].second, "Open Vumo to read it.");
  EXPECT_TRUE(records.empty());

  // The window is still unfocused, so the call reaches show_notification and gets this error,
  // whose text must come back after err= in the log fields.
  desktop.failure = "org.freedesktop.DBus.Error.ServiceUnknown: no notification service";
  notify_incoming_message(desktop, "bob");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Debug);
  EXPECT_EQ(records[0].target, "vumo_lib");
  EXPECT_EQ(records[0].message, "cannot show a notification");
  EXPECT_EQ(records[0].fields, "err=org.freedesktop.DBus.Error.ServiceUnknown: no notification service");
  set_log_sink(old);
}

TEST(Directories, VumoDirOrXdgFolders) {
  const std::string id = "app.vumo.Vumo";
  struct Case {
    DirectoryEnv env;
    std::optional<std::pair<std::string, std::string>> dirs;
  };
  // A relative or empty XDG value falls back to the home folder: "relative" and "" give
  // /home/u/.config/ and /home/u/.local/share/ plus id. Home may be unset as long as the other
  // values settle both folders.
  const Case cases[] = {
      {{"/v", std::nullopt, std::nullopt, "/home/u"}, std::pair{"/v/config", "/v/data"}},
      {{" /v", std::nullopt, std::nullopt, "/home/u"}, std::pair{" /v/config", " /v/data"}},  // used untrimmed
      {{"  \t", std::nullopt, std::nullopt, "/home/u"},
       std::pair{"/home/u/.config/" + id, "/home/u/.local/share/" + id}},
      {{"", std::nullopt, std::nullopt, "/home/u"}, std::pair{"/home/u/.config/" + id, "/home/u/.local/share/" + id}},
      {{std::string("/v\xff"), std::nullopt, std::nullopt, "/home/u"},  // not UTF-8: ignored
       std::pair{"/home/u/.config/" + id, "/home/u/.local/share/" + id}},
      {{std::nullopt, "/xc", "/xd", "/home/u"}, std::pair{"/xc/" + id, "/xd/" + id}},
      {{std::nullopt, "relative", "", "/home/u"}, std::pair{"/home/u/.config/" + id, "/home/u/.local/share/" + id}},
      {{std::nullopt, "/xc", "/xd", std::nullopt}, std::pair{"/xc/" + id, "/xd/" + id}},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {{"/v", std::nullopt, std::nullopt, std::nullopt}, std::pair{"/v/config", "/v/data"}},
  };
  for (const auto& c : cases) {
    const auto got = choose_directories(c.env);
    ASSERT_EQ(got.has_value(), c.dirs.has_value()) << c.env.vumo_dir.value_or("(unset)");
    // Both sides are empty here, so there is nothing to dereference.
    if (!got) continue;
    EXPECT_EQ(got->config_dir.string(), c.dirs->first);
    EXPECT_EQ(got->data_dir.string(), c.dirs->second);
  }
}

}  // namespace
}  // namespace vumo::app
