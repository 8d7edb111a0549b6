/*
 * Reads JSON requests line by line from a descriptor, hands each to a dispatcher and writes
 * answers, events and notifications as JSON lines to one shared output. run_request_loop drives
 * it: LineReader cuts the input into lines, parse_request_line makes a Request of each, and a
 * callback writes the answer whenever the dispatcher delivers it. LineWriter's mutex keeps lines
 * from different threads apart, and a failed write raises an eventfd that ends the loop's poll. A
 * shared count of unanswered calls lets the loop wait for late answers before it returns.
 */
#include "vumo/headless/headless.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include <fmt/format.h>

namespace vumo::headless {

// The eventfd starts at 0 and so is not readable until write() adds to it. If it cannot be made it
// stays -1, which the destructor, write() and LineReader skip.
LineWriter::LineWriter(std::FILE* out) : out_(out), closed_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LineWriter::~LineWriter() {
  if (closed_fd_ >= 0) close(closed_fd_);
}

void LineWriter::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
  // ferror is checked as well because its flag stays set after a failed fwrite, even when the
  // flush itself succeeds.
  if (std::fflush(out_) == 0 && !std::ferror(out_)) return;
  // Nobody reads any more (EPIPE with SIGPIPE ignored): nothing later can be delivered either.
  closed_ = true;
  // Nothing here reads the counter back, so the descriptor stays readable and a later poll sees it
  // too.
  if (closed_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(closed_fd_, &one, sizeof one);
  }
}

bool LineWriter::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

namespace {
// The fallback replaces bytes that are not UTF-8 instead of failing, and the -1 keeps the text
// free of line breaks: one event must stay one line.
std::string value_text(const core::Value& value) {
  if (auto written = core::json_write(value)) return std::move(*written);
  return value.dump(-1, ' ', false, core::Value::error_handler_t::replace);
}
}  // namespace

std::string event_line(std::string_view event, const core::Value& payload) {
  return fmt::format("{{\"event\":{},\"payload\":{}}}", app::json_string_text(event), value_text(payload));
}

std::string notification_line(std::string_view title, std::string_view body) {
  return fmt::format("{{\"notification\":{{\"title\":{},\"body\":{}}}}}", app::json_string_text(title),
                     app::json_string_text(body));
}

void LineEventSink::emit(std::string_view event, const core::Value& payload) {
  out_.write(event_line(event, payload));
}

Result<Ok, std::string> LineDesktop::show_notification(std::string_view title, std::string_view body) {
  out_.write(notification_line(title, body));
  return Ok{};
}

// With nobody to ask, done runs before this returns, so callers must be ready for it at once.
void LineDesktop::choose_paths(const app::DialogRequest&, DialogDone done) { done({}); }

std::string request_too_large_text() {
  return fmt::format("invalid request: a request may be at most {} bytes long", kRequestLimit);
}

// --- The id as written ---

namespace {

// A scanner over text the strict reader has already accepted: it only finds where things end.
class RawJson {
 public:
  // Only a view is kept, and the tokens handed out are views into the same text, which must
  // outlive them.
  explicit RawJson(std::string_view text) : t_(text) {}

  void blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    blanks();
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool at(char c) {
    blanks();
    return i_ < t_.size() && t_[i_] == c;
  }
  // A string token, quotes included.
  std::string_view string() {
    blanks();
    const std::size_t start = i_;
    if (i_ >= t_.size() || t_[i_] != '"') return {};
    // A backslash takes the next character with it, so the quote in "a\"b" does not end the token.
    for (++i_; i_ < t_.size(); ++i_) {
      if (t_[i_] == '\\') {
        ++i_;
      } else if (t_[i_] == '"') {
        ++i_;
        break;
      }
    }
    return t_.substr(start, i_ - start);
  }
  // Returns the value exactly as written, so an id of 7.0 is echoed as 7.0 and a very long number
  // loses no digits.
  std::string_view value() {
    blanks();
    const std::size_t start = i_;
    if (i_ >= t_.size()) return {};
    if (t_[i_] == '"') return string();
    if (t_[i_] == '{' || t_[i_] == '[') {
      std::size_t depth = 0;
      while (i_ < t_.size()) {
        const char c = t_[i_];
        // Brackets inside strings must not count: in {"a":"}"} the inner brace is passed over by
        // string(), and depth reaches 0 at the last character.
        if (c == '"') {
          string();
          continue;
        }
        ++i_;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) break;
      }
      return t_.substr(start, i_ - start);
    }
    while (i_ < t_.size() && std::strchr(",}] \t\r\n", t_[i_]) == nullptr) ++i_;
    return t_.substr(start, i_ - start);
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

bool key_is(std::string_view token, std::string_view key) {
  if (token.size() < 2) return false;
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  auto decoded = core::json_parse(token);
  return decoded && decoded->is_string() && decoded->string() == key;
}

// The first "id" member's text of a JSON object already accepted by the reader.
std::string id_text_of(std::string_view text) {
  RawJson scan(text);
  if (!scan.take('{')) return "null";
  if (scan.at('}')) return "null";
  // value() steps over nested objects whole, so only top-level keys are compared:
  // {"args":{"id":1},"id":2} gives 2.
  do {
    const std::string_view key = scan.string();
    if (key.empty() || !scan.take(':')) return "null";
    const std::string_view value = scan.value();
    if (key_is(key, "id")) return value.empty() ? std::string("null") : std::string(value);
  } while (scan.take(','));
  return "null";
}

Result<std::optional<Request>, std::string> parse_request(std::string_view line, const core::JsonNode& parsed) {
  if (!parsed.is_object()) return Unexpected(std::string("invalid request: a request is a JSON object"));
  Request request;
  // The parsed tree only tells whether there is an id; its text comes from the line, so both must
  // stem from the same input.
  if (parsed.find("id")) request.id = id_text_of(line);
  const auto* cmd = parsed.find("cmd");
  if (!cmd || !cmd->is_string()) return Unexpected(std::string("invalid request: \"cmd\" must be a JSON string"));
  request.cmd = cmd->string();
  if (const auto* args = parsed.find("args"))
    request.args = *args;
  else
    request.args = core::JsonNode::object();
  return std::optional<Request>(std::move(request));
}

constexpr std::string_view kOutOfMemoryText = "invalid request: there is not enough memory to read it";

}  // namespace

Result<std::optional<Request>, std::string> parse_request_line(std::string_view line) {
  // A blank line is a success without a request, not an error; \r is included so that an empty
  // line ending in CRLF counts as blank.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::optional<Request>{};
  try {
    auto parsed = core::json_parse(line);
    if (!parsed) return Unexpected("invalid request: " + parsed.error().display());
    return parse_request(line, *parsed);
  } catch (const std::bad_alloc&) {
    return Unexpected(std::string(kOutOfMemoryText));
  }
}

// Recovers the id for an error answer: {"id":5,"cmd":3} is refused for its cmd, yet the answer
// still carries 5.
std::string request_id_text(std::string_view line) {
  try {
    auto parsed = core::json_parse(line);
    if (!parsed || !parsed->is_object() || !parsed->find("id")) return "null";
    return id_text_of(line);
  } catch (const std::bad_alloc&) {
    return "null";
  }
}

// Both id and answer.json go in unescaped, so they must already be JSON text.
std::string answer_line(std::string_view id, const app::CommandAnswer& answer) {
  return fmt::format("{{\"id\":{},\"{}\":{}}}", id, answer.ok ? "ok" : "reject", answer.json);
}

// --- The loop ---

namespace {

// Calls started and not yet answered.
struct InFlight {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t count = 0;
};

// Lines from a descriptor, none kept beyond the limit.
class LineReader {
 public:
  enum class Got { Line, TooLong, End, Stopped };

  LineReader(int fd, std::size_t limit, const std::vector<int>& stop_fds) : fd_(fd), limit_(limit) {
    // The input has to stay at index 0, with the stop descriptors after it: fill() tells them
    // apart by position.
    polled_.push_back({fd, POLLIN, 0});
    for (int s : stop_fds)
      if (s >= 0) polled_.push_back({s, POLLIN, 0});
  }

  Got next(std::string& line) {
    for (;;) {
      // A whole line in what was read already?
      const auto newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        // A newline at offset n ends a line of n bytes, so a line of exactly limit_ bytes still
        // passes.
        const bool too_long = skipping_ || newline > limit_;
        if (!too_long) line.assign(buffer_, 0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        skipping_ = false;
        return too_long ? Got::TooLong : Got::Line;
      }
      // Bytes already searched are not searched again when a long line arrives in pieces.
      scanned_ = buffer_.size();
      if (buffer_.size() > limit_) {
        // Far too long already: forget it and look only for its end.
        skipping_ = true;
        buffer_.clear();
        buffer_.shrink_to_fit();
        scanned_ = 0;
      }
      // A last line without a newline still counts; the call after it finds the buffer empty and
      // returns End.
      if (ended_) {
        if (skipping_) {
          skipping_ = false;
          return Got::TooLong;
        }
        if (buffer_.empty()) return Got::End;
        line.swap(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return line.size() > limit_ ? Got::TooLong : Got::Line;
      }
      if (!fill()) return Got::Stopped;
    }
  }

 private:
  // False when a stop descriptor became readable.
  bool fill() {
    for (;;) {
      for (auto& p : polled_) p.revents = 0;
      const int ready = poll(polled_.data(), polled_.size(), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        ended_ = true;
        return true;
      }
      // Stops are looked at before the input, so a stop wins when both are ready. Whole lines
      // already buffered are still returned first, since next() polls only when it has none.
      for (std::size_t i = 1; i < polled_.size(); ++i)
        if (polled_[i].revents != 0) return false;
      if (polled_[0].revents == 0) continue;
      char chunk[65536];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ended_ = true;
        return true;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::size_t limit_;
  std::vector<pollfd> polled_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // no newline before this offset
  bool skipping_ = false;
  bool ended_ = false;
};

}  // namespace

RequestLoopEnd run_request_loop(int in, LineWriter& out, app::Dispatcher& dispatcher,
                                const RequestLoopOptions& options, std::size_t* unanswered) {
  // Shared with the callbacks, because one may still run after the drain time is over and this
  // function has returned; out is held by reference and must outlive them.
  auto in_flight = std::make_shared<InFlight>();
  std::vector<int> stops = options.stop_fds;
  stops.push_back(out.closed_fd());
  LineReader reader(in, kRequestLimit, stops);
  RequestLoopEnd end = RequestLoopEnd::InputEnded;
  std::string line;
  for (;;) {
    const LineReader::Got got = reader.next(line);
    if (got == LineReader::Got::End) break;
    if (got == LineReader::Got::Stopped) {
      end = RequestLoopEnd::Stopped;
      break;
    }
    if (got == LineReader::Got::TooLong) {
      out.write(answer_line("null", app::answer_rejection_text(request_too_large_text())));
      continue;
    }
    auto request = parse_request_line(line);
    if (!request) {
      out.write(answer_line(request_id_text(line), app::answer_rejection_text(request.error())));
      continue;
    }
    if (!*request) continue;
    Request& r = **request;
    {
      // Counted before invoke, since the callback may run inside it and would otherwise take the
      // count below zero.
      std::lock_guard lock(in_flight->mutex);
      ++in_flight->count;
    }
    // r is gone by the next round of the loop, so the callback needs its own copy of the id.
    auto id = std::make_shared<const std::string>(r.id);
    app::CommandCall call{r.cmd, std::move(r.args), [&out, in_flight, id](app::CommandAnswer answer) {
                            // Written before the count drops, so a count of 0 means the answers
                            // are out.
                            out.write(answer_line(*id, answer));
                            std::lock_guard lock(in_flight->mutex);
                            if (--in_flight->count == 0) in_flight->done.notify_all();
                          }};
    if (!dispatcher.invoke(std::move(call))) {
      out.write(answer_line(r.id, app::answer_rejection_text(app::command_not_found_text(r.cmd))));
      std::lock_guard lock(in_flight->mutex);
      --in_flight->count;
    }
  }
  std::unique_lock lock(in_flight->mutex);
  // The end of input waits without limit for open calls; a stop waits at most drain_after_stop,
  // and what remains is reported as unanswered.
  if (end == RequestLoopEnd::InputEnded)
    in_flight->done.wait(lock, [&] { return in_flight->count == 0; });
  else
    in_flight->done.wait_for(lock, options.drain_after_stop, [&] { return in_flight->count == 0; });
  if (unanswered) *unanswered = in_flight->count;
  return end;
}

}  // namespace vumo::headless
