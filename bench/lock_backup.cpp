// The lock and backup commands run in process through the command table, against their own
// cryptographic floor:
//   unlock            against one Argon2id derivation with the same parameters (m=65536 KiB,
//                     t=3, p=1)                                              target <= 1.1
//   vault_export      of one 50,000-message conversation and 200 small ones, against one
//                     derivation plus XChaCha20-Poly1305 sealing of the same bundle bytes
//                                                                            target <= 2
//   vault_import      of that backup into a fresh installation (the merge and the sealing of
//                     both vault files included), against one derivation plus opening the
//                     same sealed bytes                                      target <= 3
// Export and import write their files to a temporary folder (under TMPDIR) with a flush each.
// Run: build/bench/bench_lock_backup --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/storage/credentials.hpp"
#include "vumo/app/storage/vault.hpp"
#include "vumo/app/tasks/background.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/argon2.hpp"
#include "vumo/core/backup.hpp"
#include "vumo/core/json.hpp"

namespace {

using namespace vumo;
namespace fs = std::filesystem;

const std::string kPassphrase = "correct horse battery staple";
// The vault key is stored under this name and the app state is created with the same one; the two
// must agree.
constexpr const char* kService = "app.vumo.Vumo.bench";

// mkdtemp overwrites the six X characters in place, so it needs the string's own writable buffer.
// An unset or empty TMPDIR falls back to /tmp. Removing the folder is left to the caller.
fs::path make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vumo-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// Builds 50,000 messages with one peer and 200 conversations of three, 50,600 in all. The content
// is the same on every call, so the floor and the commands work on equal histories.
core::History big_history() {
  core::History h;
  auto& big = h.conversations["alice"].messages;
  big.reserve(50'000);
  for (int i = 0; i < 50'000; ++i) {
    core::Message m;
    // The fixed prefix keeps the ids distinct: message 7 becomes "17500000007-a". Every third
    // message is from the user, and the times lie one second apart.
    m.id = "1750000000" + std::to_string(i) + "-a";
    m.from_me = i % 3 == 0;
    m.text = "A message of an ordinary length, number " + std::to_string(i) + ", about lunch.";
    m.at_ms = 1'750'000'000'000ull + static_cast<std::uint64_t>(i) * 1000;
    big.push_back(std::move(m));
  }
  for (int c = 0; c < 200; ++c) {
    auto& small = h.conversations["peer" + std::to_string(c)].messages;
    for (int i = 0; i < 3; ++i) {
      core::Message m;
      m.id = std::to_string(c) + "-" + std::to_string(i);
      m.text = "hi";
      m.at_ms = static_cast<std::uint64_t>(i);
      small.push_back(std::move(m));
    }
  }
  return h;
}

// One installation: folders, a credential store holding the vault key, the stores opened.
struct Install {
  fs::path dir = make_temp_dir();
  std::shared_ptr<app::testing::FakeCredentialStore> store = std::make_shared<app::testing::FakeCredentialStore>();
  app::Runtime runtime{1, 1};
  app::AppStateRef state;
  app::CommandTable table = app::build_command_table();

  // With a history, the key is stored and the vault sealed before the state is created and the
  // startup task runs, so both are in place by then. Without one, neither is written and the
  // installation starts empty.
  explicit Install(const core::History* history = nullptr) {
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "data");
    if (history) {
      app::VaultKey key{};
      // Drawn at exactly the key's size, so the copy fills the key and cannot run past it.
      const core::Bytes random = core::random_bytes(key.size());
      std::copy(random.begin(), random.end(), key.begin());
      if (!app::store_vault_key(*store, kService, key)) std::abort();
      if (!app::seal_history_vault(key, dir / "data/chat.vault", *history)) std::abort();
    }
    state = app::create_app_state(dir / "config", dir / "data", store, kService);
    // Called directly on this thread, so the constructor returns only after startup has finished.
    // A default stop_token never asks for a stop.
    app::startup_task(app::TaskContext{state, &runtime, nullptr, nullptr, nullptr, nullptr, {}}, std::stop_token{});
  }
  // The error_code form keeps a failed removal from throwing out of the destructor.
  ~Install() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Runs a command as the table would, without a window or a process in between. The name must be
  // a known command, because the lookup result is dereferenced unchecked. The arguments are
  // written to text and read back by json_parse, a small cost that falls inside the timed loops.
  app::CommandAnswer call(const std::string& name, const core::Value& args) {
    app::CommandContext context{state, nullptr, nullptr, &runtime};
    return table.handler(*app::find_command(name))(app::CommandCall{name, core::json_parse(args.dump()).value(), {}},
                                                    context);
  }
};

// The floor for unlock: libsodium called directly. Its memory limit is in bytes while the
// parameter is in KiB, so 65,536 KiB becomes 67,108,864 bytes.
void BM_argon2id(benchmark::State& state) {
  const auto salt = core::random_array<crypto_pwhash_SALTBYTES>();
  unsigned char key[32];
  for (auto _ : state) {
    if (crypto_pwhash(key, sizeof key, kPassphrase.data(), kPassphrase.size(), salt.data(),
                      core::kBackupKeyParams.passes, static_cast<std::size_t>(core::kBackupKeyParams.memory_kib) * 1024u,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
      state.SkipWithError("crypto_pwhash failed");
    benchmark::DoNotOptimize(key);
  }
}

void BM_unlock(benchmark::State& state) {
  Install install;
  // Sets the passphrase once, untimed. After SkipWithError here the loop below does not run.
  if (!install.call("lock_set", {{"passphrase", kPassphrase}}).ok) state.SkipWithError("lock_set failed");
  for (auto _ : state) {
    auto answer = install.call("unlock", {{"passphrase", kPassphrase}});
    if (!answer.ok) state.SkipWithError("unlock failed");
    benchmark::DoNotOptimize(answer);
  }
}

// The sealing floor reads the text, the opening floor reads the sealed bytes, and both use this
// nonce.
struct Sealed {
  std::string bundle_json;
  core::Bytes sealed;
  core::AeadNonce nonce{};
};
// Built once, on first use. Both callers ask for it before their loops, so neither building the
// history nor turning it into JSON is part of the floors' time.
const Sealed& bundle_bytes() {
  static const Sealed s = [] {
    Sealed out;
    core::Bundle bundle;
    bundle.history = big_history();
    out.bundle_json = core::json_text(bundle).value();
    out.nonce = core::random_array<24>();
    core::AeadKey key{};
    out.sealed = *core::aead_seal(key, out.nonce, core::as_bytes(out.bundle_json));
    return out;
  }();
  return s;
}

// The floor for export: one derivation, then sealing under the derived key. Writing the JSON and
// the file is left out, so those costs show up in the ratio.
void BM_derive_and_seal(benchmark::State& state) {
  const Sealed& s = bundle_bytes();
  const auto salt = core::random_array<16>();
  for (auto _ : state) {
    auto key = core::backup_key(kPassphrase, salt, core::kBackupKeyParams.memory_kib, core::kBackupKeyParams.passes,
                                core::kBackupKeyParams.lanes);
    auto sealed = core::aead_seal(key->bytes(), s.nonce, core::as_bytes(s.bundle_json));
    benchmark::DoNotOptimize(sealed);
  }
}

// The floor for import. The derived key is only timed and then dropped: the bytes were sealed in
// bundle_bytes() under another key, and opening must use that one or authentication fails.
void BM_derive_and_open(benchmark::State& state) {
  const Sealed& s = bundle_bytes();
  const auto salt = core::random_array<16>();
  const core::AeadKey zero{};
  for (auto _ : state) {
    auto key = core::backup_key(kPassphrase, salt, core::kBackupKeyParams.memory_kib, core::kBackupKeyParams.passes,
                                core::kBackupKeyParams.lanes);
    benchmark::DoNotOptimize(key);
    auto opened = core::aead_open(zero, s.nonce, s.sealed);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
}

// Kept for the whole run, so export and import share one history instead of building it twice.
const core::History& shared_history() {
  static const core::History h = big_history();
  return h;
}

void BM_vault_export(benchmark::State& state) {
  Install install(&shared_history());
  const std::string path = (install.dir / "backup.vumo").string();
  // Each round exports to the same path, so from the second on a backup is already there.
  for (auto _ : state) {
    auto answer = install.call("vault_export", {{"path", path}, {"passphrase", kPassphrase}});
    if (!answer.ok) state.SkipWithError(answer.json.c_str());
    benchmark::DoNotOptimize(answer);
  }
}

void BM_vault_import(benchmark::State& state) {
  Install source(&shared_history());
  // The backup gets its own folder, apart from the source installation's, and is removed by hand
  // at the end.
  const fs::path backup = make_temp_dir() / "backup.vumo";
  if (!source.call("vault_export", {{"path", backup.string()}, {"passphrase", kPassphrase}}).ok)
    state.SkipWithError("export failed");
  for (auto _ : state) {
    state.PauseTiming();
    // Each round needs a new installation: a second import into the same one would merge into
    // messages it already holds. Creating it and deleting its folder happen with the clock paused.
    auto fresh = std::make_unique<Install>();
    state.ResumeTiming();
    auto answer = fresh->call("vault_import", {{"path", backup.string()}, {"passphrase", kPassphrase}});
    if (!answer.ok) state.SkipWithError(answer.json.c_str());
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
  std::error_code ec;
  fs::remove_all(backup.parent_path(), ec);
}

// Real time, so that waiting for the disk counts as well. MinTime repeats each benchmark until
// about two seconds have been measured.
BENCHMARK(BM_argon2id)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_unlock)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_derive_and_seal)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_vault_export)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_derive_and_open)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_vault_import)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

// Exits with 1 when libsodium can't start or an argument is unknown, 2 when a ratio is over its
// target, otherwise 0. sodium_init comes first because the benchmarks draw random bytes and derive
// keys; it gives 1 if already initialised, so only a negative result is a failure.
int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vumo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  struct Ratio {
    const char* ours;
    const char* floor;
    double target;
  };
  int status = 0;
  for (const Ratio r : {Ratio{"BM_unlock", "BM_argon2id", 1.1}, Ratio{"BM_vault_export", "BM_derive_and_seal", 2.0},
                        Ratio{"BM_vault_import", "BM_derive_and_open", 3.0}}) {
    const auto ours = reporter.median(r.ours);
    const auto floor = reporter.median(r.floor);
    // A pair lacking either median, as when a filter leaves one out, is passed over and does not
    // change the exit status.
    if (!ours || !floor || *floor <= 0) continue;
    // For example, 82 ms against a floor of 75 ms is 1.093 and meets 1.1, while 84 ms is 1.120 and
    // is marked OVER. A later pair within its target does not clear the status.
    const double ratio = *ours / *floor;
    std::printf("%s / %s = %.3f (target <= %.1f)%s\n", r.ours, r.floor, ratio, r.target,
                ratio <= r.target ? "" : "  OVER");
    if (ratio > r.target) status = 2;
  }
  return status;
}
