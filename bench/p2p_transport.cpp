// The peer-to-peer layer on loopback against the bare ngtcp2 client and server of bare_ngtcp2.hpp,
// both doing the same in the same run: Ed25519 certificates on both sides, the client's required,
// one protocol; a fresh connection per exchange, closed by the client with 0 and "done".
//   connect: from the dial to the first answer (1 byte up, 2 back); p50 and p99
//   exchange: 1 KiB up, 2 bytes back, close "done"; exchanges per second
//   request: 4 + 262,144 bytes up, 2 back; requests per second
// Rounds alternate between the two so that a busy machine disturbs both alike.
//   bench_p2p_transport [rounds] [exchanges per round] [layer|bare] [connect|exchange|request]
// Naming one side runs that side alone, and naming one kind runs that kind alone, for profiling.

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "bare_ngtcp2.hpp"
#include "vumo/platform/p2p.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using vumo::bench::bare::Bare;
using vumo::bench::bare::kAlpn;

vumo::p2p::Seed random_seed() {
  vumo::p2p::Seed s;
  randombytes_buf(s.data(), s.size());
  return s;
}

Bytes request_of(std::size_t body) {
  Bytes out(4 + body, 'x');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(body >> (24 - 8 * i));
  return out;
}

// ---- the layer ----

struct Layer {
  std::shared_ptr<vumo::p2p::Endpoint> server, client;
  std::future<void> serving;
  Layer() {
    server = *vumo::p2p::Endpoint::bind(random_seed(), {kAlpn}, {"127.0.0.1:0"});
    client = *vumo::p2p::Endpoint::bind(random_seed(), {kAlpn}, {"127.0.0.1:0"});
    serving = std::async(std::launch::async, [s = server] {
      while (auto conn = s->accept()) {
        auto stream = conn->accept_stream();
        if (!stream) continue;
        if (!stream->read_to_end(1 << 20)) continue;
        (void)stream->finish(std::string_view("ok"));
        conn->wait_closed();
      }
    });
  }
  ~Layer() {
    server->close();
    serving.wait();
  }
  // Seconds from the dial to the answer.
  double exchange(const Bytes& request) {
    const auto start = Clock::now();
    auto answered = client->request({server->id(), server->local_addresses(), {}}, kAlpn, request, 64);
    if (!answered || answered->answer.size() != 2) {
      std::fprintf(stderr, "layer: %s\n", answered ? "a wrong answer" : answered.error().text.c_str());
      std::exit(1);
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    answered->connection.close(0, "done");
    return took;
  }
};

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int per_round = argc > 2 ? std::atoi(argv[2]) : 100;
  const std::string only = argc > 3 ? argv[3] : "";
  const std::string kind = argc > 4 ? argv[4] : "";
  auto runs = [&](const char* k) { return kind.empty() || kind == k; };
  Layer layer;
  Bare bare;
  const Bytes one = {'?'}, kib = request_of(1020), big = request_of(262'144);
  struct Totals {
    std::vector<double> connect;
    double exchange_time = 0, request_time = 0;
    int exchanges = 0, requests = 0;
  } ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    for (int pass = 0; pass < 2; ++pass) {
      if ((only == "layer" && pass == 1) || (only == "bare" && pass == 0)) continue;
      auto& t = pass == 0 ? ours : theirs;
      auto run = [&](const Bytes& b) { return pass == 0 ? layer.exchange(b) : bare.exchange(b); };
      if (runs("connect"))
        for (int i = 0; i < per_round; ++i) t.connect.push_back(run(one));
      if (runs("exchange")) {
        const auto start = Clock::now();
        for (int i = 0; i < per_round; ++i) run(kib);
        t.exchange_time += std::chrono::duration<double>(Clock::now() - start).count();
        t.exchanges += per_round;
      }
      if (runs("request")) {
        const auto start = Clock::now();
        for (int i = 0; i < per_round / 4 + 1; ++i) run(big);
        t.request_time += std::chrono::duration<double>(Clock::now() - start).count();
        t.requests += per_round / 4 + 1;
      }
    }
  }
  if (!only.empty() || !kind.empty()) return 0;
  auto ms = [](double s) { return s * 1000; };
  const double our_x = ours.exchanges / ours.exchange_time, their_x = theirs.exchanges / theirs.exchange_time;
  const double our_r = ours.requests / ours.request_time, their_r = theirs.requests / theirs.request_time;
  std::printf("connect to first answer   layer p50 %.3f ms p99 %.3f ms | bare ngtcp2 p50 %.3f ms p99 %.3f ms\n",
              ms(percentile(ours.connect, 0.5)), ms(percentile(ours.connect, 0.99)),
              ms(percentile(theirs.connect, 0.5)), ms(percentile(theirs.connect, 0.99)));
  std::printf("exchanges (1 KiB up)      layer %.0f/s | bare ngtcp2 %.0f/s | ratio %.2f\n", our_x, their_x,
              our_x / their_x);
  std::printf("262,148-byte requests     layer %.0f/s (%.1f MB/s) | bare ngtcp2 %.0f/s (%.1f MB/s) | ratio %.2f\n", our_r,
              our_r * 262148 / 1e6, their_r, their_r * 262148 / 1e6, our_r / their_r);
  return 0;
}
