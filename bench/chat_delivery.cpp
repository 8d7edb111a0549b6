// Chat delivery between whole processes: two vumo-headless installations (alice on wallet "/a",
// bob on "/b") on one fake node as node and hosted resolver, a small hub on loopback for the
// endpoint records, chat started and endpoints published, 1,000 messages of history between
// them before anything is timed.
//   first message: alice writes to a name she never wrote to (resolution of its profile, the
//     record at the hub, a new session from its prekey, the handshake, the receiver opening and
//     storing it), timed from the request to the receiver's "chat-message"; p50 over the fresh
//     names, goal <= 100 ms;
//   steady: messages between the established pair, each sent once the previous one was
//     delivered, counted until the receiver stored the last; goal >= 50 a second (the time from
//     one request to the receiver's "chat-message" is printed too).
// Both are set against the bare ngtcp2 exchange of bare_ngtcp2.hpp in the same run, in rounds
// that alternate with it; figures are medians of the rounds.
//   bench_chat_delivery [fresh names] [steady rounds] [messages per round]

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bare_ngtcp2.hpp"
#include "chat_side.hpp"
#include "fake_node_process.hpp"
#include "small_hub.hpp"

namespace {

using namespace vumo;
using headless::testing::Reply;
using headless::testing::Side;
using Clock = std::chrono::steady_clock;

constexpr double kFirstGoalMs = 100;
constexpr double kSteadyGoal = 50;
constexpr int kHistory = 1000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "chat delivery: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Bench {
  test::FakeNodeProcess fake{BITNAMES_FAKE_PATH};
  test::SmallHub hub;
  Side alice{"alice", "/a"};
  Side bob{"bob", "/b"};
  bench::bare::Bare bare;
  bench::bare::Bytes bare_request;

  void control(const std::string& method, const core::Value& params) {
    auto c = rpc::build_rpc_client(rpc::rpc_endpoint(fake.url("/")).value()).value();
    if (!rpc::call_value(*c, method, params)) fail(method + " failed");
  }
  void name(const std::string& name, const std::string& wallet) {
    if (!headless::testing::register_chat_name(fake.url("/"), fake.url(wallet), name, wallet))
      fail("cannot register " + name);
  }
  void publish(Side& side, const std::string& name) {
    const Reply r = side.call("chat_publish_endpoint", {{"name", name}});
    if (!r.ok) fail("chat_publish_endpoint " + name + ": " + r.value.dump());
    control("fake_mine", core::Value::array());
  }
  void start(Side& side) {
    // At the level a user runs at: no DEBUG line per message.
    side.set_log_level("info");
    side.start(fake.url(side.wallet()), fake.url("/"), {{hub.url()}});
    if (side.endpoint_id().empty()) fail(side.name() + " did not start chat");
  }

  // Sends one message from `from` (as `from_name`) to `to_name` and waits for the sender's answer.
  void send(Side& from, const std::string& from_name, const std::string& to_name, const std::string& text) {
    const int id = from.send("chat_send", {{"from", from_name}, {"to", to_name}, {"text", text}});
    const Reply sent = from.answer(id);
    if (!sent.ok) fail("chat_send to " + to_name + ": " + sent.value.dump());
    if (sent.value.contains("note")) fail("not delivered directly: " + sent.value.dump());
  }
  // Waits until `to` has stored `count` more incoming messages.
  void stored(Side& to, int count) {
    for (int i = 0; i < count; ++i)
      if (!to.session().take_line(R"({"event":"chat-message")", std::chrono::seconds(30)))
        fail(to.name() + " did not store a message");
  }
  // Seconds from the request until `to` stored the message.
  double message(Side& from, const std::string& from_name, Side& to, const std::string& to_name,
                 const std::string& text) {
    const auto start = Clock::now();
    send(from, from_name, to_name, text);
    stored(to, 1);
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Bare exchanges a second over `count` of them.
  double bare_rate(int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) bare.exchange(bare_request);
    return count / std::chrono::duration<double>(Clock::now() - start).count();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const int fresh = argc > 1 ? std::atoi(argv[1]) : 24;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const int per_round = argc > 3 ? std::atoi(argv[3]) : 50;
  if (fresh < 1 || rounds < 1 || per_round < 1) fail("usage: bench_chat_delivery [fresh names] [rounds] [per round]");

  Bench b;
  // The bytes a short sealed message puts on the wire.
  b.bare_request.assign(4 + 1200, 'x');
  b.name("alice", "/a");
  b.name("bob", "/b");
  std::vector<std::string> names;
  for (int i = 0; i < fresh; ++i) {
    names.push_back("fresh" + std::to_string(i));
    b.name(names.back(), "/b");
  }
  b.start(b.bob);
  b.start(b.alice);
  b.publish(b.bob, "bob");
  b.publish(b.alice, "alice");
  for (const auto& n : names) b.publish(b.bob, n);

  std::printf("history: %d messages between alice and bob...\n", kHistory);
  std::fflush(stdout);
  const auto history_start = Clock::now();
  for (int i = 0; i < kHistory; ++i) {
    const bool to_bob = i % 2 == 0;
    b.message(to_bob ? b.alice : b.bob, to_bob ? "alice" : "bob", to_bob ? b.bob : b.alice, to_bob ? "bob" : "alice",
              "history " + std::to_string(i));
  }
  const double history_s = std::chrono::duration<double>(Clock::now() - history_start).count();
  std::printf("history took %.1f s (%.0f messages/s)\n", history_s, kHistory / history_s);

  // Steady rounds, each followed by a round of bare exchanges. Alice writes one message after
  // the other, each once the previous one was answered (delivered), as a person typing does;
  // the round ends when bob has stored them all. Then one round trip at a time for the latency.
  std::vector<double> steady, round_trip, bare_rates;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < per_round; ++i) b.send(b.alice, "alice", "bob", "steady " + std::to_string(i));
    b.stored(b.bob, per_round);
    steady.push_back(per_round / std::chrono::duration<double>(Clock::now() - start).count());
    bare_rates.push_back(b.bare_rate(200));
    for (int i = 0; i < 5; ++i) round_trip.push_back(b.message(b.alice, "alice", b.bob, "bob", "single"));
  }

  // A first message to each fresh name, a round of bare exchanges after every fourth.
  std::vector<double> first;
  for (std::size_t i = 0; i < names.size(); ++i) {
    first.push_back(b.message(b.alice, "alice", b.bob, names[i], "hello " + names[i]));
    if (i % 4 == 3) bare_rates.push_back(b.bare_rate(200));
  }

  const double bare = median(bare_rates), steady_rate = median(steady), first_ms = median(first) * 1000;
  std::vector<double> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  std::printf("first message to a new peer  p50 %.1f ms (max %.1f ms, %zu names; goal <= %.0f ms)%s | "
              "%.1f bare exchanges\n",
              first_ms, sorted.back() * 1000, first.size(), kFirstGoalMs, first_ms <= kFirstGoalMs ? "" : "  MISSED",
              first_ms / 1000 * bare);
  std::printf("steady direct messages       %.1f/s (goal >= %.0f/s)%s | ratio to bare %.3f\n", steady_rate,
              kSteadyGoal, steady_rate >= kSteadyGoal ? "" : "  MISSED", steady_rate / bare);
  std::printf("one message to stored        p50 %.1f ms\n", median(round_trip) * 1000);
  std::printf("bare ngtcp2 exchanges        %.0f/s\n", bare);
  return first_ms <= kFirstGoalMs && steady_rate >= kSteadyGoal ? 0 : 2;
}
