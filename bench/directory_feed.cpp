// The directory and the activity feed over 10,000 registered names with a full name log of
// 5,000 events, each against the bare node calls it makes (the same calls over the same client
// kind, their replies parsed, nothing else), timed in the same run against the fake node on
// loopback. The commands run through the command table as the page calls them, with their
// replies written out as text; each pass also rewrites namelog.json.
// Goals: directory <= 2x its node calls, activity_feed <= 2x its node calls.
// The data folder lies under TMPDIR. Each pass flushes namelog.json (about 1.5 MB here) to disk,
// so on a disk busy with other writers those flushes dominate; TMPDIR=/dev/shm shows the rest.
// Run: build/bench/bench_directory_feed
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_call.hpp"
#include "fake_node_process.hpp"
#include "ratio_reporter.hpp"
#include "test_support.hpp"
#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/names/name_log.hpp"
#include "vumo/app/names/name_log_pass.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/output_records.hpp"
#include "vumo/core/wallet_rules.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/rpc/transport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vumo;

constexpr std::size_t kNames = 10'000;
constexpr std::size_t kHeld = 20;

struct Setup {
  std::unique_ptr<test::FakeNodeProcess> fake;
  std::unique_ptr<test::TempDir> dir;
  rpc::RpcClientRef client;
  app::AppStateRef state;
  std::shared_ptr<const app::CommandTable> table;

  Setup() {
    fake = std::make_unique<test::FakeNodeProcess>(BITNAMES_FAKE_PATH);
    client = rpc::build_rpc_client(rpc::rpc_endpoint(fake->url("/w")).value()).value();
    (void)rpc::call_value(*client, "fake_names", core::Value{{"count", kNames - kHeld}, {"prefix", "name"}});
    // Names the wallet holds, a transfer it made (mined), and paid memos going by.
    std::vector<std::string> own;
    for (std::size_t i = 0; i < kHeld; ++i) {
      own.push_back(fmt::format("mine{}", i));
      (void)rpc::call_value(*client, "fake_name", core::Value{{"name", own.back()}, {"path", "/w"}});
    }
    (void)rpc::call_value(*client, "fake_fund", core::Value{{"path", "/w"}, {"sats", 100'000}});
    const auto other = rpc::call_value(*client, "fake_wallet", core::Value{{"path", "/other"}}).value()[0];
    (void)rpc::create_transfer(*client, other.get<std::string>(), 1000, 10, std::string("hello"));
    (void)rpc::call_value(*client, "fake_mine", core::Value::array());
    (void)rpc::call_value(*client, "fake_output",
                          core::Value{{"address", other}, {"content", {{"BitcoinSats", 5}}}, {"memo", "hi"}, {"count", 300}});

    dir = std::make_unique<test::TempDir>();
    fs::create_directories(dir->path() / "config");
    fs::create_directories(dir->path() / "data");
    std::ofstream(dir->path() / "config" / "settings.json") << core::Value{{"node", {{"url", fake->url("/w")}}}}.dump();
    std::ofstream(dir->path() / "data" / "names.json")
        << core::Value{{"own", own}, {"registrations", core::Value::array()}, {"rotations", core::Value::array()},
                       {"profiles", core::Value::array()}}
               .dump();

    // A log that already knows every name as it is now, holding its full 5,000 events: each pass
    // finds nothing new, so every timed pass works on the same log.
    const auto names = rpc::bitnames(*client).value();
    app::NameLogDisk disk;
    disk.since_ms = 1;
    disk.last_seen_ms = 1;
    for (const auto& n : names) disk.names.emplace(n.hash, app::snapshot_fields(app::name_snapshot(n.data)));
    const app::NameChange changes[] = {app::NameChange::Registered, app::NameChange::SigningKey,
                                       app::NameChange::Profile, app::NameChange::Fee};
    for (std::size_t i = 0; i < app::kNameLogMaxEvents; ++i) {
      app::NameEvent e{2 + i, names[i % names.size()].hash, changes[i % 4], std::nullopt, std::nullopt};
      if (e.change == app::NameChange::Fee) e.to_sats = i;
      disk.events.push_back(e);
    }
    std::ofstream(dir->path() / "data" / "namelog.json") << app::name_log_to_text(disk).value();

    state = app::create_app_state(dir->path() / "config", dir->path() / "data",
                                  std::make_shared<app::testing::FakeCredentialStore>(), "app.vumo.Vumo.bench");
    table = std::make_shared<const app::CommandTable>(app::build_command_table());
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::size_t command(const std::string& name) { return bench::command_reply_size(setup().state, *setup().table, name); }

void BM_directory(benchmark::State& state) {
  for (auto _ : state)
    if (command("directory") == 0) {
      state.SkipWithError("directory failed");
      break;
    }
}

void BM_directory_node_calls(benchmark::State& state) {
  rpc::RpcClient& client = *setup().client;
  for (auto _ : state) {
    auto names = rpc::bitnames(client);
    auto held = rpc::get_wallet_utxos(client);
    if (!names || !held) {
      state.SkipWithError("node call failed");
      break;
    }
    benchmark::DoNotOptimize(names->size() + held->size());
  }
}

void BM_activity_feed(benchmark::State& state) {
  for (auto _ : state)
    if (command("activity_feed") == 0) {
      state.SkipWithError("activity_feed failed");
      break;
    }
}

void BM_activity_feed_node_calls(benchmark::State& state) {
  rpc::RpcClient& client = *setup().client;
  for (auto _ : state) {
    auto names = rpc::bitnames(client);
    auto outputs = rpc::list_utxos(client);
    auto count = rpc::getblockcount(client);
    auto addresses = rpc::get_wallet_addresses(client);
    auto unspent = rpc::get_wallet_utxos(client);
    if (!names || !outputs || !count || !addresses || !unspent) {
      state.SkipWithError("node call failed");
      break;
    }
    auto spent = rpc::get_stxos(client, *addresses);
    if (!spent) {
      state.SkipWithError("node call failed");
      break;
    }
    // One lookup per wallet transaction, as the history makes them.
    std::set<std::string> txids;
    for (const auto& o : *unspent)
      if (auto t = core::outpoint_txid(o.outpoint)) txids.insert(*t);
    for (const auto& s : *spent)
      if (auto t = core::inpoint_regular_txid(s.output)) txids.insert(*t);
    for (const auto& t : txids) benchmark::DoNotOptimize(rpc::get_transaction_info(client, t).has_value());
    benchmark::DoNotOptimize(names->size() + outputs->size());
  }
}

void rounds(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7); }
BENCHMARK(BM_directory_node_calls)->Apply(rounds);
BENCHMARK(BM_directory)->Apply(rounds);
BENCHMARK(BM_activity_feed_node_calls)->Apply(rounds);
BENCHMARK(BM_activity_feed)->Apply(rounds);

}  // namespace

int main(int argc, char** argv) {
  if (!vumo::bench::initialize_interleaved(argc, argv)) return 1;
  setup();  // names, log and state are made before any timing
  vumo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&](const char* ours, const char* bare) {
    const auto a = reporter.median(ours), b = reporter.median(bare);
    if (a && b && *b > 0) std::printf("%s / %s: %.2fx (goal <= 2x)\n", ours, bare, *a / *b);
  };
  ratio("BM_directory", "BM_directory_node_calls");
  ratio("BM_activity_feed", "BM_activity_feed_node_calls");
  benchmark::Shutdown();
  return 0;
}
