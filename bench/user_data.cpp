// How the commands that go over all of a user's data grow with it: whole vumo-headless processes
// against the fake node on loopback, at 1k, 10k and 100k (and 40k where a goal names it), in one
// run. A timed tool: each figure is the median of several calls, from the request line written
// to the answer line read.
//   chat_search over a history of N messages (every message a hit, so the answer's 50 are picked
//     from all of them): goal <= 40 ms at 100k, and the process's resident memory once idle after
//     ten searches <= 1.3x what it was before them;
//   directory with N registered names and up to 10,000 saved contacts among them, on a fresh
//     process (the first call, which also starts the name log) and repeated, against the node's
//     own `bitnames` transfer (the same request over a kept connection, the body read, nothing
//     parsed): goal <= 3x on the first call, <= 2x repeated, peak resident memory <= 300 MiB;
//   contact_add into a book of N contacts: goal <= 300 ms at 40k;
//   vault_import of a backup of N own names: goal <= 2 s at 40k (one key derivation included).
// The data folders lie under TMPDIR; every save is flushed, so a disk busy with other writers
// shows in the figures (TMPDIR=/dev/shm leaves it out).
// Run: build/bench/bench_user_data [--only=chat_search|directory|contact_add|vault_import] [sizes…]
//      (default: all four at 1000 10000 40000 100000)
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake_node_process.hpp"
#include "test_support.hpp"
#include "vumo/core/backup.hpp"
#include "vumo/core/json.hpp"
#include "vumo/rpc/transport.hpp"
#include "vumo/services/files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vumo;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassphrase = "a passphrase for the bench";
constexpr std::size_t kDirectoryContactsMax = 10'000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A "VmRSS"-style figure of /proc/PID/status in KiB, or -1.
long status_kib(pid_t pid, const char* field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

// User and system CPU time of a process so far, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One vumo-headless on a data folder, driven one call at a time over its standard input and
// output; standard error goes to a file in the folder.
class Headless {
 public:
  explicit Headless(const fs::path& dir) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string err = (dir / "stderr.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("VUMO_") && !v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.emplace_back(v);
    }
    env.push_back("VUMO_DIR=" + dir.string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string());
    env.push_back("VUMO_HEADLESS_KEYCHAIN=file:" + (dir / "keychain.json").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = VUMO_HEADLESS_BIN;
    char* argv[] = {exe.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    line_starting(R"({"event":"keychain-ready")");
  }
  ~Headless() {
    close(in_);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    close(out_);
  }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  pid_t pid() const { return pid_; }

  // The answer line of one call (the whole line); its time in `took_ms`.
  std::string call(const std::string& cmd, const core::Value& args, double* took_ms = nullptr) {
    const int id = ++id_;
    const std::string line = core::Value{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    const auto start = Clock::now();
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = write(in_, line.data() + done, line.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    std::string answer = line_starting(fmt::format(R"({{"id":{},)", id));
    if (took_ms) *took_ms = ms_since(start);
    return answer;
  }

  static bool ok(const std::string& answer) { return answer.find(R"(,"ok":)") != std::string::npos; }

 private:
  std::string line_starting(const std::string& prefix) {
    // Only what came since the last look is searched for the line's end: a listing of many MB
    // arrives in many reads.
    std::size_t scanned = 0;
    for (;;) {
      std::size_t end;
      while ((end = pending_.find('\n', scanned)) != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        scanned = 0;
        if (line.starts_with(prefix)) return line;
      }
      scanned = pending_.size();
      char buffer[1 << 16];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) {
        std::fprintf(stderr, "vumo-headless ended before answering (%s)\n", prefix.c_str());
        std::exit(1);
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int id_ = 0;
  std::string pending_;
};

// A data folder whose settings point at `node_url`.
std::unique_ptr<test::TempDir> data_folder(const std::string& node_url) {
  auto dir = std::make_unique<test::TempDir>();
  fs::create_directories(dir->path() / "config");
  std::ofstream(dir->path() / "config" / "settings.json") << core::Value{{"node", {{"url", node_url}}}}.dump();
  return dir;
}

fs::path write_bundle(const fs::path& path, const core::Bundle& bundle) {
  auto sealed = core::write_backup(bundle, kPassphrase);
  if (!sealed || !app::write_via_tmp(path, std::string(sealed->begin(), sealed->end()))) {
    std::fprintf(stderr, "cannot write the backup %s\n", path.c_str());
    std::exit(1);
  }
  return path;
}

std::string registered_name(std::size_t i) { return "name" + std::to_string(i); }

core::Bundle contacts_bundle(std::size_t count) {
  core::Bundle b;
  b.exported_at_ms = 1'790'000'000'000;
  for (std::size_t i = 0; i < count; ++i) {
    core::Contact c;
    c.name = registered_name(i);
    c.seq_id = std::to_string(i + 1);
    c.note = i % 5 == 0 ? "met at the fair" : "";
    c.added_at_ms = b.exported_at_ms - i;
    b.contacts.contacts.emplace(c.name, c);
  }
  return b;
}

// N messages over 100 conversations; every text holds "message", one in twenty is not ASCII.
core::Bundle history_bundle(std::size_t count) {
  core::Bundle b;
  b.exported_at_ms = 1'790'000'000'000;
  for (std::size_t i = 0; i < count; ++i) {
    core::Message m;
    m.id = "m-" + std::to_string(i);
    m.from_me = i % 2 == 1;
    m.text = i % 20 == 0 ? fmt::format("Grüße, Message {} — bis später", i)
                         : fmt::format("Message {} of the conversation, with a few more words in it", i);
    m.at_ms = b.exported_at_ms - (count - i) * 1000 + (i % 7);
    m.sealed = true;
    b.history.conversations[fmt::format("peer{:03}", i % 100)].messages.push_back(std::move(m));
  }
  return b;
}

core::Bundle names_bundle(std::size_t count) {
  core::Bundle b;
  b.exported_at_ms = 1'790'000'000'000;
  b.own_names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) b.own_names.push_back("own" + std::to_string(i));
  return b;
}

core::Value import_args(const fs::path& backup) { return {{"path", backup.string()}, {"passphrase", kPassphrase}}; }

void import_or_fail(Headless& h, const fs::path& backup) {
  const std::string answer = h.call("vault_import", import_args(backup));
  if (!Headless::ok(answer)) {
    std::fprintf(stderr, "vault_import failed: %.300s\n", answer.c_str());
    std::exit(1);
  }
}

// One node method over a kept connection: the transfer alone, the body read, not parsed.
class NodeTransfer {
 public:
  NodeTransfer(const std::string& url, const std::string& method)
      : curl_(curl_easy_init()), request_(R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":[]})") {
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request_.c_str());
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* body) {
      static_cast<std::string*>(body)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~NodeTransfer() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  // Milliseconds of one transfer; the body's size in `bytes`.
  double once(std::size_t* bytes) {
    body_.clear();
    const auto start = Clock::now();
    if (curl_easy_perform(curl_) != CURLE_OK) std::abort();
    const double took = ms_since(start);
    *bytes = body_.size();
    return took;
  }

 private:
  CURL* curl_;
  std::string request_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

struct Row {
  std::size_t n;
  std::map<std::string, std::string> cells;
};

void print_table(const std::vector<std::string>& columns, const std::vector<Row>& rows) {
  std::printf("%10s", "N");
  for (const auto& c : columns) std::printf("  %22s", c.c_str());
  std::printf("\n");
  for (const auto& r : rows) {
    std::printf("%10zu", r.n);
    for (const auto& c : columns) {
      auto it = r.cells.find(c);
      std::printf("  %22s", it == r.cells.end() ? "-" : it->second.c_str());
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

// --- the four measurements ---

void chat_search_at(std::size_t n, const std::string& node_url, Row& row) {
  auto dir = data_folder(node_url);
  {
    Headless h(dir->path());
    import_or_fail(h, write_bundle(dir->path() / "history.vumobak", history_bundle(n)));
  }
  // A fresh process that opened the history from disk, as after a restart.
  Headless h(dir->path());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = status_kib(h.pid(), "VmRSS");
  std::vector<double> times;
  for (int i = 0; i < 10; ++i) {
    double took = 0;
    const std::string answer = h.call("chat_search", {{"query", i % 2 ? "MESSAGE" : "message"}}, &took);
    if (!Headless::ok(answer)) std::exit(1);
    times.push_back(took);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = status_kib(h.pid(), "VmRSS");
  row.cells["search ms"] = fmt::format("{:.1f}", median(times));
  row.cells["search max ms"] = fmt::format("{:.1f}", *std::max_element(times.begin(), times.end()));
  row.cells["idle RSS MiB"] = fmt::format("{:.0f}->{:.0f}", before / 1024.0, after / 1024.0);
  row.cells["RSS after/before"] = fmt::format("{:.2f}x", static_cast<double>(after) / static_cast<double>(before));
}

void directory_at(std::size_t n, const std::string& node_url, Row& row) {
  auto dir = data_folder(node_url);
  {
    Headless h(dir->path());
    import_or_fail(h, write_bundle(dir->path() / "contacts.vumobak", contacts_bundle(std::min(n, kDirectoryContactsMax))));
  }
  NodeTransfer transfer(node_url, "bitnames");
  NodeTransfer outputs(node_url, "get_wallet_utxos");
  std::vector<double> bare;
  std::size_t bytes = 0;
  for (int i = 0; i < 5; ++i) bare.push_back(transfer.once(&bytes));
  const double bare_ms = median(bare);

  Headless h(dir->path());
  double first = 0;
  std::string answer = h.call("directory", core::Value::object(), &first);
  if (!Headless::ok(answer)) {
    std::fprintf(stderr, "directory failed: %.300s\n", answer.c_str());
    std::exit(1);
  }
  std::vector<double> again;
  const double cpu_before = cpu_ms(h.pid());
  for (int i = 0; i < 5; ++i) {
    double took = 0;
    answer = h.call("directory", core::Value::object(), &took);
    if (!Headless::ok(answer)) std::exit(1);
    again.push_back(took);
    bare.push_back(transfer.once(&bytes));  // interleaved, so a busy spell falls on both sides
  }
  const double cpu_each = (cpu_ms(h.pid()) - cpu_before) / 5;
  const double bare_all = median(bare);
  // The other call the listing makes, for the floor of both together.
  std::vector<double> held;
  std::size_t held_bytes = 0;
  for (int i = 0; i < 5; ++i) held.push_back(outputs.once(&held_bytes));
  row.cells["bitnames ms"] = fmt::format("{:.0f} ({:.1f} MB)", bare_all, bytes / 1e6);
  row.cells["dir first ms"] = fmt::format("{:.0f} ({:.2f}x)", first, first / bare_ms);
  row.cells["+utxos ms"] = fmt::format("{:.0f}", median(held));
  row.cells["dir cpu ms"] = fmt::format("{:.0f}", cpu_each);
  row.cells["dir again ms"] = fmt::format("{:.0f} ({:.2f}x)", median(again), median(again) / bare_all);
  row.cells["dir peak MiB"] = fmt::format("{:.0f}", status_kib(h.pid(), "VmHWM") / 1024.0);
  row.cells["reply MB"] = fmt::format("{:.1f}", answer.size() / 1e6);
}

void contact_add_at(std::size_t n, const std::string& node_url, Row& row) {
  auto dir = data_folder(node_url);
  Headless h(dir->path());
  import_or_fail(h, write_bundle(dir->path() / "contacts.vumobak", contacts_bundle(n)));
  std::vector<double> times;
  for (std::size_t i = 0; i < 7; ++i) {
    double took = 0;
    const std::string answer =
        h.call("contact_add", {{"name", registered_name(n + i)}, {"note", "added by the bench"}}, &took);
    if (!Headless::ok(answer)) {
      std::fprintf(stderr, "contact_add failed: %.300s\n", answer.c_str());
      std::exit(1);
    }
    times.push_back(took);
  }
  row.cells["contact_add ms"] = fmt::format("{:.1f}", median(times));
}

void vault_import_at(std::size_t n, const std::string& node_url, Row& row) {
  auto dir = data_folder(node_url);
  const fs::path backup = write_bundle(dir->path() / "names.vumobak", names_bundle(n));
  std::vector<double> times;
  for (int round = 0; round < 3; ++round) {
    auto fresh = data_folder(node_url);
    Headless h(fresh->path());
    double took = 0;
    const std::string answer = h.call("vault_import", import_args(backup), &took);
    if (!Headless::ok(answer) || answer.find(fmt::format(R"("names_added":{})", n)) == std::string::npos) {
      std::fprintf(stderr, "vault_import failed: %.300s\n", answer.c_str());
      std::exit(1);
    }
    times.push_back(took);
  }
  row.cells["vault_import ms"] = fmt::format("{:.0f}", median(times));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--only=")) only = arg.substr(7);
    else sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  const auto runs = [&](std::string_view what) { return only.empty() || only == what; };
  if (sizes.empty()) sizes = {1'000, 10'000, 40'000, 100'000};
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // One node per size for the directory; the largest also serves every contact_add lookup.
  const std::size_t largest = *std::max_element(sizes.begin(), sizes.end());
  std::map<std::size_t, std::unique_ptr<test::FakeNodeProcess>> nodes;
  for (std::size_t n : sizes) {
    auto fake = std::make_unique<test::FakeNodeProcess>(BITNAMES_FAKE_PATH);
    auto client = rpc::build_rpc_client(rpc::rpc_endpoint(fake->url("/")).value()).value();
    // Ten more than the size: the names contact_add saves come after the book's.
    const std::size_t names = n == largest ? n + 10 : n;
    if (!rpc::call_value(*client, "fake_names", core::Value{{"count", names}, {"prefix", "name"}})) return 1;
    nodes.emplace(n, std::move(fake));
  }
  const std::string big_node = nodes.at(largest)->url("/");

  std::vector<Row> rows;
  for (std::size_t n : sizes) {
    Row row{n, {}};
    std::fprintf(stderr, "N = %zu\n", n);
    if (runs("chat_search")) chat_search_at(n, big_node, row);
    if (runs("directory")) directory_at(n, nodes.at(n)->url("/"), row);
    if (runs("contact_add")) contact_add_at(n, big_node, row);
    if (runs("vault_import")) vault_import_at(n, big_node, row);
    rows.push_back(std::move(row));
  }
  std::printf("\nGoals at 100k: chat_search <= 40 ms, idle RSS after/before <= 1.3x; directory <= 3x bitnames "
              "first, <= 2x again, peak <= 300 MiB.\nAt 40k: contact_add <= 300 ms; vault_import <= 2000 ms.\n\n");
  print_table({"search ms", "search max ms", "idle RSS MiB", "RSS after/before"}, rows);
  std::printf("\n");
  print_table({"bitnames ms", "+utxos ms", "dir first ms", "dir again ms", "dir cpu ms", "dir peak MiB", "reply MB"}, rows);
  std::printf("\n");
  print_table({"contact_add ms", "vault_import ms"}, rows);
  curl_global_cleanup();
  return 0;
}
