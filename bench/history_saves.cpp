// What saving and opening the chat history costs as it grows, at 1k, 10k and 100k stored
// messages (ten conversations), in one run. A timed tool; every figure is a median.
//   the save of a received message (AppState::file_received) and of a sent one
//     (AppState::save_sent), the save itself with no node call: goal <= 5 ms at 100k. The
//     median is an append to the journal; the mean and the 99th percentile include the folds
//     of the journal into chat.vault. Beside it, the cost of sealing the whole history once,
//     which is what every save cost before the journal;
//   opening the history in process: chat.vault alone (after an orderly exit), chat.vault with a
//     journal just short of being folded, and chat.vault read as before the journal;
//   vumo-headless started on such a data folder until its "keychain-ready" event (the history is
//     open then), and the same for the build named by --baseline=PATH (a vumo-headless of an
//     earlier commit) on a copy of the same folder: goal <= 1.2x at 100k.
// The folders lie under TMPDIR; every save is flushed (TMPDIR=/dev/shm leaves the disk out).
// Run: build/bench/bench_history_saves [--baseline=PATH] [sizes…]   (default 1000 10000 100000)
#include <fcntl.h>
#include <poll.h>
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_support.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/app/storage/history_store.hpp"
#include "vumo/app/storage/vault.hpp"
#include "vumo/headless/file_credential_store.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vumo;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kConversations = 10;
constexpr int kSaves = 300;
constexpr int kOpens = 5;
constexpr int kStarts = 7;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Spread {
  double median = 0, p99 = 0, mean = 0;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Spread s;
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  for (double x : v) s.mean += x;
  s.mean /= static_cast<double>(v.size());
  return s;
}

double median(std::vector<double> v) { return spread(std::move(v)).median; }

core::Message bench_message(std::uint64_t i, bool mine) {
  core::Message m;
  m.id = fmt::format("{}-{:016}", 1'700'000'000'000 + i, i);
  m.from_me = mine;
  m.text = fmt::format("message {} of a long history, with a sentence or two of ordinary text in it", i);
  m.at_ms = 1'700'000'000'000 + i;
  m.sealed = true;
  return m;
}

core::History bench_history(std::size_t n) {
  core::History h;
  for (std::size_t i = 0; i < n; ++i)
    h.conversations[fmt::format("peer{}", i % kConversations)].messages.push_back(bench_message(i, i % 3 == 0));
  return h;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  std::exit(1);
}

struct InProcess {
  Spread received, sent;
  double whole_seal = 0;
  double open_vault = 0, open_with_journal = 0, open_as_before = 0;
};

InProcess measure_in_process(std::size_t n) {
  InProcess out;
  test::TempDir dir;
  const fs::path config = dir.path() / "config", data = dir.path() / "data";
  fs::create_directories(config);
  fs::create_directories(data);
  app::VaultKey key{};
  key.fill(5);
  const core::History seeded = bench_history(n);
  {
    app::HistoryStore writer(data / app::kHistoryVault, data / app::kHistoryJournal);
    if (!writer.rewrite(key, seeded)) fail("cannot write chat.vault");
  }
  std::vector<double> whole;
  for (int i = 0; i < kOpens; ++i) {
    const auto start = Clock::now();
    if (!app::seal_history_vault(key, dir.path() / "whole.vault", seeded)) fail("cannot seal the whole history");
    whole.push_back(ms_since(start));
  }
  out.whole_seal = median(whole);

  auto state = std::make_shared<app::AppState>(config, data, nullptr, "app.vumo.Vumo.bench", app::NodeSecret{}, key, true);
  state->unlock_state(key);
  if (state->history_snapshot().conversations.size() != kConversations) fail("the history did not open");
  std::vector<double> received, sent;
  for (int i = 0; i < kSaves; ++i) {
    core::Message m = bench_message(n + 2 * static_cast<std::uint64_t>(i), false);
    const auto start = Clock::now();
    if (!state->file_received("peer1", std::move(m), std::nullopt)) fail("file_received failed");
    received.push_back(ms_since(start));
    const core::Message mine = bench_message(n + 2 * static_cast<std::uint64_t>(i) + 1, true);
    const auto start_sent = Clock::now();
    if (!state->save_sent("peer2", mine)) fail("save_sent failed");
    sent.push_back(ms_since(start_sent));
  }
  out.received = spread(received);
  out.sent = spread(sent);

  // A journal just short of its fold: a quarter of chat.vault (at least 256 KiB) of records.
  state->fold_history_journal();
  const auto vault_size = fs::file_size(data / app::kHistoryVault);
  const std::uint64_t share = std::max<std::uint64_t>(app::HistoryStore::kCompactAfter, vault_size / 4);
  auto timed_open = [&](auto open) {
    std::vector<double> t;
    for (int i = 0; i < kOpens; ++i) {
      const auto start = Clock::now();
      open();
      t.push_back(ms_since(start));
    }
    return median(t);
  };
  out.open_vault = timed_open([&] {
    app::HistoryStore s(data / app::kHistoryVault, data / app::kHistoryJournal);
    if (!s.open(key)) fail("cannot open the history");
  });
  out.open_as_before = timed_open([&] {
    if (!app::open_history_vault(key, data / app::kHistoryVault)) fail("cannot open chat.vault");
  });
  {
    app::HistoryStore s(data / app::kHistoryVault, data / app::kHistoryJournal);
    auto opened = s.open(key);
    if (!opened || !*opened) fail("cannot open the history");
    core::History h = std::move(**opened);
    for (std::uint64_t i = 0; s.journal_bytes() + 400 < share; ++i) {
      core::history_record(h, "peer3", bench_message(10 * n + i, true));
      if (!s.save_appended(key, "peer3", h.conversations.at("peer3").messages.back(), h)) fail("cannot append");
      if (s.journal_bytes() == 0) fail("the journal was folded before its share");
    }
  }
  out.open_with_journal = timed_open([&] {
    app::HistoryStore s(data / app::kHistoryVault, data / app::kHistoryJournal);
    if (!s.open(key)) fail("cannot open the history");
  });
  return out;
}

// A data folder for vumo-headless whose chat.vault holds `n` messages under the key its file
// keychain holds.
void make_headless_folder(const fs::path& dir, std::size_t n) {
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "config");
  headless::FileCredentialStore store(dir / "keychain.json");
  auto key = app::load_or_create_vault_key(store, app::credential_service_name_for(dir.string()));
  if (!key) fail("cannot make the vault key");
  if (!app::seal_history_vault(*key, dir / "data" / app::kHistoryVault, bench_history(n))) fail("cannot seal chat.vault");
}

// One start of `binary` on `dir`: milliseconds to its "keychain-ready" event; with `probe`, also
// the answer time of a lock_status sent as that event is read, the time to "chat-ready" (the
// peer-to-peer endpoint bound on loopback, so chat starts) and the bytes the process had read
// by then (/proc/PID/io rchar), to tell how often chat.vault was read.
struct Start {
  double keychain_ms = -1, lock_status_ms = -1, chat_ready_ms = -1;
  double read_bytes = -1;
};

double bytes_read(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);)
    if (line.starts_with("rchar: ")) return std::strtod(line.c_str() + 7, nullptr);
  return -1;
}

Start start_headless(const std::string& binary, const fs::path& dir, bool probe) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  std::vector<std::string> env = {"VUMO_DIR=" + dir.string(), "VUMO_HEADLESS_KEYCHAIN=file:" + (dir / "keychain.json").string(),
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(), "VUMO_LOG=warn"};
  if (probe) env.push_back("VUMO_HEADLESS_P2P_BIND=127.0.0.1:0");
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = binary;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) fail("cannot start " + binary);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(in[0]);
  std::string seen;
  Start r;
  Clock::time_point asked;
  char buffer[4096];
  const auto done = [&] { return r.keychain_ms >= 0 && (!probe || (r.lock_status_ms >= 0 && r.chat_ready_ms >= 0)); };
  while (!done()) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 60'000) <= 0) break;
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(got));
    if (r.keychain_ms < 0 && seen.find("\"keychain-ready\"") != std::string::npos) {
      r.keychain_ms = ms_since(start);
      if (probe) {
        static constexpr std::string_view kAsk = "{\"id\":1,\"cmd\":\"lock_status\",\"args\":{}}\n";
        asked = Clock::now();
        if (write(in[1], kAsk.data(), kAsk.size()) != static_cast<ssize_t>(kAsk.size())) fail("cannot write");
      }
    }
    if (probe && r.lock_status_ms < 0 && seen.find("{\"id\":1,") != std::string::npos) r.lock_status_ms = ms_since(asked);
    if (probe && r.chat_ready_ms < 0 && seen.find("\"chat-ready\"") != std::string::npos) {
      r.chat_ready_ms = ms_since(start);
      r.read_bytes = bytes_read(pid);
    }
  }
  close(in[1]);  // an orderly end
  while (read(out[0], buffer, sizeof buffer) > 0) {
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!done()) fail(binary + " gave no keychain-ready event, no answer or no chat-ready");
  return r;
}

double start_to_history(const std::string& binary, const fs::path& dir) {
  return start_headless(binary, dir, false).keychain_ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> baseline;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--baseline=")) baseline = arg.substr(11);
    else sizes.push_back(std::strtoull(arg.c_str(), nullptr, 10));
  }
  if (sizes.empty()) sizes = {1000, 10000, 100000};

  std::printf("%8s | %-28s | %-28s | %10s | %8s %8s %8s\n", "messages", "save received ms (med/p99/mean)",
              "save sent ms (med/p99/mean)", "whole seal", "open", "+journal", "before");
  for (const std::size_t n : sizes) {
    const InProcess r = measure_in_process(n);
    std::printf("%8zu | %8.3f %8.3f %8.3f   | %8.3f %8.3f %8.3f   | %10.2f | %8.2f %8.2f %8.2f\n", n, r.received.median,
                r.received.p99, r.received.mean, r.sent.median, r.sent.p99, r.sent.mean, r.whole_seal, r.open_vault,
                r.open_with_journal, r.open_as_before);
    std::fflush(stdout);
  }

  std::printf("\nstart of vumo-headless to an open history, ms (median of %d)\n", kStarts);
  std::printf("%8s | %10s | %10s | %6s\n", "messages", "this", "baseline", "ratio");
  for (const std::size_t n : sizes) {
    test::TempDir dir;
    make_headless_folder(dir.path() / "ours", n);
    std::vector<double> ours, theirs;
    // A folder of its own: the keychain entry is named after the folder.
    if (baseline) make_headless_folder(dir.path() / "theirs", n);
    for (int i = 0; i < kStarts; ++i) {
      // Taken in turn, so a busy moment of the machine falls on both.
      ours.push_back(start_to_history(VUMO_HEADLESS_BIN, dir.path() / "ours"));
      if (baseline) theirs.push_back(start_to_history(*baseline, dir.path() / "theirs"));
    }
    const double a = median(ours);
    if (baseline) {
      const double b = median(theirs);
      std::printf("%8zu | %10.1f | %10.1f | %6.2f\n", n, a, b, a / b);
    } else {
      std::printf("%8zu | %10.1f | %10s | %6s\n", n, a, "-", "-");
    }
    std::fflush(stdout);
  }

  std::printf("\nlock_status sent as \"keychain-ready\" is read (goal <= 50 ms at 100k), and chat.vault's reads up\n"
              "to \"chat-ready\" (bytes the process read / chat.vault's size; goal: read once), median of %d\n",
              kStarts);
  std::printf("%8s | %14s | %14s | %14s | %10s\n", "messages", "lock_status ms", "keychain ms", "chat-ready ms",
              "reads");
  bool under = false;
  for (const std::size_t n : sizes) {
    test::TempDir dir;
    make_headless_folder(dir.path() / "ours", n);
    const double vault = static_cast<double>(fs::file_size(dir.path() / "ours" / "data" / app::kHistoryVault));
    std::vector<double> answer, keychain, chat, reads;
    for (int i = 0; i < kStarts; ++i) {
      const Start r = start_headless(VUMO_HEADLESS_BIN, dir.path() / "ours", true);
      answer.push_back(r.lock_status_ms);
      keychain.push_back(r.keychain_ms);
      chat.push_back(r.chat_ready_ms);
      reads.push_back(r.read_bytes / vault);
    }
    const bool short_of = n >= 100'000 && (median(answer) > 50.0 || median(reads) >= 2.0);
    under = under || short_of;
    std::printf("%8zu | %14.1f | %14.1f | %14.1f | %10.2f%s\n", n, median(answer), median(keychain), median(chat),
                median(reads), short_of ? "  UNDER" : "");
    std::fflush(stdout);
  }
  return under ? 2 : 0;
}
