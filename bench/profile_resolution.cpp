// One profile resolution that spends its whole budget of 16 lookups, each on a 64 KiB document
// from a loopback name server (the fake node as a process), against the same 16 documents
// fetched by 16 bare `bitname_commit` calls, each on a fresh client, in the same run. The
// resolution adds the name's record, the commitment checks and the link walk.
// Goal: resolution / bare calls <= 1.5 (medians of the repetitions).
// Run: build/bench/bench_profile_resolution
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fake_node_process.hpp"
#include "ratio_reporter.hpp"
#include "vumo/app/profiles.hpp"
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

void BM_resolution_16_lookups(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto r = app::resolve_profile_doc(*s.node, "bench", s.settings);
    if (!r || !r->status.is_verified() || r->document->contains("$error")) {
      state.SkipWithError("the resolution did not verify");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_bare_16_bitname_commit(benchmark::State& state) {
  Setup& s = setup();
  const std::string url = s.fake->url("/");
  for (auto _ : state) {
    for (const auto& hex : s.commitments) {
      rpc::RpcEndpoint endpoint = rpc::rpc_endpoint(url).value();
      endpoint.timeout = app::kLookupTimeout;
      endpoint.max_body_bytes = app::kLookupMaxBytes;
      auto client = rpc::build_rpc_client(std::move(endpoint)).value();
      auto reply = rpc::call_value(*client, "bitname_commit", Value::array({hex}));
      if (!reply) {
        state.SkipWithError("a bare call failed");
        return;
      }
      benchmark::DoNotOptimize(reply);
    }
  }
}

// Interleaved by the repetitions; medians over seven.
BENCHMARK(BM_bare_16_bitname_commit)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7);
BENCHMARK(BM_resolution_16_lookups)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setup();
  vumo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours = reporter.median("BM_resolution_16_lookups");
  const auto bare = reporter.median("BM_bare_16_bitname_commit");
  if (ours && bare && *bare > 0) {
    const double ratio = *ours / *bare;
    std::printf("resolution / bare calls = %.3f (goal <= 1.50)%s\n", ratio, ratio > 1.5 ? "  OVER" : "");
  }
  benchmark::Shutdown();
  return 0;
}
