// The strict JSON reader against nlohmann::json::parse of the same bytes, on an 8 MiB array of
// small numbers and on a node reply of several MiB shaped like `get_wallet_utxos` and
// `list_bitnames` answers. Targets: time at most 1.5 times nlohmann's, peak heap at most twice.
// Peak heap is counted exactly by this binary's own operator new/delete (bytes the allocator
// hands out, above what was live before the parse); the growth of a forked child's maximum
// resident set is given beside it.
// Run: build/bench/bench_json_reader --benchmark_repetitions=7
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "vumo/core/json.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

using vumo::core::json_parse;

std::string hex64(std::uint64_t seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = kHex[x & 15];
  }
  return out;
}

const std::string& numbers_text() {
  static const std::string text = [] {
    std::string s = "[";
    for (std::uint64_t i = 1; s.size() < (8u << 20) - 16; ++i) {
      if (i > 1) s += ',';
      s += std::to_string(i);
    }
    s += ']';
    return s;
  }();
  return text;
}

// A reply as the node sends it: one line, wallet outputs with hexadecimal txids, amounts and
// nested contents, then name entries with their records.
const std::string& reply_text() {
  static const std::string text = [] {
    std::string s = R"({"jsonrpc":"2.0","id":7,"result":{"utxos":[)";
    for (std::uint64_t i = 0; s.size() < (5u << 20); ++i) {
      if (i) s += ',';
      s += R"({"outpoint":{"Regular":{"txid":")" + hex64(i) + R"(","vout":)" + std::to_string(i % 4) + "}},";
      s += R"("output":{"address":"1)" + hex64(i + 7).substr(0, 33) + R"(",)";
      if (i % 5 == 0)
        s += R"("content":{"BitName":{"name_hash":")" + hex64(i + 3) + R"("}},"memo":"invoice )" +
             std::to_string(i) + R"("}})";
      else
        s += R"("content":{"BitcoinSats":)" + std::to_string(1000 + i * 37) + R"(},"memo":null}})";
    }
    s += R"(],"names":[)";
    for (std::uint64_t i = 0; s.size() < (7u << 20); ++i) {
      if (i) s += ',';
      s += R"([")" + hex64(i + 11) + R"(",{"seq_id":")" + std::to_string(i) + R"(","commitment":")" + hex64(i + 13) +
           R"(","socket_addr_v4":"192.168.0.)" + std::to_string(i % 250) +
           R"(:6002","socket_addr_v6":null,"encryption_pubkey":")" + hex64(i + 17) +
           R"(","signing_pubkey":null,"paymail_fee_sats":)" + std::to_string(i * 3) + "}]";
    }
    s += "]}}";
    return s;
  }();
  return text;
}

void parse_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto node = json_parse(text);
    if (!node) state.SkipWithError(node.error().display().c_str());
    benchmark::DoNotOptimize(node);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_numbers_ours(benchmark::State& s) { parse_ours(s, numbers_text()); }
void BM_numbers_nlohmann(benchmark::State& s) { parse_nlohmann(s, numbers_text()); }
void BM_reply_ours(benchmark::State& s) { parse_ours(s, reply_text()); }
void BM_reply_nlohmann(benchmark::State& s) { parse_nlohmann(s, reply_text()); }

BENCHMARK(BM_numbers_ours);
BENCHMARK(BM_numbers_nlohmann);
BENCHMARK(BM_reply_ours);
BENCHMARK(BM_reply_nlohmann);

struct Memory {
  std::size_t peak_heap = 0;      // bytes above the live total before the parse
  std::size_t retained_heap = 0;  // bytes the parsed tree holds
  long rss_growth_kib = -1;       // a forked child's maximum resident set, grown by the parse
};

long resident_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE) / 1024;
}

// Exact heap figures of one parse, counted by this binary's operator new.
template <class Parse>
void measure_heap(Parse parse, Memory& m) {
  const std::size_t before = g_live.load();
  g_peak.store(before);
  auto tree = parse();
  m.retained_heap = g_live.load() - before;
  m.peak_heap = g_peak.load() - before;
  benchmark::DoNotOptimize(tree);
}

// The growth of a forked child's resident set over one parse. Taken before any parse in this
// process, so that the child cannot reuse heap pages a parse here left resident.
template <class Parse>
void measure_rss(Parse parse, Memory& m) {
  int fds[2];
  if (pipe(fds) != 0) return;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const long before = resident_kib();
    auto tree = parse();
    benchmark::DoNotOptimize(tree);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const long grown = after.ru_maxrss - before;
    const ssize_t w = write(fds[1], &grown, sizeof grown);
    _exit(w == sizeof grown ? 0 : 1);
  }
  close(fds[1]);
  long grown = -1;
  if (child > 0 && read(fds[0], &grown, sizeof grown) == sizeof grown) m.rss_growth_kib = grown;
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
}

struct Figures {
  const char* label;
  const std::string& text;
  Memory ours, theirs;
};

void measure_all(std::vector<Figures>& all) {
  for (auto& f : all) {
    measure_rss([&] { return json_parse(f.text); }, f.ours);
    measure_rss([&] { return nlohmann::json::parse(f.text); }, f.theirs);
  }
  for (auto& f : all) {
    measure_heap([&] { return json_parse(f.text); }, f.ours);
    measure_heap([&] { return nlohmann::json::parse(f.text); }, f.theirs);
  }
}

void report(const vumo::bench::RatioReporter& r, const Figures& f, const char* ours, const char* theirs) {
  const Memory& a = f.ours;
  const Memory& b = f.theirs;
  const double mib = 1024.0 * 1024.0;
  std::printf("\n%s: %.2f MiB of text\n", f.label, static_cast<double>(f.text.size()) / mib);
  std::printf("  peak heap     ours %8.1f MiB  nlohmann %8.1f MiB  ratio %.2f (goal <= 2.00)\n", a.peak_heap / mib,
              b.peak_heap / mib, static_cast<double>(a.peak_heap) / static_cast<double>(b.peak_heap));
  std::printf("  retained heap ours %8.1f MiB  nlohmann %8.1f MiB  ratio %.2f\n", a.retained_heap / mib,
              b.retained_heap / mib, static_cast<double>(a.retained_heap) / static_cast<double>(b.retained_heap));
  std::printf("  child max RSS growth ours %ld KiB  nlohmann %ld KiB\n", a.rss_growth_kib, b.rss_growth_kib);
  const auto ta = r.median(ours), tb = r.median(theirs);
  if (ta && tb)
    std::printf("  median time   ours %8.2f ms   nlohmann %8.2f ms   ratio %.2f (goal <= 1.50)\n", *ta / 1e6,
                *tb / 1e6, *ta / *tb);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Memory first, while the process has not yet grown: a forked child starts from a small set.
  std::vector<Figures> all{{"array of small numbers", numbers_text(), {}, {}}, {"node reply", reply_text(), {}, {}}};
  measure_all(all);
  vumo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  report(reporter, all[0], "BM_numbers_ours", "BM_numbers_nlohmann");
  report(reporter, all[1], "BM_reply_ours", "BM_reply_nlohmann");
  benchmark::Shutdown();
  return 0;
}
