#include "vumo/chat/direct.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "framing.hpp"
#include "vumo/chat/envelope.hpp"
#include "vumo/core/log.hpp"
#include "vumo/core/text.hpp"
#include "vumo/services/log.hpp"

namespace vumo::chat {

namespace {

constexpr std::string_view kListenerTarget = "vumo_chat";

class P2pRequestStream final : public RequestStream {
 public:
  explicit P2pRequestStream(p2p::Stream& stream) : stream_(stream) {}
  Result<std::vector<std::uint8_t>, std::string> read_exact(std::size_t n) override { return stream_.read_exact(n); }
  Result<std::vector<std::uint8_t>, std::string> read_to_end(std::size_t limit) override {
    return stream_.read_to_end(limit);
  }
  void reply(std::string_view text) override {
    replied_ = text == kReplyMalformed;
    (void)stream_.finish(text);
  }
  bool answered_malformed() const { return replied_; }

 private:
  p2p::Stream& stream_;
  bool replied_ = false;
};

void serve_connection(p2p::Connection connection, app::EnvelopeSender queue, ListenerOptions options) {
  const std::string sender = p2p::endpoint_id_hex(connection.remote_id());
  // The handshake proved the key; a peer dials from the socket it listens on.
  if (options.recent) options.recent->remember(connection.remote_id(), connection.remote_address());
  for (;;) {
    auto stream = connection.accept_stream();
    if (!stream) return;
    P2pRequestStream io(*stream);
    if (serve_request(io, sender, queue, options.queue_wait) == AfterRequest::NextStream) continue;
    if (io.answered_malformed()) connection.close(kCloseMalformed, kCloseMalformedReason);
    return;
  }
}

// Threads that take turns at accepting. The one that accepted a connection serves it itself, so
// a connection reaches its handler with no hand-off between threads (a wake-up costs more than
// the exchange on a busy machine), and then goes back to accepting. Only when a connection waits
// while every thread is serving does the endpoint say so, and accepting passes to an idle thread
// or a new one: every connection still gets a thread of its own at once, and one sender after
// another wakes nobody. A thread left idle for a while ends; an idle thread holds no sending end
// of the queue.
class Handlers : public std::enable_shared_from_this<Handlers> {
 public:
  Handlers(std::shared_ptr<p2p::Endpoint> endpoint, app::EnvelopeSender queue, ListenerOptions options)
      : endpoint_(std::move(endpoint)), queue_(std::move(queue)), options_(options) {}
  void start() {
    endpoint_->on_unclaimed_connection([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->unclaimed();
    });
    {
      std::lock_guard lock(mutex_);
      ++acceptors_;
    }
    std::thread([self = shared_from_this()] { self->take_turns(); }).detach();
  }

 private:
  static constexpr std::chrono::seconds kIdleEnd{30};

  // The endpoint holds a connection that no thread is accepting for: unless a thread is about
  // to, one starts. A thread on its way back from accept sees the mark and starts one then.
  void unclaimed() {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    unclaimed_ = true;
    if (acceptors_ == 0) start_acceptor(lock);
  }

  // Hands accepting to an idle thread, or to a new one. Under the lock, which it leaves.
  void start_acceptor(std::unique_lock<std::mutex>& lock) {
    ++acceptors_;
    unclaimed_ = false;
    const bool hand_on = idle_ > turns_;
    if (hand_on) ++turns_;
    lock.unlock();
    // Woken after the lock is left, the idle thread does not block on it at once.
    if (hand_on) changed_.notify_one();
    else std::thread([self = shared_from_this()] { self->take_turns(); }).detach();
  }

  // Runs counted in acceptors_.
  void take_turns() {
    for (;;) {
      std::shared_ptr<p2p::Endpoint> endpoint;
      {
        std::lock_guard lock(mutex_);
        endpoint = endpoint_;
        // Whatever waited unclaimed until now, this thread takes.
        unclaimed_ = false;
      }
      auto connection = endpoint ? endpoint->accept() : std::nullopt;
      std::unique_lock lock(mutex_);
      --acceptors_;
      if (!connection) {
        // The endpoint is closed: accepting ends, and with it the listener's own sending end.
        closed_ = true;
        auto queue = std::move(queue_);
        endpoint_.reset();
        changed_.notify_all();
        lock.unlock();
        return;
      }
      app::EnvelopeSender queue = queue_;
      if (unclaimed_ && acceptors_ == 0) start_acceptor(lock);
      else lock.unlock();
      serve_connection(std::move(*connection), std::move(queue), options_);
      connection.reset();
      lock.lock();
      if (closed_) return;
      if (acceptors_ == 0) {
        ++acceptors_;
        continue;
      }
      ++idle_;
      const bool turn = changed_.wait_for(lock, kIdleEnd, [&] { return turns_ > 0 || closed_; });
      --idle_;
      if (!turn || turns_ == 0) return;
      --turns_;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<p2p::Endpoint> endpoint_;
  app::EnvelopeSender queue_;
  ListenerOptions options_;
  bool closed_ = false;
  bool unclaimed_ = false;     // the endpoint said a connection waits unclaimed
  std::size_t acceptors_ = 0;  // threads accepting or on their way to it
  std::size_t idle_ = 0;       // threads waiting for a turn
  std::size_t turns_ = 0;      // turns handed on and not yet taken
};

// One thread for the answer bounds of all sends, so a send starts no thread of its own: each
// bound is a stop source, requested once its time has passed unless it was dismissed first.
class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;
  static Deadlines& shared() {
    // Never destroyed: its thread may be waiting for a far bound while the program ends.
    static Deadlines* deadlines = new Deadlines;
    return *deadlines;
  }
  std::uint64_t add(Clock::time_point at, std::stop_source source) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++last_id_;
    pending_.emplace(std::make_pair(at, id), std::move(source));
    if (at < wake_at_) {
      wake_at_ = at;
      changed_.notify_one();
    }
    return id;
  }
  void dismiss(Clock::time_point at, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    pending_.erase(std::make_pair(at, id));
  }

 private:
  Deadlines() { std::thread([this] { run(); }).detach(); }
  // Bounds are mostly dismissed long before they pass. With none left the thread still sleeps
  // until the time it planned, so that a send meanwhile, whose bound is later, wakes nobody.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto now = Clock::now();
      while (!pending_.empty() && pending_.begin()->first.first <= now) {
        pending_.begin()->second.request_stop();
        pending_.erase(pending_.begin());
      }
      if (!pending_.empty()) wake_at_ = pending_.begin()->first.first;
      else if (wake_at_ <= now) wake_at_ = Clock::time_point::max();
      if (wake_at_ == Clock::time_point::max()) changed_.wait(lock);
      else changed_.wait_until(lock, wake_at_);
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::stop_source> pending_;
  std::uint64_t last_id_ = 0;
  Clock::time_point wake_at_ = Clock::time_point::max();  // when the thread wakes next
};

// Requests a stop once `limit` has passed, unless it is dismissed first.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : at_(Deadlines::Clock::now() + limit), id_(Deadlines::shared().add(at_, source_)) {}
  ~Deadline() { Deadlines::shared().dismiss(at_, id_); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  Deadlines::Clock::time_point at_;
  std::uint64_t id_;
};

}  // namespace

p2p::PeerAddress to_p2p_address(const core::PeerAddress& peer) {
  p2p::PeerAddress out;
  std::copy(peer.endpoint_id.begin(), peer.endpoint_id.end(), out.id.begin());
  out.direct = peer.addresses;
  out.relays = peer.relays;
  return out;
}

std::shared_ptr<app::EnvelopeReceiver> start_listener(std::shared_ptr<p2p::Endpoint> endpoint,
                                                      ListenerOptions options) {
  auto channel = app::make_envelope_channel(options.capacity);
  // Handshakes complete inside the layer: a connection arrives established, and one that was
  // not is only reported.
  endpoint->on_failed_handshake([](const std::string& err) {
    core::log_debug(kListenerTarget, "a connection was not established", {{"err", err}});
  });
  std::make_shared<Handlers>(std::move(endpoint), std::move(channel.sender), options)->start();
  return channel.receiver;
}

void RecentAddresses::remember(const p2p::EndpointId& id, std::string address, Clock::time_point now) {
  if (address.empty()) return;
  std::lock_guard lock(mutex_);
  by_id_[id] = {std::move(address), now};
  if (by_id_.size() <= kMaxPeers) return;
  auto oldest = std::min_element(by_id_.begin(), by_id_.end(),
                                 [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
  by_id_.erase(oldest);
}

std::vector<std::string> RecentAddresses::recall(const p2p::EndpointId& id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = by_id_.find(id);
  if (found == by_id_.end()) return {};
  if (now - found->second.second > kKept) {
    by_id_.erase(found);
    return {};
  }
  return {found->second.first};
}

namespace {

// One envelope to one peer; on success, the address the peer answered from.
Result<std::string, core::ChatError> send_envelope(p2p::Endpoint& endpoint, const core::PeerAddress& peer,
                                                  const app::Envelope& envelope, SendOptions options) {
  auto body = write_envelope(envelope);
  if (!body) return Unexpected(core::ChatError::undelivered(body.error()));
  if (body->size() > kMaxEnvelopeBytes) return Unexpected(core::ChatError::too_large(body->size()));

  const auto n = static_cast<std::uint32_t>(body->size());
  std::vector<std::uint8_t> request;
  request.reserve(4 + body->size());
  for (int shift : {24, 16, 8, 0}) request.push_back(static_cast<std::uint8_t>((n >> shift) & 0xff));
  request.insert(request.end(), body->begin(), body->end());

  // The envelope leaves with the handshake; a peer that refuses the handshake took none of it.
  Deadline deadline(options.answer_wait);
  auto answered = endpoint.request(to_p2p_address(peer), kProtocol, request, kMaxReplyBytes, deadline.token());
  if (!answered)
    return Unexpected(answered.error().connected ? core::ChatError::undelivered(answered.error().text)
                                                 : core::ChatError::unreachable(answered.error().text));
  std::string reached_at = answered->connection.remote_address();
  answered->connection.close(0, "done");
  const auto& reply = answered->answer;
  const std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
  if (text != kReplyOk) return Unexpected(core::ChatError::undelivered(core::lossy_utf8(text)));
  return reached_at;
}

}  // namespace

Result<Ok, core::ChatError> send_direct(p2p::Endpoint& endpoint, const core::PeerAddress& peer,
                                        const app::Envelope& envelope, SendOptions options) {
  VUMO_TRY(send_envelope(endpoint, peer, envelope, options));
  return Ok{};
}

namespace {

class P2pChatEndpoint final : public app::ChatEndpoint {
 public:
  P2pChatEndpoint(std::shared_ptr<p2p::Endpoint> endpoint, SendOptions send, std::shared_ptr<RecentAddresses> recent)
      : endpoint_(std::move(endpoint)), send_(send), recent_(std::move(recent)) {}
  ~P2pChatEndpoint() override { endpoint_->close(); }
  std::string own_endpoint_id() const override { return p2p::endpoint_id_hex(endpoint_->id()); }
  app::ChatAddressSet address_set() const override {
    app::ChatAddressSet set{endpoint_->direct_addresses(), {}};
    if (auto relay = endpoint_->home_relay()) set.relays.push_back(*relay);
    return set;
  }
  Result<Ok, core::ChatError> send_direct(const core::PeerAddress& peer, const app::Envelope& envelope) override {
    p2p::EndpointId id;
    std::copy(peer.endpoint_id.begin(), peer.endpoint_id.end(), id.begin());
    core::PeerAddress dialled = peer;
    // Nothing told where the peer is now: where it was last reached, if lately.
    if (dialled.addresses.empty() && dialled.relays.empty()) dialled.addresses = recent_->recall(id);
    auto sent = send_envelope(*endpoint_, dialled, envelope, send_);
    if (!sent) return Unexpected(std::move(sent).error());
    recent_->remember(id, std::move(*sent));
    return Ok{};
  }

 private:
  std::shared_ptr<p2p::Endpoint> endpoint_;
  SendOptions send_;
  std::shared_ptr<RecentAddresses> recent_;
};

class P2pChatTransport final : public app::ChatTransport {
 public:
  P2pChatTransport(std::vector<std::string> addresses, p2p::Options options, ListenerOptions listener, SendOptions send)
      : addresses_(std::move(addresses)), options_(std::move(options)), listener_(listener), send_(send) {}

  Result<app::ChatBinding, std::string> bind(const core::Key32& chat_key) override {
    p2p::Seed seed;
    std::copy(chat_key.begin(), chat_key.end(), seed.begin());
    auto bound = p2p::Endpoint::bind(seed, {std::string(kProtocol)}, addresses_, options_);
    std::fill(seed.begin(), seed.end(), 0);
    if (!bound) return Unexpected(bound.error());
    const auto direct = (*bound)->direct_addresses();
    std::string joined;
    for (const auto& a : direct) joined += (joined.empty() ? "" : ",") + a;
    app::log_info(app::kShellTarget, "peer-to-peer endpoint bound",
                  {{"endpoint", p2p::endpoint_id_hex((*bound)->id())}, {"addresses", joined}});
    ListenerOptions listener = listener_;
    if (!listener.recent) listener.recent = std::make_shared<RecentAddresses>();
    auto incoming = start_listener(*bound, listener);
    return app::ChatBinding{std::make_shared<P2pChatEndpoint>(std::move(*bound), send_, listener.recent),
                            std::move(incoming)};
  }

 private:
  std::vector<std::string> addresses_;
  p2p::Options options_;
  ListenerOptions listener_;
  SendOptions send_;
};

}  // namespace

std::shared_ptr<app::ChatTransport> p2p_chat_transport(std::vector<std::string> bind_addresses, p2p::Options options,
                                                       ListenerOptions listener, SendOptions send) {
  return std::make_shared<P2pChatTransport>(std::move(bind_addresses), std::move(options), listener, send);
}

}  // namespace vumo::chat
