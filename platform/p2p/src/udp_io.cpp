// The sockets' input and output: datagrams read in batches once a wait found a socket readable,
// and the packets of one flush sent back to back in one segmented send where the socket takes it.

#include "endpoint_core.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "vumo/core/log.hpp"

namespace vumo::p2p::detail {

// Keeps one wait going per socket: the handler starts the next wait itself, off the lock, until
// the wait is cancelled or the endpoint is closed. It holds `s` by reference, so the Socket must
// outlive the wait. Any other error skips the first datagram and carries on.
void EndpointCore::start_receive(Socket& s) {
  s.socket.async_receive_from(asio::buffer(s.buffer), s.from, [this, &s](boost::system::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted) return;
    {
      std::unique_lock lock(mu);
      if (closed) return;
      if (!ec) {
        s.at = s.buffer.data();
        s.at_from = &s.from;
        on_datagram(s, n);
      }
      // Whatever else is waiting is read now, and the connections answer once for all of it.
      for (int round = 0; round < 4; ++round) {
        const std::size_t got = receive_batch(s);
        for (std::size_t i = 0; i < got && !closed; ++i) {
          s.at = s.more[i].data();
          s.at_from = &s.more_from[i];
          on_datagram(s, batch_lengths[i]);
        }
        // A batch short of 16 means nothing more was waiting. Under a steady stream the rounds
        // stop at 1 + 4 * 16 = 65 datagrams, so the answers are not put off without end.
        if (got < Socket::kBatch || closed) break;
      }
      // The list is taken out first, so a change to `touched` during the loop cannot disturb it.
      // This local hides the member `batch`, which holds packets to send.
      auto batch = std::move(touched);
      touched.clear();
      for (auto& c : batch) after_event(*c);
      note_waiting_for_peers();
      settle(lock);
    }
    start_receive(s);
  });
}

// Datagram `i` lands in `more[i]`, its sender in `more_from[i]` and its length in
// `batch_lengths[i]`. The next call overwrites them, and the lengths are shared by all sockets.
std::size_t EndpointCore::receive_batch(Socket& s) {
  std::array<mmsghdr, Socket::kBatch> msgs{};
  std::array<iovec, Socket::kBatch> iov{};
  for (std::size_t i = 0; i < Socket::kBatch; ++i) {
    iov[i] = {s.more[i].data(), s.more[i].size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = s.more_from[i].data();
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(s.more_from[i].capacity());
  }
  int got;
  // The mutex is held here, so an empty socket must return at once instead of blocking.
  do got = ::recvmmsg(s.socket.native_handle(), msgs.data(), Socket::kBatch, MSG_DONTWAIT, nullptr);
  while (got < 0 && errno == EINTR);
  if (got <= 0) return 0;
  for (int i = 0; i < got; ++i) {
    s.more_from[i].resize(msgs[i].msg_hdr.msg_namelen);
    batch_lengths[i] = msgs[i].msg_len;
  }
  return static_cast<std::size_t>(got);
}

void EndpointCore::on_datagram(Socket& s, std::size_t n) {
  ngtcp2_version_cid vc{};
  // A short header does not state the length of its connection id, so the length this endpoint
  // gives its own ids is passed in.
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, s.at, n, kCidLength);
  // Only said of a long packet of at least 1,200 bytes in a version the library does not know.
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) return answer_version(s, vc);
  if (rv != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    // This copy keeps the connection alive even if reading the packet takes it out of `by_cid`.
    auto c = it->second;
    read_packet(*c, s, n);
    return;
  }
  if ((s.at[0] & 0x80) == 0) return;  // a short packet of a connection that is gone
  // The drafts and the provisional v2 the library still knows are answered like unknown ones.
  if (vc.version != NGTCP2_PROTO_VER_V1) {
    // Version 0 marks a Version Negotiation packet; answering one could set two endpoints
    // answering each other.
    if (vc.version != 0 && n >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) answer_version(s, vc);
    return;
  }
  accept_initial(s, n);
}

void EndpointCore::answer_version(Socket& s, const ngtcp2_version_cid& vc) {
  std::uint8_t unused = 0;
  random_bytes(&unused, 1);
  std::uint8_t out[kMaxPacket];
  // The peer's source id becomes the destination and the other way round, as it expects in an
  // answer.
  const auto len = ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, kVersions, std::size(kVersions));
  if (len <= 0) return;
  boost::system::error_code ec;
  s.socket.send_to(asio::buffer(out, static_cast<std::size_t>(len)), *s.at_from, 0, ec);
}

void EndpointCore::send_packet(ConnectionCore& c, const std::uint8_t* data, std::size_t n) {
  const int fd = sockets[c.socket_index]->socket.native_handle();
  ssize_t rv;
  do rv = ::sendto(fd, data, n, 0, reinterpret_cast<const sockaddr*>(c.path.path.remote.addr),
                   static_cast<socklen_t>(c.path.path.remote.addrlen));
  while (rv < 0 && errno == EINTR);
}

void EndpointCore::send_batch(ConnectionCore& c) {
  auto& b = *batch;
  if (b.count == 0) return;
  if (b.count > 1 && segmented_sends) {
    msghdr msg{};
    iovec iov{b.data.data(), b.used};
    msg.msg_name = const_cast<ngtcp2_sockaddr*>(c.path.path.remote.addr);
    msg.msg_namelen = static_cast<socklen_t>(c.path.path.remote.addrlen);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // The kernel cuts the buffer every `segment` bytes. Packets of 1452, 1452 and 600 bytes give
    // `used` 3504 and cuts at 1452 and 2904, leaving 600 for the last.
    const auto segment = static_cast<std::uint16_t>(b.segment);
    std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
    const int fd = sockets[c.socket_index]->socket.native_handle();
    ssize_t rv;
    do rv = ::sendmsg(fd, &msg, 0);
    while (rv < 0 && errno == EINTR);
    // These four errors are taken as a refusal of segmentation: it is switched off for the whole
    // endpoint and this batch still goes out one by one below. After any other error the batch is
    // dropped.
    if (rv >= 0 || (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP)) {
      clear_batch();
      return;
    }
    segmented_sends = false;
  }
  for (std::size_t at = 0; at < b.used; at += b.segment)
    send_packet(c, b.data.data() + at, std::min(b.segment, b.used - at));
  clear_batch();
}

// Resets the counters only; add_to_batch relies on the bytes staying where they are.
void EndpointCore::clear_batch() {
  auto& b = *batch;
  b.used = b.count = b.segment = 0;
  b.ended = false;
}

void EndpointCore::add_to_batch(ConnectionCore& c, std::size_t n) {
  auto& b = *batch;
  if (b.count > 0 && (b.ended || n > b.segment)) {
    const std::size_t at = b.used;
    send_batch(c);
    // The new packet was written behind the run just sent and moves to the front. The ranges can
    // overlap: after a run of 600 bytes, a packet of 1452 moves from offset 600 to 0.
    std::memmove(b.data.data(), b.data.data() + at, n);
  }
  if (b.count == 0) b.segment = n;
  else if (n < b.segment) b.ended = true;
  b.used += n;
  ++b.count;
  if (b.count == kSendBatch) send_batch(c);
}

}  // namespace vumo::p2p::detail
