// Whole-process timings of the workbench's file commands against the tools people use instead:
//   checksums_create over 1 GiB (four files at the 268,435,456-byte limit) against
//   `b3sum --num-threads 1` over the same files;
//   file_encrypt / file_decrypt of a 255 MiB file against `age` with an X25519 recipient.
// Each run starts vumo-headless for one call (with the fake node on loopback), as each b3sum
// and age run starts a process; all files sit in the page cache. Goal: at least their speed.
// Run: build/bench/bench_workbench_commands --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fake_node_process.hpp"
#include "ratio_reporter.hpp"
#include "test_support.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/files.hpp"
#include "vumo/core/json.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/rpc/transport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vumo;

constexpr std::uint64_t kEncryptSize = 255ull << 20;

void write_random(const fs::path& p, std::uint64_t size) {
  std::error_code ec;
  if (fs::file_size(p, ec) == size) return;
  const core::Bytes block = core::random_bytes(1 << 20);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (std::uint64_t done = 0; done < size; done += block.size())
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Everything the timings share: the files, the fake node, a VUMO_DIR pointing at it, age's key.
struct Setup {
  fs::path dir = fs::temp_directory_path() / "vumo-bench-workbench";
  std::vector<fs::path> list_files;
  std::uint64_t list_bytes = 0;
  fs::path big = dir / "big.bin";
  std::unique_ptr<test::FakeNodeProcess> fake;
  std::unique_ptr<test::TempDir> vumo;
  std::string age_recipient;

  Setup() {
    fs::create_directories(dir);
    // The same set as the checksum benchmark, so the machine holds it once.
    const fs::path set = fs::temp_directory_path() / "vumo-bench-checksums";
    fs::create_directories(set);
    for (int i = 0; i < 4; ++i) {
      list_files.push_back(set / ("part" + std::to_string(i) + ".bin"));
      write_random(list_files.back(), core::kFileSizeLimit);
      list_bytes += core::kFileSizeLimit;
    }
    write_random(big, kEncryptSize);

    fake = std::make_unique<test::FakeNodeProcess>(BITNAMES_FAKE_PATH);
    auto client = rpc::build_rpc_client(rpc::rpc_endpoint(fake->url("/w")).value()).value();
    const std::string ek = rpc::get_new_encryption_key(*client).value();
    (void)rpc::call_value(*client, "fake_name",
                          core::Value{{"name", "alice"}, {"record", {{"encryption_pubkey", ek}}}, {"path", "/w"}});
    vumo = std::make_unique<test::TempDir>();
    fs::create_directories(vumo->path() / "config");
    std::ofstream(vumo->path() / "config" / "settings.json") << core::Value{{"node", {{"url", fake->url("/w")}}}}.dump();

    const fs::path key = dir / "age-key.txt";
    fs::remove(key);
    run("age-keygen -o " + quoted(key) + " 2>/dev/null");
    std::ifstream in(key);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("# public key: ")) age_recipient = line.substr(14);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// One vumo-headless process for one call; true when it answered ok.
bool headless(const std::string& cmd, const core::Value& args) {
  const std::string line = core::Value{{"id", 1}, {"cmd", cmd}, {"args", args}}.dump();
  const std::string command = fmt::format(
      "printf '%s\\n' '{}' | VUMO_DIR={} DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent {} 2>/dev/null", line,
      quoted(setup().vumo->path()), VUMO_HEADLESS_BIN);
  FILE* out = popen(command.c_str(), "r");
  if (!out) return false;
  std::string answer;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) answer.append(buffer, n);
  // Events may come first; the answer is the line with the call's id.
  const bool ok = answer.starts_with(R"({"id":1,"ok":)") || answer.find("\n{\"id\":1,\"ok\":") != std::string::npos;
  return pclose(out) == 0 && ok;
}

void BM_b3sum_one_thread(benchmark::State& state) {
  std::string command = "b3sum --num-threads 1";
  for (const auto& f : setup().list_files) command += " " + quoted(f);
  command += " > /dev/null";
  for (auto _ : state)
    if (!run(command)) {
      state.SkipWithError("b3sum failed (is it installed?)");
      break;
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup().list_bytes));
}

void BM_headless_checksums_create(benchmark::State& state) {
  core::Value paths = core::Value::array();
  for (const auto& f : setup().list_files) paths.push_back(f.string());
  const core::Value args{{"paths", paths}, {"outputPath", (setup().dir / "list.b3sums").string()}};
  for (auto _ : state)
    if (!headless("checksums_create", args)) {
      state.SkipWithError("checksums_create failed");
      break;
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup().list_bytes));
}

void BM_age_encrypt(benchmark::State& state) {
  const std::string command = fmt::format("age -r {} -o {} {}", setup().age_recipient,
                                          quoted(setup().dir / "big.bin.age"), quoted(setup().big));
  for (auto _ : state)
    if (!run(command)) {
      state.SkipWithError("age failed (is it installed?)");
      break;
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEncryptSize));
}

void BM_age_decrypt(benchmark::State& state) {
  const fs::path out = setup().dir / "big.from-age";
  const std::string command = fmt::format("age -d -i {} -o {} {}", quoted(setup().dir / "age-key.txt"), quoted(out),
                                          quoted(setup().dir / "big.bin.age"));
  if (!fs::exists(setup().dir / "big.bin.age")) BM_age_encrypt(state);
  for (auto _ : state) {
    if (!run(command)) {
      state.SkipWithError("age -d failed");
      break;
    }
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEncryptSize));
}

void BM_headless_file_encrypt(benchmark::State& state) {
  const core::Value args{{"recipient", "alice"}, {"path", setup().big.string()}};
  for (auto _ : state)
    if (!headless("file_encrypt", args)) {
      state.SkipWithError("file_encrypt failed");
      break;
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEncryptSize));
}

void BM_headless_file_decrypt(benchmark::State& state) {
  const fs::path container = setup().dir / "big.bin.bnenc";
  const fs::path out_dir = setup().dir / "decrypted";
  fs::create_directories(out_dir);
  if (!fs::exists(container) && !headless("file_encrypt", {{"recipient", "alice"}, {"path", setup().big.string()}})) {
    state.SkipWithError("file_encrypt failed");
    return;
  }
  const core::Value args{{"path", container.string()}, {"outputDir", out_dir.string()}};
  for (auto _ : state) {
    if (!headless("file_decrypt", args)) {
      state.SkipWithError("file_decrypt failed");
      break;
    }
    state.PauseTiming();
    fs::remove(out_dir / "big.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEncryptSize));
}

BENCHMARK(BM_b3sum_one_thread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_headless_checksums_create)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_age_encrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_headless_file_encrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_age_decrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_headless_file_decrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setup();  // files, node and keys are made before any timing
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool under = false;
  // Speed ratios: the same bytes each, so the inverse ratio of the median times.
  const auto report = [&](const char* what, const char* theirs, const char* ours) {
    const auto t = reporter.median(theirs);
    const auto o = reporter.median(ours);
    if (!t || !o || *o <= 0) return;
    const double ratio = *t / *o;
    under = under || ratio < 1.0;
    std::printf("%s = %.3f (goal >= 1.00)%s\n", what, ratio, ratio >= 1.0 ? "" : "  UNDER");
  };
  report("checksums_create speed / b3sum --num-threads 1", "BM_b3sum_one_thread", "BM_headless_checksums_create");
  report("file_encrypt speed / age -r (X25519)", "BM_age_encrypt", "BM_headless_file_encrypt");
  report("file_decrypt speed / age -d (X25519)", "BM_age_decrypt", "BM_headless_file_decrypt");
  return under ? 2 : 0;
}
