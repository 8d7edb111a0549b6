#pragma once
// What the backend needs from the desktop, as interfaces the shell (or a test, or the
// headless runner) supplies. Every method may be called from any thread and never waits
// on the desktop's main thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/json.hpp"
#include "vumo/core/result.hpp"

namespace vumo::app {

// Events to the page: a lower-case hyphenated name and a JSON payload. Delivery is not
// confirmed; a failure is the sink's business and never reaches the emitter.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const core::Value& payload) = 0;
};

struct DialogRequest {
  enum class Kind { OpenFile, OpenFiles, OpenFolder, SaveFile };
  Kind kind = Kind::OpenFile;
  std::string title;
  std::string suggested_name;  // SaveFile only
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Whether the main window has the focus; false when there is no such window.
  virtual bool main_window_focused() = 0;
  // Shows a desktop notification; the error is the notification service's own text.
  virtual Result<Ok, std::string> show_notification(std::string_view title, std::string_view body) = 0;
  // Opens a file dialog and answers later, on some thread, with the chosen paths (empty when
  // the user cancelled).
  using DialogDone = std::function<void(std::vector<std::filesystem::path>)>;
  virtual void choose_paths(const DialogRequest& request, DialogDone done) = 0;
};

// The notification for a stored incoming message: left out while the main window has the
// focus; a failure to show it is logged at DEBUG and dropped.
void notify_incoming_message(Desktop& desktop, std::string_view sender);

struct AppDirectories {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
};

// The environment a directory choice depends on.
struct DirectoryEnv {
  std::optional<std::string> vumo_dir;
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;

  static DirectoryEnv from_process();
};

// VUMO_DIR (valid UTF-8, not blank; used untrimmed) gives its "config" and "data" folders;
// otherwise the XDG configuration and data folders named after the application identifier.
// Fails when neither VUMO_DIR nor a home folder gives a place.
Result<AppDirectories, std::string> choose_directories(const DirectoryEnv& env);

}  // namespace vumo::app
