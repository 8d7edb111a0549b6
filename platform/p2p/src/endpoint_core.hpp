#pragma once
// The endpoint's own state: its sockets, connections and streams, as the network thread and the
// callers' threads share them under the endpoint's mutex. The members are defined by subject:
// endpoint.cpp (the thread, dialling and accepting, closing, timers, flushing), udp_io.cpp (the
// sockets' batched reads and segmented sends), connection_callbacks.cpp (ngtcp2's callbacks).

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "addresses.hpp"
#include "tls.hpp"
#include "vumo/platform/p2p.hpp"
#include "waiter.hpp"

namespace vumo::p2p {
namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace detail {

inline constexpr std::size_t kCidLength = 18;
inline constexpr std::size_t kMaxPacket = 1452;
// Packets of one flush that leave in one segmented send; the kernel takes at most 64 segments
// and 64 KiB in one datagram call.
inline constexpr std::size_t kSendBatch = 40;
// The most a stream's receive buffer takes in one step for a reader that waits for more.
inline constexpr std::size_t kMaxReserve = 4 << 20;
// The finest the connection timers go. On a short path an acknowledgement falls due a fraction
// of the round trip after a packet came in: waiting this long lets it ride on the answer, where
// a sooner timer would wake the thread and send the peer a packet of its own for it. Nothing
// the timers guard needs to be sooner (loss detection counts in milliseconds).
inline constexpr ngtcp2_duration kTimerGranularity = NGTCP2_MILLISECONDS;
// Once incoming connections that brought at least this much have all gone, the heap's free
// pages go back to the system a moment later: the allocator keeps freed stream buffers
// otherwise, and a burst of hostile peers would leave the process that much larger.
inline constexpr std::uint64_t kGiveBackAfter = 4 << 20;
inline constexpr auto kGiveBackDelay = std::chrono::milliseconds(500);
// How long the network thread keeps looking for a peer's answer before it sleeps (see serve).
inline constexpr auto kLookForAnswer = std::chrono::milliseconds(1);

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

inline void random_bytes(std::uint8_t* out, std::size_t n) { gnutls_rnd(GNUTLS_RND_NONCE, out, n); }

inline ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  random_bytes(cid.data, kCidLength);
  return cid;
}

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

inline std::string ms_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

inline constexpr std::string_view kLogTarget = "vumo_p2p";
// The one version spoken here, offered to peers and listed in Version Negotiation.
inline constexpr std::uint32_t kVersions[] = {NGTCP2_PROTO_VER_V1};

// A peer's reason phrase as it may go into the log: printable ASCII, bounded.
inline std::string loggable(std::string_view text) {
  std::string out;
  for (char ch : text.substr(0, 64)) out += (ch >= 0x20 && ch < 0x7f) ? ch : '?';
  return out;
}

struct StreamCore {
  std::int64_t id = -1;
  // Sending: chunks stay in place until the peer acknowledged them.
  std::deque<Bytes> chunks;
  std::uint64_t chunks_base = 0;  // offset of chunks.front()
  std::uint64_t queued = 0;       // bytes given by the application
  std::uint64_t sent = 0;         // bytes handed to the connection
  std::uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool write_closed = false;  // the peer asked us to stop, or the stream was reset
  std::optional<std::uint64_t> stop_code;
  // Receiving.
  Bytes received;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  bool closed = false;
  // What a waiting caller needs before it is worth waking: so many bytes received, so many sent.
  std::size_t want_received = 0;
  std::uint64_t want_sent = 0;
  // Credit given back as bytes arrived for a reader that waits for more than a window.
  std::uint64_t credited_ahead = 0;
};

struct EndpointCore;

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  enum class State { Handshaking, Established, Closed };

  EndpointCore* ep = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::size_t socket_index = 0;
  ngtcp2_path_storage path{};
  bool server = false;
  bool counted = false;  // holds one of the incoming slots
  State state = State::Handshaking;
  CloseInfo close;
  EndpointId remote_id{};
  std::optional<EndpointId> expected_id;
  std::string wanted_alpn;
  std::string alpn;
  std::string tls_failure;
  std::string remote_text;
  std::vector<std::string> cids;
  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::int64_t> incoming_streams;
  // A stream opened ahead on the dialling side; the peer learns of a stream only with its first
  // bytes.
  std::shared_ptr<StreamCore> spare;
  // A dialler's request for the first stream, sent as soon as this side finished the handshake,
  // and the stream that carries it.
  Bytes first_request;
  std::shared_ptr<StreamCore> first;
  bool tls_completed = false;
  bool confirmed = false;  // the peer took the handshake
  ngtcp2_tstamp started = 0;      // when the first packet came (incoming connections)
  ngtcp2_tstamp stream_due = 0;   // when an incoming connection that has no stream yet is closed
  bool stream_seen = false;       // the peer opened a stream
  ngtcp2_tstamp armed = 0;  // when the connection wants the timer; 0 when it wants none

  ~ConnectionCore() { release(); }
  void release() {
    if (conn) ngtcp2_conn_del(conn);
    conn = nullptr;
    if (tls) gnutls_deinit(tls);
    tls = nullptr;
  }
  bool is_closed() const { return state == State::Closed; }
};

struct Socket {
  explicit Socket(asio::io_context& io) : socket(io) {}
  udp::socket socket;
  udp::endpoint local;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  std::array<std::uint8_t, 65536> buffer{};
  udp::endpoint from;
  // Datagrams read in one call once the wait saw the socket readable.
  static constexpr std::size_t kBatch = 16;
  std::array<std::array<std::uint8_t, 65536>, kBatch> more{};
  std::array<udp::endpoint, kBatch> more_from{};
  // The datagram at hand and where it came from.
  const std::uint8_t* at = nullptr;
  const udp::endpoint* at_from = nullptr;
};

struct EndpointCore {
  // Only the network thread runs it.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  mutable std::mutex mu;
  using Waiter = detail::Waiter;
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::vector<std::shared_ptr<Waiter>> waking;  // network thread only

  Seed seed{};
  EndpointId id{};
  std::vector<std::string> alpns;
  Options options;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  detail::CheckedCertificates checked;  // network thread only
  std::vector<std::unique_ptr<Socket>> sockets;
  std::vector<std::string> direct;

  std::unordered_map<std::string, std::shared_ptr<ConnectionCore>> by_cid;
  std::vector<std::shared_ptr<ConnectionCore>> conns;
  std::deque<std::shared_ptr<ConnectionCore>> accept_queue;
  std::size_t accepting = 0;  // callers inside accept
  std::function<void()> unclaimed_hook;
  std::function<void(const std::string&)> failed_handshake_hook;
  std::size_t incoming = 0;
  // Bytes incoming connections brought since the heap was last given back (see kGiveBackAfter).
  std::uint64_t received_since_give_back = 0;
  std::unique_ptr<asio::steady_timer> give_back_timer;
  bool closed = false;
  // Connections that read packets in the batch at hand.
  std::vector<std::shared_ptr<ConnectionCore>> touched;
  // The packets one flush wrote and has yet to send, back to back.
  struct SendBatch {
    std::array<std::uint8_t, kMaxPacket * kSendBatch> data{};
    std::size_t used = 0;
    std::size_t count = 0;
    std::size_t segment = 0;  // the size of every packet but the last
    bool ended = false;       // the last packet is shorter: nothing may follow it
  };
  std::unique_ptr<SendBatch> batch = std::make_unique<SendBatch>();
  bool segmented_sends = true;  // cleared when the socket refuses them
  // One timer for all the connections: a timer descriptor that a caller's thread sets as readily
  // as the network thread, with no wake-up of that thread. It is set only when a connection
  // wants it sooner than it is set for; firing, it serves the connections that are due.
  int timer_fd = -1;
  std::unique_ptr<asio::posix::stream_descriptor> timer_wait;
  ngtcp2_tstamp timer_at = 0;  // when it fires; 0 when it is not set
  std::array<std::size_t, Socket::kBatch> batch_lengths{};
  Clock::time_point look_until{};  // network thread only

  ~EndpointCore();

  // The network thread. A packet that finds it asleep costs the sender's kernel a wake-up of
  // another core and this thread a reschedule, which on a virtual machine is a good part of a
  // whole exchange on loopback. So while a connection waits for its peer (a handshake under way,
  // or packets not yet acknowledged) the thread keeps looking for the answer, giving way to any
  // other thread that wants its core, for up to kLookForAnswer after the last event; only then,
  // or at once when no connection waits, does it sleep. Idle connections never keep it up.
  void serve();

  // After an event the network thread handled: whether a connection now waits for its peer, and
  // so whether the thread looks for the answer before it sleeps. Under the mutex.
  void note_waiting_for_peers();

  // Calls the server's hook, off the lock, when the accept queue holds a connection that no
  // caller now in accept will take. Under the mutex.
  void note_unclaimed();

  // Runs `f` on the network thread and waits for it.
  template <class F>
  void run(F&& f) {
    if (std::this_thread::get_id() == thread.get_id()) {
      std::lock_guard lock(mu);
      f();
      return;
    }
    bool done = false;
    asio::post(io, [&] {
      std::unique_lock lock(mu);
      f();
      done = true;
      settle(lock);
    });
    std::unique_lock lock(mu);
    wait_until(lock, {}, std::nullopt, [&] { return done; });
  }

  // Waits under the lock until `ready` holds, `stop` or `deadline`; whether `ready` holds.
  template <class Ready>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::stop_token stop,
                  std::optional<Clock::time_point> deadline, Ready ready) {
    if (ready()) return true;
    auto w = std::make_shared<Waiter>();
    w->ready = std::ref(ready);
    waiters.push_back(w);
    std::stop_callback on_stop(stop, [w] { w->wake(); });
    while (!ready() && !stop.stop_requested() && !(deadline && Clock::now() >= *deadline)) {
      lock.unlock();
      w->sleep(deadline);
      lock.lock();
    }
    std::erase(waiters, w);
    return ready();
  }

  // Writes what the connection holds now, on the calling thread, and wakes the callers whose
  // condition came true by it. Under the mutex.
  void kick(ConnectionCore& c);

  // Gives the peer room for `n` more bytes on the stream and the connection. Under the mutex.
  void give_credit(ConnectionCore& c, std::int64_t id, std::uint64_t n);

  // A caller's step seldom makes another caller's condition true (a close does): those are
  // woken under the lock, which they then wait for a moment.
  void wake_ready();

  // Leaves the lock, then wakes the callers whose condition held under it. A condition is only
  // looked at under the lock, while its caller waits.
  void settle(std::unique_lock<std::mutex>& lock);

  void shutdown();

  // ---- under the mutex ----

  void start_receive(Socket& s);

  // Reads up to a batch of waiting datagrams in one call; how many it read.
  std::size_t receive_batch(Socket& s);

  void on_datagram(Socket& s, std::size_t n);

  // One Version Negotiation packet for one datagram of at least 1,200 bytes, nothing kept: it is
  // smaller than what came, so it cannot be used to amplify.
  void answer_version(Socket& s, const ngtcp2_version_cid& vc);

  void fill_path(ConnectionCore& c, Socket& s, const sockaddr* remote, socklen_t remote_len);

  void accept_initial(Socket& s, std::size_t n);

  // With max_half_open incoming handshakes under way, the oldest of them gives way to the new one.
  void push_out_oldest_handshake();

  std::size_t index_of(const Socket& s) const;

  void defaults(ngtcp2_settings& settings, ngtcp2_transport_params& params);

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

  static int verify_peer(gnutls_session_t session);

  bool setup_tls(ConnectionCore& c);

  void add_cid(ConnectionCore& c, const std::uint8_t* data, std::size_t len);

  // A connection that ended leaves the endpoint: its ids, its slot, its ngtcp2 state.
  void remove(ConnectionCore& c);

  void set_closed(ConnectionCore& c, CloseInfo::Kind kind, std::uint64_t code, std::string reason, std::string text);

  void close_connection(ConnectionCore& c, CloseInfo::Kind kind, std::uint64_t code, std::string_view reason);

  void send_close(ConnectionCore& c, const ngtcp2_connection_close_error& ccerr);

  // Straight to the system: callers' threads send too, while the network thread waits on the
  // socket.
  void send_packet(ConnectionCore& c, const std::uint8_t* data, std::size_t n);

  // Sends the batch's packets: as one segmented datagram call when there are several and the
  // socket takes them, one by one otherwise. A packet the socket cannot take now is lost, as
  // any datagram may be; the connection sends it again.
  void send_batch(ConnectionCore& c);

  void clear_batch();

  // Takes the `n`-byte packet just written at the batch's end; a packet that cannot join the
  // run at hand sends the run first and starts the next one.
  void add_to_batch(ConnectionCore& c, std::size_t n);

  void read_packet(ConnectionCore& c, Socket& s, std::size_t n);

  std::string peer_close_text(ConnectionCore& c, CloseInfo::Kind& kind, std::uint64_t& code, std::string& reason);

  void on_error(ConnectionCore& c, int rv);

  void open_spare(ConnectionCore& c);

  // After anything happened on a connection: keep a spare stream, write, re-arm the timer.
  void after_event(ConnectionCore& c);

  void arm_timer(ConnectionCore& c);

  void set_timer(ngtcp2_tstamp at);

  void start_timer_wait();

  void on_timer();

  void flush(ConnectionCore& c);

  // ---- ngtcp2 callbacks ----

  static ConnectionCore& of(void* user_data);

  static void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);

  static int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data);

  static int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data);

  static int handshake_completed_cb(ngtcp2_conn*, void* user_data);

  static int handshake_confirmed_cb(ngtcp2_conn*, void* user_data);

  static StreamCore* stream_of(ConnectionCore& c, std::int64_t id);

  static int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* user_data);

  static int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                                 std::size_t len, void* user_data, void*);

  static int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user_data, void*);

  static int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data, void*);

  static int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*);

  static int stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user_data, void*);

  static const ngtcp2_callbacks& callbacks();

  // A new outgoing connection on socket `index` toward `remote`.
  std::shared_ptr<ConnectionCore> dial(std::size_t index, const sockaddr_storage& remote, const EndpointId& id,
                                       std::string alpn, Bytes request, std::string& error);
};

}  // namespace detail
}  // namespace vumo::p2p
