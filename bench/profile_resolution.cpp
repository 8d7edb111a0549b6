// One profile resolution that spends its whole budget of 16 lookups, each on a 64 KiB document
// from a loopback name server (the fake node as a process), against the same 16 documents
// fetched by 16 bare `bitname_commit` calls, each on a fresh client, in the same run. The
// resolution adds the name's record, the commitment checks and the link walk.
// Goal: resolution / bare calls <= 1.5; the closing line gives the median over paired rounds.
// Run: build/bench/bench_profile_resolution
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fake_node_process.hpp"
#include "ratio_reporter.hpp"
#include "vumo/app/profiles/profiles.hpp"
#include "vumo/core/json.hpp"
#include "vumo/rpc/transport.hpp"

namespace {

using namespace vumo;
using core::Value;

constexpr std::size_t kPad = 65'000;  // each document's canonical form is a little under 64 KiB

struct Setup {
  std::unique_ptr<test::FakeNodeProcess> fake;
  rpc::RpcClientRef node;
  std::vector<std::string> commitments;  // the profile first, then its 15 links
  app::ProfileLookupSettings settings;

  static rpc::RpcClientRef client(const std::string& url) {
    return rpc::build_rpc_client(rpc::rpc_endpoint(url).value()).value();
  }
  Value control(const std::string& method, const Value& params) const {
    return rpc::call_value(*client(fake->url("/")), method, params).value();
  }

  Setup() : fake(std::make_unique<test::FakeNodeProcess>(BITNAMES_FAKE_PATH)) {
    node = client(fake->url("/w"));
    std::vector<std::string> links;
    for (int i = 0; i < 15; ++i)
      links.push_back(control("fake_doc", {{"document", {{"n", i}, {"pad", std::string(kPad, 'a' + i % 26)}}}}).get<std::string>());
    Value top{{"pad", std::string(kPad - 15 * 100, 'z')}};
    for (int i = 0; i < 15; ++i) top[fmt_key(i)] = Value{{"$commit", {{"hash", links[i]}}}};
    const std::string hex = control("fake_doc", {{"document", top}, {"null", true}}).get<std::string>();
    const std::string addr = "127.0.0.1:" + std::to_string(fake->port());
    control("fake_name", {{"name", "bench"}, {"record", {{"commitment", hex}, {"socket_addr_v4", addr}}}});
    commitments.push_back(hex);
    commitments.insert(commitments.end(), links.begin(), links.end());
    settings.allow_private = true;
  }
  static std::string fmt_key(int i) { return (i < 10 ? "l0" : "l") + std::to_string(i); }
};

Setup& setup() {
  static Setup s;
  return s;
}

bool one_resolution(Setup& s) {
  auto r = app::resolve_profile_doc(*s.node, "bench", s.settings);
  bool verified = r && r->status.is_verified() && r->document;
  for (int i = 0; verified && i < 15; ++i) {
    const auto it = r->document->find(Setup::fmt_key(i));
    verified = it != r->document->end() && it->contains("n");  // the link became its document
  }
  benchmark::DoNotOptimize(r);
  return verified;
}

bool bare_calls(Setup& s) {
  const std::string url = s.fake->url("/");
  for (const auto& hex : s.commitments) {
    rpc::RpcEndpoint endpoint = rpc::rpc_endpoint(url).value();
    endpoint.timeout = app::kLookupTimeout;
    endpoint.max_body_bytes = app::kLookupMaxBytes;
    auto client = rpc::build_rpc_client(std::move(endpoint)).value();
    auto reply = rpc::call_value(*client, "bitname_commit", Value::array({hex}));
    if (!reply || !reply->is_object()) return false;
    benchmark::DoNotOptimize(reply);
  }
  return true;
}

void BM_resolution_16_lookups(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state)
    if (!one_resolution(s)) return state.SkipWithError("the resolution did not verify");
}

void BM_bare_16_bitname_commit(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state)
    if (!bare_calls(s)) return state.SkipWithError("a bare call failed");
}

// The ratio from paired rounds: each round times one resolution and the bare calls back to back
// (which goes first alternates), so both meet the same load of a shared machine; the median of
// the rounds' ratios.
double paired_ratio(Setup& s, int rounds) {
  using Clock = std::chrono::steady_clock;
  const auto timed = [](auto&& work) -> double {
    const auto t0 = Clock::now();
    if (!work()) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    double ours = 0, bare = 0;
    if (i % 2 == 0) {
      ours = timed([&] { return one_resolution(s); });
      bare = timed([&] { return bare_calls(s); });
    } else {
      bare = timed([&] { return bare_calls(s); });
      ours = timed([&] { return one_resolution(s); });
    }
    if (ours < 0 || bare <= 0) return -1;
    ratios.push_back(ours / bare);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

// Medians over nine repetitions, run in random interleaving (see main), so a load that comes and
// goes on a shared machine falls on both alike.
BENCHMARK(BM_bare_16_bitname_commit)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9);
BENCHMARK(BM_resolution_16_lookups)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9);

}  // namespace

int main(int argc, char** argv) {
  if (!vumo::bench::initialize_interleaved(argc, argv)) return 1;
  setup();
  vumo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours = reporter.median("BM_resolution_16_lookups");
  const auto bare = reporter.median("BM_bare_16_bitname_commit");
  if (ours && bare && *bare > 0) std::printf("medians: resolution / bare calls = %.3f\n", *ours / *bare);
  const double ratio = paired_ratio(setup(), 41);
  if (ratio < 0)
    std::printf("paired rounds failed\n");
  else
    std::printf("paired rounds: resolution / bare calls = %.3f (goal <= 1.50)%s\n", ratio, ratio > 1.5 ? "  OVER" : "");
  benchmark::Shutdown();
  return 0;
}
