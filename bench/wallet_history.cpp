// The wallet history over a wallet of 10,000 transactions (8,000 with unspent outputs, 2,000
// that spent some), through the command table as the page calls it, against the same 53
// JSON-RPC calls made bare over the same client kind (replies parsed as JSON, no record read),
// timed in the same run against the fake node on loopback.
// Goal: wallet_history <= 1.3x its node calls.
// Run: build/bench/bench_wallet_history
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_call.hpp"
#include "fake_node_process.hpp"
#include "ratio_reporter.hpp"
#include "test_support.hpp"
#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/json.hpp"
#include "vumo/rpc/transport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vumo;
using core::Value;

// Fills a fake node with a generated wallet, then times the history command against the bare node
// calls it rests on. Both benchmarks read one shared Setup, which main builds before the timed
// runs so that laying the outputs counts in neither. The reporter gathers the repetitions, and
// main divides the two medians at the end.
constexpr std::size_t kUnspent = 8'000;
constexpr std::size_t kSpent = 2'000;
// With one call each for addresses, unspent outputs and spent outputs, 50 lookups make the 53
// calls of the baseline.
constexpr std::size_t kLookups = 50;

// The same index gives the same id each time, so a spent output can name its parent transaction by
// number alone.
std::string txid(std::size_t i) { return core::blake3_hex(core::as_bytes(fmt::format("tx {}", i))); }

// Members are destroyed in reverse order, so the state and client go before the directory and the
// node process they use. Keep the node first.
struct Setup {
  std::unique_ptr<test::FakeNodeProcess> fake;
  std::unique_ptr<test::TempDir> dir;
  rpc::RpcClientRef client;
  app::AppStateRef state;
  std::shared_ptr<const app::CommandTable> table;
  std::vector<std::string> first_txids;  // the lookups the history makes, in its order

  Setup() {
    fake = std::make_unique<test::FakeNodeProcess>(BITNAMES_FAKE_PATH);
    client = rpc::build_rpc_client(rpc::rpc_endpoint(fake->url("/w")).value()).value();
    const std::string address = rpc::call_value(*client, "get_wallet_addresses", Value::array()).value()[0];
    Value utxos = Value::array(), stxos = Value::array(), info = Value::object();
    std::vector<std::string> all;
    // Laid down in parts, since one request to the fake node is bounded.
    const auto lay = [&] {
      auto laid = rpc::call_value(*client, "fake_outputs",
                                  Value{{"path", "/w"}, {"append", true}, {"utxos", utxos}, {"stxos", stxos}, {"tx_info", info}});
      if (!laid) std::fprintf(stderr, "cannot lay the outputs: %s\n", laid.error().display().c_str());
      utxos = Value::array();
      stxos = Value::array();
      info = Value::object();
    };
    for (std::size_t i = 0; i < kUnspent + kSpent; ++i) {
      const std::string t = txid(i);
      all.push_back(t);
      // Confirmations cycle through 0 to 6, so the wallet also holds unconfirmed transactions.
      info[t] = Value{{"confirmations", i % 7}, {"fee_sats", i % 13}, {"txin", nullptr}};
      if (i < kUnspent) {
        Value outpoint = {{"Regular", {{"txid", t}, {"vout", 0}}}};
        Value output = {{"address", address}, {"content", {{"BitcoinSats", 1000 + i}}}, {"memo", nullptr}};
        utxos.push_back({{"outpoint", std::move(outpoint)}, {"output", std::move(output)}});
      } else {
        // Here i runs from 8,000 to 9,999, so the parents are transactions 6,000 to 7,999.
        // Transaction 8,000 spends output 1 of transaction 6,000, whose output 0 stays unspent, so
        // no outpoint is in both lists.
        Value outpoint = {{"Regular", {{"txid", txid(i - kSpent)}, {"vout", 1}}}};
        Value spent = {{"address", address}, {"content", {{"BitcoinSats", 500}}}, {"memo", nullptr}};
        Value inpoint = {{"Regular", {{"txid", t}, {"vin", 0}}}};
        stxos.push_back({{"outpoint", std::move(outpoint)},
                         {"output", {{"output", std::move(spent)}, {"inpoint", std::move(inpoint)}}}});
      }
      // Sends ten batches of 1,000. The total must stay a multiple of 1,000, or the last partial
      // batch is never sent.
      if ((i + 1) % 1000 == 0) lay();
    }
    const auto listed = rpc::call_value(*client, "get_wallet_utxos", Value::array());
    if (!listed || listed->size() != kUnspent) std::fprintf(stderr, "the wallet does not list its outputs\n");
    // The ids are hashes, so sorting them gives an order unrelated to i; the list must be complete
    // before its first 50 are taken.
    std::sort(all.begin(), all.end());
    first_txids.assign(all.begin(), all.begin() + kLookups);

    dir = std::make_unique<test::TempDir>();
    fs::create_directories(dir->path() / "config");
    fs::create_directories(dir->path() / "data");
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // the state is created.
    std::ofstream(dir->path() / "config" / "settings.json") << Value{{"node", {{"url", fake->url("/w")}}}}.dump();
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

void BM_wallet_history(benchmark::State& state) {
  for (auto _ : state)
    if (command("wallet_history") == 0) {
      // SkipWithError does not leave a range-based loop by itself, hence the break.
      state.SkipWithError("wallet_history failed");
      break;
    }
}

void BM_wallet_history_node_calls(benchmark::State& state) {
  rpc::RpcClient& client = *setup().client;
  for (auto _ : state) {
    auto addresses = rpc::call_value(client, "get_wallet_addresses", Value::array());
    auto unspent = rpc::call_value(client, "get_wallet_utxos", Value::array());
    if (!addresses || !unspent) {
      state.SkipWithError("node call failed");
      break;
    }
    // This call needs the address list from the first reply, passed whole as a single parameter.
    auto spent = rpc::call_value(client, "get_stxos", Value::array({*addresses}));
    if (!spent) {
      state.SkipWithError("node call failed");
      break;
    }
    for (const auto& t : setup().first_txids)
      benchmark::DoNotOptimize(rpc::call_value(client, "get_transaction_info", Value::array({t})).has_value());
    benchmark::DoNotOptimize(unspent->size() + spent->size());
  }
}

// Real time counts the waiting on the node, which runs in another process and would be missing
// from this one's CPU time.
void rounds(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9); }
BENCHMARK(BM_wallet_history_node_calls)->Apply(rounds);
BENCHMARK(BM_wallet_history)->Apply(rounds);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Placed ahead of the caller's flags, so the same flag given on the command line is parsed later
  // and wins. The string must outlive args, which holds a pointer into it.
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  setup();
  vumo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto a = reporter.median("BM_wallet_history"), b = reporter.median("BM_wallet_history_node_calls");
  // Medians of 130 ms and 100 ms print 1.30x. A filter that leaves out either benchmark leaves no
  // ratio to print, and the goal does not affect the exit code.
  if (a && b && *b > 0) std::printf("BM_wallet_history / BM_wallet_history_node_calls: %.2fx (goal <= 1.3x)\n", *a / *b);
  benchmark::Shutdown();
  return 0;
}
