// What the node client's kept connections and the streamed file hash buy, each against its peer
// in the same run, the fake node on loopback:
//   contacts_overview of 1k / 10k / 100k contacts (one lookup each, in batches) against one
//   `bitnames` listing of as many names (goal at 10k: <= 5x);
//   notepad_sign (its lookup and signature through the command table, one long-lived state)
//   against the same two node calls made by bare libcurl on a kept connection, one easy handle
//   with its options set once (goal >= 0.8x their rate), and beside them the two calls through
//   the node client;
//   file_sign of 1 / 16 / 255 MiB as a vumo-headless process against `b3sum --no-mmap` over the
//   same file (goal at 255 MiB: >= 1.0x its speed, peak resident memory <= 32 MiB);
//   vumo-headless from its start to its first answer (goal: median <= 30 ms), beside /bin/true
//   started the same way.
// Rounds are interleaved at random; ratios come from medians.
// Run: build/bench/bench_node_connections
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fake_node_process.hpp"
#include "ratio_reporter.hpp"
#include "test_support.hpp"
#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/core/address_book.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/json.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/rpc/transport.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vumo;

constexpr std::size_t kBookSizes[] = {1'000, 10'000, 100'000};
constexpr std::uint64_t kFileSizes[] = {1ull << 20, 16ull << 20, 255ull << 20};

rpc::RpcClientRef kept_client(const std::string& url) {
  auto ep = rpc::rpc_endpoint(url).value();
  ep.timeout = std::chrono::seconds(60);
  return rpc::build_rpc_client(std::move(ep)).value();
}

// One fake node holding `n` registered names, and a state whose address book holds them all.
struct Book {
  std::unique_ptr<test::FakeNodeProcess> fake;
  std::unique_ptr<test::TempDir> dir;
  rpc::RpcClientRef client;
  std::shared_ptr<app::AppState> state;

  explicit Book(std::size_t n) {
    fake = std::make_unique<test::FakeNodeProcess>(BITNAMES_FAKE_PATH);
    client = kept_client(fake->url("/w"));
    (void)rpc::call_value(*client, "fake_names", core::Value{{"count", n}, {"prefix", "friend"}});
    // The node's log of calls would hold every lookup of every pass.
    (void)rpc::call_value(*client, "fake_log", core::Value{{"keep", false}});
    dir = std::make_unique<test::TempDir>();
    const fs::path config = dir->path() / "config", data = dir->path() / "data";
    fs::create_directories(config);
    fs::create_directories(data);
    std::ofstream(config / "settings.json") << core::Value{{"node", {{"url", fake->url("/w")}, {"timeout_secs", 60}}}}.dump();
    app::VaultKey key{};
    key[0] = 7;
    state = std::make_shared<app::AppState>(config, data, nullptr, "app.vumo.Vumo.bench", app::NodeSecret{}, key, true);
    const auto added = state->update_contacts([&](core::AddressBook& book) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::string name = fmt::format("friend{}", i);
        book.contacts.emplace(name, core::contact_from_name({name, "0", std::nullopt, std::nullopt}, "", 1));
      }
    });
    if (!added) std::fprintf(stderr, "cannot fill the address book: %s\n", added.error().message.c_str());
  }
};

Book& book(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Book>> books;
  auto& b = books[n];
  if (!b) b = std::make_unique<Book>(n);
  return *b;
}

const app::CommandTable& table() {
  static const app::CommandTable t = app::build_command_table();
  return t;
}

// The command through the table as the page calls it; the reply's length, 0 when it failed.
std::size_t command(const std::shared_ptr<app::AppState>& state, const std::string& name, const std::string& args) {
  const app::CommandContext context{state, nullptr, nullptr, nullptr};
  const auto index = app::find_command(name);
  if (!index) return 0;
  const app::CommandCall call{name, core::json_parse(args).value(), nullptr};
  const app::CommandAnswer answer = table().handler(*index)(call, context);
  return answer.ok ? answer.json.size() : 0;
}

void BM_contacts_overview(benchmark::State& state, std::size_t n) {
  Book& b = book(n);
  for (auto _ : state)
    if (command(b.state, "contacts_overview", "{}") == 0) {
      state.SkipWithError("contacts_overview failed");
      break;
    }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_bitnames_listing(benchmark::State& state, std::size_t n) {
  Book& b = book(n);
  for (auto _ : state) {
    auto names = rpc::bitnames(*b.client);
    if (!names || names->size() != n) {
      state.SkipWithError("bitnames failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The signer's wallet and name, and a state that signs through it.
struct Signer {
  std::unique_ptr<test::FakeNodeProcess> fake;
  std::unique_ptr<test::TempDir> dir;
  rpc::RpcClientRef client;
  std::shared_ptr<app::AppState> state;
  std::string svk;
  static constexpr const char* kText = "The meeting moves to Thursday at ten.";

  Signer() {
    fake = std::make_unique<test::FakeNodeProcess>(BITNAMES_FAKE_PATH);
    client = kept_client(fake->url("/w"));
    svk = rpc::get_new_verifying_key(*client).value();
    (void)rpc::call_value(*client, "fake_name",
                          core::Value{{"name", "me"}, {"record", {{"signing_pubkey", svk}}}, {"path", "/w"}});
    (void)rpc::call_value(*client, "fake_log", core::Value{{"keep", false}});
    dir = std::make_unique<test::TempDir>();
    const fs::path config = dir->path() / "config", data = dir->path() / "data";
    fs::create_directories(config);
    fs::create_directories(data);
    std::ofstream(config / "settings.json") << core::Value{{"node", {{"url", fake->url("/w")}}}}.dump();
    state = std::make_shared<app::AppState>(config, data, nullptr, "app.vumo.Vumo.bench", app::NodeSecret{},
                                            std::nullopt, false);
  }
};

Signer& signer() {
  static Signer s;
  return s;
}

void BM_notepad_sign(benchmark::State& state) {
  const std::string args = core::Value{{"signer", "me"}, {"text", Signer::kText}}.dump();
  for (auto _ : state)
    if (command(signer().state, "notepad_sign", args) == 0) {
      state.SkipWithError("notepad_sign failed");
      break;
    }
}

// The node's own rate for the same work: the lookup of the name and the signature, on one client
// that keeps its connection.
void BM_node_lookup_and_sign_kept(benchmark::State& state) {
  rpc::RpcClient& client = *signer().client;
  const std::string body = core::armor_signed_body(Signer::kText);
  const core::Hash32 hash = core::blake3_hash(std::string_view("me"));
  for (auto _ : state) {
    auto record = rpc::bitname_data(client, hash);
    auto signature = rpc::sign_arbitrary_msg(client, signer().svk, body);
    if (!record || !signature) {
      state.SkipWithError("node call failed");
      break;
    }
  }
}

// The yardstick: the same two requests by libcurl alone, on one easy handle that keeps its
// connection and options, only the body changing between calls.
void BM_node_two_calls_bare_curl(benchmark::State& state) {
  const std::string body = core::armor_signed_body(Signer::kText);
  const core::Hash32 hash = core::blake3_hash(std::string_view("me"));
  const auto lookup = rpc::bitname_data_call(hash);
  const std::string requests[] = {
      rpc::rpc_request_text(1, lookup.method, lookup.params),
      rpc::rpc_request_text(2, "sign_arbitrary_msg", core::Value::array({signer().svk, body})),
  };
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  const std::string url = signer().fake->url("/w");
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  for (auto _ : state) {
    for (const auto& request : requests) {
      answer.clear();
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
      long status = 0;
      if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
          status != 200 || answer.find("\"result\"") == std::string::npos) {
        state.SkipWithError("node call failed");
        break;
      }
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}

// ---- whole processes ----

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input, when piped
  int out = -1;  // its standard output, when piped
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipes) {
  Child c;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&c.pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pipes) {
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    c.in = in_pipe[1];
    c.out = out_pipe[0];
  }
  return c;
}

// Waits for the child; -1 when it did not exit with 0.
long reap(const Child& c) {
  int status = 0;
  struct rusage usage {};
  if (::wait4(c.pid, &status, 0, &usage) != c.pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

// A field of /proc/PID/status in KiB, -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// The first line the child writes.
std::string first_line(int fd) {
  std::string line;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

struct Files {
  fs::path dir = fs::temp_directory_path() / "vumo-bench-node-connections";
  std::unique_ptr<test::TempDir> vumo;
  std::map<std::uint64_t, fs::path> by_size;
  std::map<std::string, long> peak_kib;  // the largest peak of each benchmark's runs

  Files() {
    fs::create_directories(dir);
    const core::Bytes block = core::random_bytes(1 << 20);
    for (const std::uint64_t size : kFileSizes) {
      const fs::path p = dir / fmt::format("file-{}", size);
      std::error_code ec;
      if (fs::file_size(p, ec) != size) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        for (std::uint64_t done = 0; done < size; done += block.size())
          out.write(reinterpret_cast<const char*>(block.data()),
                    static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
      }
      by_size[size] = p;
    }
    vumo = std::make_unique<test::TempDir>();
    fs::create_directories(vumo->path() / "config");
    std::ofstream(vumo->path() / "config" / "settings.json")
        << core::Value{{"node", {{"url", signer().fake->url("/w")}}}}.dump();
  }
  std::vector<std::string> headless_env() const {
    return {"VUMO_DIR=" + vumo->path().string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
  }
};

Files& files() {
  static Files f;
  return f;
}

void note_peak(const std::string& name, long kib) {
  auto& peak = files().peak_kib[name];
  peak = std::max(peak, kib);
}

void BM_b3sum_no_mmap(benchmark::State& state, std::uint64_t size) {
  const std::string path = files().by_size.at(size).string();
  for (auto _ : state) {
    const Child c = spawn({"/usr/bin/b3sum", "--no-mmap", path}, {}, false);
    if (c.pid <= 0 || reap(c) < 0) {
      state.SkipWithError("b3sum failed (is it installed?)");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// One vumo-headless process for one call, as each b3sum run is one process.
void BM_headless_file_sign(benchmark::State& state, std::uint64_t size) {
  const std::string request =
      core::Value{{"id", 1}, {"cmd", "file_sign"}, {"args", {{"signer", "me"}, {"path", files().by_size.at(size).string()}}}}
          .dump() +
      "\n";
  for (auto _ : state) {
    const Child c = spawn({VUMO_HEADLESS_BIN}, files().headless_env(), true);
    if (c.pid <= 0 || ::write(c.in, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("cannot start vumo-headless");
      break;
    }
    std::string line;
    while (!(line = first_line(c.out)).empty() && !line.starts_with(R"({"id":1,)")) {
    }
    // Its own peak, read while it waits for more input (the peak wait4 reports would count the
    // memory of this process, which it shared until it started the program).
    const long kib = status_kib(c.pid, "VmHWM");
    ::close(c.in);
    ::close(c.out);
    if (reap(c) < 0 || kib < 0 || !line.starts_with(R"({"id":1,"ok":)")) {
      state.SkipWithError(("file_sign failed: " + line).c_str());
      break;
    }
    note_peak(fmt::format("BM_headless_file_sign/{}", size), kib);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// From the start of the process to its first answer (a command that needs neither node nor disk).
void BM_headless_first_answer(benchmark::State& state) {
  const std::string request = R"({"id":1,"cmd":"get_settings","args":{}})" "\n";
  for (auto _ : state) {
    const Child c = spawn({VUMO_HEADLESS_BIN}, files().headless_env(), true);
    if (c.pid <= 0 || ::write(c.in, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("cannot start vumo-headless");
      break;
    }
    std::string line;
    while (!(line = first_line(c.out)).empty() && !line.starts_with(R"({"id":1,)")) {
    }
    state.PauseTiming();
    ::close(c.in);
    ::close(c.out);
    const long kib = reap(c);
    state.ResumeTiming();
    if (kib < 0 || !line.starts_with(R"({"id":1,"ok":)")) {
      state.SkipWithError(("get_settings failed: " + line).c_str());
      break;
    }
  }
}

// The floor for any process: /bin/true started and reaped the same way.
void BM_true_process(benchmark::State& state) {
  for (auto _ : state) {
    const Child c = spawn({"/bin/true"}, {}, false);
    if (c.pid <= 0 || reap(c) < 0) {
      state.SkipWithError("/bin/true failed");
      break;
    }
  }
}

void in_process(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5); }
void whole_process(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);
}
void starts(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(5);
}

BENCHMARK(BM_notepad_sign)->Apply(in_process)->MinTime(0.5);
BENCHMARK(BM_node_lookup_and_sign_kept)->Apply(in_process)->MinTime(0.5);
BENCHMARK(BM_node_two_calls_bare_curl)->Apply(in_process)->MinTime(0.5);
BENCHMARK(BM_headless_first_answer)->Apply(starts);
BENCHMARK(BM_true_process)->Apply(starts);

// Each size under a name of its own, so the ratios pair the right runs.
void register_sized() {
  for (const std::size_t n : kBookSizes) {
    benchmark::RegisterBenchmark(fmt::format("BM_contacts_overview/{}", n).c_str(), BM_contacts_overview, n)
        ->Apply(in_process);
    benchmark::RegisterBenchmark(fmt::format("BM_bitnames_listing/{}", n).c_str(), BM_bitnames_listing, n)
        ->Apply(in_process);
  }
  for (const std::uint64_t size : kFileSizes) {
    benchmark::RegisterBenchmark(fmt::format("BM_b3sum_no_mmap/{}", size).c_str(), BM_b3sum_no_mmap, size)
        ->Apply(whole_process);
    benchmark::RegisterBenchmark(fmt::format("BM_headless_file_sign/{}", size).c_str(), BM_headless_file_sign, size)
        ->Apply(whole_process);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!vumo::bench::initialize_interleaved(argc, argv)) return 1;
  // Books, signer and files are made before any timing.
  for (const std::size_t n : kBookSizes) book(n);
  signer();
  files();
  register_sized();
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool under = false;
  const auto median = [&](const std::string& name) { return reporter.median(name); };
  std::printf("\n");
  for (const std::size_t n : kBookSizes) {
    const auto ours = median(fmt::format("BM_contacts_overview/{}", n));
    const auto peer = median(fmt::format("BM_bitnames_listing/{}", n));
    if (!ours || !peer || *peer <= 0) continue;
    const double ratio = *ours / *peer;
    const bool short_of = n == 10'000 && ratio > 5.0;
    under = under || short_of;
    std::printf("contacts_overview of %zu contacts: %.1f ms = %.2fx one bitnames listing of %zu names (%.1f ms)%s%s\n", n,
                *ours, ratio, n, *peer, n == 10'000 ? " (goal <= 5x)" : "", short_of ? "  UNDER" : "");
  }
  if (const auto ours = median("BM_notepad_sign"), peer = median("BM_node_two_calls_bare_curl"); ours && peer && *ours > 0) {
    const double ratio = *peer / *ours;
    under = under || ratio < 0.8;
    std::printf("notepad_sign rate = %.3fx the node's lookup and signature by bare libcurl on a kept connection "
                "(%.3f ms / %.3f ms) (goal >= 0.8x)%s\n",
                ratio, *ours, *peer, ratio < 0.8 ? "  UNDER" : "");
    if (const auto client = median("BM_node_lookup_and_sign_kept"))
      std::printf("  the same two calls through the node client: %.3f ms (%.3fx bare libcurl's rate)\n", *client,
                  *peer / *client);
  }
  for (const std::uint64_t size : kFileSizes) {
    const auto ours = median(fmt::format("BM_headless_file_sign/{}", size));
    const auto peer = median(fmt::format("BM_b3sum_no_mmap/{}", size));
    if (!ours || !peer || *ours <= 0) continue;
    const double ratio = *peer / *ours;
    const bool last = size == kFileSizes[2];
    const long peak = files().peak_kib[fmt::format("BM_headless_file_sign/{}", size)];
    const bool short_of = last && (ratio < 1.0 || peak > 32 * 1024);
    under = under || short_of;
    std::printf("file_sign of %llu MiB: %.3fx the speed of b3sum --no-mmap (%.1f ms / %.1f ms), peak RSS %.1f MiB%s%s\n",
                static_cast<unsigned long long>(size >> 20), ratio, *ours, *peer, peak / 1024.0,
                last ? " (goal >= 1.0x, <= 32 MiB)" : "", short_of ? "  UNDER" : "");
  }
  if (const auto first = median("BM_headless_first_answer"), floor = median("BM_true_process"); first) {
    under = under || *first > 30.0;
    std::printf("vumo-headless first answer: median %.2f ms (goal <= 30 ms)%s; /bin/true %.2f ms\n", *first,
                *first > 30.0 ? "  UNDER" : "", floor ? *floor : 0.0);
  }
  return under ? 2 : 0;
}
