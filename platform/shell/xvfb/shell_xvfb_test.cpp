// The real vumo binary on a virtual display and a private session bus: the window, the page's
// first command answer, hiding on close and the tray menu, driven as a desktop would drive them
// (X11 client messages, the indicator's menu over D-Bus).

// gtest first: Xlib's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "test_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class VumoProcess {
 public:
  // `env` entries ("NAME=value") replace the test's own.
  VumoProcess(const std::filesystem::path& dir, const std::filesystem::path& log, std::vector<std::string> env = {}) {
    const char* bin = std::getenv("VUMO_BIN");
    if (bin == nullptr) throw std::runtime_error("VUMO_BIN is not set");
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("VUMO_") || v.starts_with("NO_COLOR=")) continue;
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& own) {
        return v.substr(0, v.find('=') + 1) == std::string_view(own).substr(0, own.find('=') + 1);
      });
      if (!replaced) env_text.emplace_back(v);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    env_text.push_back("VUMO_DIR=" + dir.string());
    env_text.push_back("NO_COLOR=1");
    env_text.push_back("NO_AT_BRIDGE=1");
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>(bin), nullptr};
    if (posix_spawn(&pid_, bin, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~VumoProcess() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return !status_;
  }
  std::optional<int> status() {
    running();
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The shown top-level window of a process, found by its title and _NET_WM_PID.
Window find_window(Display* d, pid_t pid) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XTextProperty title{};
    if (!XGetWMName(d, children[i], &title) || title.value == nullptr) continue;
    const bool titled = std::string_view(reinterpret_cast<char*>(title.value), title.nitems) == "Vumo";
    XFree(title.value);
    if (!titled || pid_atom == None) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* prop = nullptr;
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &prop) == Success &&
        prop != nullptr) {
      // GTK's hidden group leader carries the same title and pid; the window is the one shown.
      XWindowAttributes a;
      if (items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(prop)) == pid &&
          XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) {
        found = children[i];
      }
      XFree(prop);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool mapped(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// Counts the window's pixels near a colour, and writes the picture as a PPM file.
long count_colour(Display* d, Window w, unsigned rgb, const std::filesystem::path& ppm) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return -1;
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img == nullptr) return -1;
  std::ofstream out(ppm, std::ios::binary);
  out << "P6\n" << a.width << " " << a.height << "\n255\n";
  long hits = 0;
  auto near = [](int x, int y) { return std::abs(x - y) <= 12; };
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      out.put(static_cast<char>(r)).put(static_cast<char>(g)).put(static_cast<char>(b));
      if (near(r, (rgb >> 16) & 0xff) && near(g, (rgb >> 8) & 0xff) && near(b, rgb & 0xff)) ++hits;
    }
  }
  XDestroyImage(img);
  return hits;
}

void send_close(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

// The indicator's menu as the panel sees it: the bus name of the process and the item ids.
struct TrayMenu {
  GDBusConnection* bus = nullptr;
  std::string owner;
  std::map<std::string, int> items;  // label → id

  static constexpr const char* kPath = "/org/ayatana/NotificationItem/main/Menu";

  bool find(pid_t pid) {
    if (bus == nullptr) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (names == nullptr) return false;
    GVariantIter* iter;
    const char* name;
    g_variant_get(names, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &name)) {
      if (name[0] != ':') continue;
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                                                nullptr, nullptr);
      if (r == nullptr) continue;
      guint32 p = 0;
      g_variant_get(r, "(u)", &p);
      g_variant_unref(r);
      if (static_cast<pid_t>(p) == pid) owner = name;
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    if (owner.empty()) return false;
    GVariant* layout = g_dbus_connection_call_sync(
        bus, owner.c_str(), kPath, "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    if (layout == nullptr) return false;
    guint32 revision;
    GVariant* root;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* item = g_variant_get_variant(boxed);
      gint32 id;
      GVariant* props;
      GVariant* sub;
      g_variant_get(item, "(i@a{sv}@av)", &id, &props, &sub);
      const char* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) items[label] = id;
      g_variant_unref(props);
      g_variant_unref(sub);
      g_variant_unref(item);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return true;
  }

  bool click(const std::string& label) {
    const auto it = items.find(label);
    if (it == items.end()) return false;
    GVariant* r = g_dbus_connection_call_sync(
        bus, owner.c_str(), kPath, "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", it->second, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    if (r == nullptr) return false;
    g_variant_unref(r);
    return true;
  }

  ~TrayMenu() {
    if (bus != nullptr) g_object_unref(bus);
  }
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The program's main window once it is shown, or 0 after the wait.
Window wait_for_window(Display* display, VumoProcess& vumo) {
  Window window = 0;
  wait_until([&] { return (window = find_window(display, vumo.pid())) != 0 && mapped(display, window); }, 30s);
  return window != 0 && mapped(display, window) ? window : 0;
}

TEST(VumoDesktop, WindowPageAnswerHideAndTrayQuit) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no X display: run under xvfb-run";
  // Windows of other clients come and go while we look at them; such errors only mean "gone".
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  vumo::test::TempDir dir;
  const auto log = dir / "vumo.log";
  VumoProcess vumo(dir.path(), log);
  ASSERT_GT(vumo.pid(), 0);

  const Window window = wait_for_window(display, vumo);
  ASSERT_NE(window, 0u) << slurp(log);

  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(display, window, &attrs));
  EXPECT_EQ(attrs.width, 1120);
  EXPECT_EQ(attrs.height, 760);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display, window, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 780);
  EXPECT_EQ(hints.min_height, 540);
  EXPECT_FALSE(hints.flags & PMaxSize);

  // The node-status dot turns from the idle grey to the light theme's "bad" red once node_status
  // has come back through the dispatcher: no node listens at the default address here.
  const std::filesystem::path shot = std::filesystem::current_path() / "vumo-main-window.ppm";
  long answered = 0;
  EXPECT_TRUE(wait_until([&] { return (answered = count_colour(display, window, 0xb3261e, shot)) > 30; }, 30s))
      << "answered pixels: " << answered << ", screenshot " << shot << "\n"
      << slurp(log);

  const std::string text = slurp(log);
  EXPECT_NE(text.find("INFO vumo_lib: vumo starting config_dir=" + (dir / "config").string() +
                      " data_dir=" + (dir / "data").string()),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\x1b["), std::string::npos) << "NO_COLOR output holds colour codes";

  // Closing hides the window; the program keeps running.
  send_close(display, window);
  EXPECT_TRUE(wait_until([&] { return !mapped(display, window); }, 10s)) << slurp(log);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(vumo.running());

  TrayMenu tray;
  ASSERT_TRUE(wait_until([&] { return tray.find(vumo.pid()); }, 10s)) << slurp(log);
  ASSERT_EQ(tray.items.size(), 2u);
  EXPECT_LT(tray.items.at("Show Vumo"), tray.items.at("Quit Vumo"));  // "show" comes first

  ASSERT_TRUE(tray.click("Show Vumo"));
  EXPECT_TRUE(wait_until([&] { return mapped(display, window); }, 5s));

  ASSERT_TRUE(tray.click("Quit Vumo"));
  ASSERT_TRUE(wait_until([&] { return !vumo.running(); }, 10s)) << slurp(log);
  const auto status = vumo.status();
  ASSERT_TRUE(status && WIFEXITED(*status)) << slurp(log);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  XCloseDisplay(display);
}

// The window shows its page while the backend is still being set up (held here until the test
// lets it go, as a disk or a keyring that answers late would), and the page's calls made
// meanwhile are answered once it is ready.
TEST(VumoDesktop, PageIsShownBeforeTheBackendIsSetUp) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no X display: run under xvfb-run";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  vumo::test::TempDir dir;
  std::filesystem::create_directories(dir / "data");
  std::filesystem::permissions(dir / "data", std::filesystem::perms::owner_all);
  const auto release = dir / "set-up may go on";
  const auto log = dir / "vumo.log";
  VumoProcess vumo(dir.path(), log, {"VUMO_HOLD_SETUP_UNTIL=" + release.string()});
  ASSERT_GT(vumo.pid(), 0);
  const Window window = wait_for_window(display, vumo);
  ASSERT_NE(window, 0u) << slurp(log);
  ASSERT_TRUE(wait_until([&] { return slurp(log).find("page painted") != std::string::npos; }, 30s)) << slurp(log);
  EXPECT_EQ(slurp(log).find("backend set up"), std::string::npos) << slurp(log);
  EXPECT_TRUE(vumo.running());

  std::ofstream(release) << "";
  const std::filesystem::path shot = std::filesystem::current_path() / "vumo-late-backend.ppm";
  long answered = 0;
  EXPECT_TRUE(wait_until([&] { return (answered = count_colour(display, window, 0xb3261e, shot)) > 30; }, 30s))
      << "answered pixels: " << answered << ", screenshot " << shot << "\n"
      << slurp(log);
  EXPECT_NE(slurp(log).find("backend set up"), std::string::npos) << slurp(log);

  ASSERT_EQ(kill(vumo.pid(), SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] { return !vumo.running(); }, 10s)) << slurp(log);
  const auto status = vumo.status();
  ASSERT_TRUE(status && WIFEXITED(*status)) << slurp(log);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  XCloseDisplay(display);
}

// A stop signal ends the program as "Quit Vumo" does: the event loop ends, the exit hook runs and
// the status is 0 (not death by the signal).
TEST(VumoDesktop, StopSignalsEndTheProgramInOrder) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no X display: run under xvfb-run";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  for (const int stop : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stop);
    vumo::test::TempDir dir;
    const auto log = dir / "vumo.log";
    VumoProcess vumo(dir.path(), log);
    ASSERT_GT(vumo.pid(), 0);
    ASSERT_NE(wait_for_window(display, vumo), 0u) << slurp(log);
    ASSERT_EQ(kill(vumo.pid(), stop), 0);
    ASSERT_TRUE(wait_until([&] { return !vumo.running(); }, 10s)) << slurp(log);
    const auto status = vumo.status();
    ASSERT_TRUE(status && WIFEXITED(*status)) << "ended by signal " << (status ? WTERMSIG(*status) : -1);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string text = slurp(log);
    EXPECT_NE(text.find("stop signal received signal=" + std::to_string(stop)), std::string::npos) << text;
    EXPECT_NE(text.find("event loop ended"), std::string::npos) << text;
  }
  XCloseDisplay(display);
}

// A second start on the same data folder runs no second program: it brings the running one's
// hidden window back and ends at once, or, when it cannot reach it, says so and fails.
TEST(VumoDesktop, SecondStartShowsTheRunningWindow) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no X display: run under xvfb-run";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  vumo::test::TempDir dir;
  const auto log = dir / "vumo.log";
  VumoProcess vumo(dir.path(), log);
  ASSERT_GT(vumo.pid(), 0);
  const Window window = wait_for_window(display, vumo);
  ASSERT_NE(window, 0u) << slurp(log);
  send_close(display, window);
  ASSERT_TRUE(wait_until([&] { return !mapped(display, window); }, 10s)) << slurp(log);

  const auto second_log = dir / "second.log";
  VumoProcess second(dir.path(), second_log);
  ASSERT_TRUE(wait_until([&] { return !second.running(); }, 10s)) << slurp(second_log);
  const auto second_status = second.status();
  ASSERT_TRUE(second_status && WIFEXITED(*second_status)) << slurp(second_log);
  EXPECT_EQ(WEXITSTATUS(*second_status), 0) << slurp(second_log);
  EXPECT_TRUE(wait_until([&] { return mapped(display, window); }, 5s)) << slurp(log);
  EXPECT_EQ(slurp(second_log).find("vumo starting"), std::string::npos) << slurp(second_log);

  // Another runtime folder: the running program's socket is out of reach.
  vumo::test::TempDir elsewhere;
  const auto third_log = dir / "third.log";
  VumoProcess third(dir.path(), third_log, {"XDG_RUNTIME_DIR=" + elsewhere.path().string()});
  ASSERT_TRUE(wait_until([&] { return !third.running(); }, 10s)) << slurp(third_log);
  const auto third_status = third.status();
  ASSERT_TRUE(third_status && WIFEXITED(*third_status)) << slurp(third_log);
  EXPECT_NE(WEXITSTATUS(*third_status), 0);
  EXPECT_NE(slurp(third_log).find("Vumo is already running\n"), std::string::npos) << slurp(third_log);

  EXPECT_TRUE(vumo.running());
  EXPECT_TRUE(mapped(display, window));
  XCloseDisplay(display);
}

}  // namespace
