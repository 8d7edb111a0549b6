// ngtcp2's callbacks into a connection: connection ids, the handshake, stream data and its
// acknowledgement, the closing and resetting of streams. They run inside ngtcp2 calls, under the
// endpoint's mutex.

#include "endpoint_core.hpp"

#include "vumo/core/log.hpp"

namespace vumo::p2p::detail {

ngtcp2_conn* EndpointCore::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionCore*>(ref->user_data)->conn;
}

ConnectionCore& EndpointCore::of(void* user_data) { return *static_cast<ConnectionCore*>(user_data); }

void EndpointCore::rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int EndpointCore::new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
  auto& c = of(user_data);
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c.ep->add_cid(c, cid->data, cid->datalen);
  return 0;
}

int EndpointCore::remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto& c = of(user_data);
  auto key = cid_key(cid->data, cid->datalen);
  auto it = c.ep->by_cid.find(key);
  if (it != c.ep->by_cid.end() && it->second.get() == &c) c.ep->by_cid.erase(it);
  std::erase(c.cids, key);
  return 0;
}

int EndpointCore::handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  auto& c = of(user_data);
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(c.tls, &selected) < 0) {
    c.tls_failure = "the peer agreed on no protocol";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.alpn.assign(reinterpret_cast<const char*>(selected.data), selected.size);
  if (!c.server && c.alpn != c.wanted_alpn) {
    c.tls_failure = "the peer chose the protocol " + c.alpn + ", not " + c.wanted_alpn;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.tls_completed = true;
  // The request rides with this side's Finished. A server that refuses our certificate judges
  // the Finished first and drops the connection before any stream data of it is read.
  if (!c.server && !c.first_request.empty()) {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr) != 0) {
      c.tls_failure = "the peer allows no stream";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    auto s = std::make_shared<StreamCore>();
    s->id = id;
    s->queued = c.first_request.size();
    s->chunks.push_back(std::move(c.first_request));
    c.first_request.clear();
    s->fin_requested = true;
    c.streams[id] = s;
    c.first = std::move(s);
  }
  // The dialler counts the connection as made only once the server confirmed the handshake:
  // in TLS 1.3 the server judges the client's certificate after the client has finished.
  if (c.server) {
    c.state = ConnectionCore::State::Established;
    // A stream that came with the handshake's last flight needs no wait.
    if (!c.stream_seen)
      c.stream_due = now_ts() + static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                               c.ep->options.first_stream_timeout)
                                                               .count());
    c.ep->accept_queue.push_back(c.shared_from_this());
    c.ep->note_unclaimed();
  }
  return 0;
}

int EndpointCore::handshake_confirmed_cb(ngtcp2_conn*, void* user_data) {
  auto& c = of(user_data);
  if (!c.server && c.state == ConnectionCore::State::Handshaking) c.state = ConnectionCore::State::Established;
  c.confirmed = true;
  return 0;
}

StreamCore* EndpointCore::stream_of(ConnectionCore& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second.get();
}

int EndpointCore::stream_open_cb(ngtcp2_conn*, std::int64_t id, void* user_data) {
  auto& c = of(user_data);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  c.stream_seen = true;
  c.stream_due = 0;
  auto s = std::make_shared<StreamCore>();
  s->id = id;
  c.streams[id] = s;
  c.incoming_streams.push_back(id);
  return 0;
}

int EndpointCore::recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                                      std::size_t len, void* user_data, void*) {
  auto& c = of(user_data);
  auto* s = stream_of(c, id);
  if (!s) return 0;
  if (c.server) c.ep->received_since_give_back += len;
  // A reader waiting for more has the room made once, not grown by copies packet by packet.
  if (s->received.capacity() - s->received.size() < len && s->want_received > s->received.size())
    s->received.reserve(std::max(s->received.size() + len, std::min(s->want_received, kMaxReserve)));
  s->received.insert(s->received.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  // A reader waits for all of it: the peer may send on up to what the reader takes.
  if (s->want_received && s->received.size() < s->want_received) {
    ngtcp2_conn_extend_max_stream_offset(c.conn, id, len);
    ngtcp2_conn_extend_max_offset(c.conn, len);
    s->credited_ahead += len;
  }
  return 0;
}

int EndpointCore::acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user_data, void*) {
  auto* s = stream_of(of(user_data), id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked) {
    s->chunks_base += s->chunks.front().size();
    s->chunks.pop_front();
  }
  return 0;
}

int EndpointCore::stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data, void*) {
  auto& c = of(user_data);
  if (auto* s = stream_of(c, id)) {
    s->closed = true;
    s->write_closed = true;
  }
  // A stream the application has not taken yet stays, with its data, until it is taken; the
  // peer may open another only once it is gone, so what it can park stays one stream's worth.
  if (std::find(c.incoming_streams.begin(), c.incoming_streams.end(), id) == c.incoming_streams.end()) {
    c.streams.erase(id);
    if (!ngtcp2_conn_is_local_stream(c.conn, id) && ngtcp2_is_bidi_stream(id))
      ngtcp2_conn_extend_max_streams_bidi(c.conn, 1);
  }
  return 0;
}

int EndpointCore::stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
  if (auto* s = stream_of(of(user_data), id)) s->reset_code = code;
  return 0;
}

int EndpointCore::stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user_data, void*) {
  if (auto* s = stream_of(of(user_data), id)) {
    s->stop_code = code;
    s->write_closed = true;
  }
  return 0;
}

const ngtcp2_callbacks& EndpointCore::callbacks() {
  static const ngtcp2_callbacks cb = [] {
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
    c.rand = rand_cb;
    c.get_new_connection_id = new_cid_cb;
    c.remove_connection_id = remove_cid_cb;
    c.handshake_completed = handshake_completed_cb;
    c.handshake_confirmed = handshake_confirmed_cb;
    c.stream_open = stream_open_cb;
    c.recv_stream_data = recv_stream_data_cb;
    c.acked_stream_data_offset = acked_cb;
    c.stream_close = stream_close_cb;
    c.stream_reset = stream_reset_cb;
    c.stream_stop_sending = stop_sending_cb;
    return c;
  }();
  return cb;
}

}  // namespace vumo::p2p::detail
