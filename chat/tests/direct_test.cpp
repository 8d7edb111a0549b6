// The direct-message listener and sender on the real peer-to-peer layer over loopback, against
// dm-probe as a process of its own.

#include <gtest/gtest.h>
#include <sodium.h>

#include <mutex>
#include <thread>

#include "dm_probe_process.hpp"
#include "log_capture.hpp"
#include "vumo/chat/direct.hpp"
#include "vumo/chat/envelope.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/log.hpp"

namespace vumo::chat {
namespace {

using namespace std::chrono_literals;
using test::Probe;
using vumo::test::LogCapture;

// The messages logged under the chat library's target, in order.
std::vector<std::string> chat_lines(LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.target == "vumo_chat") out.push_back(r.message);
  return out;
}

// Gives every endpoint in these tests its own identity, so a listener and a sender in one process
// never share an id.
p2p::Seed random_seed() {
  p2p::Seed s;
  randombytes_buf(s.data(), s.size());
  return s;
}

// Port 0 lets the system pick a free port, so the address has to be asked of the endpoint
// afterwards. A failed bind is recorded as a test failure and gives null.
std::shared_ptr<p2p::Endpoint> bind_loopback() {
  auto ep = p2p::Endpoint::bind(random_seed(), {std::string(kProtocol)}, {"127.0.0.1:0"});
  EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error());
  return ep ? *ep : nullptr;
}

// A listener under test and what it queued.
struct Listener {
  // The member initializer runs before the constructor body, so the endpoint is bound by the time
  // start_listener gets it.
  std::shared_ptr<p2p::Endpoint> endpoint = bind_loopback();
  std::shared_ptr<app::EnvelopeReceiver> incoming;
  explicit Listener(ListenerOptions options = {}) { incoming = start_listener(endpoint, options); }
  ~Listener() { endpoint->close(); }
  std::string id() const { return p2p::endpoint_id_hex(endpoint->id()); }
  std::string address() const { return endpoint->direct_addresses().front(); }
  // Builds the probe's command line with one --send pair for every entry. The probe reports them
  // by position, so the first entry is stream 0 and the second is stream 1.
  std::vector<std::string> dial_args(const std::vector<std::string>& sends) const {
    std::vector<std::string> args = {"dial", "--id", id(), "--addr", address()};
    for (const auto& s : sends) {
      args.push_back("--send");
      args.push_back(s);
    }
    return args;
  }
};

std::string hex_of(std::string_view text) { return core::hex_encode(core::as_bytes(text)); }

// Big-endian, as serve_request reads it: 1000 becomes 000003e8. Tests call this directly when the
// length should differ from the body that follows.
std::string prefix_hex(std::uint32_t n) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return core::hex_encode(core::ByteView(b, 4));
}

// A stream carrying this body after its true length.
std::string framed(std::string_view body) {
  // The body {} becomes hex=000000027b7d. An empty body leaves the bare prefix.
  return "hex=" + prefix_hex(static_cast<std::uint32_t>(body.size())) + (body.empty() ? "" : hex_of(body));
}

// The closing quote and the byte count make this match a whole reply: ok gives answer "ok" (2
// bytes), which a longer reply beginning with ok would not contain.
std::string answer(std::string_view reply) {
  return "answer \"" + std::string(reply) + "\" (" + std::to_string(reply.size()) + " bytes)";
}

// Looks for a part of a line, so callers can leave out whatever else the probe prints around it.
bool has_line(const std::vector<std::string>& lines, std::string_view want) {
  for (const auto& l : lines)
    if (l.find(want) != std::string::npos) return true;
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

const std::string kValid = R"({"from":"alice","armored":"x","sent_at_ms":5})";

// One listener serves all the cases in turn, so the later ones also show that it keeps working
// after a refused request. Each case checks what the dialler saw, what was queued and what was
// logged.
TEST(DirectListener, AnswersEachRequestAsItsFramingAndBodyDeserve) {
  Listener listener;
  LogCapture logs;
  // A valid envelope padded to exactly 600 bytes. The head takes 27 bytes and the tail 17, which
  // leaves 556 fill letters. The fill is y where the other bodies carry x, so the queued item can
  // be recognised below.
  const std::string six_hundred = [] {
    std::string b = R"({"from":"alice","armored":")";
    const std::string tail = R"(","sent_at_ms":5})";
    b += std::string(600 - b.size() - tail.size(), 'y');
    return b + tail;
  }();
  ASSERT_EQ(six_hundred.size(), 600u);

  struct Case {
    std::string name;
    std::vector<std::string> sends;
    // Fewer entries here than in sends means the connection ended before the later streams were
    // answered.
    std::vector<std::string> dialler_saw;  // in order, each a part of one line
    std::vector<std::string> logged;       // vumo_chat messages
    std::size_t queued;
  };
  // The first rows test the limit rule. 262145 is one over the largest body and is refused from
  // the prefix alone. 1000 declared with 600 sent passes, because the length is an upper bound,
  // while 11 bytes after a declared 10 fail. Three bytes never complete the prefix, and that path
  // returns without logging, so no message is expected. The remaining rows test the JSON rules and
  // what happens to a second stream.
  const Case cases[] = {
      {"too large, before any body", {"hex=" + prefix_hex(262145) + ",nofinish"},
       {"stream 0 " + answer(kReplyTooLarge)}, {}, 0},
      {"longer prefix than body", {"hex=" + prefix_hex(1000) + hex_of(six_hundred)}, {"stream 0 " + answer("ok")}, {}, 1},
      {"more body than declared", {"prefix=10,fill=11"}, {"stream 0 no answer: the peer closed the connection"},
       {"could not read an envelope"}, 0},
      {"three bytes", {"hex=000000"}, {"stream 0 no answer: the peer closed the connection"}, {}, 0},
      {"from twice", {framed(R"({"from":"a","from":"b","armored":"x","sent_at_ms":5})")},
       {"stream 0 " + answer(kReplyMalformed)}, {"malformed envelope"}, 0},
      {"no sent_at_ms", {framed(R"({"from":"a","armored":"x"})")}, {"stream 0 " + answer(kReplyMalformed)},
       {"malformed envelope"}, 0},
      {"negative time", {framed(R"({"from":"a","armored":"x","sent_at_ms":-1})")},
       {"stream 0 " + answer(kReplyMalformed)}, {"malformed envelope"}, 0},
      {"fractional time", {framed(R"({"from":"a","armored":"x","sent_at_ms":1.5})")},
       {"stream 0 " + answer(kReplyMalformed)}, {"malformed envelope"}, 0},
      {"exponent time", {framed(R"({"from":"a","armored":"x","sent_at_ms":1e3})")},
       {"stream 0 " + answer(kReplyMalformed)}, {"malformed envelope"}, 0},
      {"a letter after the object", {framed(kValid + "x")}, {"stream 0 " + answer(kReplyMalformed)},
       {"malformed envelope"}, 0},
      {"invalid UTF-8", {framed("{\"from\":\"a\xff\",\"armored\":\"x\",\"sent_at_ms\":5}")},
       {"stream 0 " + answer(kReplyMalformed)}, {"malformed envelope"}, 0},
      {"trailing line feed", {framed(kValid + "\n")}, {"stream 0 " + answer("ok")}, {}, 1},
      {"unknown key", {framed(R"({"from":"a","armored":"x","sent_at_ms":5,"other":[1]})")}, {"stream 0 " + answer("ok")},
       {}, 1},
      {"null attachment", {framed(R"({"from":"a","armored":"x","sent_at_ms":5,"attachment":null})")},
       {"stream 0 " + answer("ok")}, {}, 1},
      {"array form", {framed(R"(["a","x",5,null])")}, {"stream 0 " + answer("ok")}, {}, 1},
      {"two streams in a row", {framed(kValid), framed(kValid)},
       {"stream 0 " + answer("ok"), "stream 1 " + answer("ok")}, {}, 2},
      {"nothing read after a malformed one", {framed("{}"), framed(kValid)},
       {"stream 0 " + answer(kReplyMalformed)}, {"malformed envelope"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is compared exactly below, so records of the previous case must go first.
    logs.clear();
    auto args = listener.dial_args(c.sends);
    args.insert(args.end(), {"--wait-ms", "3000"});
    Probe dialler(args);
    auto [lines, status] = dialler.finish();
    // The position only moves forward, so the wanted parts must turn up in this order. Lines
    // between them are skipped.
    std::size_t at = 0;
    for (const auto& want : c.dialler_saw) {
      while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
      EXPECT_LT(at, lines.size()) << "no line with " << want << " in order in\n" << joined(lines);
    }
    // Two requests with one expected answer is the case where the first one ends the connection,
    // so the second must get no answer.
    if (c.dialler_saw.size() == 1 && c.sends.size() == 2) {
      EXPECT_FALSE(has_line(lines, "stream 1 answer")) << joined(lines);
    }
    std::size_t queued = 0;
    std::stop_source stop;
    // Taking from an empty queue blocks, so this thread ends the drain below after 300 ms. The
    // predicate is constantly false, which makes the wait last its full time unless the thread
    // itself is asked to stop.
    std::jthread stopper([&](std::stop_token own) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, own, 300ms, [] { return false; });
      stop.request_stop();
    });
    // The ok reply is sent after the push, so an accepted envelope is already in the queue when
    // the dialler has finished.
    while (auto item = listener.incoming->next(stop.get_token())) {
      ++queued;
      EXPECT_EQ(item->envelope.armored.front(), c.name == "longer prefix than body" ? 'y' : 'x');
      // The endpoint id as hex: 64 digits for 32 bytes.
      EXPECT_EQ(item->sender_endpoint.size(), 64u);
    }
    EXPECT_EQ(queued, c.queued);
    // Compares the whole list, so an unexpected chat message fails the case as much as a missing
    // one.
    EXPECT_EQ(chat_lines(logs), c.logged);
  }
}

// The refusal reaches the peer in two ways, as the reply on the stream and as the code and reason
// of the close. An empty object is malformed because the required fields are missing.
TEST(DirectListener, AMalformedEnvelopeEndsTheConnectionWithItsCodeAndReason) {
  Listener listener;
  LogCapture logs;
  auto args = listener.dial_args({framed("{}")});
  args.insert(args.end(), {"--close", "wait", "--wait-ms", "3000"});
  Probe dialler(args);
  auto [lines, status] = dialler.finish();
  EXPECT_TRUE(has_line(lines, "stream 0 " + answer(kReplyMalformed))) << joined(lines);
  EXPECT_TRUE(has_line(lines, "connection closed by the peer: code=16 reason=\"malformed envelope\"")) << joined(lines);
  // The close is logged under the peer-to-peer target, which chat_lines leaves out, so the records
  // are searched here directly.
  bool logged = false;
  for (const auto& r : logs.records())
    if (r.target == "vumo_p2p" && r.message == "closing a connection" && r.level == core::LogLevel::Debug)
      logged = logged || r.fields.find("code=16") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Uses send_direct in place of the probe, so the sender's id is known. The queued item takes its
// endpoint from the connection and not from the envelope, whose from field is just what the sender
// wrote.
TEST(DirectListener, QueuedItemsCarryTheSendingEndpoint) {
  Listener listener;
  auto sender = bind_loopback();
  const app::Envelope envelope{"alice", "armored text", 42, std::string("attached")};
  ASSERT_TRUE(send_direct(*sender, core::PeerAddress{listener.endpoint->id(), {listener.address()}, {}}, envelope));
  // An empty stop token can never be triggered, so this would wait for as long as it takes. The
  // successful send means that the item is already there.
  auto item = listener.incoming->next({});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->envelope, envelope);
  EXPECT_EQ(item->sender_endpoint, p2p::endpoint_id_hex(sender->id()));
  sender->close();
}

// Tests both sides of the size limit through the real sender: a body of exactly kMaxEnvelopeBytes
// arrives whole, and one byte more is refused.
TEST(DirectListener, TheLargestBodyIsTaken) {
  Listener listener;
  auto sender = bind_loopback();
  app::Envelope envelope{"alice", "", 1, std::nullopt};
  // The size of everything except the armored text, 44 bytes here. The letter z needs no JSON
  // escape, so each one adds exactly one byte and 262100 of them reach 262144.
  const auto overhead = write_envelope(envelope)->size();
  envelope.armored.assign(kMaxEnvelopeBytes - overhead, 'z');
  ASSERT_EQ(write_envelope(envelope)->size(), kMaxEnvelopeBytes);
  const core::PeerAddress to{listener.endpoint->id(), {listener.address()}, {}};
  ASSERT_TRUE(send_direct(*sender, to, envelope));
  EXPECT_EQ(listener.incoming->next({})->envelope, envelope);
  envelope.armored += 'z';
  const auto refused = send_direct(*sender, to, envelope);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the message is too large (262145 bytes)");
  sender->close();
}

// Follows a full queue through three stages: filling it, a sender held until room appears, and a
// sender held until the wait runs out. The stages depend on each other, because each starts from
// the queue the one before left behind.
TEST(DirectListener, AFullQueueHoldsTheSenderThenAnswersBusyAfterTheBound) {
  ListenerOptions options;
  // Must be longer than the one-second pause below, or the held sender would be answered busy
  // before room is made.
  options.queue_wait = 3s;
  Listener listener(options);
  std::vector<std::string> sends(kQueueCapacity, framed(kValid));
  {
    Probe fill(listener.dial_args(sends));
    auto [lines, status] = fill.finish();
    // Streams count from 0, so this is the sixty-fourth envelope and the last that fits.
    EXPECT_TRUE(has_line(lines, "stream 63 " + answer("ok"))) << joined(lines);
  }
  EXPECT_EQ(listener.incoming->size(), kQueueCapacity);

  // dm-probe prints only when it ends, so what it saw is read afterwards, with the times.
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  Probe waiting(listener.dial_args({framed(R"({"from":"late","armored":"x","sent_at_ms":5})")}));
  while (listener.endpoint->incoming_count() == 0 && Clock::now() - started < 10s) std::this_thread::sleep_for(10ms);
  // The loop above ends when the connection exists, which is earlier than the envelope reaching
  // the queue. The pause gives it time to arrive and be held, so the unchanged size below means
  // something.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(listener.incoming->size(), kQueueCapacity);
  // Timed from the moment room is made: an answer sooner than queue_wait shows that taking an item
  // released the sender.
  const auto taken = Clock::now();
  ASSERT_EQ(listener.incoming->next({})->envelope.from, "alice");  // room for one
  {
    auto [lines, status] = waiting.finish();
    EXPECT_TRUE(has_line(lines, "stream 0 " + answer("ok"))) << joined(lines);
  }
  EXPECT_LT(Clock::now() - taken, options.queue_wait);

  // The late envelope took the free place, so the queue is full again. Nothing is taken this time
  // and the whole wait has to pass before the busy answer.
  const auto again = Clock::now();
  Probe refused(listener.dial_args({framed(kValid)}));
  {
    auto [lines, status] = refused.finish();
    EXPECT_TRUE(has_line(lines, "stream 0 " + answer(kReplyBusy))) << joined(lines);
  }
  EXPECT_GE(Clock::now() - again, options.queue_wait);
  // Nothing was queued for it: the late one is last.
  std::string last;
  // One of the first batch was taken, so 63 of them come out before the late one in place 64.
  // Taking more than kQueueCapacity would block.
  for (std::size_t i = 0; i < kQueueCapacity; ++i) last = listener.incoming->next({})->envelope.from;
  EXPECT_EQ(last, "late");
}

// Dropping the receiver closes the queue for good. The sender gets the same busy reply as for a
// full queue, because serve_request answers both alike.
TEST(DirectListener, ABusyAnswerWhenNobodyTakesAnyMore) {
  Listener listener;
  listener.incoming.reset();  // the relay is gone
  Probe dialler(listener.dial_args({framed(kValid)}));
  auto [lines, status] = dialler.finish();
  EXPECT_TRUE(has_line(lines, "stream 0 " + answer(kReplyBusy))) << joined(lines);
}

// dm-probe listening with a scripted answer; send_direct as the sender.
struct ProbeListener {
  // Starting the probe comes first, since the constructor body then waits for its first line to
  // learn where it listens.
  Probe probe;
  std::string id, address;
  explicit ProbeListener(std::vector<std::string> extra) : probe(args(std::move(extra))) {
    const auto first = probe.line().value_or("");
    const auto a = first.find(' '), b = first.find(' ', a + 1);
    if (first.starts_with("listening ") && b != std::string::npos) {
      id = first.substr(a + 1, b - a - 1);
      address = first.substr(b + 1);
    }
  }
  // Static because it runs in the initializer of probe, before the object is complete.
  static std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a = {"listen", "--bind", "127.0.0.1:0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Needs an id that was read successfully: the parsed result is dereferenced unchecked. Tests
  // assert a non-empty id where they want a clear failure first.
  core::PeerAddress peer() const { return {*core::read_endpoint_id(id), {address}, {}}; }
};

// Delivery depends on the exact bytes ok. Other capitals, a trailing line feed, an empty answer or
// a busy one are all undelivered, and the answer's text is passed on in the error.
TEST(SendDirect, DeliveredOnlyOnExactlyOk) {
  const app::Envelope envelope{"alice", "sealed", 7, std::nullopt};
  const std::string body = *write_envelope(envelope);
  struct Case {
    std::vector<std::string> listen;
    std::optional<std::string> error;  // none: delivered
    bool done;                         // closed with 0 and "done"
  };
  // Bytes that are not UTF-8 appear in the error as U+FFFD, written here as EF BF BD. The 65-byte
  // answer is the one that does not end in a normal close, and for it just the start of the error
  // is compared.
  const Case cases[] = {
      {{"--answer", "text:ok"}, std::nullopt, true},
      {{"--answer", "text:OK"}, "the message could not be delivered: OK", true},
      {{"--answer", "hex:6f6b0a"}, "the message could not be delivered: ok\n", true},
      {{"--answer", "text:busy"}, "the message could not be delivered: busy", true},
      {{"--answer", "nothing"}, "the message could not be delivered: ", true},
      {{"--answer", "invalid-utf8"}, "the message could not be delivered: o\xEF\xBF\xBD(\xEF\xBF\xBDk", true},
      {{"--answer", "bytes65"}, "the message could not be delivered: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen.back());
    ProbeListener listener(c.listen);
    ASSERT_FALSE(listener.id.empty());
    auto sender = bind_loopback();
    const auto got = send_direct(*sender, listener.peer(), envelope);
    EXPECT_EQ(got.has_value(), !c.error.has_value());
    if (!got && c.error) {
      EXPECT_EQ(got.error().kind, core::ChatError::Kind::Undelivered);
      if (c.done) {
        EXPECT_EQ(got.error().display(), *c.error);
      } else {
        EXPECT_TRUE(got.error().display().starts_with(*c.error)) << got.error().display();
      }
    }
    sender->close();
    auto [lines, status] = listener.probe.finish();
    // The listener must have received the body and its four-byte prefix, 50 + 4 = 54 bytes here.
    // The second form matches a printed payload: a body under 256 bytes has a prefix that starts
    // with three zero bytes.
    EXPECT_TRUE(has_line(lines, "stream 0 carried " + std::to_string(body.size() + 4) + " bytes") ||
                has_line(lines, "stream 0 carried \"\\x00\\x00\\x00"))
        << joined(lines);
    // An undelivered answer can still close normally, so the close is checked apart from the
    // result.
    EXPECT_EQ(has_line(lines, "connection closed by the peer: code=0 reason=\"done\""), c.done) << joined(lines);
  }
}

TEST(SendDirect, GivesUpWhenNoAnswerEndsWithinTheBound) {
  // The listener takes the envelope but never ends its side of the stream.
  ProbeListener listener({"--answer", "nothing", "--no-finish", "--connections", "2"});
  ASSERT_FALSE(listener.id.empty());
  auto sender = bind_loopback();
  SendOptions quick;
  // Set far below the slack of the upper check, which leaves room for connecting on a slow
  // machine. The lower check shows that the sender really waited for an answer.
  quick.answer_wait = 400ms;
  const auto started = std::chrono::steady_clock::now();
  const auto got = send_direct(*sender, listener.peer(), {"alice", "sealed", 7, std::nullopt}, quick);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, core::ChatError::Kind::Undelivered);
  EXPECT_GE(took, quick.answer_wait);
  EXPECT_LT(took, quick.answer_wait + 5s);
  // A later send is bounded as well, and the bound of one send is not another's.
  SendOptions longer;
  // Longer than the first bound on purpose: if the 400 ms of the earlier send still applied, this
  // one would end too soon and fail the last check.
  longer.answer_wait = 900ms;
  const auto again = std::chrono::steady_clock::now();
  const auto second = send_direct(*sender, listener.peer(), {"alice", "sealed", 8, std::nullopt}, longer);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, core::ChatError::Kind::Undelivered) << second.error().display();
  EXPECT_GE(std::chrono::steady_clock::now() - again, longer.answer_wait);
  sender->close();
}

TEST(SendDirect, RefusedOrUnreachableBeforeAnyStream) {
  ProbeListener listener({"--accept-ms", "1500"});
  auto sender = bind_loopback();
  app::Envelope big{"alice", "", 1, std::nullopt};
  // The size is measured while the armored text is still empty, 44 bytes, so 262101 letters make
  // the body 262145, one over the limit.
  big.armored.assign(kMaxEnvelopeBytes + 1 - write_envelope(big)->size(), 'q');
  const auto refused = send_direct(*sender, listener.peer(), big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::ChatError::too_large(262145));
  // The probe saw no connection at all, so the size is checked before dialling.
  auto [lines, status] = listener.probe.finish();
  EXPECT_TRUE(has_line(lines, "no connection came")) << joined(lines);

  // Nobody at the address: the connect failure.
  auto other = bind_loopback();
  // Takes a real id and address and then closes their endpoint, so the address is well formed but
  // nobody answers there.
  const core::PeerAddress gone{other->id(), {other->direct_addresses().front()}, {}};
  other->close();
  other.reset();
  p2p::Options quick;
  // Bounds how long the failing connect can take.
  quick.handshake_timeout = 1s;
  auto fast = p2p::Endpoint::bind(random_seed(), {std::string(kProtocol)}, {"127.0.0.1:0"}, quick);
  ASSERT_TRUE(fast);
  const auto unreachable = send_direct(**fast, gone, {"alice", "x", 1, std::nullopt});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, core::ChatError::Kind::Unreachable);
  EXPECT_TRUE(unreachable.error().display().starts_with("could not reach them: ")) << unreachable.error().display();
  (*fast)->close();
  sender->close();
}

// Two sends from one endpoint to the same peer must not share a connection, and each must end with
// the normal close.
TEST(SendDirect, OneConnectionPerEnvelope) {
  ProbeListener listener({"--connections", "2"});
  auto sender = bind_loopback();
  EXPECT_TRUE(send_direct(*sender, listener.peer(), {"alice", "one", 1, std::nullopt}));
  EXPECT_TRUE(send_direct(*sender, listener.peer(), {"alice", "two", 2, std::nullopt}));
  auto [lines, status] = listener.probe.finish();
  std::size_t connections = 0, done = 0;
  for (const auto& l : lines) {
    // Each comparison adds 1 when true. The connection line is matched by its start because the
    // peer's details follow, while the close must match in full.
    connections += l.starts_with("connection from ");
    done += l == "connection closed by the peer: code=0 reason=\"done\"";
  }
  EXPECT_EQ(connections, 2u) << joined(lines);
  EXPECT_EQ(done, 2u) << joined(lines);
  EXPECT_EQ(status, 0);
  sender->close();
}

}  // namespace
}  // namespace vumo::chat
