/*
 * Times one QUIC exchange at a time between two UDP sockets that the calling thread drives in
 * turn. Bare keeps the credentials and sockets across exchanges, while exchange() resets both
 * Sides and makes a new client connection; the server's is made in read() from the first
 * acceptable packet. The ngtcp2 callbacks only change a Side's fields: they queue bytes in out and
 * set got_fin, which write() and the loop in exchange() act on in their next pass. sodium_init
 * must have run before a Bare is built, because its credentials start from random seeds.
 */
#pragma once
// A bare ngtcp2 client and server in one thread on loopback, the yardstick the transport
// benchmarks set our layers against: Ed25519 certificates on both sides, the client's required,
// one protocol ("vumo/dm/1"); a fresh connection per exchange, the request up on one stream, "ok"
// back, closed by the client with 0 and "done".

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace vumo::bench::bare {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
inline constexpr const char* kAlpn = "vumo/dm/1";

// Nanoseconds on a steady clock. Packet times and expiry deadlines are compared with each other,
// so all of them have to come from this one function.
inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Makes a self-signed certificate on a new random key. The caller owns the returned credentials
// and frees them.
inline gnutls_certificate_credentials_t ed25519_credentials() {
  unsigned char pk[32], sk[64], seed[32];
  randombytes_buf(seed, sizeof seed);
  crypto_sign_seed_keypair(pk, sk, seed);
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  // GnuTLS takes the raw 32-byte seed as the private key, not libsodium's 64-byte secret key,
  // which is the seed followed by the public key.
  gnutls_datum_t x{pk, 32}, k{seed, 32};
  gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  const unsigned char serial[] = {1};
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial, 1);
  gnutls_x509_crt_set_activation_time(crt, time(nullptr) - 3600);
  gnutls_x509_crt_set_expiration_time(crt, time(nullptr) + 3600 * 24 * 365);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "bare", 4);
  gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "bare", 4);
  gnutls_x509_crt_set_key(crt, key);
  // The certificate is its own issuer. GNUTLS_DIG_UNKNOWN leaves the digest to GnuTLS, as Ed25519
  // fixes its own.
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_UNKNOWN, 0);
  gnutls_certificate_credentials_t cred;
  gnutls_certificate_allocate_credentials(&cred);
  gnutls_certificate_set_x509_key(cred, &crt, 1, key);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return cred;
}

// Both sides take the peer's one certificate only when it holds an Ed25519 key.
inline int verify_ed25519(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &n);
  // A peer that sent no certificate or a chain of several is refused. Issuer, name and dates are
  // not looked at, so self-signed certificates pass.
  if (!list || n != 1) return -1;
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  int ok = gnutls_x509_crt_import(crt, &list[0], GNUTLS_X509_FMT_DER) == 0 &&
           gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519;
  gnutls_x509_crt_deinit(crt);
  return ok ? 0 : -1;
}

// One end of the exchange. The connection, the session and path hold pointers into this object, so
// it must stay where it is while they are in use.
struct Side {
  bool server = false;
  int fd = -1;
  sockaddr_in local{}, remote{};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_path path{};
  // -1 until the stream exists; write() sends no stream data before that.
  std::int64_t sid = -1;
  // ngtcp2 refers to these bytes without copying them until they are acknowledged, so out must not
  // change once sending has begun. sent counts the bytes ngtcp2 has taken.
  Bytes out;
  std::size_t sent = 0;
  // fin says that out is complete and the stream ends after it; fin_sent says that ngtcp2 has
  // taken that end.
  bool fin = false, fin_sent = false;
  std::size_t received = 0;
  bool got_fin = false, closed = false;
  // Borrowed from the caller of exchange() and copied into out when the handshake completes.
  const Bytes* request = nullptr;
  // Drops everything that belongs to one connection but keeps the socket, the addresses and the
  // role. The connection goes before the session it holds as its native handle, and before out,
  // whose bytes it may still refer to.
  void reset() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    conn = nullptr;
    tls = nullptr;
    sid = -1;
    out.clear();
    sent = 0;
    fin = fin_sent = got_fin = closed = false;
    received = 0;
  }
};

inline Side& side_of(void* u) { return *static_cast<Side*>(u); }

// The client opens its stream as soon as the handshake is done and queues the whole request; the
// next write() sends it. The server waits for on_open instead.
inline int on_handshake(ngtcp2_conn* conn, void* u) {
  auto& s = side_of(u);
  if (s.server) return 0;
  ngtcp2_conn_open_bidi_stream(conn, &s.sid, nullptr);
  s.out = *s.request;
  s.fin = true;
  return 0;
}

// Called for streams the peer opens, so it is how the server learns where to answer.
inline int on_open(ngtcp2_conn*, std::int64_t id, void* u) {
  side_of(u).sid = id;
  return 0;
}

// Counts the bytes without keeping them. The end of the stream may come with no bytes at all, so
// the flag is tested, not len; the server queues its answer only then.
inline int on_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t, std::uint64_t, const std::uint8_t*, std::size_t len, void* u,
            void*) {
  auto& s = side_of(u);
  s.received += len;
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s.got_fin = true;
    if (s.server) {
      s.out = {'o', 'k'};
      s.fin = true;
    }
  }
  return 0;
}

inline void on_rand(std::uint8_t* d, std::size_t n, const ngtcp2_rand_ctx*) { randombytes_buf(d, n); }
inline int on_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
  cid->datalen = len;
  randombytes_buf(cid->data, len);
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}
// Lets the ngtcp2 TLS helpers get from a session to its connection; conn is read at the time of
// the call.
inline ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* r) { return static_cast<Side*>(r->user_data)->conn; }

// One table serves both roles: the client's and the server's handshake entries are all set, and
// ngtcp2 calls those that fit the connection.
inline ngtcp2_callbacks bare_callbacks() {
  ngtcp2_callbacks c{};
  c.client_initial = ngtcp2_crypto_client_initial_cb;
  c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  c.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  c.encrypt = ngtcp2_crypto_encrypt_cb;
  c.decrypt = ngtcp2_crypto_decrypt_cb;
  c.hp_mask = ngtcp2_crypto_hp_mask_cb;
  c.recv_retry = ngtcp2_crypto_recv_retry_cb;
  c.update_key = ngtcp2_crypto_update_key_cb;
  c.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  c.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  c.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  c.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  c.rand = on_rand;
  c.get_new_connection_id = on_cid;
  c.handshake_completed = on_handshake;
  c.stream_open = on_open;
  c.recv_stream_data = on_data;
  return c;
}

struct Bare {
  Side client, server;
  // Made once per Bare, so key generation is not part of the time of an exchange.
  gnutls_certificate_credentials_t ccred = ed25519_credentials(), scred = ed25519_credentials();
  gnutls_priority_t prio = nullptr;
  ngtcp2_callbacks callbacks = bare_callbacks();
  // 9 is the length of kAlpn without its terminator and must change with it.
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), 9};

  Bare() {
    // QUIC requires TLS 1.3 and forbids its middlebox compatibility mode, so both are set here.
    gnutls_priority_init(&prio, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
    server.server = true;
    for (Side* s : {&client, &server}) {
      s->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      s->local.sin_family = AF_INET;
      s->local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(s->fd, reinterpret_cast<sockaddr*>(&s->local), sizeof s->local);
      // Binding to port 0 lets the kernel choose a port; it is read back because the client needs
      // the server's.
      socklen_t len = sizeof s->local;
      getsockname(s->fd, reinterpret_cast<sockaddr*>(&s->local), &len);
    }
    client.remote = server.local;
  }
  // Sessions refer to the credentials without copying them, so both sides are reset before the
  // credentials are freed.
  ~Bare() {
    client.reset();
    server.reset();
    close(client.fd);
    close(server.fd);
    gnutls_certificate_free_credentials(ccred);
    gnutls_certificate_free_credentials(scred);
    gnutls_priority_deinit(prio);
  }

  void settings(ngtcp2_settings& st, ngtcp2_transport_params& p, bool server_side) {
    ngtcp2_settings_default(&st);
    st.initial_ts = now_ts();
    st.max_tx_udp_payload_size = 1452;
    ngtcp2_transport_params_default(&p);
    // Nothing extends these windows as data arrives, so a request has to fit in 1 << 20 =
    // 1,048,576 bytes.
    p.initial_max_stream_data_bidi_local = 1 << 20;
    p.initial_max_stream_data_bidi_remote = 1 << 20;
    p.initial_max_data = 4 << 20;
    // The limit is on streams the peer may open: the client may open up to 100, the server none.
    p.initial_max_streams_bidi = server_side ? 100 : 0;
    p.max_idle_timeout = 30ull * NGTCP2_SECONDS;
  }

  // Needs s.conn to exist already, because the last step hands the session to it.
  void tls_for(Side& s) {
    gnutls_init(&s.tls, (s.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_priority_set(s.tls, prio);
    gnutls_credentials_set(s.tls, GNUTLS_CRD_CERTIFICATE, s.server ? scred : ccred);
    if (s.server) ngtcp2_crypto_gnutls_configure_server_session(s.tls);
    else ngtcp2_crypto_gnutls_configure_client_session(s.tls);
    s.ref = {get_conn, &s};
    gnutls_session_set_ptr(s.tls, &s.ref);
    gnutls_alpn_set_protocols(s.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    if (s.server) gnutls_certificate_server_set_request(s.tls, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(s.tls, verify_ed25519);
    ngtcp2_conn_set_tls_native_handle(s.conn, s.tls);
  }

  // Stores pointers to the addresses, not copies, so a later change to s.remote shows through the
  // path.
  void set_path(Side& s) {
    s.path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&s.local), sizeof s.local};
    s.path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&s.remote), sizeof s.remote};
  }

  // Sends what ngtcp2 has ready. For the answer "ok", the first pass takes 2 bytes and the end of
  // the stream and gets WRITE_MORE; the second, without a stream, finishes the packet, which is
  // sent; a later pass returns 0 and ends the loop.
  void write(Side& s) {
    if (!s.conn || s.closed) return;
    std::uint8_t buf[1452];
    bool blocked = false;
    for (;;) {
      const bool has = s.sid >= 0 && !blocked && (s.sent < s.out.size() || (s.fin && !s.fin_sent));
      ngtcp2_vec v{s.out.data() + s.sent, s.out.size() - s.sent};
      std::uint32_t flags = has ? NGTCP2_WRITE_STREAM_FLAG_MORE | (s.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0) : 0;
      // Stays -1 when no stream data was taken, which differs from 0, an end of stream taken
      // without bytes.
      ngtcp2_ssize used = -1;
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_writev_stream(s.conn, nullptr, &pi, buf, sizeof buf, &used, flags, has ? s.sid : -1,
                                         has ? &v : nullptr, has ? 1 : 0, now_ts());
      if (has && used >= 0) {
        s.sent += static_cast<std::size_t>(used);
        if (s.fin && s.sent == s.out.size()) s.fin_sent = true;
      }
      // The packet in buf is unfinished, so the next call has to continue it in the same buffer.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      // The peer's window is full. Further passes leave the stream out so that acknowledgements
      // still go, and the next write() tries the stream again.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked = true;
        continue;
      }
      if (n <= 0) break;
      sendto(s.fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&s.remote), sizeof s.remote);
    }
  }

  void read(Side& s) {
    std::uint8_t buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The socket does not block, so an empty queue ends the loop here.
      if (n <= 0) return;
      if (s.server && !s.conn) {
        ngtcp2_pkt_hd hd;
        // Anything that cannot start a connection is skipped, and the server goes on waiting for a
        // first packet.
        if (ngtcp2_accept(&hd, buf, static_cast<std::size_t>(n)) != 0) continue;
        s.remote = from;
        set_path(s);
        ngtcp2_settings st;
        ngtcp2_transport_params p;
        settings(st, p, true);
        // The client checks that the server repeats the destination id it chose for its first
        // packet; without it the handshake fails.
        p.original_dcid = hd.dcid;
        ngtcp2_cid scid;
        scid.datalen = 18;
        randombytes_buf(scid.data, 18);
        ngtcp2_conn_server_new(&s.conn, &hd.scid, &scid, &s.path, hd.version, &callbacks, &st, &p, nullptr, &s);
        tls_for(s);
      }
      // The packet that created the server's connection goes on from here too, as it carries the
      // start of the handshake.
      if (!s.conn || s.closed) continue;
      ngtcp2_pkt_info pi{};
      const int rv = ngtcp2_conn_read_pkt(s.conn, &s.path, &pi, buf, static_cast<std::size_t>(n), now_ts());
      // For the server this is also the normal end: the client's close makes the call return a
      // nonzero code, which ends the loop in exchange().
      if (rv != 0) s.closed = true;
    }
  }

  // Returns the seconds from the start, connection setup included, until the client has the end of
  // the answer. Closing comes after that and is not counted.
  double exchange(const Bytes& request) {
    const auto start = Clock::now();
    client.reset();
    server.reset();
    client.request = &request;
    set_path(client);
    ngtcp2_settings st;
    ngtcp2_transport_params p;
    settings(st, p, false);
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = 18;
    randombytes_buf(dcid.data, 18);
    randombytes_buf(scid.data, 18);
    ngtcp2_conn_client_new(&client.conn, &dcid, &scid, &client.path, NGTCP2_PROTO_VER_V1, &callbacks, &st, &p, nullptr,
                           &client);
    tls_for(client);
    double took = 0;
    while (!server.closed) {
      write(client);
      write(server);
      ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(client.conn);
      if (server.conn) expiry = std::min(expiry, ngtcp2_conn_get_expiry(server.conn));
      const ngtcp2_tstamp now = now_ts();
      // Rounded up so that poll does not wake before the deadline: 2.5 ms left gives 2 + 1 = 3. A
      // deadline already past gives 0, and no wait is longer than a second.
      const int wait = expiry > now ? static_cast<int>(std::min<ngtcp2_tstamp>((expiry - now) / 1'000'000 + 1, 1000)) : 0;
      pollfd fds[2] = {{client.fd, POLLIN, 0}, {server.fd, POLLIN, 0}};
      poll(fds, 2, wait);
      read(server);
      read(client);
      for (Side* s : {&client, &server})
        if (s->conn && !s->closed && ngtcp2_conn_get_expiry(s->conn) <= now_ts() &&
            ngtcp2_conn_handle_expiry(s->conn, now_ts()) != 0)
          s->closed = true;
      if (client.got_fin && !client.closed) {
        // Taken before the close is written. The loop then runs on until the server has seen the
        // close, so the next exchange starts with both sides finished.
        took = std::chrono::duration<double>(Clock::now() - start).count();
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, reinterpret_cast<const std::uint8_t*>("done"), 4);
        std::uint8_t buf[1452];
        ngtcp2_pkt_info pi{};
        auto n = ngtcp2_conn_write_connection_close(client.conn, nullptr, &pi, buf, sizeof buf, &ccerr, now_ts());
        if (n > 0)
          sendto(client.fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client.remote),
                 sizeof client.remote);
        client.closed = true;
      }
      // Without this exit a client that failed before the server had a connection would leave the
      // loop running forever, since server.closed could not become true.
      if (client.closed && !client.got_fin) {
        std::fprintf(stderr, "bare: the client's connection failed\n");
        std::exit(1);
      }
    }
    return took;
  }
};

}  // namespace vumo::bench::bare
