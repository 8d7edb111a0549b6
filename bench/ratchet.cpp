// The ratchet's copy forms as the chat uses them: a 1 KiB message sealed and opened on copies
// of the stored sessions. One direction keeps the Diffie-Hellman ratchet still (hash chains
// only); alternating turns it at every message, and is set against the bare X25519 work that a
// turn needs (two exchanges and one new key pair per opened message), timed in the same run.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <string>

#include "ratio_reporter.hpp"
#include "vumo/core/ratchet.hpp"
#include "vumo/core/x25519.hpp"

namespace {

using namespace vumo;

struct Pair {
  core::Session writer, reader;
};

const std::string kLabel = core::conversation_label("alice", "bob");
const core::Bytes kMessage(1024, 0x5a);

// A session that has carried its first message, so both sides hold chains.
Pair started_pair() {
  const core::KeyPair prekey = core::keypair_generate();
  Pair p{*core::session_start(prekey.public_key), {}};
  auto sent = core::ratchet_encrypt_copy(p.writer, kMessage, core::as_bytes(kLabel));
  p.reader = *core::session_accept(prekey, sent->header);
  auto opened = core::ratchet_decrypt_copy(p.reader, sent->header, sent->ciphertext, core::as_bytes(kLabel));
  p.writer = std::move(sent->session);
  p.reader = std::move(opened->session);
  return p;
}

bool one_message(core::Session& from, core::Session& to) {
  auto sent = core::ratchet_encrypt_copy(from, kMessage, core::as_bytes(kLabel));
  if (!sent) return false;
  auto opened = core::ratchet_decrypt_copy(to, sent->header, sent->ciphertext, core::as_bytes(kLabel));
  if (!opened) return false;
  from = std::move(sent->session);
  to = std::move(opened->session);
  return true;
}

void BM_one_direction(benchmark::State& state) {
  Pair p = started_pair();
  for (auto _ : state) {
    if (!one_message(p.writer, p.reader)) {
      state.SkipWithError("a message did not open");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Two messages per round, one each way: every opening turns the ratchet.
void BM_alternating(benchmark::State& state) {
  Pair p = started_pair();
  for (auto _ : state) {
    if (!one_message(p.writer, p.reader) || !one_message(p.reader, p.writer)) {
      state.SkipWithError("a message did not open");
      return;
    }
  }
  state.SetItemsProcessed(2 * state.iterations());
}

// What the two turns of BM_alternating's round need of X25519 alone.
void BM_x25519_of_two_turns(benchmark::State& state) {
  core::X25519Key a{}, b{};
  randombytes_buf(a.data(), a.size());
  randombytes_buf(b.data(), b.size());
  core::X25519Key peer = core::x25519_public(b);
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      auto first = core::x25519(a, peer);
      core::X25519Key fresh{};
      randombytes_buf(fresh.data(), fresh.size());
      core::X25519Key pub = core::x25519_public(fresh);
      auto second = core::x25519(fresh, peer);
      benchmark::DoNotOptimize(first);
      benchmark::DoNotOptimize(pub);
      benchmark::DoNotOptimize(second);
      a = fresh;
    }
  }
}

BENCHMARK(BM_one_direction)->UseRealTime()->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_alternating)->UseRealTime()->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_x25519_of_two_turns)->UseRealTime()->MinTime(1.0)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  if (!vumo::bench::initialize_interleaved(argc, argv)) return 1;
  vumo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  int status = 0;
  if (const auto one = reporter.median("BM_one_direction"); one && *one > 0) {
    const double per_second = 1e9 / *one;
    std::printf("one direction: %.0f encrypt+decrypt pairs a second (target >= 50000)%s\n", per_second,
                per_second >= 50000 ? "" : "  UNDER");
    if (per_second < 50000) status = 2;
  }
  const auto alternating = reporter.median("BM_alternating");
  const auto x25519 = reporter.median("BM_x25519_of_two_turns");
  if (alternating && x25519 && *x25519 > 0) {
    const double ratio = *alternating / *x25519;
    std::printf("alternating / its X25519 work = %.3f (target <= 1.30)%s\n", ratio, ratio <= 1.30 ? "" : "  OVER");
    if (ratio > 1.30) status = 2;
  }
  return status;
}
