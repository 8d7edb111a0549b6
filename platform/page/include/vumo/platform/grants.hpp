#pragma once
// The host's own operations that the page of the window "main" may use (dialogs, clipboard text,
// the opener, events, read-only window queries), checked request by request against one table.
// Both hosts, the desktop shell and the headless runner's loopback server, answer the page
// through handle_page_operation. The program's commands never pass through here.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/result.hpp"

namespace vumo::platform {

inline constexpr std::string_view kMainWindowLabel = "main";

enum class Operation {
  listen,
  unlisten,
  open_dialog,
  save_dialog,
  read_clipboard_text,
  write_clipboard_text,
  open_url,
  reveal_item,
  window_query,
};

// Where a request comes from: the window's label and whether the requesting document is the
// program's own embedded page.
struct OperationOrigin {
  std::string window_label;
  bool own_page = false;
};

// The granted operation for a name such as "opener|open_url", or the one refusal text.
Result<Operation, std::string> check_operation(std::string_view name, const OperationOrigin& origin);
// The refusal of every operation the page is not granted.
std::string operation_refused_text(std::string_view name);
// Whether opening this URL is within the opener's scope: "https://*" or "http://*".
bool url_in_open_scope(std::string_view url);

// The window queries the page may make ("window|title", …), without the facility prefix.
const std::vector<std::string_view>& window_queries();

struct FileDialogOptions {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::string default_path;  // save dialogs
};

// The host's side: each answers once, from any thread. A dialog answers nothing (no value) when
// the user cancelled.
class PageHost {
 public:
  virtual ~PageHost() = default;
  using PathsDone = std::function<void(Result<std::optional<std::vector<std::string>>, std::string>)>;
  virtual void open_dialog(const FileDialogOptions& options, PathsDone done) = 0;
  virtual void save_dialog(const FileDialogOptions& options, PathsDone done) = 0;
  virtual void read_clipboard_text(std::function<void(Result<std::string, std::string>)> done) = 0;
  virtual Result<Ok, std::string> write_clipboard_text(const std::string& text) = 0;
  // Only called for URLs within the opener's scope.
  virtual Result<Ok, std::string> open_url(const std::string& url) = 0;
  virtual Result<Ok, std::string> reveal_item(const std::string& path) = 0;
  // The answer to one of window_queries() as JSON text.
  virtual Result<std::string, std::string> window_query(std::string_view query) = 0;
};

// Checks the request and carries it out on `host`; `reply` gets {"ok"} / {"reject"} text once.
void handle_page_operation(std::string_view name, const core::JsonNode& args, const OperationOrigin& origin,
                           PageHost& host, std::function<void(app::CommandAnswer)> reply);

}  // namespace vumo::platform
