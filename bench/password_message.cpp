// Sealing and opening a password message against one bare libsodium Argon2id derivation with
// the same parameters (m=65536 KiB, t=3, p=1): the message work around the derivation should
// cost next to nothing (target: at most 1.1 times the bare derivation).
// Run: build/bench/bench_password_message --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vumo/core/aead.hpp"
#include "vumo/core/argon2.hpp"
#include "vumo/core/password_message.hpp"

namespace {

using namespace vumo::core;

// Sealing and opening share this text and password, so both ratios describe the same message.
const std::string kText = "A note of a few lines, as people protect them.\nSecond line.\nThird line.\n";
const std::string kPassword = "correct horse battery staple";

// The baseline: the salt is drawn once before the loop, so the timed part is the derivation alone.
void BM_crypto_pwhash(benchmark::State& state) {
  const auto salt = random_array<crypto_pwhash_SALTBYTES>();
  unsigned char key[32];
  for (auto _ : state) {
    // libsodium takes the memory limit in bytes, hence KiB times 1024: 65,536 KiB becomes
    // 67,108,864.
    if (crypto_pwhash(key, sizeof key, kPassword.data(), kPassword.size(), salt.data(), kArgon2Sealing.passes,
                      static_cast<std::size_t>(kArgon2Sealing.memory_kib) * 1024u, crypto_pwhash_ALG_ARGON2ID13) != 0)
      state.SkipWithError("crypto_pwhash failed");
    benchmark::DoNotOptimize(key);
  }
}

void BM_seal_password_message(benchmark::State& state) {
  for (auto _ : state) {
    auto sealed = seal_password_message(kText, kPassword);
    if (!sealed) state.SkipWithError("sealing failed");
    benchmark::DoNotOptimize(sealed);
  }
}

void BM_open_password_message(benchmark::State& state) {
  // Sealed once outside the timed loop; otherwise each opening would also carry the cost of a
  // sealing derivation.
  const std::string block = *seal_password_message(kText, kPassword);
  for (auto _ : state) {
    auto opened = open_password_message(block, kPassword);
    if (!opened) state.SkipWithError("opening failed");
    benchmark::DoNotOptimize(opened);
  }
}

// All three must keep the same time unit, because the reporter stores times in that unit and main
// divides them directly.
BENCHMARK(BM_crypto_pwhash)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_seal_password_message)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_open_password_message)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so anything left over is a mistyped
  // option.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vumo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The reporter files times under the bare function name, so the suffixes that UseRealTime and
  // MinTime add don't belong here.
  const auto base = reporter.median("BM_crypto_pwhash");
  // Without a baseline median, as when a filter leaves it out, there is no ratio to judge and the
  // exit code is 0.
  if (!base || *base <= 0) return 0;
  int status = 0;
  for (const char* name : {"BM_seal_password_message", "BM_open_password_message"}) {
    const auto time = reporter.median(name);
    if (!time) continue;
    const double ratio = *time / *base;
    std::printf("%s / BM_crypto_pwhash = %.3f (target <= 1.10)%s\n", name, ratio, ratio <= 1.10 ? "" : "  OVER");
    // One ratio over the limit is enough: 115 ms against 100 ms gives 1.15 and exit code 2, which
    // a later passing ratio doesn't reset.
    if (ratio > 1.10) status = 2;
  }
  return status;
}
