// The endpoint against hostile peers on loopback: handshakes that never finish, connections that
// never open a stream, streams beyond the one served at a time, and refused handshakes reported.

#include <gtest/gtest.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "initial_flood.hpp"
#include "log_capture.hpp"
#include "vumo/platform/p2p.hpp"

namespace {

using namespace std::chrono_literals;
namespace p2p = vumo::p2p;

constexpr const char* kHostileAlpn = "vumo/dm/1";

// Each call draws a new seed, so two endpoints in one test have different ids. A failed bind is
// recorded and gives null, which is why callers assert on the pointer before using it.
std::shared_ptr<p2p::Endpoint> hostile_bind(p2p::Options o = {}, p2p::CertificateKind cert = p2p::CertificateKind::Ed25519) {
  p2p::Seed seed;
  randombytes_buf(seed.data(), seed.size());
  // The argument replaces whatever certificate kind `o` carried, so setting `o.certificate` before
  // the call has no effect.
  o.certificate = cert;
  auto ep = p2p::Endpoint::bind(seed, {kHostileAlpn}, {"127.0.0.1:0"}, o);
  EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error());
  return ep ? *ep : nullptr;
}

p2p::PeerAddress hostile_address_of(const p2p::Endpoint& ep) { return {ep.id(), ep.local_addresses(), {}}; }

// Turns the first local address into a form the raw sockets can send to. It handles IPv4 only,
// which holds here because hostile_bind binds nothing but 127.0.0.1.
sockaddr_storage socket_of(const p2p::Endpoint& ep) {
  const std::string text = ep.local_addresses().at(0);
  sockaddr_storage out{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  v4.sin_family = AF_INET;
  const auto colon = text.rfind(':');
  inet_pton(AF_INET, text.substr(0, colon).c_str(), &v4.sin_addr);
  v4.sin_port = htons(static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1))));
  return out;
}

// Refusals the endpoint reported, as they came.
struct Reported {
  // Guards `texts`, which the endpoint's callback fills while the test thread waits or reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  void attach(p2p::Endpoint& ep) {
    ep.on_failed_handshake([this](const std::string& t) {
      std::lock_guard lock(mu);
      texts.push_back(t);
      cv.notify_all();
    });
  }
  // Gives the count at the moment of waking: more than `n` when several reports came together,
  // fewer when the limit ran out. The predicate is checked before sleeping, so reports that came
  // before the call count too.
  std::size_t wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return texts.size() >= n; });
    return texts.size();
  }
};

TEST(P2pHostile, HalfOpenHandshakesAreCappedAndTheOldestGiveWay) {
  p2p::Options o;
  o.max_half_open = 8;
  auto server = hostile_bind(o);
  auto client = hostile_bind();
  ASSERT_TRUE(server && client);
  Reported reported;
  reported.attach(*server);
  vumo::hostile::InitialFlood flood(socket_of(*server));
  // 100 handshakes against a cap of 8 leave at least 100 - 8 = 92 to be pushed out, the number
  // waited for below.
  ASSERT_EQ(flood.start(100), 100);
  flood.answer_retries(300ms);
  // Never more than the cap hold a slot, and every one pushed out is reported.
  EXPECT_LE(server->incoming_count(), 8u);
  EXPECT_GE(reported.wait_for(92, 3s), 92u);
  {
    // Further reports may still be appended, so even reading the first one needs the lock.
    std::lock_guard lock(reported.mu);
    EXPECT_EQ(reported.texts.front(), "the handshake was pushed out by newer ones before it finished");
  }
  // A good peer still gets through, although the flood holds every half-open slot.
  // The accepted connection is held until the client is through: dropping it at once would close
  // it before the client has seen the handshake confirmed.
  auto served = std::async(std::launch::async, [&] { return server->accept({}, 5s); });
  auto conn = client->connect(hostile_address_of(*server), kHostileAlpn);
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error());
  EXPECT_TRUE(served.get().has_value());
}

TEST(P2pHostile, AnIncomingConnectionWithoutAStreamIsClosed) {
  p2p::Options o;
  // Short enough to run out during the test, and repeated word for word in the close text expected
  // below.
  o.first_stream_timeout = 500ms;
  auto server = hostile_bind(o);
  auto client = hostile_bind();
  ASSERT_TRUE(server && client);
  auto conn = client->connect(hostile_address_of(*server), kHostileAlpn);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto in = server->accept({}, 2s);
  ASSERT_TRUE(in.has_value());
  const auto started = std::chrono::steady_clock::now();
  // Blocks until a stream comes or the connection closes. The client opens none, so it is the
  // closing that ends this call.
  auto s = in->accept_stream();
  EXPECT_FALSE(s.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(in->close_info().text, "no stream came within 500 ms");
  // The slot is free although `in` is still held: closing gives it back, not letting go of the
  // handle.
  EXPECT_EQ(server->incoming_count(), 0u);
  // One that opens a stream at once is served however long it then takes.
  auto second = client->connect(hostile_address_of(*server), kHostileAlpn);
  ASSERT_TRUE(second.has_value()) << second.error();
  auto out = second->open_stream();
  ASSERT_TRUE(out.has_value());
  // Opening a QUIC stream sends nothing by itself. The peer learns of it from the first frame, so
  // one byte is written to meet the 500 ms bound.
  ASSERT_TRUE(out->write_all(std::string_view("a")));
  auto in2 = server->accept({}, 2s);
  ASSERT_TRUE(in2.has_value());
  auto s2 = in2->accept_stream();
  ASSERT_TRUE(s2.has_value()) << s2.error();
  // Twice the first-stream bound. The connection must outlast it, since that bound covers the
  // arrival of the stream and not its length.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(out->finish());
  auto body = s2->read_to_end(64);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->size(), 1u);
}

TEST(P2pHostile, OneIncomingStreamAtATimeWithItsCreditRenewed) {
  p2p::Options o;
  // Bounds the client's wait for stream credit, so each refused second open_stream costs half a
  // second.
  o.wait_timeout = 500ms;
  auto server = hostile_bind();
  auto client = hostile_bind(o);
  ASSERT_TRUE(server && client);
  auto conn = client->connect(hostile_address_of(*server), kHostileAlpn);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto in = server->accept({}, 2s);
  ASSERT_TRUE(in.has_value());
  // One round would pass on the initial credit alone. The later rounds can open a stream only if
  // the credit came back after the one before closed.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto first = conn->open_stream();
    ASSERT_TRUE(first.has_value()) << first.error();
    // finish ends the client's direction only. The stream stays open until the server has ended
    // its own, so it still uses up the credit.
    ASSERT_TRUE(first->write_all(std::string_view("one")) && first->finish());
    // A second one waits for the first to close.
    auto second = conn->open_stream();
    EXPECT_FALSE(second.has_value());
    auto s = in->accept_stream();
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_TRUE(s->read_to_end(64));
    ASSERT_TRUE(s->finish(std::string_view("ok")));
    // Reading to the end completes the stream on the client's side as well, before the next round
    // asks for a new one.
    auto answer = first->read_to_end(64);
    ASSERT_TRUE(answer.has_value()) << answer.error();
  }
}

TEST(P2pHostile, RefusedHandshakesAreReportedWithTheirReason) {
  struct Case {
    const char* name;
    p2p::CertificateKind cert;
    const char* alpn;
  } cases[] = {
      {"no certificate", p2p::CertificateKind::None, kHostileAlpn},
      {"an RSA certificate", p2p::CertificateKind::Rsa, kHostileAlpn},
      {"another protocol", p2p::CertificateKind::Ed25519, "vumo/other/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the single report waited for below belongs to this case and
    // not to the one before.
    auto server = hostile_bind();
    p2p::Seed seed;
    randombytes_buf(seed.data(), seed.size());
    p2p::Options o;
    o.certificate = c.cert;
    o.handshake_timeout = 2s;
    // Bound directly because hostile_bind offers one fixed protocol, while the last case needs a
    // client that offers another.
    auto client = p2p::Endpoint::bind(seed, {c.alpn}, {"127.0.0.1:0"}, o);
    ASSERT_TRUE(server && client);
    Reported reported;
    reported.attach(*server);
    auto conn = (*client)->connect(hostile_address_of(*server), c.alpn);
    // In TLS 1.3 a client can complete its side before the server has judged its certificate, so a
    // connect that succeeds is tolerated. What counts is the server's report.
    if (conn) (void)conn->open_stream();
    ASSERT_EQ(reported.wait_for(1, 3s), 1u);
    std::lock_guard lock(reported.mu);
    EXPECT_FALSE(reported.texts[0].empty());
    EXPECT_EQ(server->incoming_count(), 0u);
  }
}

// A plain UDP socket on loopback, for packets no QUIC stack would write.
struct RawSocket {
  // Initialised before the constructor body runs, which binds it. The port stays 0 there, so the
  // kernel picks one and address() has to ask for it.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  RawSocket() {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~RawSocket() { ::close(fd); }
  // The destructor closes `fd`, so a copy would close the same descriptor twice.
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  std::string address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  void send_to(const std::vector<std::uint8_t>& p, const sockaddr_storage& to) const {
    ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
  }
  // What came within `d`, with where the first one came from.
  std::vector<std::vector<std::uint8_t>> receive(std::chrono::milliseconds d, sockaddr_storage* from = nullptr) const {
    std::vector<std::vector<std::uint8_t>> out;
    // Listens for the whole of `d` even after a packet has come. This lets the tests count answers
    // exactly, and it makes every call cost the full time.
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // Slices of 20 ms keep the overrun past `end` small. A timeout and an interrupted poll are
      // treated alike: look at the clock again.
      if (::poll(&p, 1, 20) <= 0) continue;
      // Larger than any UDP payload, so no datagram is cut short and its size can be compared.
      std::uint8_t buf[65536];
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      // Linux can report a socket readable and then drop the datagram, for instance on a bad
      // checksum. Without MSG_DONTWAIT the read could then block past `end`.
      const auto n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
      if (n <= 0) continue;
      if (from && out.empty()) *from = sa;
      out.emplace_back(buf, buf + n);
    }
    return out;
  }
};

std::uint32_t be32(const std::uint8_t* p) {
  // The bytes are widened before shifting, because a first byte of 0x80 or more shifted by 24
  // would not fit a signed int. The caller guarantees four readable bytes.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A long-header packet of `size` bytes: first byte, version, the connection ids, then filler.
std::vector<std::uint8_t> long_packet(std::uint8_t first, std::uint32_t version, const std::vector<std::uint8_t>& dcid,
                                      const std::vector<std::uint8_t>& scid, std::size_t size) {
  std::vector<std::uint8_t> p = {first, static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
                                 static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
  p.push_back(static_cast<std::uint8_t>(dcid.size()));
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.push_back(static_cast<std::uint8_t>(scid.size()));
  // With ids of 8 and 5 bytes the header takes 1 + 4 + 1 + 8 + 1 + 5 = 20 bytes, and the filler
  // starts at index 20. A `size` below the header length cuts nothing off.
  p.insert(p.end(), scid.begin(), scid.end());
  while (p.size() < size) p.push_back(static_cast<std::uint8_t>(p.size()));
  return p;
}

// The parts of a Version Negotiation packet; none when it is not one.
struct VersionNegotiation {
  std::vector<std::uint8_t> dcid, scid;
  std::vector<std::uint32_t> versions;
};
std::optional<VersionNegotiation> read_vn(const std::vector<std::uint8_t>& p) {
  // Seven bytes are the least possible: the first byte, four of version and two id lengths. The
  // high bit marks a long header, and version 0 marks Version Negotiation.
  if (p.size() < 7 || !(p[0] & 0x80) || be32(&p[1]) != 0) return std::nullopt;
  VersionNegotiation vn;
  std::size_t at = 5;
  const std::size_t dl = p[at++];
  // The extra byte is the length of the second id, which is read right after the first one.
  if (p.size() < at + dl + 1) return std::nullopt;
  vn.dcid.assign(p.begin() + static_cast<long>(at), p.begin() + static_cast<long>(at + dl));
  at += dl;
  const std::size_t sl = p[at++];
  // What remains must divide into whole four-byte versions. An answer with ids of 5 and 8 bytes
  // and one version is 1 + 4 + 1 + 5 + 1 + 8 + 4 = 24 bytes.
  if (p.size() < at + sl || (p.size() - at - sl) % 4 != 0) return std::nullopt;
  vn.scid.assign(p.begin() + static_cast<long>(at), p.begin() + static_cast<long>(at + sl));
  for (at += sl; at < p.size(); at += 4) vn.versions.push_back(be32(&p[at]));
  return vn;
}

TEST(P2pVersions, OtherVersionsGetOneVersionNegotiationListingOnlyV1) {
  auto server = hostile_bind();
  ASSERT_TRUE(server);
  const auto to = socket_of(*server);
  // The ids differ in length and content, so an answer that failed to swap them would be noticed.
  const std::vector<std::uint8_t> dcid = {1, 2, 3, 4, 5, 6, 7, 8}, scid = {9, 10, 11, 12, 13};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
  } cases[] = {
      {"an unknown version", long_packet(0xc0, 0x1a2a3a4a, dcid, scid, 1200)},
      {"QUIC v2 only", long_packet(0xd0, 0x6b3343cf, dcid, scid, 1200)},
      {"connection ids longer than v1 allows", long_packet(0xc0, 0x0a0a0a0a, std::vector<std::uint8_t>(40, 7), scid, 1300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new socket, and so a new port, for each case: an answer that comes late cannot be counted
    // for the next one.
    RawSocket peer;
    // One answer per datagram, no more.
    for (int i = 0; i < 3; ++i) peer.send_to(c.packet, to);
    const auto got = peer.receive(500ms);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& p : got) {
      const auto vn = read_vn(p);
      ASSERT_TRUE(vn);
      EXPECT_EQ(vn->dcid, scid);
      // Byte 5 holds the length of the destination id and the id starts at byte 6. It must come
      // back whole, even at 40 bytes where v1 stops at 20.
      EXPECT_EQ(vn->scid, std::vector<std::uint8_t>(c.packet.begin() + 6, c.packet.begin() + 6 + c.packet[5]));
      EXPECT_EQ(vn->versions, std::vector<std::uint32_t>{NGTCP2_PROTO_VER_V1});
      // The answer is smaller than what provoked it, so a forged source address gains nothing by
      // it.
      EXPECT_LT(p.size(), c.packet.size());
    }
  }
  // A datagram under 1,200 bytes could be used to amplify: it gets nothing.
  RawSocket peer;
  // One byte below the 1,200 limit, with an unknown version and then with a draft one.
  peer.send_to(long_packet(0xc0, 0x1a2a3a4a, dcid, scid, 1199), to);
  peer.send_to(long_packet(0xc0, NGTCP2_PROTO_VER_DRAFT_MIN, dcid, scid, 1199), to);
  EXPECT_TRUE(peer.receive(300ms).empty());
  EXPECT_EQ(server->incoming_count(), 0u);
}

TEST(P2pVersions, DraftInitialsGetVersionNegotiationAndNoConnection) {
  for (const std::uint32_t draft : {NGTCP2_PROTO_VER_DRAFT_MIN, NGTCP2_PROTO_VER_DRAFT_MAX, NGTCP2_PROTO_VER_V2_DRAFT}) {
    SCOPED_TRACE(draft);
    auto server = hostile_bind();
    ASSERT_TRUE(server);
    vumo::hostile::InitialFlood flood(socket_of(*server), draft);
    ASSERT_EQ(flood.start(1), 1);
    const auto got = flood.collect(500ms);
    ASSERT_EQ(got.size(), 1u);
    const auto vn = read_vn(got[0]);
    ASSERT_TRUE(vn);
    EXPECT_EQ(vn->versions, std::vector<std::uint32_t>{NGTCP2_PROTO_VER_V1});
    EXPECT_EQ(server->incoming_count(), 0u);
    // Neither a slot nor a queued connection may come of a draft Initial, so accept has to run out
    // its 100 ms.
    EXPECT_FALSE(server->accept({}, 100ms).has_value());
  }
}

TEST(P2pVersions, TheDiallerOffersV1AndAVersionNegotiationWithoutItIsUnreachable) {
  auto client = hostile_bind();
  ASSERT_TRUE(client);
  RawSocket fake;
  p2p::Seed seed;
  randombytes_buf(seed.data(), seed.size());
  const p2p::PeerAddress peer{p2p::endpoint_id_of(seed), {fake.address()}, {}};
  // connect blocks until the dial is decided, so it runs on another thread while this one plays
  // the peer.
  auto dialled = std::async(std::launch::async, [&] { return client->connect(peer, kHostileAlpn); });
  sockaddr_storage from{};
  // Collects for a full second, so retransmissions may be among the packets. The first is the one
  // used, and `from` is where the answer has to go.
  const auto initial = fake.receive(1s, &from);
  ASSERT_FALSE(initial.empty());
  const auto& p = initial.front();
  ASSERT_GE(p.size(), 7u);
  EXPECT_EQ(be32(&p[1]), NGTCP2_PROTO_VER_V1);
  const std::vector<std::uint8_t> dcid(p.begin() + 6, p.begin() + 6 + p[5]);
  // The second length byte follows the first id: an 18-byte destination id puts it at 6 + 18 = 24.
  const std::size_t sl_at = 6 + p[5];
  const std::vector<std::uint8_t> scid(p.begin() + static_cast<long>(sl_at + 1),
                                       p.begin() + static_cast<long>(sl_at + 1 + p[sl_at]));
  std::uint8_t vn[256];
  // v1 must not be listed: a client has to ignore a Version Negotiation packet that offers the
  // version it is already using.
  const std::uint32_t others[] = {NGTCP2_PROTO_VER_DRAFT_MAX, 0x6b3343cf};
  // The ids go in swapped, the dialler's source id as the destination. QUIC clients drop a
  // negotiation packet whose ids do not match their own Initial.
  const auto n = ngtcp2_pkt_write_version_negotiation(vn, sizeof vn, 0x40, scid.data(), scid.size(), dcid.data(),
                                                      dcid.size(), others, 2);
  ASSERT_GT(n, 0);
  fake.send_to(std::vector<std::uint8_t>(vn, vn + n), from);
  const auto started = std::chrono::steady_clock::now();
  auto conn = dialled.get();
  ASSERT_FALSE(conn.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_NE(conn.error().find(fake.address() + ": the peer does not speak QUIC v1"), std::string::npos) << conn.error();
}

TEST(P2pCloses, TheLayersOwnClosesReachThePeerWithCodeAndReason) {
  // Starts before the endpoints exist. Both live in this process, so one capture holds the
  // server's closing lines and the client's lines about the same closes.
  vumo::test::LogCapture logs;
  p2p::Options o;
  o.first_stream_timeout = 300ms;
  auto server = hostile_bind(o);
  auto client = hostile_bind();
  ASSERT_TRUE(server && client);
  // No stream in time.
  auto conn = client->connect(hostile_address_of(*server), kHostileAlpn);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto in = server->accept({}, 2s);
  ASSERT_TRUE(in.has_value());
  auto info = conn->wait_closed();
  // The kind is told from the receiving side: the server closed with an application code, so the
  // client sees Application.
  EXPECT_EQ(info.kind, p2p::CloseInfo::Kind::Application) << info.text;
  EXPECT_EQ(info.code, p2p::kCloseNoStream);
  EXPECT_EQ(info.reason, "no stream came in time");
  // The local text names the bound in milliseconds, while the reason sent to the peer says only
  // that no stream came in time.
  EXPECT_EQ(in->close_info().text, "no stream came within 300 ms");
  // The endpoint shutting down.
  auto second = client->connect(hostile_address_of(*server), kHostileAlpn);
  ASSERT_TRUE(second.has_value()) << second.error();
  auto in2 = server->accept({}, 2s);
  ASSERT_TRUE(in2.has_value());
  // Closing the endpoint closes the connections it still has, so `second` ends although nobody
  // touched `in2`.
  server->close();
  info = second->wait_closed();
  EXPECT_EQ(info.kind, p2p::CloseInfo::Kind::Application) << info.text;
  EXPECT_EQ(info.code, p2p::kCloseShuttingDown);
  EXPECT_EQ(info.reason, "shutting down");
  EXPECT_EQ(in2->close_info().text, "the endpoint was closed");
  // Both sides said so at DEBUG.
  std::vector<std::string> said;
  for (const auto& r : logs.records())
    if (r.target == "vumo_p2p" && r.level == vumo::core::LogLevel::Debug) said.push_back(r.message + " " + r.fields);
  for (const char* want : {"closing a connection code=1", "the peer closed the connection code=1",
                           "closing a connection code=2", "the peer closed the connection code=2"}) {
    bool found = false;
    // Compares the beginning of each line, so further fields may follow the code. Code 1 comes
    // from the missing stream and code 2 from the shutdown.
    for (const auto& line : said) found = found || line.starts_with(want);
    EXPECT_TRUE(found) << want;
  }
}

}  // namespace
