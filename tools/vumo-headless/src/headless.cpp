#include "vumo/headless/headless.hpp"

#include <condition_variable>
#include <cstddef>
#include <memory>

#include <fmt/format.h>

namespace vumo::headless {

void LineWriter::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

namespace {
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

void LineDesktop::choose_paths(const app::DialogRequest&, DialogDone done) { done({}); }

std::string request_too_large_text() {
  return fmt::format("invalid request: a request may be at most {} bytes long", kRequestLimit);
}

Result<std::optional<Request>, std::string> parse_request_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::optional<Request>{};
  auto parsed = core::json_parse(line);
  if (!parsed) return Unexpected("invalid request: " + parsed.error().display());
  if (!parsed->is_object()) return Unexpected(std::string("invalid request: a request is a JSON object"));
  Request request;
  if (const auto* id = parsed->find("id")) request.id = *id;
  const auto* cmd = parsed->find("cmd");
  if (!cmd || !cmd->is_string()) return Unexpected(std::string("invalid request: \"cmd\" must be a JSON string"));
  request.cmd = cmd->string();
  if (const auto* args = parsed->find("args"))
    request.args = *args;
  else
    request.args = core::JsonNode::object();
  return std::optional<Request>(std::move(request));
}

std::string answer_line(const core::JsonNode& id, const app::CommandAnswer& answer) {
  return fmt::format("{{\"id\":{},\"{}\":{}}}", value_text(core::json_value_from(id)), answer.ok ? "ok" : "reject",
                     answer.json);
}

namespace {
// Calls started and not yet answered.
struct InFlight {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t count = 0;
};
}  // namespace

void run_request_loop(std::istream& in, LineWriter& out, app::Dispatcher& dispatcher) {
  auto in_flight = std::make_shared<InFlight>();
  std::string line;
  while (std::getline(in, line)) {
    auto request = parse_request_line(line);
    if (!request) {
      out.write(answer_line(core::JsonNode{}, app::answer_rejection_text(request.error())));
      continue;
    }
    if (!*request) continue;
    Request& r = **request;
    {
      std::lock_guard lock(in_flight->mutex);
      ++in_flight->count;
    }
    auto id = std::make_shared<const core::JsonNode>(r.id);
    app::CommandCall call{r.cmd, std::move(r.args), [&out, in_flight, id](app::CommandAnswer answer) {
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
  in_flight->done.wait(lock, [&] { return in_flight->count == 0; });
}

}  // namespace vumo::headless
