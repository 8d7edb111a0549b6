// Endpoints on real loopback UDP: identities, streams, closing, refusals and bounds.

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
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

// Shorter than the 10 s and 30 s defaults, so tests that wait for a failure end soon. Tests that
// measure a timeout compute their limits from these values, so a change here moves them along.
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

// Default arguments are evaluated at each call, so every endpoint bound without a seed gets an id
// of its own. A failed bind is recorded and gives null, which the callers check.
std::shared_ptr<Endpoint> bind_or_die(const char* address, Options options = quick(), Seed seed = random_seed(),
                                      std::vector<std::string> alpns = {kAlpn}) {
  auto ep = Endpoint::bind(seed, std::move(alpns), {address}, std::move(options));
  EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error());
  return ep ? *ep : nullptr;
}

PeerAddress address_of(const Endpoint& ep) { return PeerAddress{ep.id(), ep.local_addresses(), {}}; }

Bytes request_of(std::size_t body) {
  // A four-byte big-endian length, then the body: 262,144 is 0x00040000, so the prefix reads 00 04
  // 00 00. The whole is 4 bytes longer than `body`.
  Bytes out(4 + body);
  out[0] = static_cast<std::uint8_t>(body >> 24);
  out[1] = static_cast<std::uint8_t>(body >> 16);
  out[2] = static_cast<std::uint8_t>(body >> 8);
  out[3] = static_cast<std::uint8_t>(body);
  // The bytes run 7, 38, 69 and so on, and repeat after 256. A lost, doubled or shifted piece
  // therefore changes the content unless it is a multiple of 256 bytes long.
  for (std::size_t i = 0; i < body; ++i) out[4 + i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(P2pExchange, BothSidesSeeEachOthersIdAndALargeRequestCrosses) {
  for (const auto& family : kFamilies) {
    SCOPED_TRACE(family.name);
    // The default bounds and windows, as an application binds.
    auto server = bind_or_die(family.bind, Options{});
    auto client = bind_or_die(family.bind, Options{});
    ASSERT_TRUE(server && client);
    const Bytes request = request_of(262'144);

    // The server side returns what went wrong as text. The gtest ASSERT macros need a void
    // function, so the main thread compares the text at the end.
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
      // The limit is the announced length itself, so a single byte beyond it would make this read
      // fail.
      auto body = stream->read_to_end(n);
      if (!body) return body.error();
      Bytes whole = *prefix;
      whole.insert(whole.end(), body->begin(), body->end());
      if (whole != request) return "the request arrived changed";
      if (auto w = stream->write_all(std::string_view("ok")); !w) return w.error();
      if (auto f = stream->finish(); !f) return f.error();
      // The server stays until the client has closed: letting go of `conn` right after finish
      // would close the connection, perhaps before the answer was read.
      const CloseInfo info = conn->wait_closed();
      if (info.kind != CloseInfo::Kind::Application) return "closed otherwise: " + info.text;
      return "closed " + std::to_string(info.code) + " " + info.reason;
    });

    auto conn = client->connect(address_of(*server), kAlpn);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_EQ(conn->remote_id(), server->id());
    auto stream = conn->open_stream();
    ASSERT_TRUE(stream.has_value()) << stream.error();
    // Prefix and body are written apart. A stream has no message borders, so the server's reads
    // need not match these two writes.
    ASSERT_TRUE(stream->write_all(std::span<const std::uint8_t>(request.data(), 4)));
    ASSERT_TRUE(stream->write_all(std::span<const std::uint8_t>(request.data() + 4, request.size() - 4)));
    // Without the end mark the server's read_to_end would wait on, even with the whole body
    // received.
    ASSERT_TRUE(stream->finish());
    auto answer = stream->read_to_end(64);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(text_of(*answer), "ok");
    // Sent after the answer is in. Code and reason travel to the server, whose wait_closed turns
    // them into the text compared next.
    conn->close(0, "done");
    EXPECT_EQ(served.get(), "closed 0 done");
  }
}

// Each case: who presents what, who asks for what; no connection may come of it on either side.
TEST(P2pRefusal, NoConnectionAndTheListenerYieldsNone) {
  struct Case {
    const char* name;
    bool wrong_id;
    const char* alpn;
    CertificateKind client_cert;
    CertificateKind server_cert;
    const char* client_error;  // part of the dialler's error text
  };
  // The error text shows which side refused. A bad server certificate or a wrong id is found by
  // the dialler itself, while a bad client certificate or protocol is refused by the server and
  // reported back.
  const Case cases[] = {
      {"dialled another id", true, kAlpn, CertificateKind::Ed25519, CertificateKind::Ed25519,
       "not the id that was dialled"},
      {"another protocol", false, "vumo/dm/2", CertificateKind::Ed25519, CertificateKind::Ed25519,
       "refused the handshake"},
      {"no client certificate", false, kAlpn, CertificateKind::None, CertificateKind::Ed25519, "refused the handshake"},
      {"RSA client certificate", false, kAlpn, CertificateKind::Rsa, CertificateKind::Ed25519, "refused the handshake"},
      {"ECDSA client certificate", false, kAlpn, CertificateKind::Ecdsa, CertificateKind::Ed25519,
       "refused the handshake"},
      {"RSA server certificate", false, kAlpn, CertificateKind::Ed25519, CertificateKind::Rsa,
       "does not hold an Ed25519 key"},
      {"ECDSA server certificate", false, kAlpn, CertificateKind::Ed25519, CertificateKind::Ecdsa,
       "does not hold an Ed25519 key"},
  };
  for (const auto& family : kFamilies) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(family.name) + ": " + c.name);
      Options server_options = quick(), client_options = quick();
      server_options.certificate = c.server_cert;
      client_options.certificate = c.client_cert;
      auto server = bind_or_die(family.bind, server_options);
      auto client = bind_or_die(family.bind, client_options);
      ASSERT_TRUE(server && client);
      PeerAddress to = address_of(*server);
      // The address stays right and only the id is replaced, so a server does answer and its
      // certificate is what fails the check.
      if (c.wrong_id) to.id = vumo::p2p::endpoint_id_of(random_seed());
      const auto started = std::chrono::steady_clock::now();
      auto conn = client->connect(to, c.alpn);
      ASSERT_FALSE(conn.has_value()) << c.name;
      EXPECT_NE(conn.error().find(c.client_error), std::string::npos) << conn.error();
      // Refused in the handshake, not by waiting out the bound.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
      // The listener must not have queued anything either, which takes the full 300 ms to
      // establish.
      EXPECT_FALSE(server->accept({}, 300ms).has_value());
      EXPECT_EQ(server->incoming_count(), 0u);
      // A request that leaves with the handshake fails the same way, and reaches nobody.
      const auto asked = std::chrono::steady_clock::now();
      auto answered = client->request(to, c.alpn, request_of(1020), 64);
      ASSERT_FALSE(answered.has_value()) << c.name;
      // `connected` tells a failed dial from a failure after it. False here means the peer's
      // application cannot have seen the request.
      EXPECT_FALSE(answered.error().connected);
      EXPECT_TRUE(answered.error().text.starts_with("cannot connect to ")) << answered.error().text;
      EXPECT_NE(answered.error().text.find(c.client_error), std::string::npos) << answered.error().text;
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 1000ms);
      EXPECT_FALSE(server->accept({}, 300ms).has_value());
      EXPECT_EQ(server->incoming_count(), 0u);
    }
  }
}

// A request carries its bytes on the first stream of a fresh connection and gives the answer;
// what the peer did after taking the handshake reads as a failure after connecting.
TEST(P2pRequest, TheAnswerOrWhyThereIsNone) {
  struct Case {
    const char* name;
    std::size_t body;
    const char* answer;  // what the server ends its side with; nullptr: it closes with 9 "no"
    std::size_t limit;
    const char* failure;  // part of the failure text; nullptr: answered
  };
  // In the fourth case the server sends 10 bytes against a limit of 9, one too many. The empty
  // answer is a success: a stream that ends at once is not the same as none.
  const Case cases[] = {
      {"a short request", 1020, "ok", 64, nullptr},
      {"a request larger than a packet burst", 262'144, "ok", 64, nullptr},
      {"an empty answer", 10, "", 64, nullptr},
      {"an answer over the limit", 10, "0123456789", 9, "the stream carried more than 9 bytes"},
      {"the peer closes without answering", 10, nullptr, 64, "the peer closed the connection (code 9: no)"},
  };
  for (const auto& family : kFamilies) {
    auto server = bind_or_die(family.bind);
    auto client = bind_or_die(family.bind);
    ASSERT_TRUE(server && client);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(family.name) + ": " + c.name);
      const Bytes request = request_of(c.body);
      auto served = std::async(std::launch::async, [&]() -> std::string {
        auto conn = server->accept({}, 5s);
        if (!conn) return "no connection";
        if (conn->remote_id() != client->id()) return "wrong remote id";
        auto stream = conn->accept_stream();
        if (!stream) return stream.error();
        // 1 MiB, well above the largest request of 262,148 bytes, so the server's limit plays no
        // part in any case.
        auto got = stream->read_to_end(1 << 20);
        if (!got) return got.error();
        if (*got != request) return "the request arrived changed";
        if (!c.answer) {
          conn->close(9, "no");
          return "closed";
        }
        if (auto f = stream->finish(std::string_view(c.answer)); !f) return f.error();
        // Waits for the client to close, so that dropping the handle does not cut off the answer
        // on its way.
        const CloseInfo info = conn->wait_closed();
        return "closed " + std::to_string(info.code) + " " + info.reason;
      });
      auto answered = client->request(address_of(*server), kAlpn, request, c.limit);
      if (c.failure) {
        ASSERT_FALSE(answered.has_value());
        // The peer had taken the handshake, so the request may have been acted on although no
        // answer came.
        EXPECT_TRUE(answered.error().connected);
        EXPECT_NE(answered.error().text.find(c.failure), std::string::npos) << answered.error().text;
        // After an answer over its limit the client lets the connection go without giving a code
        // or a reason. The server then sees code 0 and an empty reason, which leaves the space at
        // the end.
        EXPECT_EQ(served.get(), c.answer ? "closed 0 " : "closed");
      } else {
        ASSERT_TRUE(answered.has_value()) << answered.error().text;
        EXPECT_EQ(text_of(answered->answer), c.answer);
        // The connection comes back open together with the answer, and the caller is the one to
        // close it.
        EXPECT_EQ(answered->connection.remote_id(), server->id());
        answered->connection.close(0, "done");
        EXPECT_EQ(served.get(), "closed 0 done");
      }
    }
  }
}

TEST(P2pRequest, WithoutAddressOrRequestItFailsAtOnceAndASilentAddressWithinTheBound) {
  auto client = bind_or_die("127.0.0.1:0");
  ASSERT_TRUE(client);
  const EndpointId someone = vumo::p2p::endpoint_id_of(random_seed());
  auto none = client->request(PeerAddress{someone, {}, {}}, kAlpn, request_of(4), 64);
  ASSERT_FALSE(none.has_value());
  EXPECT_FALSE(none.error().connected);
  EXPECT_NE(none.error().text.find("no direct address is known"), std::string::npos) << none.error().text;
  // The address is well formed, so the empty request is what has to be refused. No server is
  // needed for this.
  auto empty = client->request(PeerAddress{someone, {"127.0.0.1:9"}, {}}, kAlpn, {}, 64);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, "no request to send");
  // An address where nobody answers any more.
  auto silent = bind_or_die("127.0.0.1:0");
  ASSERT_TRUE(silent);
  const auto silent_address = silent->local_addresses();
  // Destroying the endpoint leaves a port that was real a moment ago and has no listener now.
  silent.reset();
  const auto started = std::chrono::steady_clock::now();
  auto quiet = client->request(PeerAddress{someone, silent_address, {}}, kAlpn, request_of(4), 64);
  ASSERT_FALSE(quiet.has_value());
  EXPECT_FALSE(quiet.error().connected);
  const auto took = std::chrono::steady_clock::now() - started;
  // With the 1,500 ms bound the failure has to come between 1,400 and 2,000 ms. A closed loopback
  // port must not end the dial early.
  EXPECT_GE(took, quick().handshake_timeout - 100ms);
  EXPECT_LT(took, quick().handshake_timeout + 500ms);
}

// Peers met before present the same certificates again; each is held to the dialled id as closely
// as the first time, and every side still sees the right id of each peer.
TEST(P2pRefusal, APeerMetBeforeIsStillHeldToTheDialledId) {
  for (const auto& family : kFamilies) {
    SCOPED_TRACE(family.name);
    auto server = bind_or_die(family.bind);
    // Two clients, so the server has two identities to keep apart when it meets each of them
    // again.
    std::shared_ptr<Endpoint> clients[] = {bind_or_die(family.bind), bind_or_die(family.bind)};
    ASSERT_TRUE(server && clients[0] && clients[1]);
    PeerAddress wrong = address_of(*server);
    // Same server and same certificate, another expected id: having accepted this certificate
    // before must not help.
    wrong.id = vumo::p2p::endpoint_id_of(random_seed());
    // The second round is the one that matters, since by then each side has already seen the
    // other's certificate.
    for (int round = 0; round < 2; ++round) {
      for (const auto& client : clients) {
        SCOPED_TRACE(round);
        auto conn = client->connect(address_of(*server), kAlpn);
        ASSERT_TRUE(conn.has_value()) << conn.error();
        EXPECT_EQ(conn->remote_id(), server->id());
        auto accepted = server->accept({}, 2000ms);
        ASSERT_TRUE(accepted.has_value());
        EXPECT_EQ(accepted->remote_id(), client->id());
        conn->close(0, "done");
        auto refused = client->connect(wrong, kAlpn);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().find("not the id that was dialled"), std::string::npos) << refused.error();
        // Also shows that the refused dial left nothing in the queue that the next round's accept
        // could take by mistake.
        EXPECT_FALSE(server->accept({}, 300ms).has_value());
      }
    }
  }
}

using std::chrono::steady_clock;

// What the server's reads give for what the client does with one stream.
TEST(P2pStreams, ReadsGiveExactlyWhatTheStreamCarried) {
  struct Case {
    const char* name;
    std::string sent;
    bool finish;          // else the client resets with code 7
    std::size_t exact;    // read first; 0 for none
    std::size_t limit;    // then read to the end under this limit
    std::string expected;  // what the reads gave, or the failure text part
  };
  // In the first case read_exact takes `abcd` and read_to_end the rest, joined as `abcd|EFGHIJ`.
  // Without a first read the text begins with the bar, so an empty stream gives just `|`.
  const Case cases[] = {
      {"prefix and body", "abcdEFGHIJ", true, 4, 100, "abcd|EFGHIJ"},
      {"exactly the limit", "abcdefghij", true, 0, 10, "|abcdefghij"},
      {"one byte over the limit", "abcdefghijk", true, 0, 10, "the stream carried more than 10 bytes"},
      {"ends before the prefix", "abc", true, 4, 10, "the stream ended after 3 of 4 bytes"},
      {"empty and finished", "", true, 0, 10, "|"},
      {"reset by the peer", "abcd", false, 0, 10, "the peer reset the stream (code 7)"},
  };
  auto server = bind_or_die("127.0.0.1:0");
  auto client = bind_or_die("127.0.0.1:0");
  ASSERT_TRUE(server && client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = client->connect(address_of(*server), kAlpn);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto in = server->accept({}, 2s);
    ASSERT_TRUE(in.has_value());
    auto out = conn->open_stream();
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->write_all(c.sent));
    if (c.finish) ASSERT_TRUE(out->finish());
    else {
      // Gives the four bytes time to arrive, so this is a reset after data and not in place of it.
      std::this_thread::sleep_for(50ms);
      out->reset(7);
    }
    auto s = in->accept_stream();
    ASSERT_TRUE(s.has_value()) << s.error();
    std::string got;
    bool failed = false;
    if (c.exact) {
      auto r = s->read_exact(c.exact);
      got = r ? text_of(*r) : r.error();
      // After a failed first read `got` holds the error text, and the second read is skipped so
      // that it cannot overwrite it.
      failed = !r;
    }
    if (!failed) {
      auto r = s->read_to_end(c.limit);
      // A failure here replaces the prefix already read: the expected text is then the error
      // alone.
      got = r ? got + "|" + text_of(*r) : r.error();
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(P2pStreams, StreamsInARowAndAtOnceAndTheCloseCodeTheyEndWith) {
  auto server = bind_or_die("[::1]:0");
  auto client = bind_or_die("[::1]:0");
  ASSERT_TRUE(server && client);
  auto conn = client->connect(address_of(*server), kAlpn);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto in = server->accept({}, 2s);
  ASSERT_TRUE(in.has_value());
  // The server echoes every stream upper-cased, one after another.
  auto echo = std::async(std::launch::async, [&] {
    int served = 0;
    // Ends when accept_stream fails, which the client's close at the end of the test brings about.
    // Until then it also waits through the pauses between streams.
    while (auto s = in->accept_stream()) {
      auto body = s->read_to_end(1 << 22);
      if (!body) break;
      for (auto& b : *body) b = static_cast<std::uint8_t>(std::toupper(b));
      if (!s->write_all(std::span<const std::uint8_t>(*body)) || !s->finish()) break;
      ++served;
    }
    // The count and the close are handed over together once the loop is done, so the main thread
    // shares no variable with it.
    return std::pair(served, in->close_info());
  });
  for (int i = 0; i < 3; ++i) {
    auto s = conn->open_stream();
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->write_all("row " + std::to_string(i)) && s->finish());
    auto r = s->read_to_end(64);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(text_of(*r), "ROW " + std::to_string(i));
  }
  // The handles are kept so that no answer is read until all four requests are sent. Each
  // upper-cased answer of 70,000 bytes has to wait for its reader without mixing with the others.
  std::vector<vumo::p2p::Stream> together;
  for (int i = 0; i < 4; ++i) {
    auto s = conn->open_stream();
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->write_all(std::string(70'000, static_cast<char>('a' + i))) && s->finish());
    together.push_back(std::move(*s));
  }
  for (int i = 0; i < 4; ++i) {
    auto r = together[i].read_to_end(1 << 20);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(text_of(*r), std::string(70'000, static_cast<char>('A' + i)));
  }
  // More than a flow-control window in one stream: the reader's credit lets it all through.
  {
    auto s = conn->open_stream();
    ASSERT_TRUE(s.has_value());
    // One and a half times the stream window, so it cannot pass in either direction unless the
    // reader's side grants more credit.
    const std::string big(3 * Options{}.stream_window / 2, 'w');
    ASSERT_TRUE(s->write_all(big) && s->finish());
    // The echo fills the window before anyone reads: reading must still let the rest come.
    std::this_thread::sleep_for(300ms);
    auto r = s->read_to_end(1 << 22);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->size(), big.size());
  }
  // Nothing is outstanding any more, so the echo thread is waiting in accept_stream, and this
  // close is what releases it.
  conn->close(42, "bye now");
  auto [served, info] = echo.get();
  // Three in a row, four together and the big one: 3 + 4 + 1 = 8.
  EXPECT_EQ(served, 8);
  EXPECT_EQ(info.kind, CloseInfo::Kind::Application);
  EXPECT_EQ(info.code, 42u);
  EXPECT_EQ(info.reason, "bye now");
  // The side that closed sees Local, while the server above sees Application for the same close.
  EXPECT_EQ(conn->close_info().kind, CloseInfo::Kind::Local);
  auto after = conn->open_stream();
  EXPECT_FALSE(after.has_value());
}

TEST(P2pBounds, DefaultsAreTheDocumentedOnes) {
  const Options o;
  EXPECT_EQ(o.handshake_timeout, 10s);
  EXPECT_EQ(o.idle_timeout, 30s);
  EXPECT_EQ(o.max_incoming, 64u);
  // A request with its four-byte prefix and a body of 262,144 bytes, 262,148 in all, must fit the
  // window without waiting for more credit.
  EXPECT_GE(o.stream_window, 4u + 262'144u);
  // A smaller connection window would hold back a single stream before its own window was used up.
  EXPECT_GE(o.connection_window, o.stream_window);
}

TEST(P2pBounds, AnIdWithoutAddressFailsAtOnceASilentAddressWithinTheHandshakeBound) {
  auto client = bind_or_die("127.0.0.1:0");
  ASSERT_TRUE(client);
  const EndpointId someone = vumo::p2p::endpoint_id_of(random_seed());

  auto started = steady_clock::now();
  // A relay is given but no direct address. The error has to mention both, so the caller learns
  // why the relay did not help.
  auto none = client->connect(PeerAddress{someone, {}, {"https://relay.example/"}}, kAlpn);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().find("no direct address"), std::string::npos) << none.error();
  EXPECT_NE(none.error().find("relays are not dialled"), std::string::npos) << none.error();
  EXPECT_LT(steady_clock::now() - started, 50ms);

  // A socket that takes packets and never answers.
  auto silent = bind_or_die("127.0.0.1:0");
  ASSERT_TRUE(silent);
  const auto silent_address = silent->local_addresses();
  silent.reset();
  started = steady_clock::now();
  auto quiet = client->connect(PeerAddress{someone, silent_address, {}}, kAlpn);
  const auto took = steady_clock::now() - started;
  ASSERT_FALSE(quiet.has_value());
  EXPECT_GE(took, quick().handshake_timeout - 100ms);
  EXPECT_LT(took, quick().handshake_timeout + 500ms);

  // Addresses are tried in order: a silent one first, then the live one, all within the bound.
  auto server = bind_or_die("127.0.0.1:0");
  ASSERT_TRUE(server);
  // The malformed entry in the middle must be passed over, not end the dial.
  PeerAddress both{server->id(), {silent_address[0], "not an address", server->local_addresses()[0]}, {}};
  started = steady_clock::now();
  // The server keeps what it accepted: a handle let go would close the connection.
  auto served = std::async(std::launch::async, [&] { return server->accept({}, 3s); });
  auto conn = client->connect(both, kAlpn);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  // The silent address comes first and must not use up the whole bound: all three share the 1,500
  // ms, with 200 ms of slack.
  EXPECT_LT(steady_clock::now() - started, quick().handshake_timeout + 200ms);
  auto accepted = served.get();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->remote_id(), client->id());
}

TEST(P2pBounds, AStopRequestEndsAWaitForAConnection) {
  auto server = bind_or_die("127.0.0.1:0");
  ASSERT_TRUE(server);
  std::stop_source stop;
  const auto started = steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] { return server->accept(stop.get_token()).has_value(); });
  // Lets the other thread reach its wait, so the stop request has to wake it rather than be found
  // on entry.
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  EXPECT_FALSE(waiting.get());
  EXPECT_LT(steady_clock::now() - started, 1s);
  // Closing the endpoint ends a wait without a bound, and every later one.
  auto later = std::async(std::launch::async, [&] { return server->accept().has_value(); });
  std::this_thread::sleep_for(50ms);
  server->close();
  EXPECT_FALSE(later.get());
  // A call made after the close has nothing to wake it later, so it must return at once instead of
  // waiting.
  EXPECT_FALSE(server->accept().has_value());
}

// The hook that lets a server call in another accepting thread: it runs for a connection that
// waits while nobody accepts, and for what a caller leaves queued, never for one a waiting
// caller takes.
TEST(P2pBounds, TheUnclaimedHookRunsOnlyForConnectionsNobodyWaitsFor) {
  auto server = bind_or_die("127.0.0.1:0");
  auto client = bind_or_die("127.0.0.1:0");
  ASSERT_TRUE(server && client);
  // Atomic because the hook runs outside the test thread, which reads the counter meanwhile.
  std::atomic<int> calls{0};
  server->on_unclaimed_connection([&] { ++calls; });
  // Polls because the hook may run slightly after connect has returned. The counter is looked at
  // once more after the deadline, so a call during the last pause is not missed.
  auto calls_reach = [&](int n) {
    for (auto until = steady_clock::now() + 2s; steady_clock::now() < until; std::this_thread::sleep_for(5ms))
      if (calls.load() >= n) return true;
    return calls.load() >= n;
  };
  std::vector<Connection> held;  // dialled connections stay open until the end

  // A caller already waiting takes the connection: no call.
  auto waiting = std::async(std::launch::async, [&] { return server->accept(); });
  // Gives accept time to be waiting before the dial. Otherwise the connection could arrive
  // unclaimed and the hook would rightly run.
  std::this_thread::sleep_for(50ms);
  auto first = client->connect(address_of(*server), kAlpn);
  ASSERT_TRUE(first.has_value()) << first.error();
  held.push_back(std::move(*first));
  auto taken = waiting.get();
  ASSERT_TRUE(taken.has_value());
  // A call that should not happen cannot be waited for, so this leaves one the time to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 0);

  // Nobody accepting: a call, and the connection waits for accept.
  auto second = client->connect(address_of(*server), kAlpn);
  ASSERT_TRUE(second.has_value()) << second.error();
  held.push_back(std::move(*second));
  EXPECT_TRUE(calls_reach(1));
  EXPECT_TRUE(server->accept(std::stop_token{}, 1s).has_value());

  // Two waiting: taking one leaves the other unclaimed, which calls again.
  for (int i = 0; i < 2; ++i) {
    auto c = client->connect(address_of(*server), kAlpn);
    ASSERT_TRUE(c.has_value()) << c.error();
    held.push_back(std::move(*c));
  }
  EXPECT_TRUE(calls_reach(2));
  // Read anew and not taken as 2, because the two connections may have caused one call or two.
  // What matters is one more after the next accept.
  const int before = calls.load();
  EXPECT_TRUE(server->accept(std::stop_token{}, 1s).has_value());
  EXPECT_TRUE(calls_reach(before + 1));
  EXPECT_TRUE(server->accept(std::stop_token{}, 1s).has_value());

  // Once the endpoint is closed, none.
  server->close();
  // The total so far is the baseline: a dial to the closed endpoint must leave it unchanged.
  const int closed_at = calls.load();
  auto late = client->connect(address_of(*server), kAlpn);
  EXPECT_FALSE(late.has_value());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), closed_at);
}

// A peer that opens no stream, or stops in the middle of a body, holds its slot only for its bound.
TEST(P2pBounds, AStalledPeerFreesItsSlotWithinItsBound) {
  struct Case {
    const char* name;
    bool writes_part;             // a stream with half a body that never ends, else no stream at all
    std::chrono::milliseconds idle, wait;
    bool server_holds;            // the server keeps its handle: only the idle bound can end it
  };
  // The bound under test is 800 ms and the other one 5,000 ms, so the time taken shows which of
  // them ended the wait.
  const Case cases[] = {
      {"no stream, wait bound", false, 5000ms, 800ms, false},
      {"half a body, wait bound", true, 5000ms, 800ms, false},
      {"no stream, idle bound", false, 800ms, 5000ms, true},
      {"half a body, idle bound", true, 800ms, 5000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = quick();
    o.idle_timeout = c.idle;
    o.wait_timeout = c.wait;
    auto server = bind_or_die("127.0.0.1:0", o);
    auto client = bind_or_die("127.0.0.1:0", o);
    ASSERT_TRUE(server && client);
    auto conn = client->connect(address_of(*server), kAlpn);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    std::optional<vumo::p2p::Stream> part;
    if (c.writes_part) {
      auto s = conn->open_stream();
      ASSERT_TRUE(s.has_value());
      const Bytes request = request_of(1000);
      // 504 bytes are the four of the prefix and 500 of the 1,000 in the body. No finish follows,
      // so the server cannot take this for a complete request.
      ASSERT_TRUE(s->write_all(std::span<const std::uint8_t>(request.data(), 504)));
      // Moved out of the block so the stream handle lives until the case is over and the peer
      // stalls instead of going away.
      part = std::move(*s);
    }
    auto accepted = server->accept({}, 2s);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(server->incoming_count(), 1u);
    const auto started = steady_clock::now();
    std::string failure;
    if (c.server_holds) {
      // The server neither reads nor lets go here, so nothing but the idle bound can end the
      // connection.
      const CloseInfo info = accepted->wait_closed();
      EXPECT_EQ(info.kind, CloseInfo::Kind::Idle) << info.text;
    } else {
      auto stream = accepted->accept_stream();
      if (stream && c.writes_part) {
        // The limit of 1,000 is not reached, and no end mark comes either, so the read waits until
        // its bound runs out.
        auto body = stream->read_to_end(1000);
        ASSERT_FALSE(body.has_value());
        failure = body.error();
      } else {
        ASSERT_EQ(stream.has_value(), c.writes_part);
        if (!stream) failure = stream.error();
      }
      EXPECT_NE(failure.find("ran out after"), std::string::npos) << failure;
      // A wait that ran out fails the call, and dropping the handle is what gives the slot back.
      accepted.reset();
    }
    const auto bound = c.server_holds ? c.idle : c.wait;
    while (server->incoming_count() != 0 && steady_clock::now() - started < bound + 1s)
      std::this_thread::sleep_for(10ms);
    const auto took = steady_clock::now() - started;
    EXPECT_EQ(server->incoming_count(), 0u);
    // The lower limit is loose because the idle time counts from the last packet, which came
    // before `started`.
    EXPECT_GE(took, bound - 300ms);
    EXPECT_LT(took, bound + 1s);
  }
}

TEST(P2pBounds, WithEveryIncomingSlotHeldTheNextIsRefusedAndTheHeldOnesStillWork) {
  Options o = quick();
  // All three bounds are long because the first connections sit idle while the rest are set up,
  // and none may be dropped before the count reaches 64.
  o.idle_timeout = 10s;
  o.wait_timeout = 5s;
  // The held connections open their streams only at the end.
  o.first_stream_timeout = 60s;
  auto server = bind_or_die("127.0.0.1:0", o);
  auto client = bind_or_die("127.0.0.1:0", o);
  ASSERT_TRUE(server && client);
  // The loop below uses the number itself. If the default changed, the test should stop here and
  // not fail in a puzzling way later.
  ASSERT_EQ(o.max_incoming, 64u);
  std::vector<Connection> outgoing, incoming;
  for (int i = 0; i < 64; ++i) {
    auto conn = client->connect(address_of(*server), kAlpn);
    ASSERT_TRUE(conn.has_value()) << i << ": " << conn.error();
    outgoing.push_back(std::move(*conn));
    // Each one is accepted before the next dial, which also pairs `incoming[i]` with `outgoing[i]`
    // for the exchange further down.
    auto in = server->accept({}, 2s);
    ASSERT_TRUE(in.has_value()) << i;
    incoming.push_back(std::move(*in));
  }
  EXPECT_EQ(server->incoming_count(), 64u);
  const auto started = steady_clock::now();
  auto refused = client->connect(address_of(*server), kAlpn);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("refused the connection"), std::string::npos) << refused.error();
  // Well below the 1,500 ms handshake bound, so this is an answer from the server and not a dial
  // that went unheard.
  EXPECT_LT(steady_clock::now() - started, 500ms);

  for (std::size_t i = 0; i < outgoing.size(); ++i) {
    // The pair is served on a second thread because both ends block on each other: the server for
    // the ping, the client for the answer.
    auto served = std::async(std::launch::async, [&, i]() -> std::string {
      auto s = incoming[i].accept_stream();
      if (!s) return s.error();
      auto body = s->read_to_end(64);
      if (!body) return body.error();
      if (!s->write_all(std::string_view("ok")) || !s->finish()) return "no answer";
      return text_of(*body);
    });
    auto s = outgoing[i].open_stream();
    ASSERT_TRUE(s.has_value()) << i;
    const std::string ping = "ping " + std::to_string(i);
    ASSERT_TRUE(s->write_all(ping) && s->finish());
    auto answer = s->read_to_end(64);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(text_of(*answer), "ok");
    EXPECT_EQ(served.get(), ping);
  }
  // A slot given back is taken again.
  outgoing.front().close(0, "done");
  // Waits until the server has seen the close. Dialling before that could still find all 64 slots
  // taken.
  EXPECT_EQ(incoming.front().wait_closed().reason, "done");
  auto again = client->connect(address_of(*server), kAlpn);
  EXPECT_TRUE(again.has_value()) << (again ? "" : again.error());
}

}  // namespace

namespace {

std::chrono::nanoseconds process_cpu_time() {
  // Counts the processor time of all threads of the process, so network threads that spin show up
  // here while sleeping ones add nothing.
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The network threads look for a peer's answer for a moment before they sleep; once every
// packet is answered they must sleep, however many connections stay open.
TEST(P2pIdle, OpenConnectionsWithNothingOutstandingLeaveTheCoresAlone) {
  Options o = quick();
  o.idle_timeout = 10s;
  auto server = bind_or_die("127.0.0.1:0", o);
  auto client = bind_or_die("127.0.0.1:0", o);
  ASSERT_TRUE(server && client);
  std::vector<Connection> outgoing, incoming;
  for (int i = 0; i < 4; ++i) {
    auto served = std::async(std::launch::async, [&]() -> std::optional<Connection> {
      auto in = server->accept({}, 2s);
      if (!in) return std::nullopt;
      auto s = in->accept_stream();
      if (!s || !s->read_to_end(64) || !s->write_all(std::string_view("ok")) || !s->finish()) return std::nullopt;
      // The connection is handed out so that it stays open: destroyed here, it would be closed and
      // there would be nothing left to watch.
      return std::move(*in);
    });
    auto answer = client->request(address_of(*server), kAlpn, request_of(16), 64);
    ASSERT_TRUE(answer.has_value()) << i << ": " << answer.error().text;
    EXPECT_EQ(text_of(answer->answer), "ok");
    // The client's ends are kept too, so four connections per endpoint stay open during the
    // measurement.
    outgoing.push_back(std::move(answer->connection));
    auto in = served.get();
    ASSERT_TRUE(in.has_value()) << i;
    incoming.push_back(std::move(*in));
  }
  // Delayed acknowledgements go out within this.
  std::this_thread::sleep_for(150ms);
  const auto before = process_cpu_time();
  // Far below the 10 s idle bound, so no connection times out while it is being measured.
  std::this_thread::sleep_for(600ms);
  const auto used = process_cpu_time() - before;
  // Two network threads kept looking would use 1,200 ms of it.
  EXPECT_LT(used, 60ms) << std::chrono::duration_cast<std::chrono::milliseconds>(used).count() << " ms";
  // Confirms that the connections were still there, so the quiet was not due to their having
  // closed.
  EXPECT_EQ(server->incoming_count(), 4u);
}

}  // namespace
