// A seeded soak of chat between whole processes: four vumo-headless installations (alice, bob,
// carol and dave, each on a wallet of its own), the fake node as node and hosted resolver, and
// vumo-hub as the hub of all four. For as long as asked it sends messages between random pairs
// and, between them, kills an installation with SIGKILL (started again a few steps later),
// restarts the hub, scripts node failures (HTTP 500, a closed connection, a delay, a JSON-RPC
// error) on the methods that sealing and opening call, closes and opens the passphrase lock, and
// has two fresh names write their first messages to each other at once. At the end the node's
// faults are lifted, everything is started and unlocked, and the run waits (bounded) until no
// hub mailbox or incoming spool holds anything and the filed messages stop changing; then every
// message answered "sent" must be filed exactly once at its recipient, counted from what the
// recipients show. It prints its counts; status 0 when nothing was lost or filed twice, 2
// otherwise, and then it keeps every peer's folder and whole log (all its starts) and prints
// where.
//   bench_chat_soak [seconds (600)] [seed (1)] [the peers' VUMO_LOG (info)]

#include <signal.h>
#include <sodium.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "chat_side.hpp"
#include "fake_node_process.hpp"
#include "running_hub.hpp"

namespace {

using namespace vumo;
using headless::testing::Reply;
using headless::testing::RunningHub;
using headless::testing::Side;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassphrase = "a soak passphrase";
constexpr int kFreshPerSide = 12;
// Short, so what waits for a maintenance pass (spool retries, hub mail) is tried many times
// within a run and within the ending's wait.
constexpr const char* kMaintenanceMs = "5000";
constexpr auto kDrainLimit = std::chrono::seconds(300);

// Where the logs are kept; the peers' own folders stay too when the run stops on a failure.
std::filesystem::path kept_logs;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "chat soak: %s\n", what.c_str());
  if (!kept_logs.empty()) std::fprintf(stderr, "chat soak: the logs of earlier starts are in %s\n", kept_logs.c_str());
  std::exit(1);
}

struct Installation {
  std::unique_ptr<Side> side;
  std::vector<std::string> names;  // names[0] is the main one; the rest are fresh ones, used once each
  std::size_t fresh_used = 1;
  bool running = false;
  bool locked = false;
  bool lock_set = false;
};

struct Sent {
  std::string from, to, text;
};

struct Soak {
  test::FakeNodeProcess fake{BITNAMES_FAKE_PATH};
  std::unique_ptr<RunningHub> hub;
  std::vector<Installation> peers;
  std::mt19937 random;
  // Pairs that have written to each other (names), the ones sends pick from.
  std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>> pairs;
  std::vector<Sent> sent;
  std::map<std::string, int> refused;  // reason → count
  std::map<std::string, int> events;
  std::uint64_t counter = 0;
  // Every peer's log across all its starts, the hub's too; kept when the run fails.
  std::filesystem::path keep;
  std::string log_level = "info";

  explicit Soak(unsigned seed) : random(seed) {
    std::string folder = (std::filesystem::temp_directory_path() / "chat-soak-XXXXXX").string();
    if (!mkdtemp(folder.data())) fail("cannot make a folder for the logs");
    keep = folder;
    kept_logs = keep;
  }

  // What the process wrote since its last start, added to its whole log.
  void keep_log(const std::string& name, const std::string& text) {
    std::ofstream out(keep / (name + ".log"), std::ios::app);
    out << text << "=== (stopped or killed here) ===\n";
  }
  void restart_hub() {
    hub->stop();
    keep_log("hub", hub->errors());
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + pick(800)));
    hub->start();
  }
  // Copies every peer's folder and the hub's beside the logs (the peers' last starts are in
  // their logs already).
  void keep_folders() {
    std::error_code ec;
    for (auto& in : peers)
      std::filesystem::copy(in.side->dir(), keep / in.side->name(), std::filesystem::copy_options::recursive, ec);
    keep_log("hub", hub->errors());
    std::filesystem::copy(hub->dir() / "hub", keep / "hub", std::filesystem::copy_options::recursive, ec);
  }

  core::Value control(const std::string& method, const core::Value& params) {
    auto c = rpc::build_rpc_client(rpc::rpc_endpoint(fake.url("/")).value()).value();
    auto r = rpc::call_value(*c, method, params);
    if (!r) fail(method + " failed");
    return *r;
  }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; }

  void start(Installation& in) {
    in.side->set_log_level(log_level);
    in.side->add_env(std::string(headless::kMaintenanceMsVariable) + "=" + kMaintenanceMs);
    in.side->start(fake.url(in.side->wallet()), fake.url("/"), {{hub->url()}});
    in.running = true;
    in.locked = in.lock_set;
    if (in.locked) unlock(in);
  }
  void restart(Installation& in) {
    keep_log(in.side->name(), in.side->log());
    in.side->restart();
    in.running = true;
    in.locked = in.lock_set;
    if (in.locked) unlock(in);
  }
  void unlock(Installation& in) {
    const Reply r = in.side->call("unlock", {{"passphrase", kPassphrase}});
    if (!r.ok) fail("unlock: " + r.value.dump());
    in.locked = false;
  }

  void setup() {
    hub = std::make_unique<RunningHub>(fake.url("/"));
    const std::vector<std::pair<std::string, std::string>> who = {
        {"alice", "/a"}, {"bob", "/b"}, {"carol", "/c"}, {"dave", "/d"}};
    for (const auto& [name, wallet] : who) {
      Installation in;
      in.side = std::make_unique<Side>(name, wallet);
      in.names.push_back(name);
      for (int i = 0; i < kFreshPerSide; ++i) in.names.push_back(fmt::format("{}{}", name, i));
      for (const auto& n : in.names)
        if (!headless::testing::register_chat_name(fake.url("/"), fake.url(wallet), n, wallet))
          fail("cannot register " + n);
      peers.push_back(std::move(in));
    }
    for (auto& in : peers) {
      start(in);
      for (const auto& n : in.names) {
        const Reply r = in.side->call("chat_publish_endpoint", {{"name", n}});
        if (!r.ok) fail("chat_publish_endpoint " + n + ": " + r.value.dump());
      }
      control("fake_mine", core::Value::array());
    }
    // carol keeps a passphrase lock: each of her starts needs it opened.
    const Reply set = peers[2].side->call("lock_set", {{"passphrase", kPassphrase}});
    if (!set.ok) fail("lock_set: " + set.value.dump());
    peers[2].lock_set = true;
    for (std::size_t a = 0; a < peers.size(); ++a)
      for (std::size_t b = 0; b < peers.size(); ++b)
        if (a != b) pairs.push_back({a, {peers[a].names[0], peers[b].names[0]}});
  }

  void answer(Installation& from, const std::string& from_name, const std::string& to_name, const std::string& text,
              const Reply& r) {
    if (r.ok) {
      sent.push_back({from_name, to_name, text});
      return;
    }
    std::string reason = r.value.contains("message") ? r.value["message"].get<std::string>() : r.value.dump();
    // The id of an endpoint says nothing about why.
    for (std::size_t at; (at = reason.find_first_of("0123456789abcdef")) != std::string::npos;) {
      std::size_t end = reason.find_first_not_of("0123456789abcdef", at);
      if (end == std::string::npos) end = reason.size();
      if (end - at < 16) break;
      reason.replace(at, end - at, "{id}");
    }
    ++refused[reason];
    (void)from;
  }

  void send_one() {
    const auto& [a, names] = pairs[pick(pairs.size())];
    Installation& from = peers[a];
    if (!from.running || from.locked) return;
    const std::string text = fmt::format("m{} {}>{}", ++counter, names.first, names.second);
    const Reply r = from.side->call("chat_send", {{"from", names.first}, {"to", names.second}, {"text", text}});
    answer(from, names.first, names.second, text, r);
  }

  // Two fresh names of two running installations write their first messages at once.
  void simultaneous_first() {
    const std::size_t a = pick(peers.size());
    std::size_t b = pick(peers.size() - 1);
    if (b >= a) ++b;
    Installation& x = peers[a];
    Installation& y = peers[b];
    if (!x.running || !y.running || x.locked || y.locked) return;
    if (x.fresh_used >= x.names.size() || y.fresh_used >= y.names.size()) return;
    const std::string nx = x.names[x.fresh_used++], ny = y.names[y.fresh_used++];
    const std::string tx = fmt::format("m{} {}>{} first", ++counter, nx, ny);
    const std::string ty = fmt::format("m{} {}>{} first", ++counter, ny, nx);
    const int ix = x.side->send("chat_send", {{"from", nx}, {"to", ny}, {"text", tx}});
    const int iy = y.side->send("chat_send", {{"from", ny}, {"to", nx}, {"text", ty}});
    answer(x, nx, ny, tx, x.side->answer(ix));
    answer(y, ny, nx, ty, y.side->answer(iy));
    pairs.push_back({a, {nx, ny}});
    pairs.push_back({b, {ny, nx}});
    ++events["simultaneous first messages"];
  }

  void node_fault() {
    static const std::vector<std::string> methods = {"verify_signature", "decrypt_msg", "sign_arbitrary_msg",
                                                     "encrypt_msg"};
    static const std::vector<core::Value> actions = {
        {{"http", {{"status", 500}, {"body", "busy"}}}},
        {{"close", true}},
        {{"delay_ms", 1500}},
        {{"error", {{"code", -32000}, {"message", "the node is busy"}}}},
    };
    core::Value script = actions[pick(actions.size())];
    script["method"] = methods[pick(methods.size())];
    script["path"] = peers[pick(peers.size())].side->wallet();
    script["times"] = 1 + pick(3);
    control("fake_script", script);
    ++events["node faults"];
  }

  void step() {
    const double roll = std::uniform_real_distribution<double>(0, 1)(random);
    if (roll < 0.80) return send_one();
    if (roll < 0.83) {
      Installation& in = peers[pick(peers.size())];
      if (in.running) {
        in.side->session().process().kill_now();
        in.running = false;
        ++events["kill -9"];
      }
      return;
    }
    if (roll < 0.86) {
      for (auto& in : peers)
        if (!in.running) {
          restart(in);
          ++events["starts after a kill"];
          return;
        }
      return;
    }
    if (roll < 0.875) {
      restart_hub();
      ++events["hub restarts"];
      return;
    }
    if (roll < 0.93) return node_fault();
    if (roll < 0.96) {
      Installation& in = peers[pick(peers.size())];
      if (!in.running) return;
      if (!in.lock_set) {
        if (in.side->call("lock_set", {{"passphrase", kPassphrase}}).ok) in.lock_set = true;
        return;
      }
      if (in.locked) {
        unlock(in);
      } else if (in.side->call("lock_now").ok) {
        in.locked = true;
        ++events["locks"];
      }
      return;
    }
    simultaneous_first();
  }

  // Who holds a name.
  Installation& holder(const std::string& name) {
    for (auto& in : peers)
      if (std::find(in.names.begin(), in.names.end(), name) != in.names.end()) return in;
    fail("no one holds " + name);
  }

  // Texts filed at each recipient, per (sender, recipient) conversation.
  std::map<std::pair<std::string, std::string>, std::multiset<std::string>> filed() {
    std::set<std::pair<std::string, std::string>> conversations;
    for (const auto& s : sent) conversations.insert({s.from, s.to});
    std::map<std::pair<std::string, std::string>, std::multiset<std::string>> out;
    std::map<std::string, core::Value> seen;  // per installation and peer, fetched once
    for (const auto& [from, to] : conversations) {
      Installation& in = holder(to);
      const std::string key = in.side->name() + "\n" + from;
      if (!seen.contains(key)) seen[key] = in.side->messages(from);
      for (const auto& m : seen[key]) {
        if (m["from_me"].get<bool>()) continue;
        // "m<n> <from>><to>", " first" after it for a first message.
        const std::string text = m["text"].get<std::string>();
        const std::size_t space = text.find(' ');
        const std::string route = space == std::string::npos ? "" : text.substr(space + 1, text.find(' ', space + 1) - space - 1);
        if (route == from + ">" + to) out[{from, to}].insert(text);
      }
    }
    return out;
  }

  // What still waits to be filed: items in the hub's mailboxes and entries in every incoming
  // spool (set-aside entries apart, counted on their own).
  struct Waiting {
    std::size_t hub = 0, spooled = 0, set_aside = 0;
    std::size_t total() const { return hub + spooled; }
  };
  Waiting waiting() {
    Waiting w;
    w.hub = hub->waiting();
    for (auto& in : peers) {
      std::error_code ec;
      for (std::filesystem::directory_iterator it(in.side->data() / "incoming", ec), end; !ec && it != end;
           it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.ends_with(".msg")) ++w.spooled;
        if (name.ends_with(".unreadable")) ++w.set_aside;
      }
    }
    return w;
  }

  // No fault left at the node, the hub up, everything started and unlocked; then mail is
  // collected and retries run until nothing waits at the hub or in a spool and the filed count
  // has held for a few rounds, or the limit passed.
  Waiting settle() {
    events["node faults left at the end"] = static_cast<int>(control("fake_unscript", core::Value::object()).get<std::uint64_t>());
    if (!hub->running()) hub->start();
    for (auto& in : peers) {
      if (!in.running) restart(in);
      if (in.locked) unlock(in);
    }
    const auto limit = Clock::now() + kDrainLimit;
    std::size_t last = 0;
    int still = 0;
    Waiting w;
    while (Clock::now() < limit) {
      for (auto& in : peers) (void)in.side->call("chat_collect");
      std::this_thread::sleep_for(std::chrono::seconds(2));
      std::size_t total = 0;
      for (const auto& [k, v] : filed()) total += v.size();
      w = waiting();
      still = total == last && w.total() == 0 ? still + 1 : 0;
      last = total;
      if (still >= 3) break;
    }
    return w;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const long seconds = argc > 1 ? std::atol(argv[1]) : 600;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 1;
  if (seconds < 1) fail("usage: bench_chat_soak [seconds] [seed] [log level]");
  signal(SIGPIPE, SIG_IGN);

  Soak s(seed);
  if (argc > 3) s.log_level = argv[3];
  s.setup();
  std::printf("soak: %ld s, seed %u\n", seconds, seed);
  std::fflush(stdout);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  auto report = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    s.step();
    if (Clock::now() >= report) {
      std::printf("  %zu answered \"sent\" so far\n", s.sent.size());
      std::fflush(stdout);
      report += std::chrono::seconds(60);
    }
  }
  const auto drain_start = Clock::now();
  const auto left = s.settle();
  const auto drained_in = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - drain_start).count();

  // Why an installation could not read what reached it, as its log says.
  for (auto& in : s.peers) {
    s.keep_log(in.side->name(), in.side->log());
    const std::string log = test::read_file(s.keep / (in.side->name() + ".log"));
    for (std::size_t at = 0; (at = log.find("could not read an incoming message", at)) != std::string::npos; ++at) {
      const std::size_t end = log.find('\n', at);
      std::printf("%s: %s\n", in.side->name().c_str(), log.substr(at, end == std::string::npos ? end : end - at).c_str());
    }
  }
  const auto got = s.filed();
  std::size_t once = 0, missing = 0, twice = 0, unasked = 0;
  std::map<std::string, std::size_t> missing_by_pair;
  std::set<std::string> sent_texts;
  for (const auto& m : s.sent) {
    sent_texts.insert(m.text);
    const auto it = got.find({m.from, m.to});
    const std::size_t n = it == got.end() ? 0 : it->second.count(m.text);
    if (n == 1) ++once;
    if (n == 0) {
      ++missing;
      ++missing_by_pair[m.from + " > " + m.to];
    }
    if (n > 1) ++twice;
  }
  for (const auto& [k, texts] : got)
    for (const auto& t : texts)
      if (!sent_texts.contains(t)) ++unasked;

  std::printf("answered \"sent\": %zu\n", s.sent.size());
  std::printf("filed exactly once: %zu\n", once);
  std::printf("missing: %zu\n", missing);
  for (const auto& [pair, n] : missing_by_pair) std::printf("  %s: %zu\n", pair.c_str(), n);
  std::printf("filed more than once: %zu\n", twice);
  std::printf("filed but not answered \"sent\": %zu\n", unasked);
  std::size_t refused_total = 0;
  for (const auto& [reason, n] : s.refused) refused_total += static_cast<std::size_t>(n);
  std::printf("refused sends: %zu\n", refused_total);
  for (const auto& [reason, n] : s.refused) std::printf("  %d: %s\n", n, reason.c_str());
  for (const auto& [what, n] : s.events) std::printf("%s: %d\n", what.c_str(), n);
  std::printf("the ending waited %lld s; still waiting: %zu at the hub, %zu in spools; %zu set aside\n",
              static_cast<long long>(drained_in), left.hub, left.spooled, left.set_aside);
  const bool good = missing == 0 && twice == 0 && unasked == 0;
  if (!good) {
    s.keep_folders();
    std::printf("every peer's folder and log are kept in %s\n", s.keep.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(s.keep, ec);
  }
  return good ? 0 : 2;
}
