#include "vumo/hub/http_server.hpp"

#include <malloc.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "vumo/services/log.hpp"

namespace vumo::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "vumo_hub::http";
// A refused request's body is read and thrown away for a short while before the close, so the
// client gets to read the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
// After a body this large the allocator is asked to hand free memory back to the system.
constexpr std::size_t kTrimAfter = 1024 * 1024;
constexpr std::size_t kBodyReadBuffer = 64 * 1024;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Accept failures that pass: the descriptor table or memory is full for now, or one client gave
// up before it was taken.
bool accept_may_recover(const beast::error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED || v == EPROTO ||
          v == EPERM || v == EAGAIN || v == EINTR || v == ENETDOWN || v == EHOSTUNREACH);
}

// A request that is not HTTP, as opposed to a client that went away in the middle of one.
bool is_malformed(const beast::error_code& ec) {
  return ec && ec.category() == beast::error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string_view trim_whitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The answer a request's Transfer-Encoding earns, none when it has none or only "chunked". The
// body of one whose last coding is not chunked has no known end (RFC 9112 6.3), and what follows
// would be read as a request of its own: 400. Chunked twice is not a framing either; other codings
// before it are ones this server does not decode: 501. HTTP/1.0 has no transfer codings at all.
std::optional<unsigned> transfer_coding_refusal(const HttpRequest& request) {
  std::vector<std::string_view> codings;
  bool given = false;
  for (const auto& f : request.fields) {
    if (!same_name(f.name, "Transfer-Encoding")) continue;
    given = true;
    std::string_view list(f.value);
    while (!list.empty()) {
      const auto comma = list.find(',');
      const auto coding = trim_whitespace(list.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
  }
  if (!given) return std::nullopt;
  if (request.version < 11 || codings.empty() || !same_name(codings.back(), "chunked")) return 400u;
  if (std::count_if(codings.begin(), codings.end(), [](std::string_view c) { return same_name(c, "chunked"); }) > 1)
    return 400u;
  if (codings.size() > 1) return 501u;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> HttpRequest::field(std::string_view name) const {
  for (const auto& f : fields)
    if (same_name(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::string_view HttpRequest::path() const {
  const std::string_view t(target);
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::query() const {
  const std::string_view t(target);
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

HttpResponse HttpResponse::text(unsigned status, std::string_view content_type, std::string body) {
  HttpResponse r;
  r.status = status;
  r.fields.push_back({"Content-Type", std::string(content_type)});
  r.body = std::move(body);
  return r;
}

HttpResponse& HttpResponse::set(std::string name, std::string value) {
  for (auto& f : fields) {
    if (same_name(f.name, name)) {
      f.value = std::move(value);
      return *this;
    }
  }
  fields.push_back({std::move(name), std::move(value)});
  return *this;
}

class Connection;

// Each connection's work runs on a strand of its own, and accepting on one more, so that with
// several threads serving, one connection's handlers still run one at a time.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  ~Impl() { close_all(); }
  HttpServerOptions options;
  HeaderCheck check;
  Handler handler;
  std::uint16_t port = 0;
  // Open connections, held here so that one waiting for its handler's answer stays alive.
  std::mutex connections_mutex;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
  std::atomic<std::size_t> open_count{0};
  std::mutex failure_mutex;
  std::string accept_failure;
  bool accept_failing = false;  // on the accepting strand
  // Last: destroyed first, with the handlers still waiting in it, while the rest still stands.
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> accepting{asio::make_strand(io)};
  tcp::acceptor acceptor{accepting};
  asio::steady_timer accept_pause{accepting};

  void accept();
  void take(tcp::socket socket);
  void close_all();
  void add(std::shared_ptr<Connection> c);
  void remove(Connection* c);
  void fail(std::string text);
  bool accept_paused = false;  // under connections_mutex

  // Answers being written, by connection: what they hold until their readers have taken them
  // all (an answer's memory goes only once it is written whole), and how much went out.
  struct Held {
    std::size_t bytes = 0;
    std::size_t sent = 0;
  };
  std::mutex answers_mutex;
  std::unordered_map<Connection*, Held> answer_bytes;
  std::size_t answer_total = 0;
  // Makes room for an answer of `bytes` (closing the connections with the most still unsent
  // first) and counts it for `c`.
  void hold_answer(Connection* c, std::size_t bytes);
  void release_answer(Connection* c);
  // `bytes` more of `c`'s answer went out.
  void answer_taken(Connection* c, std::size_t bytes);
};

// One client connection: requests one after the other while the client keeps it open.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `socket` is bound to the connection's own strand.
  Connection(tcp::socket socket, HttpServer::Impl& server)
      : server_(server), stream_(std::move(socket)), idle_timer_(stream_.get_executor()) {
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = peer.address().to_string();
  }

  void start() {
    request_deadline_ = Clock::now() + server_.options.request_time;
    wait_request();
  }

  // Where a connection stands, as the accepting strand reads it when a new connection needs room.
  enum class Phase : int {
    Waiting,  // for a request, or still reading its head, however slowly it comes
    Body,     // reading a body
    Busy,     // waiting for its handler or writing an answer
    Claimed,  // chosen to make room, its close on the way
  };
  // Only a connection waiting or reading a body makes room: one whose handler works for it or
  // whose answer is on its way is making progress.
  Phase phase() const { return open_.load() ? phase_.load() : Phase::Claimed; }
  // Takes a connection out of the choice for room, so that a burst of newcomers does not pick
  // the same one while its close is on the way; false when it has moved on meanwhile.
  bool claim_for_room(Phase seen) { return open_.load() && phase_.compare_exchange_strong(seen, Phase::Claimed); }
  // Since when it has held its place without a whole request: the connection's start or the
  // previous answer.
  Clock::time_point waiting_since() const { return Clock::time_point(Clock::duration(waiting_since_.load())); }
  bool is_open() const { return open_.load(); }
  asio::any_io_executor executor() { return stream_.get_executor(); }

  // On the connection's strand (or once nothing serves any more).
  void close() {
    if (!open_) return;
    auto self = shared_from_this();
    open_ = false;
    idle_timer_.cancel();
    server_.release_answer(this);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    server_.remove(this);
  }

  // The handler's answer (on the server's thread).
  void respond(HttpResponse response) {
    if (!open_ || !awaiting_answer_) return;
    awaiting_answer_ = false;
    write(std::move(response));
  }

 private:
  // Waits for the first byte of the next request without holding any buffer.
  void wait_request() {
    if (!open_) return;
    buffer_.max_size(server_.options.max_header_bytes + 1024);
    waiting_since_ = Clock::now().time_since_epoch().count();
    enter(Phase::Waiting);
    if (buffer_.size() > 0) return read_header();  // the client sent the next request already
    buffer_.shrink_to_fit();
    before_first_byte_ = true;
    idle_timer_.expires_at(bounded(Clock::now() + server_.options.idle_time));
    idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->before_first_byte_) self->close();
    });
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (!self->open_) return;
      self->before_first_byte_ = false;
      self->idle_timer_.cancel();
      if (ec) return self->close();
      self->read_header();
    });
  }

  void read_header() {
    // A request already waiting in the buffer: the connection was never idle.
    if (before_first_byte_) {
      before_first_byte_ = false;
      idle_timer_.cancel();
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(server_.options.max_header_bytes, UINT32_MAX)));
    // The body's size is judged after the header check, not while the header is parsed.
    parser_->body_limit(boost::none);
    stream_.expires_at(bounded(Clock::now() + server_.options.header_time));
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_header(ec);
    });
  }

  void on_header(beast::error_code ec) {
    if (!open_) return;
    enter(Phase::Busy);
    // Where a head that was not read ends is unknown: nothing after it is read as a request.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return refuse(own_refusal(431, "request header too large"), true);
    }
    if (is_malformed(ec)) return refuse(own_refusal(400, "bad request"), true);
    if (ec) return close();  // gone, reset, or too slow

    const auto& head = parser_->get();
    request_ = HttpRequest{};
    request_.method = std::string(head.method_string());
    request_.target = std::string(head.target());
    request_.version = head.version();
    for (const auto& f : head) request_.fields.push_back({std::string(f.name_string()), std::string(f.value())});
    if (auto n = parser_->content_length()) request_.content_length = *n;
    request_.chunked = parser_->chunked();
    request_.peer = peer_;
    keep_alive_ = parser_->keep_alive();
    head_only_ = head.method() == http::verb::head;

    // Framing comes before everything else: where this request ends decides where the next begins.
    if (const auto status = transfer_coding_refusal(request_)) {
      return refuse(own_refusal(*status, *status == 501 ? "transfer coding not supported" : "bad request"), true);
    }
    if (server_.check) {
      std::optional<HttpResponse> refusal;
      try {
        refusal = server_.check(request_);
      } catch (const std::exception& e) {
        app::log_error(kTarget, "header check failed", {{"err", e.what()}});
        refusal = HttpResponse::text(500, "text/plain; charset=utf-8", "internal error");
      }
      if (refusal) return refuse(std::move(*refusal));
    }
    const std::size_t limit = server_.options.max_body_bytes;
    if (request_.content_length && *request_.content_length > limit) return refuse(server_.options.too_large);
    if (parser_->is_done()) return dispatch();

    parser_->body_limit(limit);
    buffer_.max_size(std::max(buffer_.max_size(), kBodyReadBuffer));
    enter(Phase::Body);
    if (auto expect = request_.field("Expect"); expect && same_name(*expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(server_.options.write_time);
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->close();
                                 self->read_body();
                               });
    }
    read_body();
  }

  void read_body() {
    stream_.expires_at(bounded(Clock::now() + server_.options.body_time));
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!self->open_) return;
      if (ec == http::error::body_limit) return self->refuse(self->server_.options.too_large);
      if (is_malformed(ec)) {
        const auto& unreadable = self->server_.options.unreadable_body;
        return self->refuse(unreadable ? unreadable(ec.message()) : self->own_refusal(400, "bad request"));
      }
      if (ec) return self->close();
      self->enter(Phase::Busy);
      self->request_.body = std::move(self->parser_->get().body());
      self->dispatch();
    });
  }

  void dispatch() {
    parser_.reset();
    stream_.expires_never();
    large_body_ = request_.body.size() >= kTrimAfter;
    awaiting_answer_ = true;
    const std::uint64_t request = ++requests_;
    auto state = std::make_shared<Responder::State>(weak_from_this(), server_.weak_from_this());
    try {
      server_.handler(std::move(request_), Responder(state));
    } catch (const std::exception& e) {
      app::log_error(kTarget, "handler failed", {{"err", e.what()}});
      state.reset();  // the answer is then 500, unless the handler answered before it threw
    }
    watch_peer(request);
  }

  // While the handler works, a client that closes gives up its place at once (its answer
  // would go nowhere) instead of holding it until the handler is done.
  void watch_peer(std::uint64_t request) {
    if (!open_ || !awaiting_answer_ || requests_ != request) return;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), request](beast::error_code ec) {
      if (!self->open_ || !self->awaiting_answer_ || self->requests_ != request) return;
      if (ec) return self->close();
      char byte = 0;
      const ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return self->close();
      // The next request is on its way already: it is read once this one is answered.
      if (n > 0) return;
      self->watch_peer(request);
    });
  }

  // An answer before the body was read: a body still on its way is never read into memory.
  // `unframed`: where the request ends is unknown, so nothing after it is read as a request.
  void refuse(HttpResponse response, bool unframed = false) {
    body_unread_ = unframed || (parser_ && !parser_->is_done());
    parser_.reset();
    write(std::move(response));
  }

  // Moves on to `next`, unless the connection was chosen to make room meanwhile.
  void enter(Phase next) {
    Phase now = phase_.load();
    while (now != Phase::Claimed && !phase_.compare_exchange_weak(now, next)) {
    }
  }

  void write(HttpResponse response) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(request_.version == 10 ? 10 : 11);
    res->result(response.status);
    if (!server_.options.server_name.empty()) res->set(http::field::server, server_.options.server_name);
    for (auto& f : response.fields) res->insert(f.name, f.value);
    const bool keep = keep_alive_ && !response.close && !body_unread_;
    res->keep_alive(keep);
    res->body() = std::move(response.body);
    res->prepare_payload();
    if (head_only_) res->body().clear();  // the length stays the one of the body a GET would get
    request_ = HttpRequest{};
    server_.hold_answer(this, res->body().size());
    stream_.expires_after(server_.options.write_time);
    auto sr = std::make_shared<http::serializer<false, http::string_body>>(*res);
    write_some(std::move(res), std::move(sr), keep);
  }

  // Writes the answer piece by piece, telling the server how much went out: when answers must
  // make room, the one with the most still unsent goes first.
  void write_some(std::shared_ptr<http::response<http::string_body>> res,
                  std::shared_ptr<http::serializer<false, http::string_body>> sr, bool keep) {
    http::async_write_some(stream_, *sr, [self = shared_from_this(), res, sr, keep](beast::error_code ec, std::size_t n) {
      if (!ec && !sr->is_done()) {
        self->server_.answer_taken(self.get(), n);
        return self->write_some(res, sr, keep);
      }
      self->server_.release_answer(self.get());
      if (self->large_body_) {
        self->large_body_ = false;
        malloc_trim(0);
      }
      if (ec) return self->close();
      if (keep) {
        self->request_deadline_ = Clock::now() + self->server_.options.request_time;
        return self->wait_request();
      }
      if (self->body_unread_) return self->linger();
      self->close();
    });
  }

  // Stops sending, then reads what the client still sends for a short while and drops it.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();
    stream_.expires_after(kLingerTime);
    linger_read();
  }

  void linger_read() {
    if (!discard_) discard_ = std::make_unique<std::array<char, 16 * 1024>>();
    stream_.async_read_some(asio::buffer(*discard_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) return self->close();
      self->linger_read();
    });
  }

  HttpResponse own_refusal(unsigned status, std::string body) const {
    HttpResponse r = HttpResponse::text(status, "text/plain; charset=utf-8", std::move(body));
    for (const auto& f : server_.options.refusal_fields) r.set(f.name, f.value);
    return r;
  }

  // A timer's end, cut to the whole-request deadline when there is one.
  Clock::time_point bounded(Clock::time_point t) const {
    if (server_.options.request_time.count() <= 0) return t;
    return std::min(t, request_deadline_);
  }

  HttpServer::Impl& server_;
  Clock::time_point request_deadline_{};
  beast::tcp_stream stream_;
  asio::steady_timer idle_timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;
  std::string peer_;
  std::atomic<Clock::rep> waiting_since_{0};
  std::atomic<Phase> phase_{Phase::Waiting};
  std::uint64_t requests_ = 0;  // handed to the handler, so a late peer watch knows its own
  std::size_t lingered_ = 0;
  // Where a refused body is thrown away, made when one is.
  std::unique_ptr<std::array<char, 16 * 1024>> discard_;
  std::atomic<bool> open_{true};
  bool before_first_byte_ = false;
  bool keep_alive_ = false;
  bool head_only_ = false;
  bool body_unread_ = false;
  bool large_body_ = false;
  bool awaiting_answer_ = false;

};

// Weak on both sides: an answer given after the server has gone is dropped.
struct Responder::State {
  State(std::weak_ptr<Connection> c, std::weak_ptr<HttpServer::Impl> s) : connection(std::move(c)), server(std::move(s)) {}
  ~State() {
    if (!sent.exchange(true)) deliver(HttpResponse::text(500, "text/plain; charset=utf-8", "no answer"));
  }
  void deliver(HttpResponse response) {
    const auto s = server.lock();
    if (!s) return;
    const auto open = connection.lock();
    if (!open) return;
    asio::post(open->executor(), [c = connection, r = std::move(response)]() mutable {
      if (auto conn = c.lock()) conn->respond(std::move(r));
    });
  }
  std::weak_ptr<Connection> connection;
  std::weak_ptr<HttpServer::Impl> server;
  std::atomic<bool> sent{false};
};

bool Responder::gone() const {
  if (!state_ || state_->sent.load() || state_->server.expired()) return true;
  const auto c = state_->connection.lock();
  return !c || !c->is_open();
}

void Responder::send(HttpResponse response) const {
  if (state_ && !state_->sent.exchange(true)) state_->deliver(std::move(response));
}

void HttpServer::Impl::add(std::shared_ptr<Connection> c) {
  std::lock_guard lock(connections_mutex);
  Connection* key = c.get();
  connections.emplace(key, std::move(c));
  open_count = connections.size();
}

void HttpServer::Impl::remove(Connection* c) {
  std::lock_guard lock(connections_mutex);
  if (connections.erase(c) == 0) return;
  open_count = connections.size();
  if (accept_paused && connections.size() < options.max_connections) {
    accept_paused = false;
    asio::post(accepting, [this] {
      if (acceptor.is_open()) accept();
    });
  }
}

void HttpServer::Impl::hold_answer(Connection* c, std::size_t bytes) {
  std::vector<std::shared_ptr<Connection>> closing;
  {
    std::lock_guard lock(answers_mutex);
    while (answer_total + bytes > options.max_unsent_bytes && !answer_bytes.empty()) {
      auto most = std::max_element(answer_bytes.begin(), answer_bytes.end(), [](const auto& a, const auto& b) {
        return a.second.bytes - a.second.sent < b.second.bytes - b.second.sent;
      });
      answer_total -= most->second.bytes;
      {
        std::lock_guard held(connections_mutex);
        if (auto it = connections.find(most->first); it != connections.end()) closing.push_back(it->second);
      }
      answer_bytes.erase(most);
    }
    answer_bytes[c].bytes += bytes;
    answer_total += bytes;
  }
  for (auto& victim : closing) asio::post(victim->executor(), [victim] { victim->close(); });
}

void HttpServer::Impl::release_answer(Connection* c) {
  std::lock_guard lock(answers_mutex);
  if (auto it = answer_bytes.find(c); it != answer_bytes.end()) {
    answer_total -= it->second.bytes;
    answer_bytes.erase(it);
  }
}

void HttpServer::Impl::answer_taken(Connection* c, std::size_t bytes) {
  std::lock_guard lock(answers_mutex);
  if (auto it = answer_bytes.find(c); it != answer_bytes.end())
    it->second.sent = std::min(it->second.bytes, it->second.sent + bytes);
}

void HttpServer::Impl::fail(std::string text) {
  {
    std::lock_guard lock(failure_mutex);
    if (accept_failure.empty()) accept_failure = std::move(text);
  }
  io.stop();
}

// On the accepting strand.
void HttpServer::Impl::take(tcp::socket socket) {
  if (!options.pause_at_cap && open_count.load() >= options.max_connections) {
    std::shared_ptr<Connection> oldest;
    {
      std::lock_guard lock(connections_mutex);
      // The one waiting the longest for a request goes first; when none waits, the one that has
      // held its place the longest without sending its body whole. A few tries: the one chosen
      // may have moved on meanwhile.
      for (int tries = 0; tries < 4; ++tries) {
        Connection::Phase seen = Connection::Phase::Waiting;
        for (const auto phase : {Connection::Phase::Waiting, Connection::Phase::Body}) {
          for (const auto& [key, c] : connections) {
            if (c->phase() == phase && (oldest == nullptr || c->waiting_since() < oldest->waiting_since())) oldest = c;
          }
          seen = phase;
          if (oldest != nullptr) break;
        }
        if (oldest == nullptr || oldest->claim_for_room(seen)) break;
        oldest = nullptr;
      }
    }
    if (oldest == nullptr) {
      beast::error_code ec;
      socket.close(ec);
      return;
    }
    asio::post(oldest->executor(), [oldest] { oldest->close(); });
  }
  auto c = std::make_shared<Connection>(std::move(socket), *this);
  add(c);
  asio::dispatch(c->executor(), [c] { c->start(); });
}

void HttpServer::Impl::accept() {
  // Each connection comes bound to a strand of its own.
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (!ec) {
      accept_failing = false;
      take(std::move(socket));
      if (options.pause_at_cap) {
        std::lock_guard lock(connections_mutex);
        if (connections.size() >= options.max_connections) {
          accept_paused = true;  // remove() takes it up again
          return;
        }
      }
      return accept();
    }
    if (!accept_may_recover(ec)) {
      app::log_error(kTarget, "cannot accept connections", {{"err", ec.message()}});
      fail(ec.message());
      return;
    }
    if (ec.value() == ECONNABORTED || ec.value() == EINTR) return accept();
    // Once per run of failures: the retries are many while the table stays full.
    if (!accept_failing) app::log_warn(kTarget, "accept failed, retrying", {{"err", ec.message()}});
    accept_failing = true;
    accept_pause.expires_after(options.accept_retry);
    accept_pause.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec && acceptor.is_open()) accept();
    });
  });
}

// Once no thread serves any more (or before any does).
void HttpServer::Impl::close_all() {
  beast::error_code ec;
  acceptor.close(ec);
  accept_pause.cancel();
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(connections_mutex);
    for (auto& [key, c] : connections) all.push_back(c);
  }
  for (auto& c : all) c->close();
}

Result<std::unique_ptr<HttpServer>, std::string> HttpServer::listen(HttpServerOptions options, HeaderCheck check,
                                                                   Handler handler) {
  auto impl = std::make_shared<Impl>();
  beast::error_code ec;
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) return Unexpected(fmt::format("{} is not an IP address", options.address));
  const tcp::endpoint endpoint(address, options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const bool v6 = options.address.find(':') != std::string::npos;
    return Unexpected(fmt::format("cannot listen on {}{}{}:{}: {}", v6 ? "[" : "", options.address, v6 ? "]" : "",
                                  options.port, ec.message()));
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->options = std::move(options);
  impl->check = std::move(check);
  impl->handler = std::move(handler);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  // Connections and timers still waiting go with the io_context; answers sent later are dropped.
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::size_t HttpServer::open_connections() const { return impl_->open_count; }

Result<Ok, std::string> HttpServer::serve(std::stop_token stop) {
  Impl& impl = *impl_;
  // Serving stops first; then, with no handler running anywhere, every connection is closed.
  std::stop_callback on_stop(stop, [&impl] { impl.io.stop(); });
  asio::post(impl.accepting, [&impl] { impl.accept(); });
  auto run = [&impl] {
    try {
      impl.io.run();
    } catch (const std::exception& e) {
      impl.fail(e.what());
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < std::max<std::size_t>(impl.options.threads, 1); ++i) helpers.emplace_back(run);
  run();
  for (auto& t : helpers) t.join();
  impl.close_all();
  std::lock_guard lock(impl.failure_mutex);
  if (!impl.accept_failure.empty()) return Unexpected(impl.accept_failure);
  return Ok{};
}

void HttpServer::post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void HttpServer::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  asio::post(impl_->io, [impl = impl_.get(), delay, fn = std::move(fn)]() mutable {
    auto timer = std::make_shared<asio::steady_timer>(impl->io, delay);
    timer->async_wait([timer, fn = std::move(fn)](beast::error_code ec) {
      if (!ec) fn();
    });
  });
}

}  // namespace vumo::hub
