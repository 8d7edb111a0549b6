/*
 * Tells the user about incoming messages and chooses the folders for settings and data. The
 * environment is first copied into a DirectoryEnv, and the choice is made from that copy alone, so
 * it can be run with made-up values.
 */
#include "vumo/app/state/platform.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "vumo/app/storage/credentials.hpp"
#include "vumo/core/text.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {

// Stays quiet while the main window has focus. The notification names the sender but shows none of
// the message.
void notify_incoming_message(Desktop& desktop, std::string_view sender) {
  if (desktop.main_window_focused()) return;
  auto shown = desktop.show_notification(fmt::format("Message from {}", sender), "Open Vumo to read it.");
  if (!shown) log_debug(kShellTarget, "cannot show a notification", {{"err", shown.error()}});
}

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// XDG: a relative value is invalid and ignored.
std::optional<std::filesystem::path> xdg_base(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

DirectoryEnv DirectoryEnv::from_process() {
  return {env_text("VUMO_DIR"), env_text("XDG_CONFIG_HOME"), env_text("XDG_DATA_HOME"), env_text("HOME")};
}

Result<AppDirectories, std::string> choose_directories(const DirectoryEnv& env) {
  // VUMO_DIR wins over the rest and may be relative: "/x" gives /x/config and /x/data, without the
  // app identifier. A blank or non-UTF-8 value is passed over.
  if (env.vumo_dir && core::utf8_valid(*env.vumo_dir) && !core::trim(*env.vumo_dir).empty()) {
    const std::filesystem::path root(*env.vumo_dir);
    return AppDirectories{root / "config", root / "data"};
  }
  // HOME must be absolute too, and it fills in only the folders XDG left open.
  const auto home = xdg_base(env.home);
  auto config = xdg_base(env.xdg_config_home);
  auto data = xdg_base(env.xdg_data_home);
  if (!config && home) config = *home / ".config";
  if (!data && home) data = *home / ".local" / "share";
  if (!config || !data) return std::unexpected(std::string("no home directory found"));
  return AppDirectories{*config / kAppIdentifier, *data / kAppIdentifier};
}

}  // namespace vumo::app
