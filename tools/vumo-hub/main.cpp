// vumo-hub: a hub server on its own, beside the application. One hub is one folder and one
// port; hubs side by side share only their node. SIGTERM or SIGINT end it (status 0).

#include <malloc.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "vumo/hub/hub_server.hpp"
#include "vumo/services/descriptor_limit.hpp"
#include "vumo/services/log.hpp"

namespace {

using namespace vumo;

constexpr std::string_view kUsage =
    "usage: vumo-hub --data DIR --node URL [--listen ADDR:PORT] [--public-addr IPV4:PORT] [--name TEXT]\n"
    "                [--retention-days N] [--no-mailbox] [--allow-private] [--port-file FILE]\n"
    "                [--max-connections N] [--request-timeout SECONDS]\n";

// Reads the whole of `s` as a number or gives nothing. from_chars stops at the first character it
// can't use, so "12x" parses as 12 but leaves `end` short of the end and is refused. Overflow sets
// `ec`: "65536" fails for a uint16_t. Leading spaces and a plus sign are refused, and so is a
// minus for the unsigned types used here.
template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

struct HostPort {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool v6 = false;
};

// Splits at the last colon, so the colons inside an IPv6 host stay with the host: "[::1]:7777"
// gives host "::1", port 7777 and `v6` set, while a bare "::1:7777" is refused. Only the shape is
// checked, so a host name passes, and so does port 0.
std::optional<HostPort> host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = number<std::uint16_t>(text.substr(colon + 1));
  std::string_view host = text.substr(0, colon);
  if (!port || host.empty()) return std::nullopt;
  HostPort out{std::string(host), *port, false};
  if (host.front() == '[') {
    // Three characters is the least that leaves something between the brackets; "[" and "[]" stop
    // here, before the substr below.
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    out.host = std::string(host.substr(1, host.size() - 2));
    out.v6 = true;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  return out;
}

std::optional<std::array<std::uint8_t, 4>> ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    // The last part is all that remains, so a fifth part is not cut off unseen: "1.2.3.4.5" ends
    // with "4.5", which number() refuses.
    const auto dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto part = text.substr(0, dot);
    if (part.empty() || part.size() > 3) return std::nullopt;
    auto v = number<unsigned>(part);
    if (!v || *v > 255) return std::nullopt;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*v);
    text.remove_prefix(std::min(text.size(), dot + (i < 3 ? 1 : 0)));
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

// The length goes in as the precision because a string_view need not end in a null. The result is
// the exit status, so main can write `return fail(...)`.
int fail(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts; one thread waits for them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // Writing to a socket whose peer has gone then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // The connection cap is sized from the limit, leaving descriptors for node calls and files.
  app::raise_descriptor_limit();
  // Answers of megabytes are mapped and given back whole when they go, and grow without a copy:
  // otherwise the allocator's rising threshold keeps them in its arenas, and every answer that
  // grows holds its old and new text at once.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

  app::LoggingOptions logging = app::logging_options_from_env();
  // Set after the environment is read, so stderr holds whatever the environment asked for.
  logging.out = stderr;
  app::install_logging(logging);

  hub::HubConfig config;
  hub::HubServerOptions options;
  HostPort listen{"0.0.0.0", 7777, false};
  std::optional<std::string> public_addr, port_file;
  bool have_data = false, have_node = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves `i` on to the value, so the loop doesn't read it as a flag next. The value is taken as
    // it stands, even with leading dashes: `--data --node` makes "--node" the folder.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    // Prints the error itself, so callers only return 1.
    auto need = [&](std::string_view flag) -> std::optional<std::string_view> {
      auto v = value();
      if (!v) fail(fmt::format("{} needs a value\n{}", flag, kUsage));
      return v;
    };
    if (arg == "--no-mailbox") {
      config.mailbox = false;
    } else if (arg == "--allow-private") {
      config.allow_private = true;
    } else if (arg == "--data") {
      auto v = need(arg);
      if (!v) return 1;
      config.data_dir = std::string(*v);
      have_data = true;
    } else if (arg == "--node") {
      auto v = need(arg);
      if (!v) return 1;
      config.node_url = std::string(*v);
      have_node = true;
    } else if (arg == "--listen") {
      auto v = need(arg);
      if (!v) return 1;
      auto hp = host_port(*v);
      if (!hp) return fail(fmt::format("`{}` is not an address", *v));
      listen = *hp;
    } else if (arg == "--public-addr") {
      auto v = need(arg);
      if (!v) return 1;
      // Kept as text and parsed after the loop, so a missing --data or --node is reported before a
      // bad address.
      public_addr = std::string(*v);
    } else if (arg == "--name") {
      auto v = need(arg);
      if (!v) return 1;
      config.hub_name = std::string(*v);
    } else if (arg == "--retention-days") {
      auto v = need(arg);
      if (!v) return 1;
      auto n = number<std::uint64_t>(*v);
      if (!n) return fail(fmt::format("--retention-days: `{}` is not a number of days", *v));
      config.retention_days = *n;
    } else if (arg == "--port-file") {
      auto v = need(arg);
      if (!v) return 1;
      port_file = std::string(*v);
    } else if (arg == "--max-connections") {
      auto v = need(arg);
      if (!v) return 1;
      auto n = number<std::size_t>(*v);
      if (!n || *n == 0) return fail(fmt::format("--max-connections: `{}` is not a positive number", *v));
      options.max_connections = *n;
    } else if (arg == "--request-timeout") {
      auto v = need(arg);
      if (!v) return 1;
      auto n = number<unsigned>(*v);
      if (!n || *n == 0) return fail(fmt::format("--request-timeout: `{}` is not a positive number of seconds", *v));
      options.request_time = std::chrono::seconds(*n);
    } else if (arg == "--help" || arg == "-h") {
      // fputs needs a terminating null, which kUsage has because it views a whole string literal.
      std::fputs(kUsage.data(), stdout);
      return 0;
    } else {
      return fail(fmt::format("unknown argument `{}`\n{}", arg, kUsage));
    }
  }
  if (!have_data || !have_node) return fail(fmt::format("--data and --node are required\n{}", kUsage));

  if (public_addr) {
    auto hp = host_port(*public_addr);
    // Only a dotted IPv4 address gets through: a bracketed host is turned away by `v6`, a host
    // name by ipv4().
    auto ip = hp && !hp->v6 ? ipv4(hp->host) : std::nullopt;
    if (!ip) return fail(fmt::format("`{}` is not an address and port", *public_addr));
    config.public_ip = *ip;
    config.public_port = hp->port;
  } else {
    config.public_ip = {127, 0, 0, 1};
    options.public_port_is_bound = true;
  }

  // `config` is moved from here and must not be read afterwards.
  auto started = hub::start_hub_server(std::move(config), listen.host, listen.port, options);
  if (!started) return fail(started.error());
  const std::string& addr = started->socket_addr;
  // Taken from the started server's address, not from `listen`, whose port may be 0. The last
  // colon is the right one for IPv6 too: "[::1]:40123" gives "40123".
  const std::string port = addr.substr(addr.rfind(':') + 1);
  // Written only once the server has started, and before it serves; a failed write ends the
  // program with status 1.
  if (port_file) {
    if (auto written = hub::write_whole_file(*port_file, port + "\n"); !written)
      return fail(fmt::format("cannot write {}: {}", *port_file, written.error()));
  }
  app::log_info(app::kHubTarget, "hub listening", {{"addr", addr}});

  std::stop_source stop;
  // The signals are blocked in every thread, so one that arrives during startup stays pending
  // until sigwait takes it. The thread is detached because serve can also return with an error,
  // and a join would then wait for a signal that may never come.
  std::thread([&stop, stops] {
    int sig = 0;
    sigwait(&stops, &sig);
    stop.request_stop();
  }).detach();
  auto served = started->server->serve(stop.get_token());
  if (!served) {
    app::log_error(app::kHubTarget, "hub stopped", {{"err", served.error()}});
    return 1;
  }
  return 0;
}
