#include "vumo/chat/direct.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "framing.hpp"
#include "vumo/app/log.hpp"
#include "vumo/app/platform.hpp"
#include "vumo/chat/envelope.hpp"
#include "vumo/core/log.hpp"

namespace vumo::chat {

namespace {

class P2pRequestStream final : public RequestStream {
 public:
  explicit P2pRequestStream(p2p::Stream& stream) : stream_(stream) {}
  Result<std::vector<std::uint8_t>, std::string> read_exact(std::size_t n) override { return stream_.read_exact(n); }
  Result<std::vector<std::uint8_t>, std::string> read_to_end(std::size_t limit) override {
    return stream_.read_to_end(limit);
  }
  void reply(std::string_view text) override {
    if (stream_.write_all(text)) (void)stream_.finish();
  }

 private:
  p2p::Stream& stream_;
};

void serve_connection(p2p::Connection connection, app::EnvelopeSender queue, ListenerOptions options) {
  const std::string sender = p2p::endpoint_id_hex(connection.remote_id());
  for (;;) {
    auto stream = connection.accept_stream();
    if (!stream) return;
    P2pRequestStream io(*stream);
    if (serve_request(io, sender, queue, options.queue_wait) == AfterRequest::EndConnection) return;
  }
}

// Every connection gets a thread of its own at once, but threads are kept for later connections:
// a new thread waits for the scheduler on a busy machine, which would cost more than the whole
// exchange. A thread left idle for a while ends. A connection waiting for a thread holds its own
// sending end of the queue, so an idle thread holds none.
class HandlerThreads : public std::enable_shared_from_this<HandlerThreads> {
 public:
  void serve(p2p::Connection connection, app::EnvelopeSender queue, ListenerOptions options) {
    std::lock_guard lock(mutex_);
    pending_.push_back(Job{std::move(connection), std::move(queue), options});
    if (waiting_ >= pending_.size()) {
      changed_.notify_one();
    } else {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    }
  }

 private:
  static constexpr std::chrono::seconds kIdleEnd{30};
  struct Job {
    p2p::Connection connection;
    app::EnvelopeSender queue;
    ListenerOptions options;
  };
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!pending_.empty()) {
        std::optional<Job> job(std::move(pending_.front()));
        pending_.pop_front();
        lock.unlock();
        serve_connection(std::move(job->connection), std::move(job->queue), job->options);
        job.reset();  // its sending end and connection go before the thread waits again
        lock.lock();
        continue;
      }
      ++waiting_;
      const bool got = changed_.wait_for(lock, kIdleEnd, [&] { return !pending_.empty(); });
      --waiting_;
      if (!got) return;
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> pending_;
  std::size_t waiting_ = 0;
};

void accept_loop(std::shared_ptr<p2p::Endpoint> endpoint, app::EnvelopeSender queue, ListenerOptions options) {
  auto handlers = std::make_shared<HandlerThreads>();
  // Handshakes complete inside the layer, which logs none: a connection arrives here established.
  while (auto connection = endpoint->accept()) handlers->serve(std::move(*connection), queue, options);
}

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
    const bool first = pending_.empty() || at < pending_.begin()->first.first;
    pending_.emplace(std::make_pair(at, id), std::move(source));
    if (first) changed_.notify_one();
    return id;
  }
  void dismiss(Clock::time_point at, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    pending_.erase(std::make_pair(at, id));
  }

 private:
  Deadlines() { std::thread([this] { run(); }).detach(); }
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pending_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = pending_.begin();
      if (Clock::now() >= first->first.first) {
        first->second.request_stop();
        pending_.erase(first);
        continue;
      }
      changed_.wait_until(lock, first->first.first);
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::stop_source> pending_;
  std::uint64_t last_id_ = 0;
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
  std::thread(accept_loop, std::move(endpoint), std::move(channel.sender), options).detach();
  return channel.receiver;
}

Result<Ok, core::ChatError> send_direct(p2p::Endpoint& endpoint, const core::PeerAddress& peer,
                                        const app::Envelope& envelope, SendOptions options) {
  auto body = write_envelope(envelope);
  if (!body) return Unexpected(core::ChatError::undelivered(body.error()));
  if (body->size() > kMaxEnvelopeBytes) return Unexpected(core::ChatError::too_large(body->size()));

  auto connection = endpoint.connect(to_p2p_address(peer), kProtocol);
  if (!connection) return Unexpected(core::ChatError::unreachable(connection.error()));
  auto stream = connection->open_stream();
  if (!stream) return Unexpected(core::ChatError::undelivered(stream.error()));
  const auto n = static_cast<std::uint32_t>(body->size());
  std::string request;
  request.reserve(4 + body->size());
  for (int shift : {24, 16, 8, 0}) request += static_cast<char>((n >> shift) & 0xff);
  request += *body;
  if (auto w = stream->write_all(request); !w) return Unexpected(core::ChatError::undelivered(w.error()));
  if (auto f = stream->finish(); !f) return Unexpected(core::ChatError::undelivered(f.error()));

  Deadline deadline(options.answer_wait);
  auto reply = stream->read_to_end(kMaxReplyBytes, deadline.token());
  if (!reply) return Unexpected(core::ChatError::undelivered(reply.error()));
  connection->close(0, "done");
  const std::string_view text(reinterpret_cast<const char*>(reply->data()), reply->size());
  if (text != kReplyOk) return Unexpected(core::ChatError::undelivered(utf8_lossy(text)));
  return Ok{};
}

namespace {

class P2pChatEndpoint final : public app::ChatEndpoint {
 public:
  P2pChatEndpoint(std::shared_ptr<p2p::Endpoint> endpoint, SendOptions send)
      : endpoint_(std::move(endpoint)), send_(send) {}
  ~P2pChatEndpoint() override { endpoint_->close(); }
  std::string own_endpoint_id() const override { return p2p::endpoint_id_hex(endpoint_->id()); }
  app::ChatAddressSet address_set() const override {
    app::ChatAddressSet set{endpoint_->direct_addresses(), {}};
    if (auto relay = endpoint_->home_relay()) set.relays.push_back(*relay);
    return set;
  }
  Result<Ok, core::ChatError> send_direct(const core::PeerAddress& peer, const app::Envelope& envelope) override {
    return chat::send_direct(*endpoint_, peer, envelope, send_);
  }

 private:
  std::shared_ptr<p2p::Endpoint> endpoint_;
  SendOptions send_;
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
    auto incoming = start_listener(*bound, listener_);
    return app::ChatBinding{std::make_shared<P2pChatEndpoint>(std::move(*bound), send_), std::move(incoming)};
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
