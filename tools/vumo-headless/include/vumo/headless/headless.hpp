#pragma once
// The backend without a window: calls come in as JSON lines, answers and events go out as JSON
// lines. Answers are written as their calls finish, so several calls may be in flight.
//
//   in:  {"id":1,"cmd":"notepad_sign","args":{"signer":"alice","text":"hi"}}
//   out: {"id":1,"ok":…}   {"id":1,"reject":…}   {"event":"locked","payload":null}
//        {"notification":{"title":…,"body":…}}

#include <cstddef>
#include <cstdio>
#include <istream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/app/dispatcher.hpp"
#include "vumo/app/platform.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/result.hpp"

namespace vumo::headless {

// Whole lines, one writer at a time, flushed at once so a driver sees each answer as it comes.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  void write(std::string_view line);

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

class LineEventSink final : public app::EventSink {
 public:
  explicit LineEventSink(LineWriter& out) : out_(out) {}
  void emit(std::string_view event, const core::Value& payload) override;

 private:
  LineWriter& out_;
};

// No window: never focused; notifications become lines; a file dialog answers as cancelled.
class LineDesktop final : public app::Desktop {
 public:
  explicit LineDesktop(LineWriter& out) : out_(out) {}
  bool main_window_focused() override { return false; }
  Result<Ok, std::string> show_notification(std::string_view title, std::string_view body) override;
  void choose_paths(const app::DialogRequest& request, DialogDone done) override;

 private:
  LineWriter& out_;
};

std::string event_line(std::string_view event, const core::Value& payload);
std::string notification_line(std::string_view title, std::string_view body);

// The longest request taken, as a line on standard input or as an /ipc body; a longer one is
// answered with request_too_large_text() and none of it is kept.
inline constexpr std::size_t kRequestLimit = 8 * 1024 * 1024;
std::string request_too_large_text();

struct Request {
  core::JsonNode id;  // given back as it came; null when the line had none
  std::string cmd;
  core::JsonNode args;  // an empty object when the line had none
};
// A blank line is no request (none, no error).
Result<std::optional<Request>, std::string> parse_request_line(std::string_view line);

std::string answer_line(const core::JsonNode& id, const app::CommandAnswer& answer);

// Reads requests until the end of `in`, then waits until every call in flight has answered.
void run_request_loop(std::istream& in, LineWriter& out, app::Dispatcher& dispatcher);

}  // namespace vumo::headless
