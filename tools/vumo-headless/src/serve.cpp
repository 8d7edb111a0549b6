#include "vumo/headless/serve.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vumo/app/log.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/headless/headless.hpp"

namespace vumo::headless {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "vumo_headless::serve";
constexpr std::size_t kBodyLimit = kRequestLimit;
constexpr std::size_t kKeptEvents = 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kEventWait = std::chrono::seconds(25);

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         core::constant_time_equal(core::ByteView(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                                   core::ByteView(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

// The value of `key` in "a=1&b=2" (no decoding: tokens and numbers need none).
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The value of one cookie in "a=1; b=2".
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The page's __VUMO_IPC__ over this server, for a harness to run before the page's own script:
// calls as POST /ipc, events from a long poll that starts with the events kept since the start.
constexpr std::string_view kBridgeScriptTemplate = R"JS((() => {
  if (window.__VUMO_IPC__) return;
  const token = @TOKEN@;
  const listeners = new Map();
  const ipc = {
    async invoke(name, args) {
      const response = await fetch('/ipc', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Vumo-Token': token },
        body: JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args }),
      });
      const envelope = await response.json();
      if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok;
      throw envelope.reject;
    },
    listen(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return () => listeners.get(event).delete(callback);
    },
  };
  (async () => {
    let after = 0;
    for (;;) {
      try {
        const response = await fetch(`/events?after=${after}`, { headers: { 'X-Vumo-Token': token } });
        const batch = await response.json();
        after = batch.next;
        for (const { event, payload } of batch.events) {
          for (const callback of listeners.get(event) || []) {
            try { callback(payload); } catch (e) { console.error(e); }
          }
        }
      } catch (e) {
        await new Promise((done) => setTimeout(done, 1000));
      }
    }
  })();
  Object.defineProperty(window, '__VUMO_IPC__', { value: Object.freeze(ipc) });
})();
)JS";

std::string bridge_script(std::string_view token) {
  std::string script(kBridgeScriptTemplate);
  const auto at = script.find("@TOKEN@");
  script.replace(at, 7, app::json_string_text(token));
  return script;
}

}  // namespace

Result<std::optional<std::uint16_t>, std::string> serve_port_from_args(int argc, char** argv) {
  std::optional<std::uint16_t> port;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg != "--serve") return Unexpected(fmt::format("unknown argument {} (usage: vumo-headless [--serve PORT])", arg));
    if (port || i + 1 >= argc) return Unexpected(std::string("usage: vumo-headless [--serve PORT]"));
    const auto value = parse_u64(argv[++i]);
    if (!value || *value > 65535) return Unexpected(fmt::format("--serve needs a port from 0 to 65535, not {}", argv[i]));
    port = static_cast<std::uint16_t>(*value);
  }
  return port;
}

std::string serve_line(std::string_view url) { return fmt::format("{{\"serve\":{}}}", app::json_string_text(url)); }

// --- The shared part: the listener, the token, the page files and the kept events ---

class Session;

struct BridgeServer::Core {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;
  std::string token;
  platform::AssetTable assets;
  app::Dispatcher* dispatcher = nullptr;

  // Events by number (the first is 1); the oldest are let go beyond kKeptEvents.
  std::mutex events_mutex;
  std::deque<std::pair<std::uint64_t, std::string>> events;
  std::uint64_t last_event = 0;
  std::vector<std::weak_ptr<Session>> waiting;

  explicit Core(platform::AssetTable a) : assets(std::move(a)) {}

  void publish(std::string line);
  // {"next":M,"events":[…]} for the events after `after`, or nothing when there are none yet.
  std::optional<std::string> events_after(std::uint64_t after);
  std::uint64_t newest_event() {
    std::lock_guard lock(events_mutex);
    return last_event;
  }
  void accept();
};

// One connection: requests one after the other while the client keeps it open.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, BridgeServer::Core& core) : stream_(std::move(socket)), timer_(core.io), core_(core) {}

  void start() { read(); }

  // An event came while this session waits for one.
  void wake() {
    if (!waiting_) return;
    if (auto text = core_.events_after(waiting_after_)) {
      waiting_ = false;
      timer_.cancel();
      reply(http::status::ok, "application/json", std::move(*text));
    }
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) {
        self->keep_alive_ = false;
        return self->reply(http::status::payload_too_large, "text/plain", "request too large");
      }
      if (ec) return self->close();
      self->handle(self->parser_->release());
    });
  }

  bool host_allowed(const http::request<http::string_body>& req) const {
    const std::string_view host(req[http::field::host]);
    return host == fmt::format("127.0.0.1:{}", core_.port) || host == fmt::format("localhost:{}", core_.port);
  }

  void handle(http::request<http::string_body> req) {
    stream_.expires_never();
    keep_alive_ = req.keep_alive();
    const std::string_view target(req.target());
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    set_cookie_ = false;

    if (!host_allowed(req)) return reply(http::status::forbidden, "text/plain", "host not allowed");
    const bool get = req.method() == http::verb::get;
    // The header always; for GET also the address (the first page load) and the cookie it sets.
    std::optional<std::string_view> token;
    if (auto it = req.find(kTokenHeader); it != req.end()) token = std::string_view(it->value());
    if (!token && get) {
      if (auto q = query_value(query, "token")) {
        token = *q;
        set_cookie_ = true;
      } else if (auto c = req.find(http::field::cookie); c != req.end()) {
        token = cookie_value(std::string_view(c->value()), kTokenCookie);
      }
    }
    if (!token || !same_text(*token, core_.token)) {
      set_cookie_ = false;
      return reply(http::status::forbidden, "text/plain", "forbidden");
    }

    if (path == "/ipc") {
      if (req.method() != http::verb::post) return reply(http::status::method_not_allowed, "text/plain", "use POST");
      return call(req.body());
    }
    if (!get) return reply(http::status::method_not_allowed, "text/plain", "use GET");
    if (path == "/events") return wait_for_events(query);
    if (path == kBridgeScriptPath) {
      return reply(http::status::ok, "text/javascript", bridge_script(core_.token));
    }
    return page_file(path);
  }

  void call(const std::string& body) {
    auto request = parse_request_line(body);
    if (request && !*request) request = Unexpected(std::string("invalid request: the body is empty"));
    if (!request) {
      return reply(http::status::bad_request, "application/json",
                   fmt::format("{{\"reject\":{}}}", app::json_string_text(request.error())));
    }
    Request& r = **request;
    const std::string name = r.cmd;
    auto self = shared_from_this();
    app::CommandCall command{std::move(r.cmd), std::move(r.args), [self](app::CommandAnswer answer) {
                               asio::post(self->core_.io, [self, answer = std::move(answer)] {
                                 self->reply(http::status::ok, "application/json",
                                             fmt::format("{{\"{}\":{}}}", answer.ok ? "ok" : "reject", answer.json));
                               });
                             }};
    if (core_.dispatcher == nullptr || !core_.dispatcher->invoke(std::move(command))) {
      reply(http::status::ok, "application/json",
            fmt::format("{{\"reject\":{}}}", app::json_string_text(app::command_not_found_text(name))));
    }
  }

  void wait_for_events(std::string_view query) {
    std::uint64_t after = core_.newest_event();
    if (auto a = query_value(query, "after")) {
      const auto n = parse_u64(*a);
      if (!n) return reply(http::status::bad_request, "text/plain", "after must be a number");
      after = *n;
    }
    auto wait = std::chrono::seconds(kEventWait);
    if (auto w = query_value(query, "wait")) {
      const auto n = parse_u64(*w);
      if (!n) return reply(http::status::bad_request, "text/plain", "wait must be a number of seconds");
      wait = std::min(wait, std::chrono::seconds(*n));
    }
    if (auto text = core_.events_after(after)) return reply(http::status::ok, "application/json", std::move(*text));
    if (wait.count() == 0) {
      return reply(http::status::ok, "application/json", fmt::format("{{\"next\":{},\"events\":[]}}", after));
    }
    waiting_ = true;
    waiting_after_ = after;
    {
      std::lock_guard lock(core_.events_mutex);
      core_.waiting.push_back(weak_from_this());
    }
    // An event may have come between the look and the registration.
    wake();
    if (!waiting_) return;
    timer_.expires_after(wait);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->waiting_) return;
      self->waiting_ = false;
      self->reply(http::status::ok, "application/json",
                  fmt::format("{{\"next\":{},\"events\":[]}}", self->waiting_after_));
    });
  }

  void page_file(std::string_view path) {
    const auto found = core_.assets.resolve(path);
    if (!found) return reply(http::status::not_found, "text/plain", "no such page file");
    const std::string_view mime = platform::mime_type_for(found->path);
    std::string body(reinterpret_cast<const char*>(found->bytes.data()), found->bytes.size());
    std::string csp;
    // The page reaches this server from its own origin, so the policy admits 'self' for calls.
    if (mime == "text/html") csp = platform::content_security_policy(core_.assets.script_hashes_for(found->path), "'self'");
    reply(http::status::ok, mime, std::move(body), csp);
  }

  void reply(http::status status, std::string_view type, std::string body, std::string_view csp = {}) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::server, "vumo-headless");
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    if (!csp.empty()) res->set("Content-Security-Policy", csp);
    if (set_cookie_) {
      res->set(http::field::set_cookie,
               fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookie, core_.token));
    }
    res->keep_alive(keep_alive_);
    res->body() = std::move(body);
    res->prepare_payload();
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !self->keep_alive_) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ec;
    timer_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  BridgeServer::Core& core_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = false;
  bool set_cookie_ = false;
  bool waiting_ = false;
  std::uint64_t waiting_after_ = 0;
};

void BridgeServer::Core::publish(std::string line) {
  std::vector<std::weak_ptr<Session>> woken;
  {
    std::lock_guard lock(events_mutex);
    events.emplace_back(++last_event, std::move(line));
    if (events.size() > kKeptEvents) events.pop_front();
    woken.swap(waiting);
  }
  for (auto& w : woken) {
    asio::post(io, [w] {
      if (auto s = w.lock()) s->wake();
    });
  }
}

std::optional<std::string> BridgeServer::Core::events_after(std::uint64_t after) {
  std::lock_guard lock(events_mutex);
  if (last_event <= after) return std::nullopt;
  std::string list;
  for (const auto& [n, line] : events) {
    if (n <= after) continue;
    if (!list.empty()) list += ',';
    list += line;
  }
  return fmt::format("{{\"next\":{},\"events\":[{}]}}", last_event, list);
}

void BridgeServer::Core::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (!ec) {
      beast::error_code peer_ec;
      const auto peer = socket.remote_endpoint(peer_ec);
      if (!peer_ec && peer.address().is_loopback()) std::make_shared<Session>(std::move(socket), *this)->start();
    }
    accept();
  });
}

namespace {

class TeeEventSink final : public app::EventSink {
 public:
  TeeEventSink(std::shared_ptr<BridgeServer::Core> core, std::shared_ptr<app::EventSink> also)
      : core_(std::move(core)), also_(std::move(also)) {}
  void emit(std::string_view event, const core::Value& payload) override {
    if (also_) also_->emit(event, payload);
    core_->publish(event_line(event, payload));
  }

 private:
  // Shared: a task may still emit after the server has stopped; the event is then only kept.
  std::shared_ptr<BridgeServer::Core> core_;
  std::shared_ptr<app::EventSink> also_;
};

}  // namespace

Result<std::unique_ptr<BridgeServer>, std::string> BridgeServer::listen(std::uint16_t port,
                                                                         platform::AssetTable assets) {
  auto core = std::make_shared<Core>(std::move(assets));
  beast::error_code ec;
  // Loopback only, whatever the port.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  core->acceptor.open(endpoint.protocol(), ec);
  if (!ec) core->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(endpoint, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, ec.message()));
  core->port = core->acceptor.local_endpoint().port();
  core->token = core::hex_encode(core::random_bytes(32));
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(core)));
}

BridgeServer::BridgeServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

BridgeServer::~BridgeServer() {
  asio::post(core_->io, [core = core_.get()] {
    beast::error_code ec;
    core->acceptor.close(ec);
    core->io.stop();
  });
  if (core_->thread.joinable()) core_->thread.join();
}

std::uint16_t BridgeServer::port() const { return core_->port; }
const std::string& BridgeServer::token() const { return core_->token; }
std::string BridgeServer::url() const { return fmt::format("http://127.0.0.1:{}/?token={}", core_->port, core_->token); }

std::shared_ptr<app::EventSink> BridgeServer::tee_events(std::shared_ptr<app::EventSink> also) {
  return std::make_shared<TeeEventSink>(core_, std::move(also));
}

void BridgeServer::run(app::Dispatcher& dispatcher) {
  core_->dispatcher = &dispatcher;
  core_->accept();
  core_->thread = std::thread([core = core_.get()] { core->io.run(); });
  app::log_info(kTarget, "serving the page", {{"port", std::to_string(core_->port)}});
}

}  // namespace vumo::headless
