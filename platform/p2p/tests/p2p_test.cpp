// Endpoints on real loopback UDP: identities, streams, closing, refusals and bounds.

#include <gtest/gtest.h>
#include <sodium.h>

#include <future>
#include <thread>

#include "vumo/platform/p2p.hpp"

namespace {

using namespace std::chrono_literals;
using vumo::p2p::Bytes;
using vumo::p2p::CertificateKind;
using vumo::p2p::CloseInfo;
using vumo::p2p::Connection;
using vumo::p2p::Endpoint;
using vumo::p2p::EndpointId;
using vumo::p2p::Options;
using vumo::p2p::PeerAddress;
using vumo::p2p::Seed;

constexpr const char* kAlpn = "vumo/dm/1";

Seed random_seed() {
  Seed s;
  randombytes_buf(s.data(), s.size());
  return s;
}

Options quick() {
  Options o;
  o.handshake_timeout = 1500ms;
  o.idle_timeout = 2000ms;
  o.wait_timeout = 2000ms;
  return o;
}

struct Family {
  const char* name;
  const char* bind;
};
const Family kFamilies[] = {{"v4", "127.0.0.1:0"}, {"v6", "[::1]:0"}};

std::shared_ptr<Endpoint> bind_or_die(const char* address, Options options = quick(), Seed seed = random_seed(),
                                      std::vector<std::string> alpns = {kAlpn}) {
  auto ep = Endpoint::bind(seed, std::move(alpns), {address}, std::move(options));
  EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error());
  return ep ? *ep : nullptr;
}

PeerAddress address_of(const Endpoint& ep) { return PeerAddress{ep.id(), ep.local_addresses(), {}}; }

Bytes request_of(std::size_t body) {
  Bytes out(4 + body);
  out[0] = static_cast<std::uint8_t>(body >> 24);
  out[1] = static_cast<std::uint8_t>(body >> 16);
  out[2] = static_cast<std::uint8_t>(body >> 8);
  out[3] = static_cast<std::uint8_t>(body);
  for (std::size_t i = 0; i < body; ++i) out[4 + i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(P2pExchange, BothSidesSeeEachOthersIdAndALargeRequestCrosses) {
  for (const auto& family : kFamilies) {
    SCOPED_TRACE(family.name);
    auto server = bind_or_die(family.bind);
    auto client = bind_or_die(family.bind);
    ASSERT_TRUE(server && client);
    const Bytes request = request_of(262'144);

    auto served = std::async(std::launch::async, [&]() -> std::string {
      auto conn = server->accept({}, 5s);
      if (!conn) return "no connection";
      if (conn->remote_id() != client->id()) return "wrong remote id";
      if (conn->alpn() != kAlpn) return "wrong protocol " + conn->alpn();
      auto stream = conn->accept_stream();
      if (!stream) return stream.error();
      auto prefix = stream->read_exact(4);
      if (!prefix) return prefix.error();
      const std::size_t n = (std::size_t{(*prefix)[0]} << 24) | ((*prefix)[1] << 16) | ((*prefix)[2] << 8) | (*prefix)[3];
      auto body = stream->read_to_end(n);
      if (!body) return body.error();
      Bytes whole = *prefix;
      whole.insert(whole.end(), body->begin(), body->end());
      if (whole != request) return "the request arrived changed";
      if (auto w = stream->write_all(std::string_view("ok")); !w) return w.error();
      if (auto f = stream->finish(); !f) return f.error();
      const CloseInfo info = conn->wait_closed();
      if (info.kind != CloseInfo::Kind::Application) return "closed otherwise: " + info.text;
      return "closed " + std::to_string(info.code) + " " + info.reason;
    });

    auto conn = client->connect(address_of(*server), kAlpn);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_EQ(conn->remote_id(), server->id());
    auto stream = conn->open_stream();
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_TRUE(stream->write_all(std::span<const std::uint8_t>(request.data(), 4)));
    ASSERT_TRUE(stream->write_all(std::span<const std::uint8_t>(request.data() + 4, request.size() - 4)));
    ASSERT_TRUE(stream->finish());
    auto answer = stream->read_to_end(64);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(text_of(*answer), "ok");
    conn->close(0, "done");
    EXPECT_EQ(served.get(), "closed 0 done");
  }
}

}  // namespace
