/*
 * Carries messages from the page to the backend's commands or the desktop's operations, and one
 * answer envelope back for each command. A message with a text "op" goes to the page host;
 * anything else is read as a command and passed through a CommandInvoker. DeferredInvoker queues
 * commands until the set-up is done, then hands them in order to its target, which in the desktop
 * program is a DispatchInvoker holding the dispatcher. Replies may come from other threads, so the
 * shared state is guarded by mutexes or atomic flags. The argument checks for the command line and
 * the rule for allowed page addresses are here as well.
 */
#include <atomic>

#include <fmt/format.h>

#include "vumo/platform/shell.hpp"

namespace vumo::platform {

std::string command_not_found_text(std::string_view name) { return app::command_not_found_text(name); }

// Turns a message into a command name and its arguments. Keys other than "cmd" and "args" are
// ignored, and whether the command exists is found out later, by the invoker.
Result<BridgeCall, std::string> parse_bridge_call(std::string_view message) {
  // The strict reader keeps what the arguments' readers need: repeated keys, number kinds.
  auto parsed = core::json_parse(message);
  if (!parsed) return std::unexpected(fmt::format("invalid IPC message: {}", parsed.error().display()));
  const core::JsonNode& v = *parsed;
  if (!v.is_object()) return std::unexpected(std::string("invalid IPC message: expected an object"));
  const core::JsonNode* cmd = v.find("cmd");
  if (cmd == nullptr || !cmd->is_string()) {
    return std::unexpected(std::string("invalid IPC message: missing command name"));
  }
  BridgeCall call;
  call.name = cmd->string();
  const core::JsonNode* args = v.find("args");
  // Absent and null arguments both become an empty object, so a command without parameters can be
  // called either way. Any other kind, even a list or a number, is passed on as it is.
  if (args == nullptr || args->is_null()) {
    call.args = core::JsonNode::object();
  } else {
    call.args = *args;
  }
  return call;
}

// An answer whose JSON is 3 becomes {"ok":3}, or {"err":3} for a failure. The page's script
// returns the first and throws the second.
std::string bridge_envelope(const CommandAnswer& answer) {
  // The answer is JSON text already (the backend writes it); it is placed as it came.
  return fmt::format("{{\"{}\":{}}}", answer.ok ? "ok" : "err", answer.json);
}

void DispatchInvoker::attach(std::shared_ptr<app::Dispatcher> dispatcher) {
  std::lock_guard lock(mutex_);
  dispatcher_ = std::move(dispatcher);
}

// Returns false while no dispatcher is attached, or when the dispatcher itself returns false; the
// caller then has to answer the call.
bool DispatchInvoker::invoke(std::string name, core::JsonNode args, CommandReply reply) {
  std::shared_ptr<app::Dispatcher> dispatcher;
  {
    std::lock_guard lock(mutex_);
    // The pointer is copied under the lock and used outside it: a long invoke does not hold up
    // attach or other calls, and the copy keeps the dispatcher alive meanwhile.
    dispatcher = dispatcher_;
  }
  if (!dispatcher) return false;
  return dispatcher->invoke(app::CommandCall{std::move(name), std::move(args), std::move(reply)});
}

// Passes one held call to the target. Its invoke has already returned true to the page's side, so
// an unknown command can no longer be reported by a false and has to be rejected through the
// reply.
void DeferredInvoker::hand_on(Held call) {
  const std::string name = call.name;
  // Copied before the call is moved from, because the rejection below still needs both the name
  // and the reply.
  auto reply = call.reply;
  if (!target_ || !target_->invoke(std::move(call.name), std::move(call.args), std::move(call.reply)))
    reply(app::answer_rejection_text(command_not_found_text(name)));
}

// Called once the backend is attached; a second call does nothing. The target's invoke runs with
// mutex_ held, so a reply given inside it must not call this invoker again.
void DeferredInvoker::open() {
  std::lock_guard lock(mutex_);
  if (open_) return;
  // Handed on under the lock, so that a call arriving meanwhile cannot overtake the held ones.
  for (Held& call : held_) hand_on(std::move(call));
  held_.clear();
  held_.shrink_to_fit();
  open_ = true;
}

// While closed, a call is queued and true is returned before anyone knows whether the command
// exists. Once open, the target's own result is returned.
bool DeferredInvoker::invoke(std::string name, core::JsonNode args, CommandReply reply) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) {
      held_.push_back(Held{std::move(name), std::move(args), std::move(reply)});
      return true;
    }
  }
  // Outside the lock, so that commands do not wait for one another here. open_ is not set back to
  // false in this code, so the check above stays valid.
  return target_ && target_->invoke(std::move(name), std::move(args), std::move(reply));
}

namespace {

// One page call until its envelope has gone out: whoever holds it last answers for it.
class PendingCall {
 public:
  PendingCall(std::string name, std::function<void(std::string)> deliver)
      : name_(std::move(name)), deliver_(std::move(deliver)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  void answer(const CommandAnswer& a) {
    // The exchange lets the first answer through and drops later ones, also when two threads
    // answer at once or the destructor follows a normal answer.
    if (answered_.exchange(true)) return;
    deliver_(bridge_envelope(a));
  }

  ~PendingCall() {
    // The backend let go of the call without answering; the page must not wait forever.
    answer(app::answer_rejection_text(fmt::format("command {} ended without an answer", name_)));
  }

 private:
  std::string name_;
  std::function<void(std::string)> deliver_;
  std::atomic<bool> answered_{false};
};

}  // namespace

void handle_page_call(std::string_view message, CommandInvoker* invoker, std::function<void(std::string)> deliver) {
  auto call = parse_bridge_call(message);
  if (!call) {
    deliver(bridge_envelope(app::answer_rejection_text(call.error())));
    return;
  }
  // This local pointer keeps the call alive until the function returns. If the invoker refuses and
  // drops its callback, the destructor does not run yet, and the page gets "not found" below
  // instead of "ended without an answer".
  auto pending = std::make_shared<PendingCall>(call->name, std::move(deliver));
  const std::string name = call->name;
  const bool known = invoker != nullptr &&
                     invoker->invoke(name, std::move(call->args), [pending](CommandAnswer a) { pending->answer(a); });
  if (!known) pending->answer(app::answer_rejection_text(command_not_found_text(name)));
}

void handle_page_message(std::string_view message, CommandInvoker* invoker, PageHost* host,
                         const OperationOrigin& origin, std::function<void(std::string)> deliver) {
  // "op" wins when a message has both "op" and "cmd". Text that does not parse falls through to
  // handle_page_call, which parses it again and answers with the error.
  if (auto parsed = core::json_parse(message); parsed && parsed->is_object()) {
    if (const core::JsonNode* op = parsed->find("op"); op != nullptr && op->is_string()) {
      if (host == nullptr) return deliver(bridge_envelope(app::answer_rejection_text(operation_refused_text(op->string()))));
      const core::JsonNode* args = parsed->find("args");
      const core::JsonNode none = core::JsonNode::object();
      auto once = std::make_shared<std::atomic<bool>>(false);
      handle_page_operation(op->string(), args != nullptr ? *args : none, origin, *host,
                            [deliver, once](app::CommandAnswer a) {
                              if (!once->exchange(true)) deliver(bridge_envelope(a));
                            });
      return;
    }
  }
  handle_page_call(message, invoker, std::move(deliver));
}

bool automation_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") return true;
  }
  return false;
}

// main asks this before it sets anything up, so the help needs neither a display nor the data
// folder. The option counts at any position, also after unknown arguments.
std::optional<std::string> usage_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg != "--help" && arg != "-h") continue;
    return std::string(
        "Usage: vumo [--automation]\n"
        "\n"
        "Vumo: BitNames-native crypto workbench and P2P chat. It opens one window and an icon in the\n"
        "tray; closing the window hides it, and \"Quit Vumo\" in the tray's menu ends the program.\n"
        "It needs a BitNames node: by default the one on this machine at port 6002 (Settings).\n"
        "\n"
        "Options:\n"
        "  --automation  let WebKitWebDriver drive the window (for tests)\n"
        "  -h, --help    print this text and exit\n"
        "\n"
        "Environment:\n"
        "  VUMO_DIR      keep settings in VUMO_DIR/config and data in VUMO_DIR/data\n"
        "  VUMO_LOG      log filter, as \"info,vumo_lib=debug\" (the default)\n"
        "  NO_COLOR      log without colour\n");
  }
  return std::nullopt;
}

// The slash after "localhost" is part of the prefix, so a longer host that merely begins with
// "localhost" does not match.
bool navigation_allowed(std::string_view uri) {
  return uri.starts_with(fmt::format("{}://localhost/", kAssetScheme)) || uri == "about:blank";
}

}  // namespace vumo::platform
