#pragma once
// The backend without a window: calls come in as JSON lines, answers and events go out as JSON
// lines. Answers are written as their calls finish, so several calls may be in flight.
//
//   in:  {"id":1,"cmd":"notepad_sign","args":{"signer":"alice","text":"hi"}}
//   out: {"id":1,"ok":…}   {"id":1,"reject":…}   {"event":"locked","payload":null}
//        {"notification":{"title":…,"body":…}}

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <istream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/state/platform.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/result.hpp"

namespace vumo::headless {

// Test settings of the managed node's release: the location below which "/v0.17.2/…" is fetched
// (plain http allowed to a loopback address) and the digest it must have; a location set to
// nothing stands for a platform without a published build. Only this program reads them.
inline constexpr const char* kNodeBaseVariable = "VUMO_HEADLESS_NODE_BASE";
inline constexpr const char* kNodeDigestVariable = "VUMO_HEADLESS_NODE_SHA256";

// Whole lines, one writer at a time, flushed at once so a driver sees each answer as it comes.
// When the reader of the output goes away, writing stops and `closed_fd()` becomes readable, so
// that the request loop can end the program.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  void write(std::string_view line);
  bool closed() const;
  int closed_fd() const { return closed_fd_; }

 private:
  mutable std::mutex mutex_;
  std::FILE* out_;
  bool closed_ = false;
  int closed_fd_ = -1;  // an eventfd, signalled once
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
  std::string id = "null";  // the id's JSON text exactly as the line gave it
  std::string cmd;
  core::JsonNode args;  // an empty object when the line had none
};
// A blank line is no request (none, no error). Running out of memory is an error like any other.
Result<std::optional<Request>, std::string> parse_request_line(std::string_view line);

// The JSON text of the line's "id" member as written, or "null" when the line is not a JSON
// object or has none; so that even a refused request is answered under its own id.
std::string request_id_text(std::string_view line);

// `id` is JSON text.
std::string answer_line(std::string_view id, const app::CommandAnswer& answer);

// Reads lines of at most kRequestLimit bytes from `in`; a longer one is skipped to its end and
// refused. Descriptors in `stop_fds` end the reading when they become readable (a signal, the
// output gone).
struct RequestLoopOptions {
  std::vector<int> stop_fds;
  // After a stop, how long calls in flight are waited for (at the end of the input: as long as
  // they take).
  std::chrono::milliseconds drain_after_stop{3000};
};
enum class RequestLoopEnd { InputEnded, Stopped };
// Reads requests until the end of `in` or a stop, then waits for the calls in flight as the
// options say. `unanswered` (when given) is set to the calls still running at the return.
RequestLoopEnd run_request_loop(int in, LineWriter& out, app::Dispatcher& dispatcher,
                                const RequestLoopOptions& options = {}, std::size_t* unanswered = nullptr);

}  // namespace vumo::headless
