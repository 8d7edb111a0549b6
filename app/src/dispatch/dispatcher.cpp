/*
 * Carries a named call to its handler and the handler's answer back as JSON text with a success
 * flag. Registration fills the table first; invoke then finds the command's index and posts the
 * work to the executor, where the answer goes out through call.respond. Values that cannot be
 * written as JSON turn into a rejection with the reason as a string.
 */
#include "vumo/app/dispatch/dispatcher.hpp"

#include "vumo/services/heap_memory.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace vumo::app {

core::Value error_to_reply(CommandError error) {
  core::Value value = command_error_to_value(std::move(error));
  // The object must be writable as the page's rejection; when it is not, the page gets the reason.
  if (auto written = core::json_write(value); !written) return core::Value(written.error().message);
  return value;
}

// Invalid UTF-8 is replaced instead of throwing, so this is the last resort when other writing
// fails.
std::string json_string_text(std::string_view text) {
  return core::Value(std::string(text)).dump(-1, ' ', false, core::Value::error_handler_t::replace);
}

// A success whose value cannot be written becomes a rejection.
CommandAnswer answer_ok(const core::Doc& value) {
  auto written = core::json_write(value);
  if (!written) return {false, json_string_text(written.error().message)};
  return {true, std::move(*written)};
}

// error_to_reply may have returned a bare string, which goes through the replacing writer if the
// strict one refuses it.
CommandAnswer answer_error(CommandError error) {
  core::Value reply = error_to_reply(std::move(error));
  if (auto written = core::json_write(reply)) return {false, std::move(*written)};
  return {false, json_string_text(reply.is_string() ? reply.get<std::string>() : std::string())};
}

CommandAnswer answer_rejection_text(std::string_view text) { return {false, json_string_text(text)}; }

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

CommandError command_unavailable_error() {
  return command_error_new(CommandErrorKind::Unsupported, "This command isn't available in this build yet.");
}

namespace detail {
// Scans to the end, so the last of several equal keys wins: {"a":1,"a":2} yields 2. The pointer
// refers into the payload. Null means a missing key or a payload that is no object.
const core::JsonNode* find_argument(const core::JsonNode& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const core::JsonNode* found = nullptr;
  for (const auto& [k, v] : payload.members())
    if (k == key) found = &v;
  return found;
}
}  // namespace detail

CommandTable::CommandTable() {
  for (auto& h : handlers_)
    h = [](const CommandCall&, const CommandContext&) { return answer_error(command_unavailable_error()); };
}

// Marks the slot as taken and returns its index. A wrong registration is a programming mistake,
// hence the abort instead of an error.
std::size_t CommandTable::index_to_set(std::string_view name) {
  const auto index = find_command(name);
  if (!index || set_[*index]) {
    std::fprintf(stderr, "command table: %.*s is %s\n", static_cast<int>(name.size()), name.data(),
                 index ? "registered twice" : "not a command name");
    std::abort();
  }
  set_[*index] = true;
  return *index;
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, CommandContext context,
                       std::shared_ptr<Executor> executor)
    : table_(std::move(table)),
      context_(std::make_shared<const CommandContext>(std::move(context))),
      executor_(std::move(executor)) {}

// False means an unknown name: nothing was posted and respond was not called, so the caller has to
// answer. True means that the answer comes later, from the executor.
bool Dispatcher::invoke(CommandCall call) {
  const auto index = find_command(call.name);
  if (!index) return false;
  // The task shares ownership of table and context, so it can outlive the dispatcher.
  executor_->post([table = table_, context = context_, index = *index, call = std::move(call)]() mutable {
    CommandAnswer answer;
    try {
      answer = table->handler(index)(call, *context);
    } catch (const std::exception& e) {
      // A call is answered exactly once, also when a body breaks down.
      answer = answer_error(command_error_internal(e.what()));
    }
    const bool whole_backup = kCommandRows[index].holds_whole_backup;
    call.respond(std::move(answer));
    // Comes after respond, since the answer has to be handed over before its memory can be
    // released.
    if (whole_backup) give_back_free_memory();
  });
  return true;
}

}  // namespace vumo::app
