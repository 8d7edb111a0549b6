#pragma once
// The peer-to-peer transport: QUIC endpoints named by their Ed25519 public keys. Each side
// proves its key with a self-signed certificate made from its seed; a dialler names the key it
// expects and refuses any other. Connections live on one network thread inside the endpoint;
// the calls here block the calling thread, each bounded by a deadline or a stop token.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/network_interfaces.hpp"
#include "vumo/core/result.hpp"

namespace vumo::p2p {

using EndpointId = std::array<std::uint8_t, 32>;
using Seed = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// 64 lower-case hexadecimal characters.
std::string endpoint_id_hex(const EndpointId& id);
// The public half of an Ed25519 seed.
EndpointId endpoint_id_of(const Seed& seed);

// Where a peer is: its key, socket addresses ("1.2.3.4:5", "[::1]:5") and relay URLs. Relay
// URLs are carried along but never dialled.
struct PeerAddress {
  EndpointId id{};
  std::vector<std::string> direct;
  std::vector<std::string> relays;
};

// Which certificate an endpoint presents. Anything but Ed25519 exists for probing peers.
enum class CertificateKind { Ed25519, Rsa, Ecdsa, None };

using NetworkInterface = core::NetworkInterface;

struct Options {
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
  // A wait for the peer (a stream, bytes, room to write) gives up after this long.
  std::chrono::milliseconds wait_timeout{30'000};
  std::size_t max_incoming = 64;
  // Incoming handshakes under way at once, within max_incoming; a new one pushes out the oldest,
  // so Initials that never finish cannot keep every peer out.
  std::size_t max_half_open = 16;
  // An incoming connection whose peer opens no stream within this long after the handshake is
  // closed.
  std::chrono::milliseconds first_stream_timeout{5'000};
  // Flow-control windows: a 4 + 262,144-byte request fits in one go, and they never grow, so
  // what a peer can park unread is bounded by them.
  std::uint64_t stream_window = 262'148;
  std::uint64_t connection_window = 262'148;
  // Streams the peer may have open at once; the credit comes back as each one closes.
  std::uint64_t max_incoming_streams = 1;
  CertificateKind certificate = CertificateKind::Ed25519;
  // Interfaces are read from the system unless a list is given.
  std::optional<std::vector<NetworkInterface>> interfaces;
};

// The application codes of the closes the layer makes on its own, each with a short fixed reason
// ("no stream came in time", "shutting down"); 0 is an orderly end.
inline constexpr std::uint64_t kCloseNoStream = 1;
inline constexpr std::uint64_t kCloseShuttingDown = 2;

// How a connection ended, as this side saw it.
struct CloseInfo {
  enum class Kind { Open, Local, Application, Transport, Idle, HandshakeFailed, EndpointClosed } kind = Kind::Open;
  std::uint64_t code = 0;
  std::string reason;
  std::string text;  // a readable account of the whole
};

class Stream;
class Connection;

namespace detail {
struct EndpointCore;
struct ConnectionCore;
struct StreamRef;
struct ConnectionToken;
}  // namespace detail

// One bidirectional stream. Errors are texts.
class Stream {
 public:
  Stream();
  ~Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;

  std::int64_t id() const;
  // Exactly n bytes; the stream ending earlier is an error.
  Result<Bytes, std::string> read_exact(std::size_t n, std::stop_token stop = {});
  // Everything up to the end of the stream; more than `limit` bytes is an error.
  Result<Bytes, std::string> read_to_end(std::size_t limit, std::stop_token stop = {});
  // Takes the bytes into the stream's buffer; waits only while more than a flow-control window
  // of earlier bytes is still unsent.
  Result<Ok, std::string> write_all(std::span<const std::uint8_t> data, std::stop_token stop = {});
  Result<Ok, std::string> write_all(std::string_view data, std::stop_token stop = {});
  // Ends the sending side after what was written; does not wait.
  Result<Ok, std::string> finish(std::stop_token stop = {});
  // Writes `last` and ends the sending side after it, in one step: the end leaves with the last
  // bytes rather than in a packet of its own.
  Result<Ok, std::string> finish(std::span<const std::uint8_t> last, std::stop_token stop = {});
  Result<Ok, std::string> finish(std::string_view last, std::stop_token stop = {});
  // Abandons both sides with an application code.
  void reset(std::uint64_t code);

 private:
  friend class Connection;
  std::shared_ptr<detail::StreamRef> ref_;
};

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&);
  Connection& operator=(const Connection&);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  explicit operator bool() const { return token_ != nullptr; }
  EndpointId remote_id() const;
  std::string alpn() const;
  std::string remote_address() const;
  Result<Stream, std::string> open_stream(std::stop_token stop = {});
  // The next stream the peer opens.
  Result<Stream, std::string> accept_stream(std::stop_token stop = {});
  // Ends the connection with an application code and reason, which the peer reads.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection has ended (or the wait ran out) and says how.
  CloseInfo wait_closed(std::stop_token stop = {});
  CloseInfo close_info() const;

 private:
  friend class Endpoint;
  std::shared_ptr<detail::ConnectionToken> token_;
};

// What a request gives: the connection it was made on, for closing, and the peer's answer.
struct Answered {
  Connection connection;
  Bytes answer;
};

// Why a request failed. `connected`: the peer took the handshake, so the request may have
// reached it; otherwise it reached nobody, as with a failed connect.
struct RequestFailure {
  bool connected = false;
  std::string text;
};

class Endpoint {
 public:
  // One UDP socket per family of `bind_addresses` ("127.0.0.1:0", "[::]:0"), ports chosen by the
  // system. `alpns` are the protocols offered to peers that dial in.
  static Result<std::shared_ptr<Endpoint>, std::string> bind(const Seed& seed, std::vector<std::string> alpns,
                                                             std::vector<std::string> bind_addresses,
                                                             Options options = {});
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  EndpointId id() const;
  // Where peers reach this endpoint directly (bound ports, at most 16 addresses).
  std::vector<std::string> direct_addresses() const;
  // The bound sockets' own addresses.
  std::vector<std::string> local_addresses() const;
  // Always none: this transport has no relay.
  std::optional<std::string> home_relay() const { return std::nullopt; }

  Result<Connection, std::string> connect(const PeerAddress& peer, std::string_view alpn, std::stop_token stop = {});
  // A fresh connection that carries `request` on its first stream, ends it, and reads the
  // answer to the stream's end (more than `answer_limit` bytes is an error). The request leaves
  // with this side's last handshake message, a round trip sooner than after connect; a peer
  // that refuses the handshake takes none of it, and the failure reads as connect's would.
  Result<Answered, RequestFailure> request(const PeerAddress& peer, std::string_view alpn,
                                           std::span<const std::uint8_t> request, std::size_t answer_limit,
                                           std::stop_token stop = {});
  // The next incoming connection whose handshake completed; none once the endpoint is closed,
  // `stop` was requested or `within` ran out.
  std::optional<Connection> accept(std::stop_token stop = {},
                                   std::optional<std::chrono::milliseconds> within = std::nullopt);
  // Runs `hook` (on the endpoint's own thread, outside its lock) whenever an incoming connection
  // waits to be accepted while no caller waiting in accept is left to take it, so that a server
  // whose accepting thread serves connections itself can call in another thread only when one
  // is needed. It may run when a caller is about to accept anyway. Replaces any earlier hook.
  void on_unclaimed_connection(std::function<void()> hook);
  // Runs `hook` (on the endpoint's own thread, outside its lock) with the reason whenever an
  // incoming connection's handshake fails, times out or is pushed out by newer ones. Replaces
  // any earlier hook.
  void on_failed_handshake(std::function<void(const std::string&)> hook);
  // Incoming connections held now (handshaking, waiting to be accepted or in use).
  std::size_t incoming_count() const;
  // Every connection ends; accept yields none from now on.
  void close();

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
  std::shared_ptr<detail::EndpointCore> core_;
};

// The addresses an endpoint publishes for a socket bound to `bound_ip` (numeric) and `port`: the
// bound address itself when it is specific; for a wildcard, the addresses of interfaces that are
// up in that family, without link-local ones, loopback ones only when nothing else is left.
std::vector<std::string> direct_addresses_for(const std::vector<NetworkInterface>& interfaces,
                                              std::string_view bound_ip, std::uint16_t port);
inline constexpr std::size_t kMaxDirectAddresses = 16;

}  // namespace vumo::p2p
