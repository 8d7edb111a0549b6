// The direct-message listener under attack on loopback, a timed tool (run by hand):
//   1. every 8 s a burst of 70 half-open handshakes (real Initials, Retry answered, never
//      finished) while a good peer sends one envelope with send_direct after each burst: each must
//      be delivered directly within 1 s;
//   2. dm-probe parks 64 connections with up to 100 streams each that are never ended or read:
//      the listener's resident memory may rise at most 64 MiB above idle, and 5 s after the
//      last close must be back within 8 MiB of idle.
// The listener runs in this process, the hostile side of part 2 in a dm-probe process of its
// own, so this process's memory is the listener's. "--as-before" runs the same with the
// endpoint's earlier limits (no half-open cap, no first-stream bound, 100 streams, 1 and 4 MiB
// windows) for comparison.
//   bench_p2p_hostile [--rounds N] [--as-before]

#include <signal.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "initial_flood.hpp"
#include "vumo/chat/direct.hpp"
#include "vumo/chat/envelope.hpp"
#include "vumo/platform/p2p.hpp"

namespace {

using namespace vumo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRoundEvery = 8s;
constexpr int kBurst = 70;
constexpr auto kDeliveryGoal = 1s;
constexpr double kPeakGoalMiB = 64, kAfterGoalMiB = 8;

p2p::Seed random_seed() {
  p2p::Seed s;
  randombytes_buf(s.data(), s.size());
  return s;
}

double rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("VmRSS:")) return std::stod(l.substr(6)) / 1024.0;
  return 0;
}

p2p::Options endpoint_options(bool as_before) {
  p2p::Options o;
  if (as_before) {
    o.max_half_open = 1'000'000;
    o.first_stream_timeout = 1h;
    o.max_incoming_streams = 100;
    o.stream_window = 1 << 20;
    o.connection_window = 4 << 20;
  }
  return o;
}

struct Listener {
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<app::EnvelopeReceiver> incoming;
  std::jthread relay;
  core::PeerAddress peer;
  explicit Listener(const p2p::Options& options) {
    endpoint = p2p::Endpoint::bind(random_seed(), {std::string(chat::kProtocol)}, {"127.0.0.1:0"}, options).value();
    incoming = chat::start_listener(endpoint);
    relay = std::jthread([in = incoming](std::stop_token stop) {
      while (in->next(stop)) {
      }
    });
    const p2p::EndpointId id = endpoint->id();
    std::copy(id.begin(), id.end(), peer.endpoint_id.begin());
    peer.addresses = endpoint->direct_addresses();
  }
  ~Listener() {
    relay.request_stop();
    relay.join();
    endpoint->close();
  }
};

std::optional<sockaddr_storage> loopback_address(const std::string& text) {
  sockaddr_storage out{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  v4.sin_family = AF_INET;
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &v4.sin_addr) != 1)
    return std::nullopt;
  v4.sin_port = htons(static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1))));
  return out;
}

// Part 1; whether every round met the goal.
bool half_open_rounds(const p2p::Options& options, int rounds) {
  Listener listener(options);
  auto sender = p2p::Endpoint::bind(random_seed(), {std::string(chat::kProtocol)}, {"127.0.0.1:0"}).value();
  auto target = loopback_address(listener.peer.addresses.at(0));
  vumo::hostile::InitialFlood flood(*target);
  const app::Envelope envelope{"alice", "-----BEGIN VUMO MESSAGE-----\n" + std::string(900, 'A') + "\n-----END VUMO MESSAGE-----",
                               1'700'000'000'000, std::nullopt};
  chat::SendOptions send;
  send.answer_wait = 5s;
  bool all = true;
  double worst = 0;
  for (int round = 1; round <= rounds; ++round) {
    const auto started = Clock::now();
    const int sent = flood.start(kBurst);
    flood.answer_retries(100ms);
    const auto at = Clock::now();
    auto delivered = chat::send_direct(*sender, listener.peer, envelope, send);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - at).count();
    const bool met = delivered && ms <= std::chrono::duration<double, std::milli>(kDeliveryGoal).count();
    all = all && met;
    worst = std::max(worst, ms);
    std::printf("round %d: %d hostile Initials, %s in %.1f ms (%d incoming held)%s\n", round, sent,
                delivered ? "delivered directly" : ("not delivered: " + delivered.error().display()).c_str(), ms,
                static_cast<int>(listener.endpoint->incoming_count()), met ? "" : "  UNDER");
    std::fflush(stdout);
    const auto spent = Clock::now() - started;
    if (round < rounds && spent < kRoundEvery)
      flood.answer_retries(std::chrono::duration_cast<std::chrono::milliseconds>(kRoundEvery - spent));
  }
  std::printf("half-open bursts: %d rounds, slowest delivery %.1f ms (goal <= %lld ms)%s\n", rounds, worst,
              static_cast<long long>(std::chrono::milliseconds(kDeliveryGoal).count()), all ? "" : "  UNDER");
  return all;
}

// Runs dm-probe with `args`, its output to this process's.
pid_t spawn_probe(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(DM_PROBE_BIN)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, DM_PROBE_BIN, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Part 2; whether both memory goals were met.
bool parked_streams(const p2p::Options& options) {
  Listener listener(options);
  std::this_thread::sleep_for(500ms);
  const double idle = rss_mib();
  char hex[65];
  const p2p::EndpointId id = listener.endpoint->id();
  sodium_bin2hex(hex, sizeof hex, id.data(), id.size());
  const pid_t probe = spawn_probe({"park", "--id", hex, "--addr", listener.peer.addresses.at(0), "--conns", "64",
                                   "--streams", "100", "--prefix", "262144", "--fill", "200000", "--hold-ms", "3000",
                                   "--wait-ms", "100"});
  if (probe < 0) {
    std::printf("cannot start dm-probe\n");
    return false;
  }
  double peak = idle;
  int status = 0;
  while (waitpid(probe, &status, WNOHANG) == 0) {
    peak = std::max(peak, rss_mib());
    std::this_thread::sleep_for(20ms);
  }
  const auto closed = Clock::now();
  while (Clock::now() - closed < 5s) {
    peak = std::max(peak, rss_mib());
    std::this_thread::sleep_for(20ms);
  }
  const double after = rss_mib();
  const bool peak_met = peak - idle <= kPeakGoalMiB, after_met = after - idle <= kAfterGoalMiB;
  std::printf("64 connections x 100 unread streams: idle %.1f MiB, peak %.1f MiB (+%.1f, goal <= +%.0f)%s, "
              "5 s after the last close %.1f MiB (+%.1f, goal <= +%.0f)%s\n",
              idle, peak, peak - idle, kPeakGoalMiB, peak_met ? "" : "  UNDER", after, after - idle, kAfterGoalMiB,
              after_met ? "" : "  UNDER");
  return peak_met && after_met;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  signal(SIGPIPE, SIG_IGN);
  int rounds = 4;
  bool as_before = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--as-before") == 0) as_before = true;
  }
  const p2p::Options options = endpoint_options(as_before);
  const bool memory = parked_streams(options);
  const bool bursts = half_open_rounds(options, rounds);
  return memory && bursts ? 0 : 2;
}
