#include "vumo/headless/serve.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vumo/core/aead.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/headless/headless.hpp"
#include "vumo/hub/http_server.hpp"
#include "vumo/platform/grants.hpp"
#include "vumo/services/log.hpp"

namespace vumo::headless {

namespace {

constexpr std::string_view kTarget = "vumo_headless::serve";
// A client further behind than this gets only the newest 1024 events and continues from there.
constexpr std::size_t kKeptEvents = 1024;
// Idle connections beyond it make room for new ones; busy ones (long polls too) are kept.
constexpr std::size_t kMaxConnections = 256;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// The longest an event poll is held open; the client's own wait value is meant to shorten it.
constexpr auto kEventWait = std::chrono::seconds(25);

// The sizes are compared first, so the byte comparison gets views of equal length. The early exit
// tells nothing useful, as the token's length is fixed.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         core::constant_time_equal(core::ByteView(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                                   core::ByteView(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

// The value of `key` in "a=1&b=2" (no decoding: tokens and numbers need none).
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  // The first match wins. A key without "=" gives an empty view, which differs from a missing key:
  // in "after=5&wait", wait is empty and token is nullopt.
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

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is not a digit, so the end check is what refuses
  // "12x"; a number too large for 64 bits comes back as an error in ec.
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
    async operate(operation, args) {
      const response = await fetch('/ipc', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Vumo-Token': token },
        body: JSON.stringify({ op: String(operation), args: args === undefined ? {} : args }),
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
  // The 7 is the length of the placeholder. The replacement brings its own quotes, so the script
  // line becomes a complete string literal.
  script.replace(at, 7, app::json_string_text(token));
  return script;
}

}  // namespace

// Without --serve the result is a success holding no port, so the caller can tell "not asked for"
// from a bad argument.
Result<std::optional<std::uint16_t>, std::string> serve_port_from_args(int argc, char** argv) {
  std::optional<std::uint16_t> port;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg != "--serve") return Unexpected(fmt::format("unknown argument {} (usage: vumo-headless [--serve PORT])", arg));
    // Refuses both a second --serve and one without a value after it.
    if (port || i + 1 >= argc) return Unexpected(std::string("usage: vumo-headless [--serve PORT]"));
    const auto value = parse_u64(argv[++i]);
    // The range is checked before the cast, where 65536 would wrap to 0. Port 0 itself is allowed
    // and lets the system choose one. argv[i] is the value here, as i has already moved on.
    if (!value || *value > 65535) return Unexpected(fmt::format("--serve needs a port from 0 to 65535, not {}", argv[i]));
    port = static_cast<std::uint16_t>(*value);
  }
  return port;
}

std::string serve_line(std::string_view url) { return fmt::format("{{\"serve\":{}}}", app::json_string_text(url)); }

// --- The server: the token, the page files and the kept events over the bounded HTTP layer ---

// The types the server's core holds are named outside the anonymous namespace: the core belongs
// to a class with linkage, and a batched compile warns about its fields of file-local types.
namespace bridge {

// A long poll waiting for an event; only the server's thread touches it.
struct Waiter {
  // The number of the last event the client has; it is owed those above it.
  std::uint64_t after = 0;
  hub::Responder responder;
  // Set by whichever comes first, an event or the timeout, so that the other does not answer a
  // second time.
  bool answered = false;
};

// The host's operations without a desktop, driven by a test through /__vumo/harness: queued
// dialog answers, an in-memory clipboard that can be told to fail, and a record of what the page
// opened and revealed.
class StandInHost final : public platform::PageHost {
 public:
  // Open and save dialogs draw on the same queue, so a test must queue its answers in the order
  // the page asks. next_dialog() has released the mutex by the time done runs.
  void open_dialog(const platform::FileDialogOptions&, PathsDone done) override { done(next_dialog()); }
  void save_dialog(const platform::FileDialogOptions&, PathsDone done) override { done(next_dialog()); }
  void read_clipboard_text(std::function<void(Result<std::string, std::string>)> done) override {
    std::unique_lock lock(mutex_);
    if (clipboard_fails_) {
      // Unlocked before the callback runs, here and below: the mutex is not recursive, and a
      // callback that used this host again would block.
      lock.unlock();
      return done(Unexpected(std::string("the clipboard is not available")));
    }
    std::string text = clipboard_;
    lock.unlock();
    done(std::move(text));
  }
  Result<Ok, std::string> write_clipboard_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    if (clipboard_fails_) return Unexpected(std::string("the clipboard is not available"));
    clipboard_ = text;
    return Ok{};
  }
  Result<Ok, std::string> open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return Ok{};
  }
  Result<Ok, std::string> reveal_item(const std::string& path) override {
    std::lock_guard lock(mutex_);
    revealed_.push_back(path);
    return Ok{};
  }
  Result<std::string, std::string> window_query(std::string_view query) override {
    // The answers are fixed JSON texts, which is why strings carry their own quotes. A query not
    // listed here is answered with false.
    if (query == "title") return std::string("\"Vumo\"");
    if (query == "inner_size" || query == "outer_size") return std::string("{\"width\":1120,\"height\":760}");
    if (query == "inner_position" || query == "outer_position") return std::string("{\"x\":0,\"y\":0}");
    if (query == "scale_factor") return std::string("1");
    if (query == "theme") return std::string("\"light\"");
    if (query == "is_visible" || query == "is_resizable" || query == "is_decorated" || query == "is_focused")
      return std::string("true");
    return std::string("false");
  }

  // The harness's commands; an error text for one it cannot follow.
  std::optional<std::string> control(const core::JsonNode& order, app::EventSink& events) {
    if (!order.is_object()) return "a harness order is a JSON object";
    std::lock_guard lock(mutex_);
    // Members take effect one by one and are not rolled back: {"dialog":"a","x":1} queues the path
    // and then returns the error for x.
    for (const auto& [key, value] : order.members()) {
      if (key == "dialog") {
        // Null queues a cancelled dialog and a string one chosen path. An empty list is still a
        // choice, not a cancellation.
        if (value.is_null()) {
          dialogs_.push_back(QueuedDialog{true, {}});
        } else if (value.is_string()) {
          dialogs_.push_back(QueuedDialog{false, {value.string()}});
        } else if (value.is_array()) {
          std::vector<std::string> paths;
          for (const auto& p : value.items()) {
            // Returns before anything is queued, so a list with one bad entry adds no answer.
            if (!p.is_string()) return "dialog paths are strings";
            paths.push_back(p.string());
          }
          dialogs_.push_back(QueuedDialog{false, std::move(paths)});
        } else {
          return "a dialog answer is null (cancelled), a path or a list of paths";
        }
      } else if (key == "clipboard") {
        if (!value.is_string()) return "the clipboard holds text";
        clipboard_ = value.string();
      } else if (key == "clipboard_fails") {
        clipboard_fails_ = value.boolean();
      } else if (key == "drag") {
        const core::JsonNode* type = value.is_object() ? value.find("type") : nullptr;
        static constexpr std::string_view kTypes[] = {"enter", "over", "drop", "leave"};
        if (type == nullptr || !type->is_string() ||
            std::find(std::begin(kTypes), std::end(kTypes), type->string()) == std::end(kTypes))
          return "a drag has the type enter, over, drop or leave";
        core::Value payload = core::Value::object();
        payload["type"] = type->string();
        payload["paths"] = core::Value::array();
        // Entries that are not strings are left out, and the payload has a paths array even when
        // none are given: ["/a",3] becomes ["/a"].
        if (const core::JsonNode* paths = value.find("paths"); paths != nullptr && paths->is_array()) {
          for (const auto& p : paths->items())
            if (p.is_string()) payload["paths"].push_back(p.string());
        }
        payload["position"] = {{"x", 0}, {"y", 0}};
        // The mutex is still held here and the tee takes events_mutex inside it. Code holding
        // events_mutex must therefore not call into this host, nor may a sink do so from emit.
        events.emit("drag-drop", payload);
      } else {
        return fmt::format("unknown harness order {}", key);
      }
    }
    return std::nullopt;
  }

  std::string record() {
    std::lock_guard lock(mutex_);
    core::Value out = core::Value::object();
    out["opened"] = opened_;
    out["revealed"] = revealed_;
    out["clipboard"] = clipboard_;
    out["dialogs_queued"] = dialogs_.size();
    return out.dump();
  }

 private:
  Result<std::optional<std::vector<std::string>>, std::string> next_dialog() {
    std::lock_guard lock(mutex_);
    // Three outcomes stay apart: an error when nothing is queued, an empty optional for a
    // cancelled dialog, and a list of paths for a choice.
    if (dialogs_.empty()) return Unexpected(std::string("no dialog answer is queued"));
    QueuedDialog answer = std::move(dialogs_.front());
    dialogs_.pop_front();
    if (answer.cancelled) return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(std::move(answer.paths));
  }

  std::mutex mutex_;
  struct QueuedDialog {
    bool cancelled = false;
    std::vector<std::string> paths;
  };
  std::deque<QueuedDialog> dialogs_;
  std::string clipboard_;
  bool clipboard_fails_ = false;
  std::vector<std::string> opened_;
  std::vector<std::string> revealed_;
};

}  // namespace bridge

using bridge::StandInHost;
using bridge::Waiter;

namespace {

hub::HttpResponse reply(unsigned status, std::string_view type, std::string body, std::string_view csp = {}) {
  hub::HttpResponse res = hub::HttpResponse::text(status, type, std::move(body));
  // no-store keeps the browser from reusing an old answer, and nosniff makes it hold to the type
  // given here.
  res.set("Cache-Control", "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  if (!csp.empty()) res.set("Content-Security-Policy", std::string(csp));
  return res;
}

// The body has the same shape as a rejected command, so the bridge script throws this text to its
// caller whatever the status.
hub::HttpResponse reject_reply(unsigned status, std::string_view text) {
  return reply(status, "application/json", fmt::format("{{\"reject\":{}}}", app::json_string_text(text)));
}

constexpr std::string_view kHarnessPath = "/__vumo/harness";

}  // namespace

struct BridgeServer::Core {
  // Declared before thread because members are destroyed in reverse: the jthread is joined before
  // the server it runs goes away.
  std::unique_ptr<hub::HttpServer> http;
  std::jthread thread;
  std::uint16_t port = 0;
  std::string token;
  platform::AssetTable assets;
  app::Dispatcher* dispatcher = nullptr;
  StandInHost host;
  std::weak_ptr<app::EventSink> page_events;  // the tee, for injected drags (it holds this core)

  // Events by number (the first is 1); the oldest are let go beyond kKeptEvents.
  std::mutex events_mutex;
  // Each entry is a number and a finished event line. Numbers rise by one without gaps, since both
  // are changed under events_mutex.
  std::deque<std::pair<std::uint64_t, std::string>> events;
  std::uint64_t last_event = 0;
  std::vector<std::shared_ptr<Waiter>> waiting;  // the server's thread only

  explicit Core(platform::AssetTable a) : assets(std::move(a)) {}

  void publish(std::string line);
  // {"next":M,"events":[…]} for the events after `after`, or nothing when there are none yet.
  std::optional<std::string> events_after(std::uint64_t after);
  std::uint64_t newest_event() {
    std::lock_guard lock(events_mutex);
    return last_event;
  }

  // Whether the request carries the token: in the header, or for GET in the address.
  bool has_token(const hub::HttpRequest& req) const;
  // A file of the page other than the page itself (script, style sheet, icon): the same for
  // everyone, so a page loaded by its address fetches them without the token.
  bool open_page_file(const hub::HttpRequest& req) const;
  std::optional<hub::HttpResponse> check(const hub::HttpRequest& head) const;
  void handle(hub::HttpRequest req, hub::Responder responder);
  void call(const std::string& body, hub::Responder responder);
  void wait_for_events(std::string_view query, hub::Responder responder);
  void wake_waiting();
  hub::HttpResponse page_file(std::string_view path) const;
};

bool BridgeServer::Core::has_token(const hub::HttpRequest& req) const {
  // A header that is present decides alone, even if it is wrong and the address holds the right
  // token. The address is accepted for GET because a browser opening the page cannot add a header.
  std::optional<std::string_view> given = req.field(kTokenHeader);
  if (!given && req.method == "GET") given = query_value(req.query(), "token");
  return given && same_text(*given, token);
}

bool BridgeServer::Core::open_page_file(const hub::HttpRequest& req) const {
  if (req.method != "GET") return false;
  const std::string_view path = req.path();
  // The server's own paths are ruled out before the assets are searched, so a page file with the
  // same name cannot open them to requests without a token.
  if (path == "/ipc" || path == "/events" || path == kHarnessPath || path == kBridgeScriptPath) return false;
  const auto found = assets.resolve(path);
  // The page itself stays behind the token. A path that resolves to nothing is not open either, so
  // without a token it gets 403 instead of 404.
  return found && platform::mime_type_for(found->path) != "text/html";
}

// Everything that can refuse a request is judged on its header, before any byte of a body is read.
std::optional<hub::HttpResponse> BridgeServer::Core::check(const hub::HttpRequest& head) const {
  const std::string own = fmt::format("127.0.0.1:{}", port);
  if (head.field("Host") != own) return reply(403, "text/plain", "host not allowed");
  // A browser names the page a request comes from; only this server's own page may use it.
  if (const auto origin = head.field("Origin"); origin && *origin != "http://" + own)
    return reply(403, "text/plain", "origin not allowed");
  // The token comes before the method checks, so a request without it learns nothing about which
  // methods a path takes.
  if (!open_page_file(head) && !has_token(head)) return reply(403, "text/plain", "forbidden");
  if (head.path() == kHarnessPath) {
    if (head.method != "POST" && head.method != "GET") return reply(405, "text/plain", "use GET or POST");
  } else if (head.path() == "/ipc") {
    if (head.method != "POST") return reply(405, "text/plain", "use POST");
  } else if (head.method != "GET") {
    return reply(405, "text/plain", "use GET");
  }
  return std::nullopt;
}

void BridgeServer::Core::handle(hub::HttpRequest req, hub::Responder responder) {
  // check() has already settled the token and the method, so only the path is left to decide; one
  // that matches nothing here is looked up as a page file and may end in 404.
  const std::string_view path = req.path();
  if (path == "/ipc") return call(req.body, std::move(responder));
  if (path == "/events") return wait_for_events(req.query(), std::move(responder));
  if (path == kHarnessPath) {
    if (req.method == "GET") return responder.send(reply(200, "application/json", host.record()));
    auto order = core::json_parse(req.body);
    if (!order) return responder.send(reject_reply(400, order.error().display()));
    // Fails before tee_events() has been called or once its sink has been released. Every order is
    // then refused, even one that would emit nothing.
    auto events = page_events.lock();
    std::optional<std::string> refused =
        events ? host.control(*order, *events) : std::optional<std::string>("the server passes no events on");
    if (refused) return responder.send(reject_reply(400, *refused));
    return responder.send(reply(200, "application/json", "{\"ok\":null}"));
  }
  if (path == kBridgeScriptPath) return responder.send(reply(200, "text/javascript", bridge_script(token)));
  responder.send(page_file(path));
}

void BridgeServer::Core::call(const std::string& body, hub::Responder responder) {
  // A host operation ({"op":…}) is checked against the page's grants; a command goes straight on.
  if (auto parsed = core::json_parse(body); parsed && parsed->is_object()) {
    // A body that is not JSON, or has no string op, falls through to parse_request_line below,
    // which words the error. When both op and cmd are present, op wins.
    if (const core::JsonNode* op = parsed->find("op"); op != nullptr && op->is_string()) {
      const core::JsonNode* args = parsed->find("args");
      const core::JsonNode none = core::JsonNode::object();
      platform::handle_page_operation(op->string(), args != nullptr ? *args : none,
                                      platform::OperationOrigin{std::string(platform::kMainWindowLabel), true}, host,
                                      [responder](app::CommandAnswer answer) {
                                        responder.send(reply(200, "application/json",
                                                             fmt::format("{{\"{}\":{}}}", answer.ok ? "ok" : "reject",
                                                                         answer.json)));
                                      });
      return;
    }
  }
  auto request = parse_request_line(body);
  // On the line protocol a blank line is skipped, but an HTTP request needs a reply, so an empty
  // body becomes an error here.
  if (request && !*request) request = Unexpected(std::string("invalid request: the body is empty"));
  if (!request) return responder.send(reject_reply(400, request.error()));
  Request& r = **request;
  // Copied before r.cmd is moved into the call, because the not-found text below still needs it.
  const std::string name = r.cmd;
  app::CommandCall command{std::move(r.cmd), std::move(r.args), [responder](app::CommandAnswer answer) {
                             responder.send(reply(200, "application/json",
                                                  fmt::format("{{\"{}\":{}}}", answer.ok ? "ok" : "reject", answer.json)));
                           }};
  // There is no dispatcher until run() sets one. An unknown command is answered with status 200
  // like any other rejection, while 400 is kept for requests that could not be read.
  if (dispatcher == nullptr || !dispatcher->invoke(std::move(command)))
    responder.send(reject_reply(200, app::command_not_found_text(name)));
}

void BridgeServer::Core::wait_for_events(std::string_view query, hub::Responder responder) {
  // Without "after" the client gets only events published from now on; "after=0" asks for
  // everything still kept.
  std::uint64_t after = newest_event();
  if (auto a = query_value(query, "after")) {
    const auto n = parse_u64(*a);
    if (!n) return responder.send(reply(400, "text/plain", "after must be a number"));
    after = *n;
  }
  auto wait = std::chrono::seconds(kEventWait);
  if (auto w = query_value(query, "wait")) {
    const auto n = parse_u64(*w);
    if (!n) return responder.send(reply(400, "text/plain", "wait must be a number of seconds"));
    // wait=5 holds the poll for 5 seconds and wait=60 for 25. With wait=0 the reply below goes out
    // at once, even when it is empty.
    wait = std::min(wait, std::chrono::seconds(*n));
  }
  if (auto text = events_after(after)) return responder.send(reply(200, "application/json", std::move(*text)));
  if (wait.count() == 0) {
    return responder.send(reply(200, "application/json", fmt::format("{{\"next\":{},\"events\":[]}}", after)));
  }
  // An event published after the check above is not missed: publish() posts its wake-up to the
  // server's thread, which is still in this function, so the wake-up runs once the waiter is in
  // the list.
  auto waiter = std::make_shared<Waiter>(Waiter{after, std::move(responder)});
  waiting.push_back(waiter);
  // The timer is not cancelled when an event answers first; it shares the waiter, finds answered
  // set and does nothing.
  http->post_after(wait, [this, waiter] {
    if (waiter->answered) return;
    waiter->answered = true;
    std::erase(waiting, waiter);
    // next repeats the client's own number, so its following poll continues from the same place.
    waiter->responder.send(
        reply(200, "application/json", fmt::format("{{\"next\":{},\"events\":[]}}", waiter->after)));
  });
}

void BridgeServer::Core::wake_waiting() {
  // A waiter leaves the list in the same step that answers it; those with nothing new stay until
  // an event or their timer comes.
  std::erase_if(waiting, [this](const std::shared_ptr<Waiter>& w) {
    auto text = events_after(w->after);
    if (!text) return false;
    w->answered = true;
    w->responder.send(reply(200, "application/json", std::move(*text)));
    return true;
  });
}

hub::HttpResponse BridgeServer::Core::page_file(std::string_view path) const {
  const auto found = assets.resolve(path);
  if (!found) return reply(404, "text/plain", "no such page file");
  const std::string_view mime = platform::mime_type_for(found->path);
  // Copied, because the response owns its body while the asset table keeps its bytes.
  std::string body(reinterpret_cast<const char*>(found->bytes.data()), found->bytes.size());
  // Stays empty for anything but HTML, and reply() then sends no policy header.
  std::string csp;
  // The page reaches this server from its own origin, so the policy admits 'self' for calls.
  if (mime == "text/html") csp = platform::content_security_policy(assets.script_hashes_for(found->path), "'self'");
  return reply(200, mime, std::move(body), csp);
}

void BridgeServer::Core::publish(std::string line) {
  {
    // Callable from any thread. The number is given and the line appended under one lock, which
    // keeps the queue in rising order.
    std::lock_guard lock(events_mutex);
    events.emplace_back(++last_event, std::move(line));
    // One call adds one event, so removing one is enough: after event 1025 the queue holds 2 to
    // 1025.
    if (events.size() > kKeptEvents) events.pop_front();
  }
  // Posted instead of called, because the waiting list belongs to the server's thread.
  http->post([this] { wake_waiting(); });
}

std::optional<std::string> BridgeServer::Core::events_after(std::uint64_t after) {
  std::lock_guard lock(events_mutex);
  // With events 1 to 3 kept, after=1 gives next 3 with events 2 and 3, and after=3 gives nothing.
  // next is the newest number even if some in between were already let go, so a slow client moves
  // on.
  if (last_event <= after) return std::nullopt;
  std::string list;
  for (const auto& [n, line] : events) {
    if (n <= after) continue;
    if (!list.empty()) list += ',';
    list += line;
  }
  return fmt::format("{{\"next\":{},\"events\":[{}]}}", last_event, list);
}

namespace {

class TeeEventSink final : public app::EventSink {
 public:
  TeeEventSink(std::shared_ptr<BridgeServer::Core> core, std::shared_ptr<app::EventSink> also)
      : core_(std::move(core)), also_(std::move(also)) {}
  void emit(std::string_view event, const core::Value& payload) override {
    // The other sink may be null. It gets the event first, so it has seen the event before a poll
    // can deliver it to the page.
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
  hub::HttpServerOptions options;
  options.address = "127.0.0.1";  // loopback only, whatever the port
  options.port = port;
  options.max_connections = kMaxConnections;
  options.max_body_bytes = kRequestLimit;
  options.idle_time = kIdleTimeout;
  options.server_name = "vumo-headless";
  // Built in advance so that a body over the limit gets the same JSON rejection as other refused
  // requests.
  options.too_large = reject_reply(413, request_too_large_text());
  // The handlers hold a plain pointer: a shared one would make core own the server and the server
  // own core, and neither would be freed.
  Core* c = core.get();
  auto http = hub::HttpServer::listen(
      std::move(options), [c](const hub::HttpRequest& head) { return c->check(head); },
      [c](hub::HttpRequest req, hub::Responder responder) { c->handle(std::move(req), std::move(responder)); });
  if (!http) return Unexpected(std::move(http.error()));
  core->http = std::move(*http);
  // Read back from the server, since a requested port of 0 is replaced by the one the system
  // chose. check() compares against it, so port and token must be set before run() starts serving.
  core->port = core->http->port();
  // 32 random bytes become 64 hex digits, which fit into an address or a header without escaping.
  core->token = core::hex_encode(core::random_bytes(32));
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(core)));
}

BridgeServer::BridgeServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Joined here and not left to Core's destructor, because a tee that is still held keeps Core alive
// after this object is gone.
BridgeServer::~BridgeServer() {
  if (core_->thread.joinable()) {
    core_->thread.request_stop();
    core_->thread.join();
  }
}

std::uint16_t BridgeServer::port() const { return core_->port; }
const std::string& BridgeServer::token() const { return core_->token; }
// Carries the token so that a browser can open the page by its address alone.
std::string BridgeServer::url() const { return fmt::format("http://127.0.0.1:{}/?token={}", core_->port, core_->token); }

// Call it before run(), as the server's thread reads page_events without a lock. Core keeps only a
// weak reference, so the caller must hold on to the returned sink for injected drags to work; a
// later call replaces the earlier sink for them.
std::shared_ptr<app::EventSink> BridgeServer::tee_events(std::shared_ptr<app::EventSink> also) {
  auto tee = std::make_shared<TeeEventSink>(core_, std::move(also));
  core_->page_events = tee;
  return tee;
}

void BridgeServer::run(app::Dispatcher& dispatcher) {
  // Set before the thread starts, so its first request already finds it. Only the address is kept:
  // the dispatcher must live until the thread has been joined.
  core_->dispatcher = &dispatcher;
  // The plain pointer is enough because the destructor joins the thread before it gives up its
  // share of Core.
  core_->thread = std::jthread([core = core_.get()](std::stop_token stop) {
    // Returns on a stop request or a failure. A failure is only logged, and the process goes on
    // without the page.
    if (auto served = core->http->serve(stop); !served)
      app::log_error(kTarget, "serving the page stopped", {{"err", served.error()}});
  });
  app::log_info(kTarget, "serving the page", {{"port", std::to_string(core_->port)}});
}

}  // namespace vumo::headless
