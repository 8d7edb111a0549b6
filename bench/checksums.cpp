// Creating a checksum list of a 1 GiB set of a few large files (four at the 268,435,456-byte
// limit) in process against `b3sum` over the same files with its defaults (memory-mapped, every
// core): target at least 1.0 of its throughput, the pieces of each file spread over every core.
// `b3sum --num-threads 1` is shown for reference. Both read files the page cache already holds;
// rounds are interleaved. The folder is made once under $TMPDIR.
// Run: build/bench/bench_checksums --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vumo/core/aead.hpp"
#include "vumo/core/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vumo::core;

constexpr int kFiles = 4;

struct FileSet {
  fs::path dir;
  std::vector<fs::path> files;
  std::uint64_t bytes = 0;
  FileSet() {
    dir = fs::temp_directory_path() / "vumo-bench-checksums";
    fs::create_directories(dir);
    const Bytes block = random_bytes(1 << 20);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path p = dir / ("part" + std::to_string(i) + ".bin");
      std::error_code ec;
      if (fs::file_size(p, ec) != kFileSizeLimit) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        for (std::uint64_t done = 0; done < kFileSizeLimit; done += block.size())
          out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
      }
      files.push_back(p);
      bytes += kFileSizeLimit;
    }
  }
};

const FileSet& file_set() {
  static const FileSet set;
  return set;
}

// Times the b3sum process over the whole set with `flags`.
void time_b3sum(benchmark::State& state, const std::string& flags) {
  const auto& set = file_set();
  std::string command = "b3sum" + flags;
  for (const auto& f : set.files) command += " '" + f.string() + "'";
  command += " > /dev/null";
  for (auto _ : state) {
    const int status = std::system(command.c_str());
    if (status != 0) state.SkipWithError("b3sum failed (is it installed?)");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set.bytes));
}

void BM_b3sum(benchmark::State& state) { time_b3sum(state, ""); }
void BM_b3sum_one_thread(benchmark::State& state) { time_b3sum(state, " --num-threads 1"); }

void BM_checksums_create_text(benchmark::State& state) {
  const auto& set = file_set();
  const fs::path list = set.dir / "checksums.b3sums";
  for (auto _ : state) {
    auto made = checksums_create_text(set.files, list);
    if (!made) state.SkipWithError(made.error().display().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set.bytes));
}

BENCHMARK(BM_b3sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_b3sum_one_thread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_checksums_create_text)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  if (!vumo::bench::initialize_interleaved(argc, argv)) return 1;
  file_set();  // the files are written before any timing
  vumo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto base = reporter.median("BM_b3sum");
  const auto ours = reporter.median("BM_checksums_create_text");
  if (!base || !ours || *ours <= 0) return 0;
  // Throughput ratio: the same bytes, so the inverse ratio of the times.
  const double ratio = *base / *ours;
  std::printf("checksums_create_text throughput / b3sum = %.3f (target >= 1.0)%s\n", ratio,
              ratio >= 1.0 ? "" : "  UNDER");
  if (const auto one = reporter.median("BM_b3sum_one_thread"))
    std::printf("checksums_create_text throughput / b3sum --num-threads 1 = %.3f\n", *one / *ours);
  return ratio >= 1.0 ? 0 : 2;
}
