#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the window "main" with its page, the tray icon,
// notifications, file dialogs and the bridge between the page and the backend.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/app/platform.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/result.hpp"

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

// --- Page bridge ---------------------------------------------------------------------------

// One answer to one page call: a result (ok) or a rejection value.
struct CommandAnswer {
  bool ok = false;
  core::Value value;
};
// Called once, from any thread; the shell carries the answer back to the main thread.
using CommandReply = std::function<void(CommandAnswer)>;

// The backend's side of the page's calls. invoke runs on the main thread and must not block:
// it starts the work and returns true, or returns false for a name it does not know, which
// the shell then rejects with "Command {name} not found".
class CommandInvoker {
 public:
  virtual ~CommandInvoker() = default;
  virtual bool invoke(std::string name, core::Value args, CommandReply reply) = 0;
};

std::string command_not_found_text(std::string_view name);

// A call as the page's bridge script sends it: {"cmd": name, "args": {...}}.
struct BridgeCall {
  std::string name;
  core::Value args;
};
Result<BridgeCall, std::string> parse_bridge_call(std::string_view message);
// The envelope the bridge script turns into resolve ({"ok": v}) or reject ({"err": v}).
std::string bridge_envelope(const CommandAnswer& answer);

// --- Embedded page files ---------------------------------------------------------------------

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::span<const unsigned char> bytes;
};

class AssetTable {
 public:
  // page_script: the path of the page's script, admitted by its hash in the security policy.
  AssetTable(std::vector<EmbeddedFile> files, std::string_view page_script);

  // Exact lookup.
  std::optional<std::span<const unsigned char>> get(std::string_view path) const;
  // The script hashes an HTML page may use ("'sha256-…'").
  std::vector<std::string> script_hashes_for(std::string_view html_path) const;

  struct Resolved {
    std::string path;
    std::span<const unsigned char> bytes;
  };
  // A request path with the fallbacks of the page's router: trailing "/" dropped, "" is
  // "index.html", then path + ".html", path + "/index.html", and the page itself.
  std::optional<Resolved> resolve(std::string_view request_path) const;

 private:
  std::vector<EmbeddedFile> files_;
  std::vector<std::string> script_hashes_;
};

std::string_view mime_type_for(std::string_view path);
// The page's security policy, completed with the admitted script hashes.
std::string content_security_policy(const std::vector<std::string>& script_hashes);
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
};

// Runs the desktop application until "Quit Vumo"; returns the process exit code.
int run_shell(int argc, char** argv, ShellConfig config);

}  // namespace vumo::platform
