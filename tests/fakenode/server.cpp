/*
 * Accepts loopback connections and runs each as a chain of asynchronous steps: read a request, ask
 * the node for a reply, wait if told to, write, then read again or close. The handlers keep their
 * Session alive through shared_from_this, so it goes once no operation is pending. One thread runs
 * the io_context, so sessions share the node and the connection counter without locks. The node's
 * reply also steers the transport: delays, chunking, the announced length and closing without an
 * answer.
 */
#include "server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace vumo::fake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string reason(unsigned status) {
  const auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? std::string("Status") : std::string(r);
}

// One connection: read a request, answer as the node decides, repeat while kept alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The timer takes its executor from the member socket_, as the parameter has been moved from;
  // this relies on socket_ being declared before timer_.
  Session(tcp::socket socket, FakeNode& node, std::uint64_t number)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), node_(node), number_(number) {}

  void start() { read(); }

 private:
  // A Beast parser serves one message, so each read makes a new one. The buffer is kept, since it
  // may already hold the start of the next request.
  void read() {
    // As a node takes them: requests far beyond the parser's default of 1 MiB (a statement to
    // verify can be as large as a request to a hub).
    parser_.emplace();
    parser_->body_limit(kMaxRequestBytes);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      // A kept connection that has had its answers is ended as the next request comes, unread,
      // as a node does with a connection it closed while idle.
      if (self->node_.close_kept_after > 0 && self->requests_ >= self->node_.close_kept_after) return self->close();
      self->request_ = self->parser_->release();
      self->answer();
    });
  }

  void answer() {
    HttpIn in;
    in.path = std::string(request_.target());
    if (auto it = request_.find(http::field::authorization); it != request_.end()) in.authorization = std::string(it->value());
    in.body = request_.body();
    in.http_method = std::string(request_.method_string());
    in.connection = number_;
    // Counts from 1, so the first request on a connection is number 1.
    in.connection_request = ++requests_;
    for (const auto& field : request_) {
      std::string name(field.name_string());
      // Header names are case-insensitive in HTTP, so they reach the node in lower case. The cast
      // matters because tolower is undefined for negative char values.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      in.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    reply_ = node_.handle(in);
    keep_alive_ = request_.keep_alive() && !reply_.close;
    wait(reply_.delay_ms, [self = shared_from_this()] {
      // Closing here, after the delay, sends not a single byte: the client sees the connection end
      // without a response.
      if (self->reply_.close) return self->close();
      self->write_head();
    });
  }

  // With 0 the next step runs at once, without the timer. Otherwise it runs when the timer
  // expires, and is dropped if close cancels the timer first.
  void wait(unsigned ms, std::function<void()> then) {
    if (ms == 0) return then();
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([self = shared_from_this(), then = std::move(then)](beast::error_code ec) {
      if (ec) return self->close();
      then();
    });
  }

  void write_head() {
    // Entries are marked before any byte is sent, so a client that has its answer finds them
    // marked already. An index of 5 with a count of 3 marks 5, 6 and 7.
    if (reply_.log_index)
      for (std::size_t i = 0; i < reply_.log_count; ++i) node_.mark_answered(*reply_.log_index + i, reply_.log_generation);
    head_ = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", reply_.status, reason(reply_.status),
                        reply_.content_type);
    for (const auto& [name, value] : reply_.headers) head_ += fmt::format("{}: {}\r\n", name, value);
    if (reply_.chunked) {
      head_ += "Transfer-Encoding: chunked\r\n";
    } else {
      // A content_length set by the node wins over the real size, so the announced length can
      // differ from the body sent.
      head_ += fmt::format("Content-Length: {}\r\n", reply_.content_length.value_or(reply_.body.size()));
    }
    head_ += keep_alive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (reply_.body_delay_ms == 0) {
      head_ += body_bytes();
      return write(head_, [self = shared_from_this()] { self->finish(); });
    }
    // The head goes out alone, and the body follows after body_delay_ms, so a client can be seen
    // waiting between the two.
    write(head_, [self = shared_from_this()] {
      self->wait(self->reply_.body_delay_ms, [self] {
        self->tail_ = self->body_bytes();
        self->write(self->tail_, [self] { self->finish(); });
      });
    });
  }

  // The body as it goes on the wire: chunks of at most 1000 bytes when chunked.
  std::string body_bytes() const {
    if (!reply_.chunked) return reply_.body;
    std::string out;
    // A body of 2500 bytes becomes pieces of 1000, 1000 and 500, with the hexadecimal sizes 3e8,
    // 3e8 and 1f4. An empty body gives only the closing zero chunk.
    for (std::size_t i = 0; i < reply_.body.size(); i += 1000) {
      const auto piece = std::string_view(reply_.body).substr(i, 1000);
      out += fmt::format("{:x}\r\n", piece.size());
      out += piece;
      out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
  }

  // asio::buffer doesn't copy, so the bytes must stay unchanged until the write completes; that is
  // why callers pass head_ or tail_ and not a local string.
  void write(const std::string& bytes, std::function<void()> then) {
    asio::async_write(socket_, asio::buffer(bytes),
                      [self = shared_from_this(), then = std::move(then)](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        then();
                      });
  }

  void finish() {
    const bool ended = node_.close_kept_after > 0 && requests_ >= node_.close_kept_after;
    if (keep_alive_ && !ended) return read();
    beast::error_code ec;
    // Ending the sending side first tells the client that the answer is complete.
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    close();
  }

  // Errors go into ec and are ignored, so this can be called again on a socket that is already
  // closed.
  void close() {
    beast::error_code ec;
    timer_.cancel();
    socket_.close(ec);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  FakeNode& node_;
  std::uint64_t number_;
  std::uint64_t requests_ = 0;
  beast::flat_buffer buffer_;
  static constexpr std::uint64_t kMaxRequestBytes = 16 * 1024 * 1024;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  HttpOut reply_;
  bool keep_alive_ = false;
  std::string head_;
  std::string tail_;
};

// One accept is pending at a time, and its handler starts the next, even after an error. Only
// successful accepts take a number, starting at 1. The acceptor and node are held by reference and
// must outlive the io_context's run.
void accept(tcp::acceptor& acceptor, FakeNode& node) {
  static std::uint64_t accepted = 0;
  acceptor.async_accept([&acceptor, &node](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<Session>(std::move(socket), node, ++accepted)->start();
    if (acceptor.is_open()) accept(acceptor, node);
  });
}

}  // namespace

int serve(FakeNode& node, const std::string& address, std::uint16_t port,
          const std::function<bool(std::uint16_t)>& on_bound) {
  asio::io_context io;
  beast::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  // An address that doesn't parse and one outside loopback both give exit code 2; failing to
  // listen gives 1.
  if (ec || !ip.is_loopback()) {
    std::fprintf(stderr, "bitnames-fake: listens on loopback addresses only, not %s\n", address.c_str());
    return 2;
  }
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(ip, port);
  acceptor.open(endpoint.protocol(), ec);
  // Must come before bind to have effect; it lets a restarted server take a port whose old
  // connections are still in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "bitnames-fake: cannot listen on %s:%u: %s\n", address.c_str(), port, ec.message().c_str());
    return 1;
  }
  // The acceptor already listens, so a client told of the port here can connect and is queued
  // until io.run starts. The port is read back because a requested 0 has become a real one by now.
  if (!on_bound(acceptor.local_endpoint().port())) return 1;

  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&io](beast::error_code, int) { io.stop(); });
  accept(acceptor, node);
  io.run();
  return 0;
}

}  // namespace vumo::fake
