/*
 * Serves the hub over HTTP. A request is first judged by its head alone in route_head; Hub::handle
 * then answers it at once or posts a job to one of three thread pools, and the job replies through
 * the Responder it captured. The jobs share one HubStore, whose stopping flag tells work under way
 * to end, and a byte counter bounds the RPC requests waiting for a thread. start_hub_server opens
 * the store, binds the port and hands back the hub; listen must come before serve, which runs the
 * server that listen made.
 */
#include "vumo/hub/hub_server.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "vumo/core/canonical_json.hpp"
#include "vumo/hub/names.hpp"
#include "vumo/hub/rpc.hpp"
#include "vumo/services/descriptor_limit.hpp"
#include "vumo/services/thread_pool.hpp"

namespace vumo::hub {

namespace {

constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kCommitments = "/v1/commitments/";
constexpr std::string_view kNames = "/v1/names/";
constexpr std::string_view kPaySuffix = "/pay";
// A request's head must come whole within this of its first byte, however it trickles in.
constexpr std::chrono::milliseconds kHeadTime{10'000};
// Bytes of the requests waiting for a thread of their pool, all pools together: while the node
// or the disk is slow, requests beyond it are refused instead of piling up in memory.
constexpr std::size_t kMaxWaitingBytes = 64 * 1024 * 1024;
constexpr std::string_view kBusy = "the hub is busy; try again in a moment";

enum class Route { None, Rpc, Health, Commitment, Name, NamePay };

// The segment is a view into the path given to route_of, still percent-encoded, so it may be used
// only while that request lives.
struct Routed {
  Route route = Route::None;
  std::string_view segment;
};

// The path is split before it is decoded, so an escaped slash stays inside its segment:
// /v1/names/a%2Fb is a Name with the segment a%2Fb, while /v1/names/a/b has two segments and gives
// None.
Routed route_of(std::string_view path) {
  if (path == "/") return {Route::Rpc, {}};
  if (path == "/health") return {Route::Health, {}};
  if (path.starts_with(kCommitments)) {
    const std::string_view seg = path.substr(kCommitments.size());
    if (!seg.empty() && seg.find('/') == std::string_view::npos) return {Route::Commitment, seg};
  }
  // Name routes: /v1/names/{name} and /v1/names/{name}/pay.
  if (path.starts_with(kNames)) {
    std::string_view seg = path.substr(kNames.size());
    Route route = Route::Name;
    // The suffix includes its slash: /v1/names/pay asks for the name "pay", while /v1/names//pay
    // leaves an empty segment and matches no route.
    if (seg.ends_with(kPaySuffix)) {
      seg.remove_suffix(kPaySuffix.size());
      route = Route::NamePay;
    }
    if (!seg.empty() && seg.find('/') == std::string_view::npos) return {route, seg};
  }
  return {};
}

// Browsers withhold a cross-origin answer from a page unless these fields allow it, so refusals
// and errors need them as much as successes do.
HttpResponse with_cors(HttpResponse r) {
  r.set("Access-Control-Allow-Origin", "*");
  r.set("Access-Control-Expose-Headers", "*");
  r.set("Vary", std::string(kVary));
  return r;
}

HttpResponse empty(unsigned status) {
  HttpResponse r;
  r.status = status;
  return r;
}

// A value that cannot be written as JSON becomes a plain-text 500, so the caller has an answer to
// send in either case.
HttpResponse json_answer(unsigned status, const core::Value& value) {
  auto text = core::json_write(value);
  if (!text) return HttpResponse::text(500, kPlain, "cannot write the answer");
  return HttpResponse::text(status, kJson, std::move(*text));
}

HttpResponse json_error_response(unsigned status, std::string_view text) {
  return json_answer(status, core::Value{{"error", std::string(text)}});
}

// Here n counts the continuation bytes after the lead byte and cp gathers the code point, six bits
// from each of them. For E2 82 AC, n is 2 and cp goes 0x2, 0x82, 0x20AC. An empty string is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last byte of the sequence sits at i + n, so a sequence cut short by the end fails before
    // anything past the end is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Each code point must use its shortest form: C0 AF has the right bit pattern but yields 0x2F,
    // which fits in one byte, and is refused. Surrogates and values above 0x10FFFF are refused
    // too.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast to unsigned char is needed because tolower is undefined for the negative values that a
// plain char can hold.
std::string server_lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class Hub final : public app::HubServer {
 public:
  // Resolutions, lookups and other jobs have separate pools, so slow network work in one does not
  // take the threads of another. A count of zero in the options is raised to one.
  Hub(std::shared_ptr<HubStore> store, const HubServerOptions& options)
      : store_(std::move(store)),
        workers_(app::PoolLimits{2, std::max<std::size_t>(options.workers, 1), std::chrono::milliseconds(10'000)}),
        lookups_(app::PoolLimits{1, std::max<std::size_t>(options.lookup_workers, 1), std::chrono::milliseconds(10'000)}),
        resolutions_(
            app::PoolLimits{1, std::max<std::size_t>(options.resolution_workers, 1), std::chrono::milliseconds(10'000)}) {}

  // This body runs before any member is destroyed, so jobs that watch the flag can end early while
  // the pools are being taken down, even if serve was never called.
  ~Hub() override { store_->stopping->store(true); }

  Result<std::uint16_t, std::string> listen(const std::string& address, std::uint16_t port,
                                            const HubServerOptions& options) {
    HttpServerOptions o;
    o.address = address;
    o.port = port;
    o.max_connections = app::connection_cap(options.max_connections);
    o.pause_at_cap = false;
    o.max_header_bytes = kMaxHeaderBytes;
    o.max_body_bytes = kMaxRequestBodyBytes;
    o.idle_time = o.body_time = o.request_time = options.request_time;
    // The head gets the shorter of the two limits: a request time of 30 s gives 10 s here, and one
    // of 5 s gives 5 s.
    o.header_time = std::min<std::chrono::milliseconds>(options.request_time, kHeadTime);
    o.write_time = options.request_time;
    // hardware_concurrency may report 0, which the lower bound turns into 1. The inner max keeps
    // the upper bound from falling below the lower one, as clamp requires. With 16 cores and
    // http_threads at 4, the result is 4.
    o.threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(options.http_threads, 1));
    o.refusal_fields = with_cors(HttpResponse{}).fields;
    o.too_large = with_cors(
        HttpResponse::text(413, kPlain, "Failed to buffer the request body: length limit exceeded"));
    o.unreadable_body = [](std::string_view cause) {
      return with_cors(HttpResponse::text(400, kPlain, fmt::format("Failed to buffer the request body: {}", cause)));
    };
    // The second handler keeps a bare this, so the server must not outlive the Hub.
    auto listening = HttpServer::listen(
        std::move(o), [](const HttpRequest& head) { return route_head(head); },
        [this](HttpRequest request, Responder responder) { handle(std::move(request), std::move(responder)); });
    if (!listening) return Unexpected(listening.error());
    http_ = std::move(*listening);
    return http_->port();
  }

  // Blocks until the server ends. The server is released afterwards, so serve can run once for
  // each successful listen.
  Result<Ok, std::string> serve(std::stop_token stop) override {
    // Calls and lookups under way end at once; writes under way finish.
    std::stop_callback cancel(stop, [store = store_] { store->stopping->store(true); });
    auto served = http_->serve(stop);
    // Set again here because the server can also end without a stop request, for example with an
    // error, and the callback would then not have run.
    store_->stopping->store(true);
    http_.reset();
    return served;
  }

 private:
  // Runs on the server's threads, so what may block goes to a pool. The method is not checked
  // again here, since route_head has already judged it.
  void handle(HttpRequest request, Responder responder) {
    const Routed routed = route_of(request.path());
    if (routed.route == Route::Health) return responder.send(with_cors(HttpResponse::text(200, kPlain, "ok")));
    if (routed.route == Route::Commitment) {
      auto key = decode_segment(routed.segment);
      if (!key) return responder.send(with_cors(HttpResponse::text(400, kPlain, "Invalid URL: Invalid UTF-8 in `hex`")));
      // The key is lowercased so that a commitment given in capital hex digits finds the same
      // document. The job owns its key and a share of the store, because the request is gone by
      // the time it runs.
      lookups_.post([store = store_, key = server_lower_ascii(std::move(*key)), responder] {
        if (responder.gone()) return;
        std::optional<HttpResponse> answer;
        {
          // The lock covers the lookup and the writing of the JSON, since the iterator points into
          // the shared map. It is released before sending, so a slow client cannot hold up a
          // writer.
          std::shared_lock lock(store->documents_lock);
          if (auto it = store->documents.by_commitment.find(key); it != store->documents.by_commitment.end())
            answer = HttpResponse::text(200, kJson, core::canonical_json(it->second));
        }
        if (!answer) answer = json_error_response(404, "no document with that commitment is hosted here");
        responder.send(with_cors(std::move(*answer)));
      });
      return;
    }
    // Name routes: a node call and network lookups, on the resolutions' own pool.
    if (routed.route == Route::Name || routed.route == Route::NamePay) {
      auto name = decode_segment(routed.segment);
      if (!name) return responder.send(with_cors(HttpResponse::text(400, kPlain, "Invalid URL: Invalid UTF-8 in `name`")));
      resolutions_.post([store = store_, name = std::move(*name), pay = routed.route == Route::NamePay, responder] {
        if (responder.gone()) return;
        responder.send(with_cors(name_route_answer(*store, name, pay)));
      });
      return;
    }
    if (routed.route != Route::Rpc) return responder.send(with_cors(empty(404)));
    auto read = read_rpc_request(request.body);
    if (!read) return responder.send(with_cors(HttpResponse::text(read.error().status, kPlain, read.error().text)));
    // Copied before the request is moved into dispatch_rpc, because the busy answer below must
    // still carry the id.
    const core::Value id = read->id;
    Dispatch d = dispatch_rpc(store_, std::move(*read));
    if (d.run_on == RunOn::Here) return responder.send(with_cors(json_answer(200, d.run())));
    // What a waiting job holds is about what its request's body held.
    const std::size_t bytes = request.body.size();
    // The bytes are counted before the job is posted, and each counted job gives them back once as
    // it starts. The refusal is a JSON-RPC error under HTTP status 200, so clients read it like
    // other RPC errors.
    if (!wait_for_worker(bytes))
      return responder.send(with_cors(json_answer(200, rpc_error_response(id, -1, kBusy))));
    // A job whose client has gone by the time a thread takes it is not run: nobody would read it.
    auto job = [this, bytes, run = std::move(d.run), responder] {
      // Comes before the check for a departed client; otherwise skipped jobs would leave their
      // bytes counted, and the hub would in time refuse every queued call.
      done_waiting(bytes);
      if (responder.gone()) return;
      responder.send(with_cors(json_answer(200, run())));
    };
    if (d.run_on == RunOn::Lookups) return lookups_.post(std::move(job));
    if (d.run_on == RunOn::Resolutions) return resolutions_.post(std::move(job));
    workers_.post(std::move(job));
  }

  // Counts a job's bytes as waiting; false when they would pass the bound.
  bool wait_for_worker(std::size_t bytes) {
    std::size_t held = waiting_bytes_.load();
    do {
      // Reaching the bound exactly is allowed: with 63 MiB held, 1 MiB more is accepted and a
      // single byte beyond that is refused.
      if (held + bytes > kMaxWaitingBytes) return false;
    } while (!waiting_bytes_.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void done_waiting(std::size_t bytes) { waiting_bytes_ -= bytes; }

  std::shared_ptr<HubStore> store_;
  // Declared before the pools, and so destroyed after them, because their jobs subtract from it.
  std::atomic<std::size_t> waiting_bytes_{0};
  app::ThreadPool workers_;
  app::ThreadPool lookups_;
  app::ThreadPool resolutions_;
  std::unique_ptr<HttpServer> http_;  // last: gone before the pools that its handlers use
};

}  // namespace

// Undoes percent-encoding in one path segment, giving nullopt if the decoded bytes are not UTF-8.
// A malformed escape such as %4G or a trailing %4 is kept as it stands, and a plus sign stays a
// plus sign. The result may contain a slash.
std::optional<std::string> decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size()) {
      const int hi = hex_digit(segment[i + 1]);
      const int lo = hex_digit(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For %41 this is 4 * 16 + 1 = 65, the letter A. Validity is judged only at the end, since
        // one character may span several escapes, as in %C3%A9.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += segment[i];
  }
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

// An answer returned here settles the request from its head; nullopt lets it go on to handle. The
// checks run in order: unknown path 404, wrong method 405, then wrong content type 415 for RPC.
std::optional<HttpResponse> route_head(const HttpRequest& head) {
  // Preflight requests are answered before routing, so they get 200 on any path, even one that has
  // no route.
  if (head.method == "OPTIONS") {
    HttpResponse r = empty(200);
    r.set("Access-Control-Allow-Origin", "*");
    r.set("Access-Control-Allow-Headers", "*");
    r.set("Vary", std::string(kVary));
    return r;
  }
  const Routed routed = route_of(head.path());
  const bool get = head.method == "GET" || head.method == "HEAD";
  switch (routed.route) {
    case Route::None:
      return with_cors(empty(404));
    case Route::Rpc:
      if (head.method != "POST") return with_cors(empty(405).set("Allow", "POST"));
      if (!is_json_content_type(head.field("Content-Type").value_or("")))
        return with_cors(HttpResponse::text(415, kPlain, "Expected request with `Content-Type: application/json`"));
      return std::nullopt;
    case Route::Health:
    case Route::Commitment:
    case Route::Name:
    case Route::NamePay:
      if (!get) return with_cors(empty(405).set("Allow", "GET,HEAD"));
      return std::nullopt;
  }
  return std::nullopt;
}

Result<app::StartedHub, std::string> start_hub_server(HubConfig config, const std::string& address, std::uint16_t port,
                                                      HubServerOptions options) {
  VUMO_TRY_ASSIGN(auto store, open_hub_store(std::move(config), options.open));
  // The store pointer is moved into the Hub on the next line; this reference stays valid because
  // the Hub keeps the store alive.
  HubStore& opened = *store;
  auto hub = std::make_shared<Hub>(std::move(store), options);
  VUMO_TRY_ASSIGN(const std::uint16_t bound, hub->listen(address, port, options));
  // Nothing is served yet, so the store can still be told its port.
  if (options.public_port_is_bound) opened.config.public_port = bound;
  // A colon in the address marks IPv6, which needs brackets so that the port's colon can be told
  // from the address's own.
  const bool v6 = address.find(':') != std::string::npos;
  return app::StartedHub{hub, v6 ? fmt::format("[{}]:{}", address, bound) : fmt::format("{}:{}", address, bound)};
}

void install_hub_server() {
  app::install_hub_starter([](HubConfig config, std::string address, std::uint16_t port) {
    // A port the system picks is announced as the one it picked, not as port 0.
    HubServerOptions options;
    // Must be read before config is moved into start_hub_server.
    options.public_port_is_bound = config.public_port == 0;
    return start_hub_server(std::move(config), address, port, options);
  });
}

}  // namespace vumo::hub
