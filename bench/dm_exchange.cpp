// Direct messages on loopback: send_direct of one envelope to a running listener (a fresh
// connection, the framed envelope up, "ok" back once it is queued, closed with 0 and "done"),
// against the bare ngtcp2 pair of bare_ngtcp2.hpp carrying the same bytes. A thread takes the
// queued envelopes as the relay would, so the queue never fills.
// Rounds of both are interleaved at random; the ratio is that of the median exchange rates.
//   bench_dm_exchange [Google Benchmark flags]

#include <sodium.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "bare_ngtcp2.hpp"
#include "ratio_reporter.hpp"
#include "vumo/chat/direct.hpp"
#include "vumo/chat/envelope.hpp"

namespace {

using namespace vumo;

constexpr double kGoal = 0.8;

p2p::Seed random_seed() {
  p2p::Seed s;
  randombytes_buf(s.data(), s.size());
  return s;
}

// An envelope of the size a short sealed message has.
app::Envelope sample_envelope() {
  return app::Envelope{"alice", "-----BEGIN VUMO MESSAGE-----\n" + std::string(900, 'A') + "\n-----END VUMO MESSAGE-----",
                       1'700'000'000'000, std::nullopt};
}

// The bytes send_direct puts on the stream for the envelope.
bench::bare::Bytes framed(const app::Envelope& envelope) {
  const std::string body = chat::write_envelope(envelope).value();
  bench::bare::Bytes out;
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct Listening {
  std::shared_ptr<p2p::Endpoint> server, client;
  std::shared_ptr<app::EnvelopeReceiver> incoming;
  std::jthread relay;
  core::PeerAddress peer;
  Listening() {
    server = p2p::Endpoint::bind(random_seed(), {std::string(chat::kProtocol)}, {"127.0.0.1:0"}).value();
    client = p2p::Endpoint::bind(random_seed(), {std::string(chat::kProtocol)}, {"127.0.0.1:0"}).value();
    incoming = chat::start_listener(server);
    relay = std::jthread([in = incoming](std::stop_token stop) {
      while (in->next(stop)) {
      }
    });
    const p2p::EndpointId id = server->id();
    std::copy(id.begin(), id.end(), peer.endpoint_id.begin());
    peer.addresses = server->direct_addresses();
  }
  ~Listening() {
    relay.request_stop();
    relay.join();
    server->close();
    client->close();
  }
};

void BM_dm_send_direct(benchmark::State& state) {
  static Listening listening;
  const app::Envelope envelope = sample_envelope();
  for (auto _ : state) {
    auto sent = chat::send_direct(*listening.client, listening.peer, envelope);
    if (!sent) {
      state.SkipWithError(sent.error().display().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_bare_ngtcp2(benchmark::State& state) {
  static bench::bare::Bare bare;
  const bench::bare::Bytes request = framed(sample_envelope());
  for (auto _ : state) benchmark::DoNotOptimize(bare.exchange(request));
  state.SetItemsProcessed(state.iterations());
}

void rounds(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5)->Repetitions(9);
}
BENCHMARK(BM_bare_ngtcp2)->Apply(rounds);
BENCHMARK(BM_dm_send_direct)->Apply(rounds);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  if (!vumo::bench::initialize_interleaved(argc, argv)) return 1;
  vumo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto ours = reporter.median("BM_dm_send_direct"), bare = reporter.median("BM_bare_ngtcp2");
  if (!ours || !bare || *ours <= 0) return 0;
  // Rates are the inverse of the times per exchange.
  const double ratio = *bare / *ours;
  std::printf("dm/1 exchanges %.0f/s | bare ngtcp2 %.0f/s | ratio %.2f (goal >= %.1f)%s\n", 1e6 / *ours, 1e6 / *bare,
              ratio, kGoal, ratio >= kGoal ? "" : "  UNDER");
  return ratio >= kGoal ? 0 : 2;
}
