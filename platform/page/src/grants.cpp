/*
 * Decides which host operations the page may ask for and carries the permitted ones out on a
 * PageHost. A call enters at handle_page_operation, which has check_operation match origin and
 * name against a fixed table and a list of window queries, then reads the JSON arguments and calls
 * the host. The outcome goes back through the reply callback as JSON text or a rejection. Dialog
 * and clipboard-read answers travel in a callback given to the host, so they may come after the
 * function has returned; the other branches reply before it returns.
 */
#include "vumo/platform/grants.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "vumo/services/log.hpp"

namespace vumo::platform {

namespace {

constexpr std::string_view kGrantsLogTarget = "vumo_lib::grants";

// The name is compared whole and exactly, so one entry grants one operation and there are no
// wildcards.
struct Grant {
  std::string_view name;
  Operation operation;
};

// Everything the page is granted. Anything else (menus, tray, images, message dialogs, opening a
// path, clipboard images, changing the window) is refused because nothing here grants it.
constexpr Grant kGrants[] = {
    {"event|listen", Operation::listen},
    {"event|unlisten", Operation::unlisten},
    {"dialog|open", Operation::open_dialog},
    {"dialog|save", Operation::save_dialog},
    {"clipboard|read_text", Operation::read_clipboard_text},
    {"clipboard|write_text", Operation::write_clipboard_text},
    {"opener|open_url", Operation::open_url},
    {"opener|reveal_item_in_dir", Operation::reveal_item},
};

// Null covers a missing key, a value that is not a string and arguments that are not an object.
// The pointer leads into args and is valid only while args lives. An empty string comes back as
// non-null, so callers that need content also test empty().
const std::string* string_arg(const core::JsonNode& args, std::string_view key) {
  const core::JsonNode* v = args.is_object() ? args.find(key) : nullptr;
  return v != nullptr && v->is_string() ? &v->string() : nullptr;
}

// A missing key counts as false, which makes the dialog flags optional.
bool bool_arg(const core::JsonNode& args, std::string_view key) {
  const core::JsonNode* v = args.is_object() ? args.find(key) : nullptr;
  return v != nullptr && v->boolean();
}

app::CommandAnswer ok_text(std::string json) { return app::CommandAnswer{true, std::move(json)}; }

// No list means a cancelled dialog and gives null. For /a and /b, single gives "/a" and otherwise
// the result is ["/a","/b"]. An empty list becomes null when single but [] when not.
std::string paths_json(const std::optional<std::vector<std::string>>& paths, bool single) {
  if (!paths) return "null";
  if (single) return paths->empty() ? "null" : app::json_string_text(paths->front());
  std::string out = "[";
  for (std::size_t i = 0; i < paths->size(); ++i) out += (i ? "," : "") + app::json_string_text((*paths)[i]);
  return out + "]";
}

}  // namespace

// Names as they stand after the "window|" prefix. They only read the window's state; a setter such
// as set_title is absent and therefore refused.
const std::vector<std::string_view>& window_queries() {
  static const std::vector<std::string_view> queries = {
      "title",        "inner_size",   "outer_size",   "inner_position", "outer_position", "scale_factor",
      "is_focused",   "is_maximized", "is_minimized", "is_fullscreen",  "is_visible",     "is_resizable",
      "is_decorated", "theme"};
  return queries;
}

std::string operation_refused_text(std::string_view name) {
  return fmt::format("{} not allowed on window \"{}\"", name, kMainWindowLabel);
}

// The origin is tested before the name, so another window or a foreign page is refused even for a
// granted operation. Both kinds of refusal carry the same text.
Result<Operation, std::string> check_operation(std::string_view name, const OperationOrigin& origin) {
  if (!origin.own_page || origin.window_label != kMainWindowLabel) return Unexpected(operation_refused_text(name));
  for (const Grant& g : kGrants) {
    if (g.name == name) return g.operation;
  }
  if (name.starts_with("window|")) {
    const auto& q = window_queries();
    // substr(7) drops the seven characters of "window|": "window|title" is looked up as "title",
    // while a bare "window|" leaves an empty name that is not in the list.
    if (std::find(q.begin(), q.end(), name.substr(7)) != q.end()) return Operation::window_query;
  }
  return Unexpected(operation_refused_text(name));
}

bool url_in_open_scope(std::string_view url) {
  // The glob's star stands for the rest of the URL, whatever it holds.
  return url.starts_with("https://") || url.starts_with("http://");
}

void handle_page_operation(std::string_view name, const core::JsonNode& args, const OperationOrigin& origin,
                           PageHost& host, std::function<void(app::CommandAnswer)> reply) {
  auto granted = check_operation(name, origin);
  if (!granted) {
    app::log_debug(kGrantsLogTarget, "page operation refused", {{"operation", std::string(name)}});
    return reply(app::answer_rejection_text(granted.error()));
  }
  // fail and done hold references to this call's locals, so they may only be used before the
  // function returns. Callbacks given to the host copy reply instead.
  const auto fail = [&](const std::string& text) { reply(app::answer_rejection_text(text)); };
  const auto done = [&](const Result<Ok, std::string>& r) {
    if (r) reply(ok_text("null"));
    else fail(r.error());
  };
  switch (*granted) {
    case Operation::listen:
    case Operation::unlisten: {
      // The bridge delivers every event to the page; which of them it follows is its own affair.
      const std::string* event = string_arg(args, "event");
      if (event == nullptr || event->empty()) return fail("an event name is needed");
      // The counter is shared by all calls and atomic, so two threads cannot draw the same id. The
      // first listen is answered with 1.
      static std::atomic<std::uint64_t> next_id{1};
      return reply(ok_text(*granted == Operation::listen ? std::to_string(next_id++) : "null"));
    }
    case Operation::open_dialog:
    case Operation::save_dialog: {
      FileDialogOptions options;
      if (const std::string* t = string_arg(args, "title")) options.title = *t;
      if (const std::string* d = string_arg(args, "defaultPath")) options.default_path = *d;
      options.multiple = bool_arg(args, "multiple");
      options.directory = bool_arg(args, "directory");
      // A save dialog yields one path even if the page sent "multiple": true; an open dialog
      // yields an array only with that flag.
      const bool single = *granted == Operation::save_dialog || !options.multiple;
      auto answered = [reply, single](Result<std::optional<std::vector<std::string>>, std::string> r) {
        if (!r) return reply(app::answer_rejection_text(r.error()));
        reply(ok_text(paths_json(*r, single)));
      };
      if (*granted == Operation::open_dialog) host.open_dialog(options, std::move(answered));
      else host.save_dialog(options, std::move(answered));
      return;
    }
    case Operation::read_clipboard_text:
      return host.read_clipboard_text([reply](Result<std::string, std::string> r) {
        if (!r) return reply(app::answer_rejection_text(r.error()));
        // Clipboard text is plain text and must be quoted and escaped to become JSON.
        reply(ok_text(app::json_string_text(*r)));
      });
    case Operation::write_clipboard_text: {
      const std::string* text = string_arg(args, "text");
      if (text == nullptr) return fail("clipboard text must be a string");
      return done(host.write_clipboard_text(*text));
    }
    case Operation::open_url: {
      const std::string* url = string_arg(args, "url");
      if (url == nullptr || !url_in_open_scope(*url)) {
        app::log_debug(kGrantsLogTarget, "URL outside the opener's scope refused");
        return fail(operation_refused_text(name));
      }
      return done(host.open_url(*url));
    }
    case Operation::reveal_item: {
      const std::string* path = string_arg(args, "path");
      if (path == nullptr || path->empty()) return fail("a path is needed");
      return done(host.reveal_item(*path));
    }
    case Operation::window_query: {
      // Only names beginning with "window|" are granted as window_query, so substr(7) stays within
      // range. The host's text is passed on unquoted and so must already be JSON.
      auto r = host.window_query(name.substr(7));
      if (!r) return fail(r.error());
      return reply(ok_text(std::move(*r)));
    }
  }
}

}  // namespace vumo::platform
