// The desktop window against a bare WebKitGTK window (bench_bare_window, with WebKit's defaults and
// without OpenGL) on the same virtual display: the time from the process's start to its window
// being mapped and to its first frame, and the idle proportional set size of its whole process
// tree after a settle time. Rounds are interleaved (the order turns each round) and medians
// reported. Run through platform/shell/xvfb/run.sh:
//   bench_window_paint [rounds] [settle seconds]
//
// "First frame": both programs run the same script in the page: two animation frames after the
// load event (the second runs once the first frame has been drawn) it posts to the program,
// which writes "<UTC time> page painted" to its output (vumo's log at DEBUG, its default for
// vumo_lib); the first frame counts once that report is there and the window on the display
// shows the drawn page (`shows_page`), since with OpenGL the frame reaches the window later
// than the page's report. The window's mapping is read from the display.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Program {
  std::string label;
  std::string path;
  std::vector<std::string> args;
  bool vumo;  // takes VUMO_DIR
};

struct Run {
  double mapped_s = 0;
  double reported_s = 0;  // the page's own report of its first frame
  double painted_s = 0;   // that frame on the display
  double pss_mib = 0;
  std::map<std::string, double> pss_by_name;
  bool ok = false;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return 0;
  // After ") " come the state and then the parent's pid.
  return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) all.push_back(std::atoi(name.c_str()));
  }
  std::set<pid_t> found{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (pid_t pid : all) {
      if (!found.contains(pid) && found.contains(parent_of(pid))) {
        found.insert(pid);
        grew = true;
      }
    }
  }
  return {found.begin(), found.end()};
}

double pss_kib(pid_t pid) {
  const std::string text = read_text(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
  const auto at = text.find("\nPss:");
  return at == std::string::npos ? 0 : std::atof(text.c_str() + at + 5);
}

std::string comm(pid_t pid) {
  std::string name = read_text(fs::path("/proc") / std::to_string(pid) / "comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The process that shows a top-level window, from its _NET_WM_PID (0 when it names none).
pid_t window_pid(Display* d, Window w) {
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom == None) return 0;
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* prop = nullptr;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &prop) != Success ||
      prop == nullptr)
    return 0;
  const pid_t pid = items == 1 ? static_cast<pid_t>(*reinterpret_cast<unsigned long*>(prop)) : 0;
  XFree(prop);
  return pid;
}

// The shown top-level windows (children of the root, as there is no window manager), bottom first.
std::vector<std::pair<Window, XWindowAttributes>> shown_windows(Display* d) {
  std::vector<std::pair<Window, XWindowAttributes>> shown;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return shown;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) shown.emplace_back(children[i], a);
  }
  if (children != nullptr) XFree(children);
  return shown;
}

// The shown top-level window of a process (GTK's hidden group leader carries the same pid).
Window find_window(Display* d, pid_t pid) {
  for (const auto& [w, a] : shown_windows(d)) {
    if (a.width >= 100 && window_pid(d, w) == pid) return w;
  }
  return 0;
}

// Windows of other programs shown during a run (a keyring prompt, say): where they were, the
// screen may still hold their picture until the window under them draws itself, so those parts
// of the screen are left out when a window's own picture is judged.
struct Ghosts {
  std::vector<XRectangle> parts;  // in screen coordinates

  void note_others(Display* d, pid_t own) {
    for (const auto& [w, a] : shown_windows(d)) {
      const pid_t shown_by = window_pid(d, w);
      if (shown_by == 0 || shown_by == own) continue;
      const XRectangle r{static_cast<short>(a.x), static_cast<short>(a.y),
                         static_cast<unsigned short>(a.width + 2 * a.border_width),
                         static_cast<unsigned short>(a.height + 2 * a.border_width)};
      if (std::none_of(parts.begin(), parts.end(), [&](const XRectangle& p) {
            return p.x == r.x && p.y == r.y && p.width == r.width && p.height == r.height;
          }))
        parts.push_back(r);
    }
  }
  bool hides(int x, int y) const {
    return std::any_of(parts.begin(), parts.end(), [&](const XRectangle& r) {
      return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
    });
  }
};

// Whether the window shows a drawn page: its pixels (outside the ghosts) hold at least 16
// colours, as anti-aliased text gives and an empty or half-drawn window does not. With `shot`,
// the picture is written there as a PPM file, to see what counted as the first frame.
bool shows_page(Display* d, Window w, const Ghosts& ghosts, const std::string& shot) {
  constexpr std::size_t kColours = 16;
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  std::set<unsigned long> colours;
  for (int y = 0; y < img->height && colours.size() < kColours; ++y) {
    for (int x = 0; x < img->width && colours.size() < kColours; ++x) {
      if (!ghosts.hides(a.x + x, a.y + y)) colours.insert(XGetPixel(img, x, y) & 0xffffff);
    }
  }
  const bool drawn = colours.size() >= kColours;
  if (drawn && !shot.empty()) {
    std::ofstream out(shot, std::ios::binary);
    out << "P6\n" << img->width << " " << img->height << "\n255\n";
    for (int y = 0; y < img->height; ++y) {
      for (int x = 0; x < img->width; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        out.put(static_cast<char>((p >> 16) & 0xff)).put(static_cast<char>((p >> 8) & 0xff)).put(static_cast<char>(p & 0xff));
      }
    }
  }
  XDestroyImage(img);
  return drawn;
}

// The time at the start of a log line (2026-12-17T16:20:01.577706Z), in seconds since the epoch.
std::optional<double> line_time(const std::string& line) {
  std::tm t{};
  double seconds = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%lfZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &seconds) != 6)
    return std::nullopt;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<double>(timegm(&t)) + seconds;
}

std::string fmt_offset(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "+%.3f s  ", seconds);
  return text;
}

// The time of the "page painted" line in a log (both programs start their lines with the UTC
// time, as 2026-12-17T16:20:01.577706Z), in seconds since the epoch.
std::optional<double> painted_at(const std::string& log) {
  const auto at = log.find(" page painted");
  if (at == std::string::npos) return std::nullopt;
  const auto line = log.rfind('\n', at);
  return line_time(log.substr(line == std::string::npos ? 0 : line + 1, at));
}

double wall_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void end_tree(pid_t root) {
  const std::vector<pid_t> tree = process_tree(root);
  kill(root, SIGTERM);
  const auto end = Clock::now() + 5s;
  int status = 0;
  while (waitpid(root, &status, WNOHANG) == 0 && Clock::now() < end) std::this_thread::sleep_for(20ms);
  if (waitpid(root, &status, WNOHANG) == 0) {
    kill(root, SIGKILL);
    waitpid(root, &status, 0);
  }
  // What the program started and left behind (its web and network processes) ends with it.
  std::this_thread::sleep_for(200ms);
  for (pid_t pid : tree) {
    if (pid != root && kill(pid, 0) == 0) kill(pid, SIGKILL);
  }
}

Run run_once(Display* d, const Program& program, double settle_s) {
  Run run;
  char pattern[] = "/tmp/window-paint-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) return run;
  const fs::path dir = made;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if ((v.starts_with("VUMO_") && !v.starts_with("VUMO_LOG=")) || v.starts_with("XDG_CACHE_HOME=") || v.starts_with("XDG_DATA_HOME=") ||
        v.starts_with("XDG_CONFIG_HOME="))
      continue;
    env.emplace_back(v);
  }
  // Both start cold: fresh caches and data for WebKit and the program.
  env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  env.push_back("NO_AT_BRIDGE=1");
  if (program.vumo) env.push_back("VUMO_DIR=" + (dir / "vumo").string());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string log = (dir / "log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv{const_cast<char*>(program.path.c_str())};
  for (const std::string& arg : program.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const auto start = Clock::now();
  const double wall_start = wall_now();
  const int spawned = posix_spawn(&pid, program.path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", program.path.c_str(), std::strerror(spawned));
    std::error_code ec;
    fs::remove_all(dir, ec);
    return run;
  }
  const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  // WINDOW_PAINT_SHOTS=DIR keeps each first frame as DIR/<program>-<pid>.ppm and the log beside it.
  const char* shots = std::getenv("WINDOW_PAINT_SHOTS");
  const std::string shot =
      shots == nullptr ? std::string() : (fs::path(shots) / (fs::path(program.path).filename().string() + "-" + std::to_string(pid) + ".ppm")).string();
  Window window = 0;
  Ghosts ghosts;
  bool reported = false;
  bool done = false;
  while (!done && seconds() < 60) {
    if (window == 0 && (window = find_window(d, pid)) != 0) run.mapped_s = seconds();
    ghosts.note_others(d, pid);
    if (!reported) {
      if (const auto at = painted_at(read_text(log))) {
        reported = true;
        run.reported_s = *at - wall_start;
      }
    }
    if (reported && window != 0 && shows_page(d, window, ghosts, shot)) {
      run.painted_s = seconds();
      done = true;
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(5ms);
  }
  if (done) {
    std::this_thread::sleep_for(std::chrono::duration<double>(settle_s));
    for (pid_t p : process_tree(pid)) {
      const double mib = pss_kib(p) / 1024.0;
      run.pss_mib += mib;
      run.pss_by_name[comm(p)] += mib;
    }
    run.ok = true;
  } else {
    std::fprintf(stderr, "%s painted no frame within 60 s; its log:\n%s\n", program.label.c_str(),
                 read_text(log).c_str());
    for (const XRectangle& r : ghosts.parts)
      std::fprintf(stderr, "  another window was at %d,%d %ux%u\n", r.x, r.y, r.width, r.height);
  }
  end_tree(pid);
  std::error_code ec;
  if (!shot.empty()) {
    // The log beside the picture, each timed line led by its time since the start.
    std::ifstream in(log);
    std::ofstream out(fs::path(shot).replace_extension(".log"));
    for (std::string line; std::getline(in, line);) {
      const auto at = line_time(line);
      if (at) out << fmt_offset(*at - wall_start);
      out << line << "\n";
    }
  }
  fs::remove_all(dir, ec);
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const double settle_s = argc > 2 ? std::atof(argv[2]) : 8.0;
  const char* vumo = std::getenv("VUMO_BIN");
  const char* bare = std::getenv("BARE_WINDOW_BIN");
  if (vumo == nullptr || bare == nullptr) {
    std::fprintf(stderr, "VUMO_BIN and BARE_WINDOW_BIN must be set\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "no X display: run under platform/shell/xvfb/run.sh\n");
    return 2;
  }
  // Windows come and go while they are looked at; such errors only mean "gone".
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const std::vector<Program> programs{{"bare window", bare, {}, false},
                                      {"bare window, no GL", bare, {"--no-acceleration"}, false},
                                      {"vumo", vumo, {}, true}};
  std::vector<std::vector<Run>> results(programs.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < programs.size(); ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(round)) % programs.size();
      Run r = run_once(d, programs[i], settle_s);
      if (!r.ok) return 1;
      std::printf("round %d  %-19s mapped %.3f s  page's report %.3f s  first paint %.3f s  idle PSS %.1f MiB (",
                  round + 1, programs[i].label.c_str(), r.mapped_s, r.reported_s, r.painted_s, r.pss_mib);
      const char* sep = "";
      for (const auto& [name, mib] : r.pss_by_name) {
        std::printf("%s%s %.1f", sep, name.c_str(), mib);
        sep = ", ";
      }
      std::printf(")\n");
      std::fflush(stdout);
      results[i].push_back(std::move(r));
    }
  }
  auto medians = [&](std::size_t i) {
    std::vector<double> mapped, paint, pss;
    for (const Run& r : results[i]) {
      mapped.push_back(r.mapped_s);
      paint.push_back(r.painted_s);
      pss.push_back(r.pss_mib);
    }
    return std::array<double, 3>{median(mapped), median(paint), median(pss)};
  };
  const auto own = medians(2);
  std::printf("\nmedians of %d interleaved rounds (settle %.0f s):\n", rounds, settle_s);
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const auto m = medians(i);
    std::printf("  %-19s mapped %.3f s  first paint %.3f s  idle PSS %.1f MiB\n", programs[i].label.c_str(), m[0],
                m[1], m[2]);
  }
  for (std::size_t i = 0; i + 1 < programs.size(); ++i) {
    const auto base = medians(i);
    std::printf("ratios, vumo / %s: first paint %.2fx, idle PSS %.2fx\n", programs[i].label.c_str(), own[1] / base[1],
                own[2] / base[2]);
  }
  XCloseDisplay(d);
  return 0;
}
