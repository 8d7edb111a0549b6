#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the window "main" with its page, the tray icon,
// notifications, file dialogs and the bridge between the page and the backend.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/state/platform.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/result.hpp"
#include "vumo/platform/grants.hpp"
#include "vumo/platform/page.hpp"

namespace vumo::platform {

inline constexpr std::string_view kProductName = "Vumo";
inline constexpr std::string_view kAppVersion = "0.1.2";
inline constexpr int kWindowWidth = 1120;
inline constexpr int kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 780;
inline constexpr int kWindowMinHeight = 540;
// The page's origin: our own scheme, answered from the embedded files.
inline constexpr std::string_view kAssetScheme = "vumo";
inline constexpr std::string_view kPageUrl = "vumo://localhost/index.html";
inline constexpr std::string_view kDevelopmentPageUrl = "http://localhost:1420/";

// --- Page bridge ---------------------------------------------------------------------------

// One answer to one page call: the result (ok) or the rejection, as the backend's JSON text, so
// the page receives the reply's keys in the order the backend wrote them.
using CommandAnswer = app::CommandAnswer;
// Called once, from any thread; the shell carries the answer back to the main thread.
using CommandReply = std::function<void(CommandAnswer)>;

// The backend's side of the page's calls. invoke runs on the main thread and must not block:
// it starts the work and returns true, or returns false for a name it does not know (leaving
// the reply unanswered), which the shell then rejects with "Command {name} not found".
class CommandInvoker {
 public:
  virtual ~CommandInvoker() = default;
  virtual bool invoke(std::string name, core::JsonNode args, CommandReply reply) = 0;
};

// The command dispatcher as the shell's invoker. The dispatcher is attached by the set-up hook,
// once the state exists; before that every name is unknown.
class DispatchInvoker final : public CommandInvoker {
 public:
  void attach(std::shared_ptr<app::Dispatcher> dispatcher);
  bool invoke(std::string name, core::JsonNode args, CommandReply reply) override;

 private:
  std::mutex mutex_;
  std::shared_ptr<app::Dispatcher> dispatcher_;
};

// Holds the page's calls, in order, until the backend behind `target` is ready (open), then hands
// them on; later calls go straight through. The window and its page need not wait for the
// backend's set-up (its stores and the keychain): their first calls wait instead. A name the
// target does not know is answered "Command {name} not found" when it is handed on.
class DeferredInvoker final : public CommandInvoker {
 public:
  explicit DeferredInvoker(std::shared_ptr<CommandInvoker> target) : target_(std::move(target)) {}
  void open();
  bool invoke(std::string name, core::JsonNode args, CommandReply reply) override;

 private:
  struct Held {
    std::string name;
    core::JsonNode args;
    CommandReply reply;
  };
  void hand_on(Held call);

  std::shared_ptr<CommandInvoker> target_;
  std::mutex mutex_;
  bool open_ = false;
  std::vector<Held> held_;
};

std::string command_not_found_text(std::string_view name);

// A call as the page's bridge script sends it: {"cmd": name, "args": {...}}.
struct BridgeCall {
  std::string name;
  core::JsonNode args;  // an empty object when the call had none
};
Result<BridgeCall, std::string> parse_bridge_call(std::string_view message);
// The envelope the bridge script turns into resolve ({"ok": v}) or reject ({"err": v}).
std::string bridge_envelope(const CommandAnswer& answer);

// One page call from its message text to its envelope, without the web view: the message is
// read, handed to the invoker and answered through `deliver` exactly once, from any thread:
// with the backend's answer, "Command {name} not found" for an unknown name, the reading error,
// or "command {name} ended without an answer" when the backend lets go of the call unanswered.
void handle_page_call(std::string_view message, CommandInvoker* invoker, std::function<void(std::string)> deliver);

// One page message: a host operation ({"op": name, "args": {...}}) is checked against the page's
// grants and carried out on `host`; anything else is a command call as in handle_page_call.
void handle_page_message(std::string_view message, CommandInvoker* invoker, PageHost* host,
                         const OperationOrigin& origin, std::function<void(std::string)> deliver);

// Whether the web view may navigate to this URI: only our own scheme and about:blank.
bool navigation_allowed(std::string_view uri);

// --- The running shell -------------------------------------------------------------------------

// Given to the set-up hook: what the backend keeps for emitting events and using the desktop.
struct ShellServices {
  std::shared_ptr<app::EventSink> events;
  std::shared_ptr<app::Desktop> desktop;
};

struct ShellConfig {
  std::function<AssetTable()> build_assets;  // run on the context thread
  std::shared_ptr<CommandInvoker> invoker;
  // After the tray and the directories: builds the state and starts the background work.
  std::function<Result<Ok, std::string>(const app::AppDirectories&, const ShellServices&)> setup;
  // When the event loop has ended, before the process exits.
  std::function<void()> on_exit;
  bool developer_tools = false;
  // Development builds only: the page from Vite's server instead of the embedded files.
  std::string development_page_url;
  // WebKit automation (WebKitWebDriver starts the program with --automation); never otherwise.
  bool automation = false;
};

// Whether the command line asks for WebKit automation.
bool automation_requested(int argc, char** argv);
// What `vumo --help` (or -h) prints; nothing for any other command line.
std::optional<std::string> usage_requested(int argc, char** argv);

// Runs the desktop application until "Quit Vumo"; returns the process exit code.
int run_shell(int argc, char** argv, ShellConfig config);

}  // namespace vumo::platform
