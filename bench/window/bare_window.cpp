// The yardstick for the desktop window: a bare WebKitGTK window of the same size showing a small
// page, with WebKit's default settings and nothing else (no tray, no backend, no bridge) but the
// report of its first frame. With --no-acceleration, WebKit draws without OpenGL.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Bare</title>
<style>
  body { margin: 0; font-family: sans-serif; background: #f7f7f5; color: #1c1c1c; }
  nav { position: fixed; inset: 0 auto 0 0; width: 220px; background: #22303c; color: #fff; padding: 16px; }
  main { margin-left: 252px; padding: 24px; }
  .card { border: 1px solid #d0d0d0; border-radius: 8px; padding: 16px; margin-bottom: 12px; background: #fff; }
</style></head>
<body>
  <nav><h2>Bare</h2><p>Workbench</p><p>Chat</p><p>Settings</p></nav>
  <main>
    <h1>A small page</h1>
    <div class="card">A bare WebKitGTK window showing a small local page.</div>
    <div class="card"><button>Button</button> <input placeholder="Text"></div>
  </main>
</body>
</html>)HTML";

// The frame after the first animation frame after the load, reported as the desktop window
// reports it, and printed with the time in the same form as its log.
constexpr const char* kPaintedScript = R"JS((() => {
  const report = () => requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.painted.postMessage('')));
  if (document.readyState === 'complete') report();
  else window.addEventListener('load', report, { once: true });
})();)JS";

void on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  static bool reported = false;
  if (reported) return;
  reported = true;
  GDateTime* now = g_date_time_new_now_utc();
  gchar* text = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S.%fZ");
  g_print("%s page painted\n", text);
  g_free(text);
  g_date_time_unref(now);
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKit");
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 760);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_in_world(content, "painted", "bench");
  g_signal_connect(content, "script-message-received::painted", G_CALLBACK(on_painted), nullptr);
  WebKitUserScript* script = webkit_user_script_new_for_world(kPaintedScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, "bench", nullptr,
                                                              nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  for (int i = 1; i < argc; ++i) {
    if (g_strcmp0(argv[i], "--no-acceleration") == 0)
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "file:///");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
