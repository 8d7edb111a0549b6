#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <pthread.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "vumo/platform/app_context.hpp"
#include "vumo/platform/instance.hpp"
#include "vumo/platform/shell.hpp"
#include "vumo/services/folder_lock.hpp"
#include "vumo/services/log.hpp"

namespace vumo::platform {

namespace {

constexpr std::string_view kShellLogTarget = "vumo_lib";
constexpr std::string_view kBridgeTarget = "vumo_lib::bridge";
constexpr const char* kHandlerName = "vumo";
constexpr const char* kTrayIconName = "vumo-tray";

// The page's side of the bridge. Answers arrive as a JSON envelope; events as arguments of
// __deliver, so no backend text is ever part of script source.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__VUMO_IPC__) return;
  const handler = window.webkit.messageHandlers.vumo;
  const listeners = new Map();
  const ipc = {
    invoke(name, args) {
      const message = JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args });
      return handler.postMessage(message).then((text) => {
        const envelope = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok;
        throw envelope.err;
      });
    },
    operate(operation, args) {
      const message = JSON.stringify({ op: String(operation), args: args === undefined ? {} : args });
      return handler.postMessage(message).then((text) => {
        const envelope = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok;
        throw envelope.err;
      });
    },
    listen(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return () => listeners.get(event).delete(callback);
    },
    __deliver(event, payloadText) {
      const payload = JSON.parse(payloadText);
      for (const callback of listeners.get(event) || []) {
        try { callback(payload); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__VUMO_IPC__', { value: Object.freeze(ipc) });
})();)JS";

// Tells the shell which colour scheme the page draws in, so that GTK's own windows (the file
// choosers) follow it. It runs in a script world of its own: the page neither sees nor calls it.
constexpr const char* kSchemeWorld = "vumo-scheme";
constexpr const char* kSchemeHandler = "scheme";
constexpr const char* kSchemeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.scheme;
  let sent = null;
  const report = () => {
    const root = document.documentElement;
    if (!root) return;
    const declared = getComputedStyle(root).colorScheme.trim();
    const scheme = declared === 'dark' || declared === 'light' ? declared : 'system';
    if (scheme === sent) return;
    sent = scheme;
    handler.postMessage(scheme);
  };
  new MutationObserver(report).observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme', 'class', 'style'] });
  matchMedia('(prefers-color-scheme: dark)').addEventListener('change', report);
  window.addEventListener('load', report);
  report();
})();)JS";

// Reports the page's first frame after its load (the frame after the first animation frame has
// been drawn), so that the log shows when the window first showed the page. Same world as above.
constexpr const char* kPaintedHandler = "painted";
constexpr const char* kPaintedScript = R"JS((() => {
  const report = () => requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.painted.postMessage('')));
  if (document.readyState === 'complete') report();
  else window.addEventListener('load', report, { once: true });
})();)JS";

struct Shell;
// Touched on the main thread only; callbacks queued from other threads find it gone after exit.
Shell* g_shell = nullptr;

// Runs fn on the main thread later, never waiting for it. Always queued, also from the main
// thread, so that work posted in one order runs in that order (an answer before its release).
template <class F>
void post_to_main(F fn) {
  auto* boxed = new F(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<F*>(data); });
}

class GtkEventSink final : public app::EventSink {
 public:
  void emit(std::string_view event, const core::Value& payload) override;
};

class GtkDesktop final : public app::Desktop {
 public:
  bool main_window_focused() override { return focused.load(); }
  Result<Ok, std::string> show_notification(std::string_view title, std::string_view body) override;
  void choose_paths(const app::DialogRequest& request, DialogDone done) override;

  std::atomic<bool> focused{false};

 private:
  std::mutex notify_mutex_;  // libnotify creates its bus proxy lazily, without a lock
};

// The page's host operations on the desktop: GTK's file choosers and clipboard, the desktop's
// default handler for web addresses (never a shell) and its file manager for revealing.
class GtkPageHost final : public PageHost {
 public:
  void open_dialog(const FileDialogOptions& options, PathsDone done) override;
  void save_dialog(const FileDialogOptions& options, PathsDone done) override;
  void read_clipboard_text(std::function<void(Result<std::string, std::string>)> done) override;
  Result<Ok, std::string> write_clipboard_text(const std::string& text) override;
  Result<Ok, std::string> open_url(const std::string& url) override;
  Result<Ok, std::string> reveal_item(const std::string& path) override;
  Result<std::string, std::string> window_query(std::string_view query) override;
};

struct Shell {
  ShellConfig config;
  GtkPageHost host;
  std::optional<AppContext> context;
  const AssetTable* assets = nullptr;  // the context's page files
  std::string csp;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* tray = nullptr;
  GdkPixbuf* icon = nullptr;
  std::string icon_dir;
  std::shared_ptr<GtkEventSink> events = std::make_shared<GtkEventSink>();
  std::shared_ptr<GtkDesktop> desktop = std::make_shared<GtkDesktop>();
  std::shared_ptr<DeferredInvoker> invoker;  // the page's calls wait in it for the backend's set-up
  bool page_called = false;
  bool page_painted = false;
  bool set_up_failed = false;
};

void GtkEventSink::emit(std::string_view event, const core::Value& payload) {
  std::string text;
  try {
    text = payload.dump();
  } catch (const std::exception& e) {
    app::log_debug(kBridgeTarget, "cannot emit an event", {{"event", std::string(event)}, {"err", e.what()}});
    return;
  }
  post_to_main([name = std::string(event), text = std::move(text)] {
    if (g_shell == nullptr || g_shell->view == nullptr) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "event", "s", name.c_str());
    g_variant_dict_insert(&dict, "payload", "s", text.c_str());
    webkit_web_view_call_async_javascript_function(g_shell->view, "window.__VUMO_IPC__.__deliver(event, payload)", -1,
                                                   g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  });
}

Result<Ok, std::string> GtkDesktop::show_notification(std::string_view title, std::string_view body) {
  std::lock_guard lock(notify_mutex_);
  if (!notify_is_initted()) return std::unexpected(std::string("notifications are not available"));
  NotifyNotification* n = notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
  GError* err = nullptr;
  const bool shown = notify_notification_show(n, &err);
  g_object_unref(n);
  if (shown) return Ok{};
  std::string text = err != nullptr ? err->message : "unknown failure";
  if (err != nullptr) g_error_free(err);
  return std::unexpected(std::move(text));
}

namespace {

// A native file chooser over the window; `done` gets the chosen paths, or none when the user
// cancels. A save chooser asks before replacing a file and starts in `folder` with `name`.
using ChooserDone = std::function<void(std::optional<std::vector<std::string>>)>;
void show_chooser(const std::string& title, GtkFileChooserAction action, bool multiple, const std::string& folder,
                  const std::string& name, ChooserDone done) {
  GtkWindow* parent = g_shell != nullptr ? GTK_WINDOW(g_shell->window) : nullptr;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  auto* chooser_obj = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(chooser_obj, multiple);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser_obj, TRUE);
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser_obj, folder.c_str());
    if (!name.empty()) gtk_file_chooser_set_current_name(chooser_obj, name.c_str());
  }
  auto* boxed = new ChooserDone(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<ChooserDone> cb(static_cast<ChooserDone*>(data));
                     std::optional<std::vector<std::string>> paths;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       paths.emplace();
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* f = files; f != nullptr; f = f->next) {
                         paths->emplace_back(static_cast<char*>(f->data));
                         g_free(f->data);
                       }
                       g_slist_free(files);
                     }
                     g_object_unref(dialog);
                     (*cb)(std::move(paths));
                   }),
                   boxed);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void GtkDesktop::choose_paths(const app::DialogRequest& request, DialogDone done) {
  post_to_main([request, done = std::move(done)]() mutable {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (request.kind == app::DialogRequest::Kind::OpenFolder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    if (request.kind == app::DialogRequest::Kind::SaveFile) action = GTK_FILE_CHOOSER_ACTION_SAVE;
    show_chooser(request.title, action, request.kind == app::DialogRequest::Kind::OpenFiles, {}, request.suggested_name,
                 [done = std::move(done)](std::optional<std::vector<std::string>> chosen) {
                   std::vector<std::filesystem::path> paths;
                   if (chosen) paths.assign(chosen->begin(), chosen->end());
                   done(std::move(paths));
                 });
  });
}

// --- the page's host operations ---

namespace {

void run_file_dialog(const FileDialogOptions& options, bool save, PageHost::PathsDone done) {
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN);
  std::string folder, name;
  if (save && !options.default_path.empty()) {
    const std::filesystem::path p(options.default_path);
    if (p.has_parent_path()) folder = p.parent_path().string();
    name = p.filename().string();
  }
  show_chooser(options.title, action, !save && options.multiple, folder, name, std::move(done));
}

std::string glib_error_text(GError* err, std::string_view fallback) {
  std::string text = err != nullptr ? err->message : std::string(fallback);
  if (err != nullptr) g_error_free(err);
  return text;
}

}  // namespace

void GtkPageHost::open_dialog(const FileDialogOptions& options, PathsDone done) {
  run_file_dialog(options, false, std::move(done));
}

void GtkPageHost::save_dialog(const FileDialogOptions& options, PathsDone done) {
  run_file_dialog(options, true, std::move(done));
}

void GtkPageHost::read_clipboard_text(std::function<void(Result<std::string, std::string>)> done) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  auto* boxed = new std::function<void(Result<std::string, std::string>)>(std::move(done));
  gtk_clipboard_request_text(
      clipboard,
      [](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string, std::string>)>> cb(
            static_cast<std::function<void(Result<std::string, std::string>)>*>(data));
        // An empty clipboard, or one holding no text, reads as empty text.
        (*cb)(std::string(text != nullptr ? text : ""));
      },
      boxed);
}

Result<Ok, std::string> GtkPageHost::write_clipboard_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  return Ok{};
}

Result<Ok, std::string> GtkPageHost::open_url(const std::string& url) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return Ok{};
  return Unexpected(glib_error_text(err, "no program opens this address"));
}

Result<Ok, std::string> GtkPageHost::reveal_item(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  const std::string item_uri = uri;
  g_free(uri);
  // The desktop's file manager shows the item selected in its folder.
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus != nullptr) {
    const gchar* items[] = {item_uri.c_str(), nullptr};
    GVariant* shown = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems",
                                                  g_variant_new("(^ass)", items, ""), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    g_object_unref(bus);
    if (shown != nullptr) {
      g_variant_unref(shown);
      return Ok{};
    }
  }
  if (err != nullptr) g_error_free(err);
  err = nullptr;
  // Without a file manager service, the folder itself in the default program for folders.
  GFile* folder = g_file_new_for_path(std::filesystem::path(path).parent_path().c_str());
  gchar* folder_uri = g_file_get_uri(folder);
  g_object_unref(folder);
  const bool opened = g_app_info_launch_default_for_uri(folder_uri, nullptr, &err);
  g_free(folder_uri);
  if (opened) return Ok{};
  return Unexpected(glib_error_text(err, "no file manager shows this item"));
}

Result<std::string, std::string> GtkPageHost::window_query(std::string_view query) {
  if (g_shell == nullptr || g_shell->window == nullptr) return Unexpected(std::string("the window is gone"));
  GtkWindow* w = GTK_WINDOW(g_shell->window);
  GdkWindow* gdk = gtk_widget_get_window(g_shell->window);
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  const int scale = gtk_widget_get_scale_factor(g_shell->window);
  if (query == "title") {
    const gchar* t = gtk_window_get_title(w);
    return app::json_string_text(t != nullptr ? t : "");
  }
  if (query == "inner_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(g_shell->view), &a);
    return fmt::format("{{\"width\":{},\"height\":{}}}", a.width * scale, a.height * scale);
  }
  if (query == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return fmt::format("{{\"width\":{},\"height\":{}}}", width * scale, height * scale);
  }
  if (query == "inner_position" || query == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return fmt::format("{{\"x\":{},\"y\":{}}}", x * scale, y * scale);
  }
  if (query == "scale_factor") return std::to_string(scale);
  if (query == "is_focused") return flag(gtk_window_is_active(w));
  if (query == "is_maximized") return flag(gtk_window_is_maximized(w));
  if (query == "is_minimized") return flag((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (query == "is_fullscreen") return flag((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (query == "is_visible") return flag(gtk_widget_get_visible(g_shell->window));
  if (query == "is_resizable") return flag(gtk_window_get_resizable(w));
  if (query == "is_decorated") return flag(gtk_window_get_decorated(w));
  if (query == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return std::string(dark ? "\"dark\"" : "\"light\"");
  }
  return Unexpected(operation_refused_text(fmt::format("window|{}", query)));
}

// --- page calls ---

void return_now(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope) {
  JSCValue* value = jsc_value_new_string(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

bool page_uri_allowed(std::string_view uri);

gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* context = jsc_value_get_context(message);
  if (!jsc_value_is_string(message)) {
    return_now(reply, context, bridge_envelope(app::answer_rejection_text("invalid IPC message: expected text")));
    return TRUE;
  }
  gchar* text = jsc_value_to_string(message);
  const std::string message_text = text;
  g_free(text);
  if (g_shell != nullptr && !g_shell->page_called) {
    g_shell->page_called = true;
    app::log_debug(kShellLogTarget, "first page call");
  }
  // The WebKit objects are held until the envelope has been returned, on the main thread; the
  // envelope is delivered exactly once, from whichever thread answers.
  WebKitScriptMessageReply* held_reply = webkit_script_message_reply_ref(reply);
  auto* held_context = JSC_CONTEXT(g_object_ref(context));
  CommandInvoker* invoker = g_shell != nullptr ? g_shell->invoker.get() : nullptr;
  // Host operations only for our own page in the window "main".
  const gchar* page_uri = g_shell != nullptr && g_shell->view != nullptr ? webkit_web_view_get_uri(g_shell->view) : nullptr;
  const OperationOrigin origin{std::string(kMainWindowLabel), page_uri != nullptr && page_uri_allowed(page_uri) &&
                                                                  std::string_view(page_uri) != "about:blank"};
  PageHost* host = g_shell != nullptr ? &g_shell->host : nullptr;
  handle_page_message(message_text, invoker, host, origin, [held_reply, held_context](std::string envelope) {
    post_to_main([held_reply, held_context, envelope = std::move(envelope)] {
      return_now(held_reply, held_context, envelope);
      webkit_script_message_reply_unref(held_reply);
      g_object_unref(held_context);
    });
  });
  return TRUE;
}

// --- the page's colour scheme ---

// GTK's preference as the desktop gave it, for a page that follows the system.
std::optional<bool> g_system_prefers_dark;

void on_page_scheme(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  const std::string scheme = text;
  g_free(text);
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  if (!g_system_prefers_dark) {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    g_system_prefers_dark = dark != FALSE;
  }
  const bool dark = scheme == "dark" ? true : scheme == "light" ? false : *g_system_prefers_dark;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  app::log_debug(kShellLogTarget, "window colour scheme", {{"scheme", scheme}});
}

// --- page files ---

// The stages of the page's load, for reading where the start-up's time goes.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static constexpr std::array<const char*, 4> kStages{"started", "redirected", "committed", "finished"};
  app::log_debug(kShellLogTarget, "page load", {{"stage", kStages.at(static_cast<std::size_t>(event))}});
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto found = g_shell != nullptr && g_shell->assets ? g_shell->assets->resolve(path != nullptr ? path : "")
                                                     : std::nullopt;
  if (!found) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path != nullptr ? path : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The table decompresses into a fresh buffer each time; the stream keeps a copy of its own.
  GBytes* body = g_bytes_new(found->bytes.data(), found->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(found->bytes.size()));
  const std::string mime(mime_type_for(found->path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (mime == "text/html") {
    const std::string csp = content_security_policy(g_shell->assets->script_hashes_for(found->path));
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  }
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  app::log_debug(kShellLogTarget, "page file served", {{"path", found->path}});
  g_object_unref(response);
  g_object_unref(stream);
}

// Our own scheme; in a development build also the development server's page.
bool page_uri_allowed(std::string_view uri) {
  if (navigation_allowed(uri)) return true;
  const std::string& dev = g_shell != nullptr ? g_shell->config.development_page_url : std::string();
  return !dev.empty() && uri.starts_with(dev);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    app::log_debug(kShellLogTarget, "new window refused");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !page_uri_allowed(uri)) {
      app::log_debug(kShellLogTarget, "navigation refused", {{"url", uri != nullptr ? uri : ""}});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Dropped files go to the page as an event with their paths; the web view never opens them.
void emit_drag(std::string_view type, core::Value paths, gint x, gint y) {
  if (g_shell == nullptr) return;
  core::Value payload = core::Value::object();
  payload["type"] = std::string(type);
  payload["paths"] = std::move(paths);
  payload["position"] = {{"x", x}, {"y", y}};
  g_shell->events->emit("drag-drop", payload);
}

// A drag over the window: "enter" on its first motion, "over" after; the web view goes on
// handling it as usual.
bool g_dragging = false;
gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer) {
  emit_drag(g_dragging ? "over" : "enter", core::Value::array(), x, y);
  g_dragging = true;
  return FALSE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer) {
  if (g_dragging) emit_drag("leave", core::Value::array(), 0, 0);
  g_dragging = false;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                           guint, guint time, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;  // not files: the web view handles it as usual
  core::Value paths = core::Value::array();
  for (gchar** u = uris; *u != nullptr; ++u) {
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.push_back(std::string(file));
      g_free(file);
    }
  }
  g_strfreev(uris);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  g_dragging = false;
  if (!paths.empty()) {
    emit_drag("drop", std::move(paths), x, y);
  }
}

// --- window and tray ---

void show_main_window() {
  if (g_shell == nullptr || g_shell->window == nullptr) return;
  gtk_widget_show(g_shell->window);
  gtk_window_deiconify(GTK_WINDOW(g_shell->window));
  gtk_window_present(GTK_WINDOW(g_shell->window));
}

void on_menu_event(std::string_view id) {
  if (id == "show") {
    show_main_window();
  } else if (id == "quit") {
    gtk_main_quit();
  }
}

// The stored icon as a pixbuf of its own (GdkPixbuf keeps a pointer to the bytes it is given).
GdkPixbuf* window_icon(const WindowIcon& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, WindowIcon::kSide,
                                                WindowIcon::kSide, WindowIcon::kSide * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

Result<Ok, std::string> build_tray(Shell& shell) {
  // The indicator takes its image by name from a folder: a private one holding the icon.
  if (shell.icon != nullptr) {
    GError* err = nullptr;
    gchar* dir = g_dir_make_tmp("vumo-tray-XXXXXX", &err);
    if (dir == nullptr) {
      std::string text = err->message;
      g_error_free(err);
      return std::unexpected(fmt::format("cannot store the tray icon: {}", text));
    }
    shell.icon_dir = dir;
    g_free(dir);
    const std::string file = shell.icon_dir + "/" + kTrayIconName + ".png";
    if (!gdk_pixbuf_save(shell.icon, file.c_str(), "png", &err, nullptr)) {
      std::string text = err->message;
      g_error_free(err);
      return std::unexpected(fmt::format("cannot store the tray icon: {}", text));
    }
  }
  AppIndicator* tray = app_indicator_new("main", kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray == nullptr) return std::unexpected(std::string("cannot create the tray icon"));
  if (!shell.icon_dir.empty()) app_indicator_set_icon_theme_path(tray, shell.icon_dir.c_str());
  app_indicator_set_title(tray, shell.context->product_name.c_str());

  GtkWidget* menu = gtk_menu_new();
  struct Item {
    const char* id;
    const char* label;
  };
  GtkWidget* show_item = nullptr;
  for (const Item& item : {Item{"show", "Show Vumo"}, Item{"quit", "Quit Vumo"}}) {
    GtkWidget* w = gtk_menu_item_new_with_label(item.label);
    g_object_set_data(G_OBJECT(w), "vumo-id", const_cast<char*>(item.id));
    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer) {
                       on_menu_event(static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "vumo-id")));
                     }),
                     nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    if (show_item == nullptr) show_item = w;
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray, GTK_MENU(menu));
  // Indicators report no left click; a middle click (where the panel sends one) shows the window.
  app_indicator_set_secondary_activate_target(tray, show_item);
  app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
  shell.tray = tray;
  return Ok{};
}

void build_window(Shell& shell, const std::filesystem::path& data_dir) {
  // The page's own storage (its theme, the dismissed checklist) belongs to this data folder, so
  // a second person with a folder of their own starts from their own choices.
  const std::string web_data = (data_dir / "webview").string();
  const std::string web_cache = (data_dir / "webview-cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // One local page that is never navigated away from: no memory cache of pages or resources.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), on_asset_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::vumo", G_CALLBACK(on_page_call), nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kSchemeHandler, kSchemeWorld);
  g_signal_connect(content, "script-message-received::scheme", G_CALLBACK(on_page_scheme), nullptr);
  WebKitUserScript* scheme_script =
      webkit_user_script_new_for_world(kSchemeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kSchemeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, scheme_script);
  webkit_user_script_unref(scheme_script);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kPaintedHandler, kSchemeWorld);
  g_signal_connect(content, "script-message-received::painted",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                     if (g_shell == nullptr || g_shell->page_painted) return;
                     g_shell->page_painted = true;
                     app::log_debug(kShellLogTarget, "page painted");
                   }),
                   nullptr);
  WebKitUserScript* painted_script =
      webkit_user_script_new_for_world(kPaintedScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kSchemeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, painted_script);
  webkit_user_script_unref(painted_script);

  // Only with --automation may WebKitWebDriver drive the window; the view is then its session's.
  webkit_web_context_set_automation_allowed(context, shell.config.automation);
  if (shell.config.automation) {
    g_signal_connect(context, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session,
                                                                   gpointer) {
                       app::log_info(kShellLogTarget, "automation session started");
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "vumo");
                       webkit_application_info_set_version(info, 0, 1, 2);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer)
                                                                                   -> WebKitWebView* {
                                          return g_shell != nullptr ? g_shell->view : nullptr;
                                        }),
                                        nullptr);
                     }),
                     nullptr);
  }
  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                            "is-controlled-by-automation", shell.config.automation, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
  webkit_settings_set_enable_developer_extras(settings, shell.config.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page draws flat panels and text: no WebGL, video or 3D. Without OpenGL its first frame
  // is not held up by compiling shaders (on the CPU where the GL is software) and the web
  // process keeps no GL buffers.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(shell.view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
  g_signal_connect(shell.view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(shell.view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  if (!shell.config.developer_tools) {
    g_signal_connect(shell.view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                                 WebKitHitTestResult*, gpointer) -> gboolean {
                       return TRUE;
                     }),
                     nullptr);
  }

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  shell.window = GTK_WIDGET(window);
  const WindowSettings& window_settings = shell.context->main_window();
  gtk_window_set_title(window, window_settings.title.c_str());
  gtk_window_set_role(window, window_settings.label.c_str());
  gtk_window_set_default_size(window, static_cast<int>(window_settings.size.width), static_cast<int>(window_settings.size.height));
  gtk_window_set_resizable(window, window_settings.resizable);
  gtk_window_set_decorated(window, window_settings.decorations);
  gtk_window_set_accept_focus(window, window_settings.focus);
  GdkGeometry limits{};
  int hints = 0;
  if (window_settings.min_size) {
    limits.min_width = static_cast<int>(window_settings.min_size->width);
    limits.min_height = static_cast<int>(window_settings.min_size->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (window_settings.max_size) {
    limits.max_width = static_cast<int>(window_settings.max_size->width);
    limits.max_height = static_cast<int>(window_settings.max_size->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(window, nullptr, &limits, static_cast<GdkWindowHints>(hints));
  if (shell.icon != nullptr) gtk_window_set_icon(window, shell.icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));

  // Closing hides: the tray's "Quit Vumo" ends the program.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     app::log_debug(kShellLogTarget, "main window hidden");
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer) {
                     if (g_shell != nullptr) g_shell->desktop->focused = gtk_window_is_active(GTK_WINDOW(w));
                   }),
                   nullptr);
}

// The fixed context is built once, on a thread of its own with an 8 MiB stack, before any window
// exists. Either failure is the whole program's: it never opens a window.
Result<AppContext, std::string> build_context(const std::function<AssetTable()>& build) {
  struct Job {
    const std::function<AssetTable()>* build;
    std::optional<Result<AppContext, std::string>> result;
  } job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "context-create");
        auto* j = static_cast<Job*>(data);
        j->result.emplace(app_context((*j->build)()));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (!*job.result) return std::unexpected("the application context failed during creation: " + job.result->error());
  return std::move(**job.result);
}

// The backend's set-up on its thread, and how it ended.
struct SetUp {
  enum class State { Running, Done, Failed };
  std::mutex mutex;
  std::condition_variable ended;
  State state = State::Running;
  std::thread thread;

  void end(State how) {
    {
      std::lock_guard lock(mutex);
      state = how;
    }
    ended.notify_all();
  }
  // How it ended, waiting at most `limit` for it; Running when it has not.
  State wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    ended.wait_for(lock, limit, [&] { return state != State::Running; });
    return state;
  }
};

// The show socket of the data folder, when there can be one.
Result<std::filesystem::path, std::string> show_socket_for(const std::filesystem::path& data_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return show_socket_path(runtime != nullptr ? std::optional<std::string>(runtime) : std::nullopt, data_dir);
}

}  // namespace

int run_shell(int argc, char** argv, ShellConfig config) {
  // One program per data folder: a second start shows the running one's window and ends.
  auto dirs = app::choose_directories(app::DirectoryEnv::from_process());
  if (!dirs) {
    std::fprintf(stderr, "error while running Vumo: %s\n", dirs.error().c_str());
    return 1;
  }
  auto instance = app::lock_data_dir(dirs->data_dir);
  if (!instance) {
    if (!instance.error().held()) {
      std::fprintf(stderr, "error while running Vumo: %s\n", instance.error().display().c_str());
      return 1;
    }
    auto socket = show_socket_for(dirs->data_dir);
    if (socket && ask_to_show(*socket)) return 0;
    std::fprintf(stderr, "Vumo is already running\n");
    return 1;
  }
  std::unique_ptr<ShowListener> show_listener;
  auto socket = show_socket_for(dirs->data_dir);
  auto listening = socket ? ShowListener::start(*socket, [] { show_main_window(); })
                          : Result<std::unique_ptr<ShowListener>, std::string>(Unexpected(socket.error()));
  if (listening) show_listener = std::move(*listening);
  else app::log_warn(kShellLogTarget, "a second start cannot reach this one", {{"err", listening.error()}});

  auto context = build_context(config.build_assets);
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }
  g_set_prgname(context->main_binary_name.c_str());
  g_set_application_name(context->product_name.c_str());
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr,
                 "vumo needs a graphical display, and none could be opened (DISPLAY or WAYLAND_DISPLAY).\n"
                 "Start it inside a desktop session, or under a virtual display: xvfb-run -a %s\n",
                 argc > 0 ? argv[0] : "vumo");
    return 1;
  }
  notify_init("Vumo");

  Shell shell;
  shell.config = std::move(config);
  shell.invoker = std::make_shared<DeferredInvoker>(shell.config.invoker);
  shell.context.emplace(std::move(*context));
  shell.assets = &shell.context->assets;
  g_shell = &shell;
  shell.icon = window_icon(shell.context->default_window_icon);
  build_window(shell, dirs->data_dir);
  // SIGTERM and SIGINT end the program as "Quit Vumo" does, so the exit hook still runs; a closed
  // pipe is a failed write, never the end of the program.
  signal(SIGPIPE, SIG_IGN);
  for (int stop : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        stop,
        [](gpointer number) -> gboolean {
          app::log_info(kShellLogTarget, "stop signal received", {{"signal", std::to_string(GPOINTER_TO_INT(number))}});
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        GINT_TO_POINTER(stop));
  }

  // The page starts loading (its web process starting beside us) and the window is shown before
  // the tray and the backend are built: nothing of theirs is needed for the first frame.
  const std::string page = shell.config.development_page_url.empty() ? std::string(kPageUrl)
                                                                     : shell.config.development_page_url;
  webkit_web_view_load_uri(shell.view, page.c_str());
  gtk_widget_show_all(shell.window);
  gtk_window_present(GTK_WINDOW(shell.window));

  auto fail = [&](const std::string& err) {
    std::fprintf(stderr, "error while running Vumo: %s\n", err.c_str());
    return 1;
  };
  if (auto tray = build_tray(shell); !tray) return fail(tray.error());
  app::log_info(kShellLogTarget, "vumo starting",
                {{"config_dir", dirs->config_dir.string()}, {"data_dir", dirs->data_dir.string()}});

  // The backend is set up on a thread of its own: opening its stores and the keychain may wait on
  // the disk or the desktop's keyring, and the window's main loop serves the page meanwhile. The
  // page's calls wait in the invoker until it is ready. A failed set-up ends the program.
  auto set_up = std::make_shared<SetUp>();
  int exit_code = 0;
  if (shell.config.setup) {
    set_up->thread = std::thread([set_up, hook = shell.config.setup, dirs = *dirs,
                                  services = ShellServices{shell.events, shell.desktop}, invoker = shell.invoker] {
      pthread_setname_np(pthread_self(), "set-up");
      auto done = hook(dirs, services);
      if (done) {
        invoker->open();
        app::log_debug(kShellLogTarget, "backend set up");
        set_up->end(SetUp::State::Done);
        return;
      }
      set_up->end(SetUp::State::Failed);
      post_to_main([error = done.error()] {
        std::fprintf(stderr, "error while running Vumo: %s\n", error.c_str());
        if (g_shell != nullptr) g_shell->set_up_failed = true;
        gtk_main_quit();
      });
    });
  } else {
    shell.invoker->open();
  }

  gtk_main();
  if (shell.set_up_failed) exit_code = 1;

  app::log_debug(kShellLogTarget, "event loop ended");
  show_listener.reset();
  // The exit hook needs the finished set-up; one still waiting on the keyring is not waited for
  // long (the process ends without unwinding it).
  bool set_up_done = !set_up->thread.joinable();
  if (set_up->thread.joinable()) {
    const SetUp::State ended = set_up->wait_for(std::chrono::seconds(3));
    set_up_done = ended == SetUp::State::Done;
    if (ended == SetUp::State::Running) set_up->thread.detach();
    else set_up->thread.join();
  }
  if (set_up_done && shell.config.on_exit) shell.config.on_exit();
  g_shell = nullptr;
  if (!shell.icon_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(shell.icon_dir, ec);
  }
  notify_uninit();
  return exit_code;
}

}  // namespace vumo::platform
