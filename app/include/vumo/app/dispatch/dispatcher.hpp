#pragma once
// The single entry point of the page's calls. The dispatcher matches the name against the fixed
// command table, moves the call into a task of its own on the command executor and returns at
// once; the task reads the arguments by key in the body's parameter order, runs the body and
// answers the call exactly once.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "vumo/app/dispatch/command_error.hpp"
#include "vumo/app/dispatch/command_names.hpp"
#include "vumo/app/state/platform.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/json_record.hpp"
#include "vumo/services/thread_pool.hpp"

namespace vumo::app {

// Where command tasks run.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> job) = 0;
};

class PoolExecutor final : public Executor {
 public:
  explicit PoolExecutor(ThreadPool& pool) : pool_(pool) {}
  void post(std::function<void()> job) override { pool_.post(std::move(job)); }

 private:
  ThreadPool& pool_;
};

// What the page sent: normally a JSON object of the arguments; the bridge also allows raw bytes.
using CommandPayload = std::variant<core::JsonNode, core::Bytes>;

// One answer: the result (ok) or the rejection, each as compact JSON text. A rejection is either a
// JSON string (the framework's own texts) or the command error object.
struct CommandAnswer {
  bool ok = false;
  std::string json;
  bool operator==(const CommandAnswer&) const = default;
};
using CommandResponder = std::function<void(CommandAnswer)>;

struct CommandCall {
  std::string name;
  CommandPayload payload;
  CommandResponder respond;
};

struct NodeSetupServices;

// What every body may use beside its arguments. Any member may be empty in a test.
struct CommandContext {
  AppStateRef state;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<Desktop> desktop;
  Runtime* runtime = nullptr;  // its blocking pool takes key derivations and other long work
  // The managed node's release and dial tasks; empty: the build's own, shared by the process.
  std::shared_ptr<NodeSetupServices> node_setup{};
};

using CommandOutcome = Result<core::Doc, CommandError>;

// A reply the body wrote itself as compact JSON text, for listings too large to build as a
// document first: exactly the text the document's writer would give, or the writer's failure.
struct JsonText {
  std::string json;
  std::optional<std::string> unwritable;  // answered as a document that cannot be written is
};
using TextOutcome = Result<JsonText, CommandError>;

// The value a failed body's call is rejected with: the error object, or a JSON string with the
// reason when the object cannot be written.
core::Value error_to_reply(CommandError error);

// A JSON string as text; bytes that are not UTF-8 are replaced, so it always writes.
std::string json_string_text(std::string_view text);
CommandAnswer answer_ok(const core::Doc& value);
CommandAnswer answer_error(CommandError error);
CommandAnswer answer_rejection_text(std::string_view text);

// "Command {name} not found": the framework's answer to a name outside the table.
std::string command_not_found_text(std::string_view name);

// The stand-in of a command whose subsystem is not in this build yet.
CommandError command_unavailable_error();

// --- Arguments ---

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A parsed JSON value keeps the last of a repeated key.
const core::JsonNode* find_argument(const core::JsonNode& payload, std::string_view key);

// The arguments that name files and folders. The system's calls end a path at its first NUL, so
// "doc.txt\0.bnsig" would write over doc.txt itself: such a path is refused before the body runs.
inline bool is_path_key(std::string_view key) {
  return key == "path" || key == "paths" || key == "outputPath" || key == "outputDir" || key == "signaturePath";
}
inline constexpr std::string_view kPathWithNulText = "a path cannot hold the character NUL (U+0000)";
inline bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }
inline bool holds_nul(const std::optional<std::string>& text) { return text && holds_nul(*text); }
inline bool holds_nul(const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (holds_nul(t)) return true;
  return false;
}
template <class T>
bool holds_nul(const T&) {
  return false;
}
}  // namespace detail

// Reads one argument; the error is the whole rejection text. An optional argument may be left out.
template <class T>
Result<T, std::string> read_command_arg(std::string_view command, std::string_view key,
                                        const CommandPayload& payload) {
  const auto* object = std::get_if<core::JsonNode>(&payload);
  if (!object)
    return Unexpected(invalid_args_text(
        key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  const core::JsonNode* value = detail::find_argument(*object, key);
  if (!value) {
    if constexpr (detail::IsOptional<T>::value) return T{};
    return Unexpected(
        invalid_args_text(key, command, fmt::format("command {} missing required key {}", command, key)));
  }
  // The page's arguments are one generic value: objects ordered by member name, a repeated member
  // giving its last value, nothing tied to a place in the text. Records are read in that form, so
  // the first failing member in name order is the one reported.
  auto read = value->is_object() || value->is_array()
                  ? core::json_read<T>(core::json_node_from(core::json_value_from(*value)))
                  : core::json_read<T>(*value);
  if (!read) return Unexpected(invalid_args_text(key, command, read.error().message));
  if (detail::is_path_key(key) && detail::holds_nul(*read))
    return Unexpected(invalid_args_text(key, command, detail::kPathWithNulText));
  return std::move(*read);
}

// --- The table ---

class CommandTable {
 public:
  // Reads the call's arguments, runs the body and gives the answer; runs on a command thread.
  using Handler = std::function<CommandAnswer(const CommandCall&, const CommandContext&)>;

  // Every command starts as the stand-in answering command_unavailable_error().
  CommandTable();

  // The command's task: its arguments, read by `keys` in this order into the types A..., then
  // body(context, A...). Each name is set once; a name outside the table is a programming error.
  template <class... A, class Body>
  void add(std::string_view name, std::array<std::string_view, sizeof...(A)> keys, Body body) {
    const std::size_t index = index_to_set(name);
    const std::string_view command = kCommandRows[index].name;
    const VaultStores stores = kCommandRows[index].seals;
    handlers_[index] = [command, keys, stores, body = std::move(body)](const CommandCall& call,
                                                                      const CommandContext& context) -> CommandAnswer {
      (void)call;  // unread when the command takes no arguments
      std::tuple<std::optional<A>...> values;
      std::string rejection;
      const bool read = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (read_into(std::get<I>(values), command, keys[I], call.payload, rejection) && ...);
      }(std::index_sequence_for<A...>{});
      if (!read) return answer_rejection_text(rejection);
      // Before any node call, session start or delivery: a change that cannot be kept is not begun.
      if (stores != VaultStores::None && context.state) {
        if (auto refusal = context.state->vault_write_refusal(stores)) return answer_error(std::move(*refusal));
      }
      const auto run = [&](auto&... v) { return body(context, std::move(*v)...); };
      if constexpr (std::is_same_v<decltype(std::apply(run, values)), TextOutcome>) {
        TextOutcome outcome = std::apply(run, values);
        if (!outcome) return answer_error(std::move(outcome).error());
        if (outcome->unwritable) return answer_rejection_text(*outcome->unwritable);
        return CommandAnswer{true, std::move(outcome->json)};
      } else {
        CommandOutcome outcome = std::apply(run, values);
        if (!outcome) return answer_error(std::move(outcome).error());
        return answer_ok(*outcome);
      }
    };
  }

  const Handler& handler(std::size_t index) const { return handlers_[index]; }

 private:
  template <class T>
  static bool read_into(std::optional<T>& slot, std::string_view command, std::string_view key,
                        const CommandPayload& payload, std::string& rejection) {
    auto value = read_command_arg<T>(command, key, payload);
    if (!value) {
      rejection = std::move(value).error();
      return false;
    }
    slot.emplace(std::move(*value));
    return true;
  }
  std::size_t index_to_set(std::string_view name);

  std::array<Handler, kCommandCount> handlers_;
  std::array<bool, kCommandCount> set_{};
};

// Every command of this build, each registered once.
CommandTable build_command_table();

// --- The dispatcher ---

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const CommandTable> table, CommandContext context, std::shared_ptr<Executor> executor);

  // True when the name is one of the table's and its task has been started; false (and the call
  // left unanswered, for the framework to reject with command_not_found_text) otherwise. Never
  // blocks and never answers the call itself.
  bool invoke(CommandCall call);

 private:
  std::shared_ptr<const CommandTable> table_;
  std::shared_ptr<const CommandContext> context_;
  std::shared_ptr<Executor> executor_;
};

}  // namespace vumo::app
