// The endpoint: UDP sockets, the connections on them and the network thread that receives for
// them. Every ngtcp2 and GnuTLS call happens under the endpoint's mutex: the network thread reads
// packets and runs the timers, and a caller writes what its own step produced (the dial, stream
// bytes, a close) on its own thread, so that a step costs no hand-off to the network thread.

#include "endpoint_core.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vumo/core/log.hpp"

namespace vumo::p2p {

namespace detail {

// Connections are closed while the network thread still runs, then the loop is stopped and the
// thread joined, so that nothing else works on the members when they are cleared. The connections
// go before the credentials and the priority, because GnuTLS sessions refer to those without
// copying them.
EndpointCore::~EndpointCore() {
  shutdown();
  work.reset();
  io.stop();
  if (thread.joinable()) thread.join();
  std::lock_guard lock(mu);
  for (auto& c : conns) {
    c->release();
  }
  conns.clear();
  by_cid.clear();
  accept_queue.clear();
  sockets.clear();
  if (cred) gnutls_certificate_free_credentials(cred);
  if (priority) gnutls_priority_deinit(priority);
  std::fill(seed.begin(), seed.end(), 0);
}

// Runs on the network thread. Ready handlers run first; with none ready, the loop spins until
// look_until so that an expected answer is picked up without a sleep and a wake-up, and after that
// it blocks in run_one. look_until is read here without the mutex, which is why dial posts its
// change to this loop instead of writing it directly.
void EndpointCore::serve() {
  while (!io.stopped()) {
    if (io.poll() > 0) continue;
    if (Clock::now() < look_until) {
      std::this_thread::yield();
      continue;
    }
    io.run_one();
  }
}

// An answer is expected from a peer whose handshake is unfinished or that has yet to acknowledge
// bytes in flight. One such connection is enough to extend the spinning in serve, so the search
// ends there.
void EndpointCore::note_waiting_for_peers() {
  for (const auto& c : conns) {
    if (!c->conn || c->is_closed()) continue;
    ngtcp2_conn_stat stat{};
    if (c->tls_completed) ngtcp2_conn_get_conn_stat(c->conn, &stat);
    if (!c->tls_completed || stat.bytes_in_flight > 0) {
      look_until = Clock::now() + kLookForAnswer;
      return;
    }
  }
}

// Each caller inside accept is counted on to take one queued connection, and only a surplus is
// reported: with 3 queued and 2 accepting the hook runs, with 2 and 2 it does not. The hook is
// copied and posted because the mutex is held here, and a hook that called back into the endpoint
// would deadlock on it.
void EndpointCore::note_unclaimed() {
  if (unclaimed_hook && !closed && accept_queue.size() > accepting)
    asio::post(io, [hook = unclaimed_hook] { hook(); });
}

// The step after an API call has changed a connection, with the mutex held. It writes what became
// sendable on the calling thread, then wakes waiters, since the flush may have moved a stream's
// sent count or closed the connection.
void EndpointCore::kick(ConnectionCore& c) {
  if (!c.conn || c.is_closed()) return;
  after_event(c);
  wake_ready();
}

// Lets the peer send n more bytes. Both windows have to grow, because stream data counts against
// the stream and against the whole connection. The new limits reach the peer only in a packet,
// hence the kick.
void EndpointCore::give_credit(ConnectionCore& c, std::int64_t id, std::uint64_t n) {
  if (n == 0 || !c.conn || c.is_closed()) return;
  ngtcp2_conn_extend_max_stream_offset(c.conn, id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
  kick(c);
}

void EndpointCore::wake_ready() {
  for (const auto& w : waiters)
    if (w->ready()) w->wake();
}

// Picks the waiters under the lock but wakes them after releasing it, so they do not run straight
// into a held mutex. The lock is gone on return, and the waking list is used outside it, so two
// threads must not settle at once.
void EndpointCore::settle(std::unique_lock<std::mutex>& lock) {
  for (const auto& w : waiters)
    if (w->ready()) waking.push_back(w);
  lock.unlock();
  for (const auto& w : waking) w->wake();
  waking.clear();
}

// Can be called repeatedly: the closed flag turns later calls into nothing. Without a thread, bind
// failed before the endpoint started, so there are no connections to end.
void EndpointCore::shutdown() {
  if (!thread.joinable()) return;
  run([&] {
    if (closed) return;
    closed = true;
    unclaimed_hook = nullptr;
    failed_handshake_hook = nullptr;
    // A copy, because close_connection removes each connection from conns while this loop runs.
    auto all = conns;
    for (auto& c : all) {
      if (c->is_closed() || !c->conn) continue;
      close_connection(*c, CloseInfo::Kind::EndpointClosed, kCloseShuttingDown, "shutting down");
      // Set after the close, which had stored the reason sent to the peer as the text. Local
      // callers read this wording instead.
      c->close.text = "the endpoint was closed";
    }
    // The sockets close last, since the closing packets above need them open.
    for (auto& s : sockets) {
      boost::system::error_code ec;
      s->socket.close(ec);
    }
  });
}

// ngtcp2 copies both addresses into the path storage, so the remote one may live in a receive
// buffer that is reused afterwards.
void EndpointCore::fill_path(ConnectionCore& c, Socket& s, const sockaddr* remote, socklen_t remote_len) {
  ngtcp2_path_storage_init(&c.path, reinterpret_cast<const ngtcp2_sockaddr*>(&s.local_sa), s.local_len,
                           reinterpret_cast<const ngtcp2_sockaddr*>(remote), remote_len, nullptr);
}

// Starts a server connection from the n bytes in s.at, sent by s.at_from. A datagram that ngtcp2
// does not accept as the start of a connection is dropped without an answer. The limits are
// checked before the connection state is built, and the packet itself is read only once the
// connection is fully registered.
void EndpointCore::accept_initial(Socket& s, std::size_t n) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, s.at, n) != 0) return;
  // This comes before the limit check because it can free a place. With max_incoming at 10, 10
  // connections counted and too many of them handshaking, the oldest handshake goes, 9 remain and
  // the newcomer gets in.
  push_out_oldest_handshake();
  if (incoming >= options.max_incoming) {
    // Refused at once, before any state is kept for it.
    static constexpr char reason[] = "too many connections";
    std::uint8_t out[kMaxPacket];
    // The ids are swapped: the reply is addressed to the id the client chose as its own source.
    // There is no connection object to write it, so the packet is built from the received header
    // alone.
    auto len = ngtcp2_crypto_write_connection_close(out, sizeof out, hd.version, &hd.scid, &hd.dcid,
                                                    NGTCP2_CONNECTION_REFUSED,
                                                    reinterpret_cast<const std::uint8_t*>(reason), sizeof reason - 1);
    core::log_debug(kLogTarget, "refusing a connection", {{"reason", reason}, {"peer", socket_address_text(s.at_from->data())}});
    if (len > 0) {
      boost::system::error_code ec;
      s.socket.send_to(asio::buffer(out, static_cast<std::size_t>(len)), *s.at_from, 0, ec);
    }
    return;
  }
  auto c = std::make_shared<ConnectionCore>();
  c->ep = this;
  c->server = true;
  c->socket_index = index_of(s);
  fill_path(*c, s, s.at_from->data(), static_cast<socklen_t>(s.at_from->size()));
  c->remote_text = socket_address_text(s.at_from->data());
  ngtcp2_cid scid = random_cid();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  defaults(settings, params);
  // The client compares this id with the one it first sent to, and fails the handshake if the two
  // differ.
  params.original_dcid = hd.dcid;
  // The dialling side opens the streams, so only a server raises this limit from the zero that
  // defaults sets.
  params.initial_max_streams_bidi = options.max_incoming_streams;
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->path.path, hd.version, &callbacks(), &settings, &params,
                             nullptr, c.get()) != 0)
    return;
  if (!setup_tls(*c)) return;
  // Counted only after everything that can fail, so the early returns above leave incoming
  // unchanged. remove takes the count back once, going by this flag.
  c->counted = true;
  c->started = now_ts();
  ++incoming;
  conns.push_back(c);
  // Until the client has seen the server's chosen id, its packets still carry the one it made up
  // itself. Both ids must therefore lead to this connection.
  add_cid(*c, hd.dcid.data, hd.dcid.datalen);
  add_cid(*c, scid.data, scid.datalen);
  read_packet(*c, s, n);
}

// Keeps unfinished incoming handshakes below the limit before another is added. With max_half_open
// at 4 and four of them handshaking, the one started first is removed, leaving three and the
// newcomer. A setting of 0 works as 1.
void EndpointCore::push_out_oldest_handshake() {
  std::size_t handshaking = 0;
  ConnectionCore* oldest = nullptr;
  for (const auto& c : conns) {
    if (!c->server || c->is_closed() || c->state != ConnectionCore::State::Handshaking) continue;
    ++handshaking;
    if (!oldest || c->started < oldest->started) oldest = c.get();
  }
  if (!oldest || handshaking < std::max<std::size_t>(options.max_half_open, 1)) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  static constexpr char reason[] = "too many handshakes";
  ngtcp2_connection_close_error_set_transport_error(
      &ccerr, NGTCP2_CONNECTION_REFUSED, reinterpret_cast<const std::uint8_t*>(reason), sizeof reason - 1);
  core::log_debug(kLogTarget, "refusing a connection", {{"reason", reason}, {"peer", oldest->remote_text}});
  // The packet has to be written first, because remove releases the connection it is written with.
  send_close(*oldest, ccerr);
  set_closed(*oldest, CloseInfo::Kind::HandshakeFailed, 0, "",
             "the handshake was pushed out by newer ones before it finished");
  remove(*oldest);
}

std::size_t EndpointCore::index_of(const Socket& s) const {
  for (std::size_t i = 0; i < sockets.size(); ++i)
    if (sockets[i].get() == &s) return i;
  return 0;
}

// Fills in what both sides share; accept_initial then adds the server's own parameters. Times are
// nanoseconds from now_ts, and the later calls into the connection must go by that same clock.
void EndpointCore::defaults(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(options.handshake_timeout).count());
  // The windows stay as given: auto-tuning would let a peer that never reads park more.
  settings.max_window = options.connection_window;
  settings.max_stream_window = options.stream_window;
  settings.max_tx_udp_payload_size = kMaxPacket;
  // Probing the path for larger packets takes round trips of its own, and packets the peer
  // has to answer; connections here carry one message or a few and end before it pays off.
  settings.no_pmtud = 1;
  settings.rand_ctx.native_handle = nullptr;
  // QUIC v1 only, both ways: never a compatible move to another version.
  settings.preferred_versions = const_cast<std::uint32_t*>(kVersions);
  settings.preferred_versionslen = std::size(kVersions);
  settings.other_versions = const_cast<std::uint32_t*>(kVersions);
  settings.other_versionslen = std::size(kVersions);
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = options.stream_window;
  params.initial_max_stream_data_bidi_remote = options.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = options.connection_window;
  // A dialler keeps this zero, so a server cannot open streams towards it. Unidirectional streams
  // are off on both sides.
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(options.idle_timeout).count());
  // Connections never move to another path: one spare id each way is all they could use.
  params.active_connection_id_limit = 2;
}

// GnuTLS calls this during the handshake, and a nonzero return fails it. The reason is left in
// tls_failure, which on_error prefers to the bare alert name. A server has no expected_id, so it
// takes any key that peer_key accepts, and callers learn whose it is from remote_id, which is set
// only after the checks.
int EndpointCore::verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnectionCore*>(ref->user_data);
  auto key = peer_key(session, c->ep->checked);
  if (!key) {
    c->tls_failure = key.error();
    return -1;
  }
  if (c->expected_id && *c->expected_id != *key) {
    c->tls_failure = "the peer's key is " + endpoint_id_hex(*key) + ", not the id that was dialled";
    return -1;
  }
  c->remote_id = *key;
  return 0;
}

// Needs c.conn to exist already, as the finished session is attached to it at the end. The session
// keeps a pointer to c.ref, so the connection must stay at one address for as long as the session
// lives.
bool EndpointCore::setup_tls(ConnectionCore& c) {
  const unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&c.tls, flags) < 0) return false;
  if (gnutls_priority_set(c.tls, priority) < 0) return false;
  if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred) < 0) return false;
  const int configured = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                                  : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (configured != 0) return false;
  c.ref.get_conn = &EndpointCore::get_conn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  // The entries point into the endpoint's or the connection's strings, and GnuTLS copies the names
  // when they are set, so these lists may go on return. The mandatory flag fails the handshake
  // when the two sides share no protocol, rather than going on without one.
  std::vector<gnutls_datum_t> protocols;
  const std::vector<std::string>& offered = c.server ? alpns : std::vector<std::string>{};
  std::vector<std::string> one;
  if (!c.server) one.push_back(c.wanted_alpn);
  for (const auto& a : c.server ? offered : one)
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  if (gnutls_alpn_set_protocols(c.tls, protocols.data(), static_cast<unsigned>(protocols.size()),
                                GNUTLS_ALPN_MANDATORY) < 0)
    return false;
  // A TLS server asks for no client certificate by itself. Without this line, verify_peer would
  // have no key to identify the dialler by.
  if (c.server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(c.tls, &EndpointCore::verify_peer);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return true;
}

// Registers an id in both directions: by_cid routes packets to the connection, and c.cids lets
// remove find the entries again. The map holds a strong reference, so a connection lives at least
// until its ids are taken out.
void EndpointCore::add_cid(ConnectionCore& c, const std::uint8_t* data, std::size_t len) {
  auto key = cid_key(data, len);
  by_cid[key] = c.shared_from_this();
  c.cids.push_back(std::move(key));
}

// Takes the connection out of the endpoint's tables and releases its ngtcp2 and TLS state, so its
// close packet must be written before. The close information stays readable through any reference
// still held.
void EndpointCore::remove(ConnectionCore& c) {
  // Erasing the map entries and the list entry could drop the last reference while c is still in
  // use below; this one keeps it alive to the end.
  auto self = c.shared_from_this();
  for (const auto& key : c.cids) {
    auto it = by_cid.find(key);
    // An id registered again by another connection now belongs to that one, so only entries that
    // still point here are erased.
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  }
  c.cids.clear();
  std::erase(conns, self);
  if (c.counted) {
    c.counted = false;
    --incoming;
    if (incoming == 0 && received_since_give_back >= kGiveBackAfter) {
      received_since_give_back = 0;
      // Later, so that the buffers the connection's callers still hold are freed by then; the
      // timer is only touched on the network thread.
      asio::post(io, [this] {
        // A new expiry cancels a wait still pending, whose handler then gets an error and skips
        // the trim. Bursts that end close together thus cost one trim.
        give_back_timer->expires_after(kGiveBackDelay);
        give_back_timer->async_wait([](boost::system::error_code ec) {
          if (!ec) ::malloc_trim(0);
        });
      });
    }
  }
  c.armed = 0;
  c.release();
}

// The first close wins: later calls return at once, so the original cause is kept. The
// failed-handshake hook is for incoming connections that never got established, which must be
// judged before the state changes. It is posted with its own copies, because the mutex is held and
// text is moved away below.
void EndpointCore::set_closed(ConnectionCore& c, CloseInfo::Kind kind, std::uint64_t code, std::string reason, std::string text) {
  if (c.is_closed()) return;
  if (c.server && c.state == ConnectionCore::State::Handshaking && kind != CloseInfo::Kind::EndpointClosed &&
      failed_handshake_hook)
    asio::post(io, [hook = failed_handshake_hook, text] { hook(text); });
  c.state = ConnectionCore::State::Closed;
  c.close = CloseInfo{kind, code, std::move(reason), std::move(text)};
}

// Closes with an application code and tells the peer. For Kind::Local the stored text names the
// code, as in "the connection was closed here (code 7)"; for other kinds it is the reason itself.
// Calling it on a closed connection does nothing.
void EndpointCore::close_connection(ConnectionCore& c, CloseInfo::Kind kind, std::uint64_t code, std::string_view reason) {
  if (c.state == ConnectionCore::State::Closed || !c.conn) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  if (!reason.empty())
    core::log_debug(kLogTarget, "closing a connection",
                    {{"code", std::to_string(code)}, {"reason", std::string(reason)}, {"peer", c.remote_text}});
  send_close(c, ccerr);
  const std::string text = kind == CloseInfo::Kind::Local
                               ? "the connection was closed here (code " + std::to_string(code) + ")"
                               : std::string(reason);
  set_closed(c, kind, code, std::string(reason), text);
  remove(c);
}

// Writes one closing packet, unless either side is already closing, when no new one is due. The
// callers remove the connection right afterwards, so nothing sends it again: if it is lost, the
// peer finds out by its own timeout. A failed write is ignored and the local close goes ahead.
void EndpointCore::send_close(ConnectionCore& c, const ngtcp2_connection_close_error& ccerr) {
  if (!c.conn || ngtcp2_conn_is_in_closing_period(c.conn) || ngtcp2_conn_is_in_draining_period(c.conn)) return;
  std::uint8_t out[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, out, sizeof out, &ccerr, now_ts());
  if (n > 0) send_packet(c, out, static_cast<std::size_t>(n));
}

void EndpointCore::read_packet(ConnectionCore& c, Socket& s, std::size_t n) {
  if (c.is_closed() || !c.conn) return;
  // The local half comes from the stored path and the remote half from the actual sender, so
  // ngtcp2 can tell when a packet came from another address. The pointer to the local variable
  // remote is good for this call only.
  ngtcp2_path path = c.path.path;
  ngtcp2_sockaddr_union remote;
  std::memcpy(&remote, s.at_from->data(), s.at_from->size());
  path.remote.addr = &remote.sa;
  path.remote.addrlen = static_cast<ngtcp2_socklen>(s.at_from->size());
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, s.at, n, now_ts());
  if (rv != 0) {
    on_error(c, rv);
    return;
  }
  // The answer is not written here but left to whoever works through touched, so several datagrams
  // for one connection can share a flush. The entry is a strong reference and is added once.
  auto self = c.shared_from_this();
  if (std::find(touched.begin(), touched.end(), self) == touched.end()) touched.push_back(std::move(self));
}

// Reads the peer's close out of ngtcp2, so it must run before remove. A transport close counts as
// a failed handshake while the connection is still handshaking, so it must also run before
// set_closed.
std::string EndpointCore::peer_close_text(ConnectionCore& c, CloseInfo::Kind& kind, std::uint64_t& code, std::string& reason) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
  code = ccerr.error_code;
  reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    kind = CloseInfo::Kind::Application;
    if (!reason.empty())
      core::log_debug(kLogTarget, "the peer closed the connection",
                      {{"code", std::to_string(code)}, {"reason", loggable(reason)}, {"peer", c.remote_text}});
    return "the peer closed the connection (code " + std::to_string(code) + (reason.empty() ? "" : ": " + reason) + ")";
  }
  kind = c.state == ConnectionCore::State::Handshaking ? CloseInfo::Kind::HandshakeFailed : CloseInfo::Kind::Transport;
  if (code == NGTCP2_CONNECTION_REFUSED) return "the peer refused the connection" + (reason.empty() ? "" : ": " + reason);
  // TLS alerts travel as 0x100 plus the alert number. Code 0x12a masks to 0x100, and its low byte
  // 0x2a is alert 42, which GnuTLS can name.
  if ((code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code & 0xff));
    return std::string("the peer refused the handshake (") + (alert ? alert : "TLS alert") + ")";
  }
  return "the peer ended the connection with transport error " + std::to_string(code) +
         (reason.empty() ? "" : ": " + reason);
}

// Ends a connection after ngtcp2 returned an error. If the peer closed it, or it was dropped or
// idle, nothing is sent. Errors found on this side are put into a close packet where the peer can
// make use of one. Every path ends in set_closed and then remove, so the caller must check
// is_closed before going on.
void EndpointCore::on_error(ConnectionCore& c, int rv) {
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    CloseInfo::Kind kind{};
    std::uint64_t code = 0;
    std::string reason;
    std::string text = peer_close_text(c, kind, code, reason);
    set_closed(c, kind, code, std::move(reason), std::move(text));
    remove(c);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_IDLE_CLOSE) {
    set_closed(c, rv == NGTCP2_ERR_IDLE_CLOSE ? CloseInfo::Kind::Idle : CloseInfo::Kind::Transport, 0, "",
               rv == NGTCP2_ERR_IDLE_CLOSE
                   ? "the connection was idle for " + ms_text(options.idle_timeout)
                   : std::string("the connection was dropped"));
    remove(c);
    return;
  }
  // Taken now, because set_closed changes the state and the kind of failure depends on it.
  const bool handshaking = c.state == ConnectionCore::State::Handshaking;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    text = "the handshake did not finish within " + ms_text(options.handshake_timeout);
  } else if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
    // The library only gets here for a list without the version we offered.
    text = "the peer does not speak QUIC v1";
  } else if (rv == NGTCP2_ERR_CRYPTO || (handshaking && rv == NGTCP2_ERR_CALLBACK_FAILURE)) {
    const auto alert = ngtcp2_conn_get_tls_alert(c.conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    if (!c.tls_failure.empty()) text = c.tls_failure;
    else {
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      text = std::string("the handshake failed (") + (name ? name : "TLS error") + ")";
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    text = std::string("the connection failed: ") + ngtcp2_strerror(rv);
  }
  // After a timeout the peer was not answering, and without a common version it could not read the
  // packet, so neither case sends a close.
  if (rv != NGTCP2_ERR_HANDSHAKE_TIMEOUT && rv != NGTCP2_ERR_RECV_VERSION_NEGOTIATION) send_close(c, ccerr);
  set_closed(c, handshaking ? CloseInfo::Kind::HandshakeFailed : CloseInfo::Kind::Transport, 0, "", std::move(text));
  remove(c);
}

// Keeps one stream opened ahead on the dialling side, so that open_stream can usually return
// without waiting. Opening is local and sends nothing by itself. Without stream credit from the
// peer it gives up quietly, and the next after_event tries again.
void EndpointCore::open_spare(ConnectionCore& c) {
  if (c.server || c.spare || c.state != ConnectionCore::State::Established || !c.conn) return;
  if (ngtcp2_conn_get_streams_bidi_left(c.conn) == 0) return;
  std::int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr) != 0) return;
  auto s = std::make_shared<StreamCore>();
  s->id = id;
  c.streams[id] = s;
  c.spare = std::move(s);
}

// The common tail of events on a connection. The timer comes last, since sending changes when
// ngtcp2 next needs to act, and only if the flush did not end the connection.
void EndpointCore::after_event(ConnectionCore& c) {
  if (c.is_closed()) return;
  open_spare(c);
  flush(c);
  if (!c.is_closed()) arm_timer(c);
}

// One timer descriptor serves all connections: c.armed is what this connection needs, timer_at
// what the descriptor is set to. The descriptor is moved only to an earlier time.
void EndpointCore::arm_timer(ConnectionCore& c) {
  if (!c.conn) return;
  const ngtcp2_tstamp now = now_ts();
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn);
  if (c.stream_due != 0) expiry = std::min(expiry, c.stream_due);
  if (expiry == UINT64_MAX) return;
  // Near deadlines are pushed out so that timers do not fire in tiny steps. With now at 1000 and a
  // granularity of 50, an expiry of 1010 becomes 1050, while one already past, say 990, becomes
  // 1000 and fires at once.
  const ngtcp2_tstamp due = expiry > now ? std::max(expiry, now + kTimerGranularity) : now;
  // A timer due no later than needed stays: when it fires early it is set again.
  if (c.armed != 0 && c.armed <= due) return;
  c.armed = due;
  if (timer_at == 0 || due < timer_at) set_timer(due);
}

void EndpointCore::set_timer(ngtcp2_tstamp at) {
  at = std::max<ngtcp2_tstamp>(at, 1);  // a zero time would disarm it
  itimerspec spec{};
  // A time of 2,500,000,000 ns splits into 2 seconds and 500,000,000 ns. Being absolute, a time
  // already past fires immediately.
  spec.it_value.tv_sec = static_cast<time_t>(at / NGTCP2_SECONDS);
  spec.it_value.tv_nsec = static_cast<long>(at % NGTCP2_SECONDS);
  // The steady clock is the monotonic one, which the descriptor counts by.
  ::timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &spec, nullptr);
  timer_at = at;
}

// Each wait covers one firing, so the handler starts the next one itself and stops doing so once
// the endpoint is closed. The inner block ends the lock's life before that. Capturing this is
// enough, because the destructor joins the network thread before the members go.
void EndpointCore::start_timer_wait() {
  timer_wait->async_wait(asio::posix::descriptor_base::wait_read, [this](boost::system::error_code ec) {
    if (ec) return;
    {
      std::unique_lock lock(mu);
      if (closed) return;
      on_timer();
      note_waiting_for_peers();
      settle(lock);
    }
    start_timer_wait();
  });
}

void EndpointCore::on_timer() {
  std::uint64_t ticks = 0;
  // Reading clears the expiry; left unread, the descriptor would stay readable and the next wait
  // would end at once.
  [[maybe_unused]] const auto got = ::read(timer_fd, &ticks, sizeof ticks);
  // Zero means nothing is set, so that the arm_timer calls below can set the descriptor again.
  timer_at = 0;
  const ngtcp2_tstamp now = now_ts();
  // Closing or failing a connection removes it from conns, so the loop walks a copy and skips
  // those closed meanwhile.
  const auto all = conns;
  for (const auto& c : all) {
    if (c->armed == 0 || c->armed > now || c->is_closed() || !c->conn) continue;
    c->armed = 0;
    // A client that finished the handshake but opened no stream in time loses its connection.
    // stream_open_cb clears this deadline when a stream arrives.
    if (c->stream_due != 0 && c->stream_due <= now) {
      close_connection(*c, CloseInfo::Kind::Local, kCloseNoStream, "no stream came in time");
      c->close.text = "no stream came within " + ms_text(options.first_stream_timeout);
      continue;
    }
    // The timer may fire before ngtcp2 needs it, as deadlines move on with traffic. Then it is
    // only set again; otherwise ngtcp2 handles the expiry, and what that produced, such as a
    // retransmission, is flushed.
    if (ngtcp2_conn_get_expiry(c->conn) > now_ts()) arm_timer(*c);
    else if (const int rv = ngtcp2_conn_handle_expiry(c->conn, now_ts()); rv != 0) on_error(*c, rv);
    else after_event(*c);
  }
  // Connections that were not due still wait on the one descriptor, so it is set to the earliest
  // of them unless it already fires sooner.
  ngtcp2_tstamp next = 0;
  for (const auto& c : conns)
    if (c->armed != 0 && (next == 0 || c->armed < next)) next = c->armed;
  if (next != 0 && (timer_at == 0 || next < timer_at)) set_timer(next);
}

// Writes packets until nothing is left to send or congestion control stops it. Each round offers
// one stream's data to ngtcp2, which may ask for more to fill the same packet. Finished packets
// are collected and go out as a batch.
void EndpointCore::flush(ConnectionCore& c) {
  if (!c.conn || c.is_closed()) return;
  clear_batch();
  std::vector<std::int64_t> blocked;
  const ngtcp2_tstamp ts = now_ts();
  for (int guard = 0; guard < 4096; ++guard) {
    StreamCore* s = nullptr;
    // Takes the first stream with unsent bytes or an unsent end. A stream blocked by its window is
    // passed over for the rest of this flush, so it does not hold up the others.
    for (auto& [id, st] : c.streams) {
      if (st->write_closed || std::find(blocked.begin(), blocked.end(), id) != blocked.end()) continue;
      if (st->sent < st->queued || (st->fin_requested && !st->fin_sent)) {
        s = st.get();
        break;
      }
    }
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    // With no stream to send, the call still runs with -1: it writes acknowledgements and
    // handshake data, and completes a packet that earlier rounds left open.
    std::int64_t stream_id = -1;
    if (s) {
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      stream_id = s->id;
      std::uint64_t offset = s->sent;
      std::uint64_t base = s->chunks_base;
      // Gathers the unsent bytes without copying. chunks_base is the stream offset of the first
      // chunk still held: with base 100, chunks of 50 and 30 bytes and 120 sent, the first is
      // entered 20 bytes in and gives 30, and the second gives its whole 30. ngtcp2 keeps pointers
      // to this data for retransmission, so chunks stay until acked_cb drops them.
      for (auto& chunk : s->chunks) {
        if (nvec == 16) break;
        const std::uint64_t end = base + chunk.size();
        if (offset < end) {
          const std::size_t skip = static_cast<std::size_t>(offset - base);
          vec[nvec++] = {chunk.data() + skip, chunk.size() - skip};
          offset = end;
        }
        base = end;
      }
      // The end is marked only if the gathered pieces reach the last queued byte. When more than
      // 16 chunks are waiting, offset falls short and a later round carries the end.
      if (s->fin_requested && offset == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize consumed = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    std::uint8_t* out = batch->data.data() + batch->used;
    const auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, out, kMaxPacket, &consumed, flags, stream_id,
                                             nvec ? vec : nullptr, nvec, ts);
    // Must come before the error check: on a WRITE_MORE return n is negative, yet the bytes were
    // taken into the packet. A count of 0 matters as well, since an end of stream can go out
    // without data.
    if (s && consumed >= 0) {
      s->sent += static_cast<std::uint64_t>(consumed);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->fin_sent = true;
    }
    if (n < 0) {
      // The packet still has room. The next round writes at the same place, as the batch has not
      // advanced.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.push_back(stream_id);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) s->write_closed = true;
        continue;
      }
      // Packets already built go out first, because on_error may write a close of its own and
      // releases the connection.
      send_batch(c);
      on_error(c, static_cast<int>(n));
      return;
    }
    if (n == 0) break;  // limited by congestion: an ack brings more room
    add_to_batch(c, static_cast<std::size_t>(n));
  }
  send_batch(c);
}

// Starts a client connection and writes its first packets before returning. A null result comes
// with error filled in. A connection that failed while sending is still returned, so the caller
// has to look at is_closed. Call it with the mutex held and with a socket of the remote's address
// family.
std::shared_ptr<ConnectionCore> EndpointCore::dial(std::size_t index, const sockaddr_storage& remote, const EndpointId& id,
                                                   std::string alpn, Bytes request, std::string& error) {
  auto c = std::make_shared<ConnectionCore>();
  c->ep = this;
  c->first_request = std::move(request);
  c->socket_index = index;
  c->expected_id = id;
  c->wanted_alpn = std::move(alpn);
  auto& s = *sockets[index];
  const socklen_t len = remote.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  fill_path(*c, s, reinterpret_cast<const sockaddr*>(&remote), len);
  c->remote_text = socket_address_text(reinterpret_cast<const sockaddr*>(&remote));
  ngtcp2_cid dcid = random_cid(), scid = random_cid();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  defaults(settings, params);
  if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->path.path, NGTCP2_PROTO_VER_V1, &callbacks(), &settings,
                             &params, nullptr, c.get()) != 0) {
    error = "cannot start a connection";
    return nullptr;
  }
  if (!setup_tls(*c)) {
    error = "cannot start TLS";
    return nullptr;
  }
  conns.push_back(c);
  add_cid(*c, scid.data, scid.datalen);
  after_event(*c);
  // The first flight went out from the caller's thread. The network thread is called up to
  // look for the answer while the peer works on it, rather than woken by its arrival.
  if (std::this_thread::get_id() != thread.get_id())
    asio::post(io, [this] { look_until = Clock::now() + kLookForAnswer; });
  return c;
}

// What a public Connection holds: the last one gone, the connection is closed.
struct ConnectionToken {
  // Declared before c so that it is destroyed after it: the core outlives the connection that
  // points to it.
  std::shared_ptr<EndpointCore> ep;
  std::shared_ptr<ConnectionCore> c;
  // Takes the endpoint's mutex, so the last reference must not be dropped by a thread that already
  // holds it.
  ~ConnectionToken() {
    if (!ep || !c) return;
    std::lock_guard lock(ep->mu);
    if (c->is_closed()) return;
    ep->close_connection(*c, CloseInfo::Kind::Local, 0, "");
    ep->wake_ready();
  }
};

// One token stands for all copies of a public Connection. A second token for the same connection
// would close it when either of the two ran out.
std::shared_ptr<ConnectionToken> make_token(std::shared_ptr<EndpointCore> ep, std::shared_ptr<ConnectionCore> c) {
  auto t = std::make_shared<ConnectionToken>();
  t->ep = std::move(ep);
  t->c = std::move(c);
  return t;
}

// A stream holds the token too, so the connection stays open while a Stream exists, even after the
// last Connection is gone.
struct StreamRef {
  std::shared_ptr<ConnectionToken> token;
  std::shared_ptr<StreamCore> s;
};

}  // namespace detail

using detail::ConnectionCore;
using detail::EndpointCore;
using detail::StreamCore;

namespace {

Clock::time_point deadline_after(std::chrono::milliseconds d) { return Clock::now() + d; }

std::string closed_text(const ConnectionCore& c) {
  const CloseInfo& info = c.close;
  return info.text.empty() ? std::string("the connection is closed") : info.text;
}

}  // namespace

// ---- Stream ----

Stream::Stream() = default;
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

// An empty or moved-from Stream gives -1, which is no valid stream id.
std::int64_t Stream::id() const { return ref_ ? ref_->s->id : -1; }

namespace {

// Waits under the endpoint's lock until `ready` holds, the connection ended, `stop` or the
// endpoint's wait bound.
template <class Ready>
Result<Ok, std::string> wait_on(EndpointCore& ep, std::unique_lock<std::mutex>& lock, ConnectionCore& c,
                                std::stop_token stop, Ready ready) {
  const auto deadline = deadline_after(ep.options.wait_timeout);
  const bool ok = ep.wait_until(lock, stop, deadline, [&] { return ready() || c.is_closed(); });
  // Checked before the close: what arrived before the connection ended is still handed over
  // instead of being reported as a failure.
  if (ready()) return Ok{};
  if (c.is_closed()) return Unexpected(closed_text(c));
  if (stop.stop_requested()) return Unexpected(std::string("the wait was cancelled"));
  (void)ok;
  return Unexpected("the wait for the peer ran out after " + detail::ms_text(ep.options.wait_timeout));
}

// A reader about to wait gives back the credit of bytes that came before it asked, so a peer
// stopped by a full window goes on.
void credit_buffered(EndpointCore& ep, ConnectionCore& c, StreamCore& s, std::size_t wanted) {
  // credited_ahead counts buffered bytes whose credit the peer already has. With 300 buffered, 100
  // credited and 1000 wanted, 200 more are granted and the count becomes 300. Nothing is due when
  // the wait will end at once or the peer has finished sending.
  if (s.fin_received || s.received.size() >= wanted || s.received.size() <= s.credited_ahead) return;
  const std::uint64_t credit = s.received.size() - s.credited_ahead;
  s.credited_ahead += credit;
  ep.give_credit(c, s.id, credit);
}

std::string reset_text(std::uint64_t code) { return "the peer reset the stream (code " + std::to_string(code) + ")"; }

std::string write_closed_text(const StreamCore& s) {
  return s.stop_code ? "the peer stopped the stream (code " + std::to_string(*s.stop_code) + ")"
                     : std::string("the stream is closed for writing");
}

// What is written is buffered at once; the writer waits only while more than a window of the
// stream is still unsent.
Result<Ok, std::string> wait_for_room(EndpointCore& ep, std::unique_lock<std::mutex>& lock, ConnectionCore& c,
                                      StreamCore& s, std::stop_token stop) {
  const std::uint64_t room = ep.options.stream_window;
  if (s.queued - s.sent <= room) return Ok{};
  // With a window of 100, 250 queued and 100 sent, 150 are unsent and the target is 150: the
  // writer returns once no more than 100 remain. The target is fixed here, so data queued later by
  // others does not lengthen this wait.
  const std::uint64_t target = s.queued - room;
  s.want_sent = target;
  auto waited = wait_on(ep, lock, c, stop, [&] { return s.sent >= target || s.write_closed; });
  s.want_sent = 0;
  if (s.sent >= target) return Ok{};
  if (s.write_closed && !c.is_closed()) return Unexpected(write_closed_text(s));
  return Unexpected(waited ? std::string("the stream is closed for writing") : waited.error());
}

}  // namespace

// Takes n bytes from the front of the buffer and leaves the rest for the next read. On failure
// nothing is removed, so bytes that did arrive can still be read with a smaller n.
Result<Bytes, std::string> Stream::read_exact(std::size_t n, std::stop_token stop) {
  if (!ref_) return Unexpected(std::string("no stream"));
  auto& ep = *ref_->token->ep;
  auto& c = *ref_->token->c;
  auto& s = *ref_->s;
  std::unique_lock lock(ep.mu);
  s.want_received = n;
  credit_buffered(ep, c, s, n);
  auto waited = wait_on(ep, lock, c, stop, [&] { return s.received.size() >= n || s.fin_received || s.reset_code; });
  s.want_received = 0;
  // Having enough bytes outweighs a reset or a closed connection. The causes are looked at only
  // when the buffer is short.
  if (s.received.size() < n) {
    if (s.reset_code) return Unexpected(reset_text(*s.reset_code));
    if (s.fin_received)
      return Unexpected("the stream ended after " + std::to_string(s.received.size()) + " of " + std::to_string(n) +
                        " bytes");
    return Unexpected(waited ? std::string("the stream ended early") : waited.error());
  }
  Bytes out(s.received.begin(), s.received.begin() + static_cast<std::ptrdiff_t>(n));
  s.received.erase(s.received.begin(), s.received.begin() + static_cast<std::ptrdiff_t>(n));
  // Credit given while waiting must not be given twice. Reading 10 bytes with 4 credited ahead
  // uses up those 4 and grants the peer 6 more.
  const std::uint64_t ahead = std::min<std::uint64_t>(s.credited_ahead, n);
  s.credited_ahead -= ahead;
  const std::uint64_t credit = n - ahead;
  ep.give_credit(c, s.id, credit);
  return out;
}

// Returns the whole stream once the peer has ended it. The limit is a refusal, not a cut: a longer
// stream is an error and its bytes stay in the buffer.
Result<Bytes, std::string> Stream::read_to_end(std::size_t limit, std::stop_token stop) {
  if (!ref_) return Unexpected(std::string("no stream"));
  auto& ep = *ref_->token->ep;
  auto& c = *ref_->token->c;
  auto& s = *ref_->s;
  std::unique_lock lock(ep.mu);
  // One byte past the limit is asked for, since that byte is what proves the stream too long. With
  // a limit of 10 the peer is given credit until 11 bytes are in.
  s.want_received = limit + 1;
  credit_buffered(ep, c, s, limit + 1);
  auto waited = wait_on(ep, lock, c, stop, [&] { return s.fin_received || s.reset_code || s.received.size() > limit; });
  s.want_received = 0;
  // Judged before the end of the stream, so one that finished with too many bytes is refused as
  // well.
  if (s.received.size() > limit)
    return Unexpected("the stream carried more than " + std::to_string(limit) + " bytes");
  if (s.reset_code) return Unexpected(reset_text(*s.reset_code));
  if (!s.fin_received) return Unexpected(waited ? std::string("the stream did not end") : waited.error());
  Bytes out = std::move(s.received);
  s.received.clear();
  const std::uint64_t ahead = std::min<std::uint64_t>(s.credited_ahead, out.size());
  s.credited_ahead -= ahead;
  const std::uint64_t credit = out.size() - ahead;
  ep.give_credit(c, s.id, credit);
  return out;
}

Result<Ok, std::string> Stream::write_all(std::string_view data, std::stop_token stop) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), stop);
}

// The bytes are copied into a chunk, so the caller's buffer is free on return. Success means they
// are queued with at most a window of the stream unsent, not that the peer has received them. If
// the wait fails, they remain queued.
Result<Ok, std::string> Stream::write_all(std::span<const std::uint8_t> data, std::stop_token stop) {
  if (!ref_) return Unexpected(std::string("no stream"));
  auto& ep = *ref_->token->ep;
  auto& c = *ref_->token->c;
  auto& s = *ref_->s;
  std::unique_lock lock(ep.mu);
  if (c.is_closed()) return Unexpected(closed_text(c));
  if (s.fin_requested) return Unexpected(std::string("the stream was already finished"));
  if (s.write_closed) return Unexpected(write_closed_text(s));
  if (data.empty()) return Ok{};
  s.chunks.emplace_back(data.begin(), data.end());
  s.queued += data.size();
  ep.kick(c);
  return wait_for_room(ep, lock, c, s, stop);
}

Result<Ok, std::string> Stream::finish(std::stop_token stop) { return finish(std::span<const std::uint8_t>{}, stop); }

Result<Ok, std::string> Stream::finish(std::string_view last, std::stop_token stop) {
  return finish(std::span(reinterpret_cast<const std::uint8_t*>(last.data()), last.size()), stop);
}

// Queues the last bytes and the end of the stream together, so both can share a packet. Finishing
// again without data is accepted, but with data it fails, as nothing may follow the end.
Result<Ok, std::string> Stream::finish(std::span<const std::uint8_t> last, std::stop_token stop) {
  if (!ref_) return Unexpected(std::string("no stream"));
  auto& ep = *ref_->token->ep;
  auto& c = *ref_->token->c;
  auto& s = *ref_->s;
  std::unique_lock lock(ep.mu);
  if (c.is_closed()) return Unexpected(closed_text(c));
  if (s.write_closed) return Unexpected(std::string("the stream is closed for writing"));
  if (s.fin_requested) return last.empty() ? Result<Ok, std::string>(Ok{}) : Unexpected(std::string("the stream was already finished"));
  if (!last.empty()) {
    s.chunks.emplace_back(last.begin(), last.end());
    s.queued += last.size();
  }
  s.fin_requested = true;
  ep.kick(c);
  return wait_for_room(ep, lock, c, s, stop);
}

// Gives up both directions: the peer is told that no more data comes and is asked to stop sending.
// Marking the stream closed for writing makes flush skip what was still queued.
void Stream::reset(std::uint64_t code) {
  if (!ref_) return;
  auto& ep = *ref_->token->ep;
  auto& c = *ref_->token->c;
  std::lock_guard lock(ep.mu);
  if (!c.conn || c.is_closed()) return;
  ngtcp2_conn_shutdown_stream(c.conn, ref_->s->id, code);
  ref_->s->write_closed = true;
  ep.kick(c);
}

// ---- Connection ----

Connection::Connection() = default;
Connection::~Connection() = default;
Connection::Connection(const Connection&) = default;
Connection& Connection::operator=(const Connection&) = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

// The handshake writes these fields on the network thread, so this getter and the next two copy
// them under the mutex. An object without a connection gives an empty value.
EndpointId Connection::remote_id() const {
  if (!token_) return {};
  std::lock_guard lock(token_->ep->mu);
  return token_->c->remote_id;
}

std::string Connection::alpn() const {
  if (!token_) return {};
  std::lock_guard lock(token_->ep->mu);
  return token_->c->alpn;
}

std::string Connection::remote_address() const {
  if (!token_) return {};
  std::lock_guard lock(token_->ep->mu);
  return token_->c->remote_text;
}

// Hands out the stream that open_spare prepared. The peer learns of it only when something is
// written, so a stream opened and left silent is not seen by its accept_stream.
Result<Stream, std::string> Connection::open_stream(std::stop_token stop) {
  if (!token_) return Unexpected(std::string("no connection"));
  auto& ep = *token_->ep;
  auto cs = token_->c;
  std::unique_lock lock(ep.mu);
  if (cs->is_closed()) return Unexpected(closed_text(*cs));
  if (cs->server) return Unexpected(std::string("streams are opened by the dialling side"));
  // The spare is taken; the next one is opened with the next write. Without one it is opened
  // now, and without credit for one the wait is for the peer.
  if (!cs->spare) ep.kick(*cs);
  auto waited = wait_on(ep, lock, *cs, stop, [&] { return cs->spare != nullptr; });
  if (!cs->spare) return Unexpected(waited.error());
  Stream out;
  out.ref_ = std::make_shared<detail::StreamRef>(detail::StreamRef{token_, std::move(cs->spare)});
  cs->spare = nullptr;
  return out;
}

// Streams are handed out in the order they arrived. Those that arrived before the connection
// closed can still be taken, because wait_on looks at the queue first.
Result<Stream, std::string> Connection::accept_stream(std::stop_token stop) {
  if (!token_) return Unexpected(std::string("no connection"));
  auto& ep = *token_->ep;
  auto& c = *token_->c;
  std::unique_lock lock(ep.mu);
  VUMO_TRY(wait_on(ep, lock, c, stop, [&] { return !c.incoming_streams.empty(); }));
  const auto id = c.incoming_streams.front();
  c.incoming_streams.pop_front();
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return Unexpected(std::string("the stream is gone"));
  std::shared_ptr<StreamCore> s = it->second;
  // stream_close_cb left this stream in place and held back the peer's permission to open another.
  // The Stream returned below keeps its own reference, so buffered data stays readable after the
  // erase.
  if (s->closed) {
    // It closed while it waited to be taken: its credit comes back now.
    c.streams.erase(it);
    if (c.conn && !c.is_closed()) {
      ngtcp2_conn_extend_max_streams_bidi(c.conn, 1);
      ep.kick(c);
    }
  }
  Stream out;
  out.ref_ = std::make_shared<detail::StreamRef>(detail::StreamRef{token_, s});
  return out;
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  if (!token_) return;
  auto& ep = *token_->ep;
  std::lock_guard lock(ep.mu);
  ep.close_connection(*token_->c, CloseInfo::Kind::Local, code, reason);
  ep.wake_ready();
}

// A silent connection closes itself after the idle timeout, and the wait timeout is leeway on top.
// If the bound or the stop comes first, the connection may still be open and the result then
// describes no close.
CloseInfo Connection::wait_closed(std::stop_token stop) {
  if (!token_) return {};
  auto& ep = *token_->ep;
  auto& c = *token_->c;
  std::unique_lock lock(ep.mu);
  ep.wait_until(lock, stop, deadline_after(ep.options.idle_timeout + ep.options.wait_timeout),
                   [&] { return c.is_closed(); });
  return c.close;
}

CloseInfo Connection::close_info() const {
  if (!token_) return {};
  std::lock_guard lock(token_->ep->mu);
  return token_->c->close;
}

// ---- Endpoint ----

Endpoint::Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}

// Connections handed out share the core and would keep it running, so the shutdown is explicit
// here and not left to the core's destructor.
Endpoint::~Endpoint() {
  if (core_) core_->shutdown();
}

// Builds the core step by step and starts the thread last. A failure before that just drops the
// core, whose destructor copes with parts that were never set up.
Result<std::shared_ptr<Endpoint>, std::string> Endpoint::bind(const Seed& seed, std::vector<std::string> alpns,
                                                              std::vector<std::string> bind_addresses, Options options) {
  if (alpns.empty()) return Unexpected(std::string("no protocol to offer"));
  // TLS writes each protocol name with a one-byte length, so 1 to 255 bytes fit.
  for (const auto& a : alpns)
    if (a.empty() || a.size() > 255) return Unexpected("`" + a + "` is not a usable protocol identifier");
  if (bind_addresses.empty()) return Unexpected(std::string("no address to bind"));
  auto core = std::make_shared<EndpointCore>();
  core->seed = seed;
  core->id = endpoint_id_of(seed);
  core->alpns = std::move(alpns);
  core->options = std::move(options);
  auto cred = detail::make_credentials(seed, core->options.certificate);
  if (!cred) return Unexpected(cred.error());
  core->cred = *cred;
  if (int rv = gnutls_priority_init(&core->priority, detail::kPriority, nullptr); rv < 0)
    return Unexpected("cannot set up TLS: " + detail::gnutls_text(rv));

  const auto interfaces = core->options.interfaces ? *core->options.interfaces : detail::system_interfaces();
  for (const auto& text : bind_addresses) {
    auto sa = detail::parse_socket_address(text);
    if (!sa) return Unexpected("`" + text + "` is not a socket address");
    // dial_in_turn chooses the socket by address family alone, so there may be at most one of
    // each.
    for (const auto& s : core->sockets)
      if (s->local.protocol().family() == sa->ss_family)
        return Unexpected("two addresses of one family to bind: " + text);
    auto sock = std::make_unique<detail::Socket>(core->io);
    udp::endpoint ep;
    std::memcpy(ep.data(), &*sa, sa->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    boost::system::error_code ec;
    sock->socket.open(ep.protocol(), ec);
    if (!ec && ep.protocol() == udp::v6()) sock->socket.set_option(asio::ip::v6_only(true), ec);
    if (!ec) sock->socket.bind(ep, ec);
    if (!ec) sock->socket.non_blocking(true, ec);
    if (ec) return Unexpected("cannot bind " + text + ": " + ec.message());
    // Asked of the socket because a requested port of 0 lets the system choose; the direct
    // addresses below need the real number.
    sock->local = sock->socket.local_endpoint(ec);
    if (ec) return Unexpected("cannot bind " + text + ": " + ec.message());
    std::memcpy(&sock->local_sa, sock->local.data(), sock->local.size());
    sock->local_len = static_cast<socklen_t>(sock->local.size());
    asio::socket_base::receive_buffer_size rcv(4 << 20);
    asio::socket_base::send_buffer_size snd(4 << 20);
    // Larger buffers of 4 MiB only help with bursts. The system may refuse or cap them, and the
    // endpoint works without, so the error is ignored.
    sock->socket.set_option(rcv, ec);
    sock->socket.set_option(snd, ec);
    for (auto& a : direct_addresses_for(interfaces, sock->local.address().to_string(), sock->local.port()))
      if (core->direct.size() < kMaxDirectAddresses) core->direct.push_back(std::move(a));
    core->sockets.push_back(std::move(sock));
  }
  // Non-blocking, so that the read in on_timer cannot stall the network thread. The
  // stream_descriptor below takes ownership and closes it.
  core->timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (core->timer_fd < 0) return Unexpected(std::string("cannot make a timer: ") + std::strerror(errno));
  core->timer_wait = std::make_unique<asio::posix::stream_descriptor>(core->io, core->timer_fd);
  core->give_back_timer = std::make_unique<asio::steady_timer>(core->io);
  // The waits are started before the thread exists, so no lock is needed yet and the loop finds
  // work from its first turn.
  core->start_timer_wait();
  for (auto& s : core->sockets) core->start_receive(*s);
  // A plain pointer on purpose: a shared one would let the thread keep its own core alive. The
  // destructor joins the thread, so the pointer stays good.
  core->thread = std::thread([c = core.get()] { c->serve(); });
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(core)));
}

EndpointId Endpoint::id() const { return core_->id; }
std::vector<std::string> Endpoint::direct_addresses() const { return core_->direct; }

// Uses the addresses stored by bind, so it needs no lock and still works after close has shut the
// sockets.
std::vector<std::string> Endpoint::local_addresses() const {
  std::vector<std::string> out;
  for (const auto& s : core_->sockets) out.push_back(detail::socket_address_text(s->local.data()));
  return out;
}

std::size_t Endpoint::incoming_count() const {
  std::lock_guard lock(core_->mu);
  return core_->incoming;
}

// The check after installing the hook reports connections that were queued before there was one.
void Endpoint::on_unclaimed_connection(std::function<void()> hook) {
  std::lock_guard lock(core_->mu);
  core_->unclaimed_hook = std::move(hook);
  core_->note_unclaimed();
}

void Endpoint::on_failed_handshake(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(core_->mu);
  core_->failed_handshake_hook = std::move(hook);
}

void Endpoint::close() { core_->shutdown(); }

namespace {

// Whether the first stream's answer is all there (or can never be).
bool answer_settled(const StreamCore& s, std::size_t limit) {
  return s.fin_received || s.reset_code || s.received.size() > limit;
}

// Whether the peer took the handshake of a connection, as far as this side can tell.
bool peer_took(const ConnectionCore& c) {
  // The confirmation may not have arrived yet, so an answer byte, an ended answer or a close by
  // the peer's application serves as proof too.
  return c.confirmed || (c.is_closed() && c.close.kind == CloseInfo::Kind::Application) ||
         (c.first && (c.first->fin_received || !c.first->received.empty()));
}

// Tries the peer's addresses in turn within the handshake bound. Without a request, an attempt
// succeeds once the peer confirmed the handshake. With one, it succeeds once the answer is in or
// the peer took the handshake and ended the connection, or once the request went out (this side
// finished the handshake) by the end of its share of the bound: from then on moving to the next
// address could deliver it twice. Leaves `lock` held on success.
Result<std::shared_ptr<ConnectionCore>, std::string> dial_in_turn(EndpointCore& ep, const PeerAddress& peer,
                                                                   std::string_view alpn, const Bytes* request,
                                                                   std::size_t limit, std::stop_token stop,
                                                                   std::unique_lock<std::mutex>& lock) {
  const std::string who = endpoint_id_hex(peer.id);
  if (peer.direct.empty())
    return Unexpected("no direct address is known for " + who + (peer.relays.empty() ? "" : " (relays are not dialled)"));
  if (alpn.empty()) return Unexpected(std::string("no protocol to ask for"));
  if (request && request->empty()) return Unexpected(std::string("no request to send"));
  const auto deadline = deadline_after(ep.options.handshake_timeout);
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < peer.direct.size(); ++i) {
    const auto& text = peer.direct[i];
    auto sa = detail::parse_socket_address(text);
    if (!sa) {
      failures.push_back("`" + text + "` is not a socket address");
      continue;
    }
    std::optional<std::size_t> index;
    for (std::size_t k = 0; k < ep.sockets.size(); ++k)
      if (ep.sockets[k]->local.protocol().family() == sa->ss_family) index = k;
    if (!index) {
      failures.push_back(text + ": no socket of that address family is bound");
      continue;
    }
    // The clock is read for each address, so time saved by a quick failure goes to the rest. With
    // 9 s and three addresses the first gets 3 s; if it fails after 1 s, the next gets 4 of the
    // remaining 8.
    const auto now = Clock::now();
    if (now >= deadline) {
      failures.push_back(text + ": not tried, the handshake bound had passed");
      continue;
    }
    // The time left is shared among the addresses still to try.
    const auto share = (deadline - now) / static_cast<long>(peer.direct.size() - i);
    // Taken anew for each attempt in the caller's own lock. On success it is still held, so
    // nothing changes between the verdict and the caller's next step.
    lock = std::unique_lock(ep.mu);
    if (ep.closed) return Unexpected(std::string("the endpoint is closed"));
    std::string error;
    auto c = ep.dial(*index, *sa, peer.id, std::string(alpn), request ? *request : Bytes{}, error);
    if (!c) {
      failures.push_back(text + ": " + error);
      lock.unlock();
      continue;
    }
    ep.wait_until(lock, stop, now + share, [&] {
      if (c->is_closed()) return true;
      return request ? c->first && answer_settled(*c->first, limit)
                     : c->state != ConnectionCore::State::Handshaking;
    });
    // With a request, first exists once this side finished the handshake and queued the request.
    // An open connection is then kept even without an answer, and a closed one is returned if the
    // peer took it, so that the caller reports the failure instead of the next address being
    // tried.
    if (request ? (c->first && !c->is_closed()) || peer_took(*c)
                : c->state == ConnectionCore::State::Established)
      return c;
    if (c->is_closed()) failures.push_back(text + ": " + closed_text(*c));
    else {
      // The slow attempt is ended before the next address is tried, so it cannot complete later
      // beside another connection. Cancellation is checked after this, so a cancelled dial leaves
      // nothing open either.
      ep.close_connection(*c, CloseInfo::Kind::Local, 0, "");
      if (stop.stop_requested()) return Unexpected(std::string("the connection attempt was cancelled"));
      failures.push_back(text + ": no answer within " +
                         detail::ms_text(std::chrono::duration_cast<std::chrono::milliseconds>(share)));
    }
    lock.unlock();
  }
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return Unexpected("cannot connect to " + who + ": " + joined);
}

}  // namespace

// Without a request, success means the Established state, which a dialler reaches only when the
// server confirms the handshake.
Result<Connection, std::string> Endpoint::connect(const PeerAddress& peer, std::string_view alpn, std::stop_token stop) {
  std::unique_lock<std::mutex> lock;
  VUMO_TRY_ASSIGN(auto c, dial_in_turn(*core_, peer, alpn, nullptr, 0, stop, lock));
  Connection out;
  out.token_ = detail::make_token(core_, c);
  return out;
}

// Sends one request on the connection's first stream and returns the answer with the connection.
// The flag in a failure is false when the peer is not known to have taken the handshake, and true
// when it did and so may have acted on the request.
Result<Answered, RequestFailure> Endpoint::request(const PeerAddress& peer, std::string_view alpn,
                                                   std::span<const std::uint8_t> request, std::size_t answer_limit,
                                                   std::stop_token stop) {
  // One copy serves all the attempts: dial consumes what it is given, so each address gets a copy
  // of this one.
  const Bytes bytes(request.begin(), request.end());
  std::unique_lock<std::mutex> lock;
  auto dialled = dial_in_turn(*core_, peer, alpn, &bytes, answer_limit, stop, lock);
  if (!dialled) return Unexpected(RequestFailure{false, dialled.error()});
  auto c = *dialled;
  auto& ep = *core_;
  auto& s = *c->first;
  // The dial may return as soon as the request is out, so the answer can still be on its way. This
  // wait has its own bound, the endpoint's wait timeout.
  auto waited = wait_on(ep, lock, *c, stop, [&] { return answer_settled(s, answer_limit); });
  auto fail = [&](std::string text) -> Result<Answered, RequestFailure> {
    const bool took = peer_took(*c);
    ep.close_connection(*c, CloseInfo::Kind::Local, 0, "");
    ep.wake_ready();
    if (!took)
      return Unexpected(RequestFailure{false, "cannot connect to " + endpoint_id_hex(peer.id) + ": " + c->remote_text +
                                                  ": " + text});
    return Unexpected(RequestFailure{true, std::move(text)});
  };
  if (s.received.size() > answer_limit)
    return fail("the stream carried more than " + std::to_string(answer_limit) + " bytes");
  if (s.reset_code) return fail(reset_text(*s.reset_code));
  if (!s.fin_received) return fail(waited ? std::string("the stream did not end") : waited.error());
  Answered out;
  out.answer = std::move(s.received);
  s.received.clear();
  // The answered stream is dropped from the connection before it is handed on. s refers to the
  // object being let go here, so nothing may use it after these two lines.
  c->streams.erase(s.id);
  c->first.reset();
  out.connection.token_ = detail::make_token(core_, c);
  return out;
}

// Gives nothing when stopped, when the time runs out or when the endpoint is closed. Without
// within, it waits with no deadline.
std::optional<Connection> Endpoint::accept(std::stop_token stop, std::optional<std::chrono::milliseconds> within) {
  auto& ep = *core_;
  std::unique_lock lock(ep.mu);
  const auto deadline = within ? Clock::now() + *within : Clock::time_point::max();
  // Counted as accepting until it returns: whatever it leaves queued is then unclaimed.
  struct Accepting {
    detail::EndpointCore& ep;
    explicit Accepting(detail::EndpointCore& e) : ep(e) { ++ep.accepting; }
    ~Accepting() {
      --ep.accepting;
      // Runs with the mutex still held, as this object is destroyed before the lock. With two
      // connections queued and one accept, one is taken, the count falls to 0 and the other is
      // reported to the hook.
      ep.note_unclaimed();
    }
  } accepting(ep);
  for (;;) {
    auto ready = [&] { return ep.closed || !ep.accept_queue.empty(); };
    ep.wait_until(lock, stop, within ? std::optional(deadline) : std::nullopt, ready);
    if (ep.closed || ep.accept_queue.empty()) return std::nullopt;
    auto c = ep.accept_queue.front();
    ep.accept_queue.pop_front();
    // A connection can end while it is queued. It is dropped and the wait goes on towards the same
    // deadline.
    if (c->is_closed()) continue;
    Connection out;
    out.token_ = detail::make_token(core_, c);
    return out;
  }
}

}  // namespace vumo::p2p
