#pragma once
// A small HTTP/1.1 server that bounds what a client can make it hold: one listener, one thread
// (or several, each connection's work still one step at a time).
//
// A request's header is read first, bounded in size and in time (a slow client is closed), and
// given to the header check, which may answer at once (a refusal) before any byte of the body is
// read. The body is then read up to the body limit; beyond it the too-large answer goes out and
// the connection is closed. A Transfer-Encoding other than "chunked" alone is refused and the
// connection closed, since its body's end is unknown. The handler answers through a Responder, at
// once or later (long polls); a client that closes while its handler works gives up its place and
// the answer is dropped. Connections are capped: at the cap a new connection takes the place of the
// one idle the longest (no request under way, or one whose head has not come whole), or when none
// is idle of the one that has held its place the longest while still sending its body; it is closed
// at once when none is either (every place waits for its handler or its answer to be taken); or
// accepting pauses until one closes. Answers not yet taken by their readers are bounded for the
// whole server. Failing accepts (no descriptors left) are retried after a pause, never in a busy
// loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/result.hpp"

namespace vumo::hub {

struct HttpField {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // as sent: "GET", "POST", …
  std::string target;  // path and query as sent
  unsigned version = 11;
  std::vector<HttpField> fields;
  std::optional<std::uint64_t> content_length;  // none for a chunked body or none at all
  bool chunked = false;
  std::string body;  // read only after the header check let the request through
  std::string peer;  // the client's address

  // The first field of that name (names compare without case).
  std::optional<std::string_view> field(std::string_view name) const;
  std::string_view path() const;   // the target up to '?'
  std::string_view query() const;  // after '?', empty without one
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<HttpField> fields;  // Content-Length and Connection are the server's
  std::string body;
  bool close = false;  // close the connection once this answer is written

  static HttpResponse text(unsigned status, std::string_view content_type, std::string body);
  HttpResponse& set(std::string name, std::string value);
};

// Answers one request, once (later calls do nothing), from any thread. When every copy is gone
// without an answer the client gets 500, so a request is never left hanging.
class Responder {
 public:
  void send(HttpResponse response) const;
  // Nobody would read an answer any more: the client closed its connection, the request was
  // answered already, or the server stopped. Work left for the answer alone can be dropped.
  bool gone() const;

  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

struct HttpServerOptions {
  std::string address = "127.0.0.1";  // "0.0.0.0" or "::" to take connections from anywhere
  std::uint16_t port = 0;              // 0: the system picks a free one
  std::size_t max_connections = 256;
  // At the cap: stop accepting until a connection closes (new clients wait in the backlog)
  // instead of closing the connection idle the longest.
  bool pause_at_cap = false;
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 2'097'152;
  // Waiting for the first byte of a request (also between requests on a kept connection).
  std::chrono::milliseconds idle_time{60'000};
  // From the first byte of a request to the end of its header, however slowly it trickles in.
  std::chrono::milliseconds header_time{10'000};
  std::chrono::milliseconds body_time{60'000};
  std::chrono::milliseconds write_time{60'000};
  // Bytes of answers not yet taken by their readers, for all connections together; an answer
  // that would pass it first closes the connections with the most bytes still unsent.
  std::size_t max_unsent_bytes = 128 * 1024 * 1024;
  // When set: a whole request (header and body) must have arrived this long after the connection
  // opened or the previous answer went out, however the time is spent.
  std::chrono::milliseconds request_time{0};
  // After an accept failed for want of descriptors or memory.
  std::chrono::milliseconds accept_retry{100};
  std::string server_name;  // the Server field; none when empty
  // Threads that serve: with more than one, handlers and header checks of different connections
  // run at the same time, and post() runs its work on any of them.
  std::size_t threads = 1;
  // Added to the answers the server makes itself (a head too large, a request that is not HTTP).
  std::vector<HttpField> refusal_fields;
  // The answer to a body over max_body_bytes.
  HttpResponse too_large = HttpResponse::text(413, "text/plain; charset=utf-8", "request body too large");
  // The answer to a body that cannot be read (a malformed chunk), given the cause; none: the
  // layer's own "bad request".
  std::function<HttpResponse(std::string_view cause)> unreadable_body;
};

class HttpServer {
 public:
  // Runs on a server thread before the body is read; an answer refuses the request.
  using HeaderCheck = std::function<std::optional<HttpResponse>(const HttpRequest& head)>;
  // Runs on a server thread and must not block; the answer may come later from anywhere.
  using Handler = std::function<void(HttpRequest request, Responder responder)>;

  // Binds and listens; nothing is answered until serve().
  static Result<std::unique_ptr<HttpServer>, std::string> listen(HttpServerOptions options, HeaderCheck check,
                                                                 Handler handler);
  // Not while serve() runs.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  // Serves on the calling thread until `stop` is requested (then every connection is closed),
  // or until the listener fails for good (its error).
  Result<Ok, std::string> serve(std::stop_token stop);

  // Runs `fn` on the server's thread, now or after `delay`; nothing runs once serving ended.
  void post(std::function<void()> fn);
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn);

  // Connections open now.
  std::size_t open_connections() const;

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vumo::hub
