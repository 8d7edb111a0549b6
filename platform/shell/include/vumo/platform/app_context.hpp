#pragma once
// The program's fixed application context: its names and version, the one window, where the
// page comes from and under which policy, the bundle's data, the stored window icon, the page
// files and the page's grants. Nothing in it is read at run time; it is built once at start,
// before the window exists, and only read afterwards.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/result.hpp"
#include "vumo/platform/grants.hpp"
#include "vumo/platform/page.hpp"

namespace vumo::platform {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // after "-", empty when none
  std::string build;        // after "+", empty when none
  bool operator==(const SemanticVersion&) const = default;
};
// "MAJOR.MINOR.PATCH[-pre][+build]", numbers without leading zeros; the reason otherwise.
Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct WindowSize {
  double width = 0, height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct WindowSettings {
  std::string label = "main";
  std::string title;
  std::string page = "index.html";  // an application path served from the embedded files
  WindowSize size{800, 600};
  std::optional<WindowSize> min_size;
  std::optional<WindowSize> max_size;
  bool centered = false;  // no position either: the system places the window
  bool resizable = true;
  bool maximizable = true, minimizable = true, closable = true;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool drag_drop = true;  // files dropped on the window reach the page as drag events
  bool fullscreen = false, transparent = false, maximized = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false, incognito = false, zoom_hotkeys = false;
};

struct DevelopmentServer {
  std::string scheme, host;
  std::uint16_t port = 0;
  std::string path;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  static constexpr std::uint32_t kSide = 32;
  std::span<const unsigned char, 4096> rgba;  // rows top to bottom, 8-bit RGBA, not premultiplied
};

struct AppContext {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  // The policy's fixed directives, in order; the script sources are added when the page is served.
  std::vector<std::string> security_policy;
  DevelopmentServer development_server;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::string licence;
  PackageInfo package;
  WindowIcon default_window_icon;
  AssetTable assets;
  // The main window's permissions: what the page may ask of the host.
  Result<Operation, std::string> (*check_grant)(std::string_view, const OperationOrigin&) = nullptr;

  const WindowSettings& main_window() const { return windows.front(); }
};

// The icon drawn from the page icon when the program was built.
std::span<const unsigned char, 4096> window_icon_rgba();

// Builds the whole record around the page files; fails only when its own fixed data does not
// parse (the development server's address, the version text).
Result<AppContext, std::string> app_context(AssetTable assets);

}  // namespace vumo::platform
