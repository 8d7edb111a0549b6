// The endpoint against hostile peers on loopback: handshakes that never finish, connections that
// never open a stream, streams beyond the one served at a time, and refused handshakes reported.

#include <gtest/gtest.h>
#include <sodium.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "initial_flood.hpp"
#include "vumo/platform/p2p.hpp"

namespace {

using namespace std::chrono_literals;
namespace p2p = vumo::p2p;

constexpr const char* kHostileAlpn = "vumo/dm/1";

std::shared_ptr<p2p::Endpoint> hostile_bind(p2p::Options o = {}, p2p::CertificateKind cert = p2p::CertificateKind::Ed25519) {
  p2p::Seed seed;
  randombytes_buf(seed.data(), seed.size());
  o.certificate = cert;
  auto ep = p2p::Endpoint::bind(seed, {kHostileAlpn}, {"127.0.0.1:0"}, o);
  EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error());
  return ep ? *ep : nullptr;
}

p2p::PeerAddress hostile_address_of(const p2p::Endpoint& ep) { return {ep.id(), ep.local_addresses(), {}}; }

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
  ASSERT_EQ(flood.start(100), 100);
  flood.answer_retries(300ms);
  // Never more than the cap hold a slot, and every one pushed out is reported.
  EXPECT_LE(server->incoming_count(), 8u);
  EXPECT_GE(reported.wait_for(92, 3s), 92u);
  {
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
  o.first_stream_timeout = 500ms;
  auto server = hostile_bind(o);
  auto client = hostile_bind();
  ASSERT_TRUE(server && client);
  auto conn = client->connect(hostile_address_of(*server), kHostileAlpn);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto in = server->accept({}, 2s);
  ASSERT_TRUE(in.has_value());
  const auto started = std::chrono::steady_clock::now();
  auto s = in->accept_stream();
  EXPECT_FALSE(s.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(in->close_info().text, "no stream came within 500 ms");
  EXPECT_EQ(server->incoming_count(), 0u);
  // One that opens a stream at once is served however long it then takes.
  auto second = client->connect(hostile_address_of(*server), kHostileAlpn);
  ASSERT_TRUE(second.has_value()) << second.error();
  auto out = second->open_stream();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->write_all(std::string_view("a")));
  auto in2 = server->accept({}, 2s);
  ASSERT_TRUE(in2.has_value());
  auto s2 = in2->accept_stream();
  ASSERT_TRUE(s2.has_value()) << s2.error();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(out->finish());
  auto body = s2->read_to_end(64);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->size(), 1u);
}

TEST(P2pHostile, OneIncomingStreamAtATimeWithItsCreditRenewed) {
  p2p::Options o;
  o.wait_timeout = 500ms;
  auto server = hostile_bind();
  auto client = hostile_bind(o);
  ASSERT_TRUE(server && client);
  auto conn = client->connect(hostile_address_of(*server), kHostileAlpn);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto in = server->accept({}, 2s);
  ASSERT_TRUE(in.has_value());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto first = conn->open_stream();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(first->write_all(std::string_view("one")) && first->finish());
    // A second one waits for the first to close.
    auto second = conn->open_stream();
    EXPECT_FALSE(second.has_value());
    auto s = in->accept_stream();
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_TRUE(s->read_to_end(64));
    ASSERT_TRUE(s->finish(std::string_view("ok")));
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
    auto server = hostile_bind();
    p2p::Seed seed;
    randombytes_buf(seed.data(), seed.size());
    p2p::Options o;
    o.certificate = c.cert;
    o.handshake_timeout = 2s;
    auto client = p2p::Endpoint::bind(seed, {c.alpn}, {"127.0.0.1:0"}, o);
    ASSERT_TRUE(server && client);
    Reported reported;
    reported.attach(*server);
    auto conn = (*client)->connect(hostile_address_of(*server), c.alpn);
    if (conn) (void)conn->open_stream();
    ASSERT_EQ(reported.wait_for(1, 3s), 1u);
    std::lock_guard lock(reported.mu);
    EXPECT_FALSE(reported.texts[0].empty());
    EXPECT_EQ(server->incoming_count(), 0u);
  }
}

}  // namespace
