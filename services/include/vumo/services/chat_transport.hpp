#pragma once
// What the backend needs of the peer-to-peer direct-message transport: bind an endpoint under
// the chat key and hand over the queue of envelopes its listener receives. The transport
// itself lives below the platform layer; tests bind fakes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vumo/core/chat_keys.hpp"
#include "vumo/core/endpoint.hpp"
#include "vumo/core/result.hpp"

namespace vumo::app {

// A sealed message as it travels, directly or through a hub.
struct Envelope {
  std::string from;
  std::string armored;
  std::uint64_t sent_at_ms = 0;
  std::optional<std::string> attachment;
  bool operator==(const Envelope&) const = default;
};

// Where the endpoint can be reached right now: its direct socket addresses and relay URLs.
struct ChatAddressSet {
  std::vector<std::string> direct;
  std::vector<std::string> relays;
};

// The running peer-to-peer endpoint, as the state sees it.
class ChatEndpoint {
 public:
  virtual ~ChatEndpoint() = default;
  // 64 lower-case hexadecimal characters.
  virtual std::string own_endpoint_id() const = 0;
  virtual ChatAddressSet address_set() const = 0;
  // One envelope to one peer over the direct-message protocol; delivered only on "ok".
  virtual Result<Ok, core::ChatError> send_direct(const core::PeerAddress& peer, const Envelope& envelope) = 0;
};
using ChatEndpointRef = std::shared_ptr<ChatEndpoint>;

// An envelope as the listener queued it, with the endpoint id (64 lower-case hex) of the
// machine that sent it, which becomes its source.
struct QueuedEnvelope {
  Envelope envelope;
  std::string sender_endpoint;
  // The entry that keeps it on disk until it is filed; empty when nothing keeps it.
  std::string kept_as;
  bool operator==(const QueuedEnvelope&) const = default;
};

// Makes an accepted envelope durable before its sender hears "ok".
class EnvelopeKeeper {
 public:
  virtual ~EnvelopeKeeper() = default;
  // The entry's name once it is on disk; none when it cannot be kept by `until` (the sender
  // then hears "busy").
  virtual std::optional<std::string> keep(const QueuedEnvelope& item, std::chrono::steady_clock::time_point until,
                                          std::stop_token stop) = 0;
  // Takes back an entry whose envelope could not be queued after all.
  virtual void discard(const std::string& entry) = 0;
};

// The receiving end of the listener's queue.
class IncomingEnvelopes {
 public:
  virtual ~IncomingEnvelopes() = default;
  // The next envelope in arrival order; none once every sending end is gone and the queue is
  // empty, or when `stop` was requested.
  virtual std::optional<QueuedEnvelope> next(std::stop_token stop) = 0;
  // While `refusing` answers true, new envelopes are turned away at once (the sending side then
  // answers "busy"); what was queued before stays queued.
  virtual void refuse_while(std::function<bool()> refusing) { (void)refusing; }
  // Every envelope accepted from now on is first handed to `keeper`.
  virtual void keep_with(std::shared_ptr<EnvelopeKeeper> keeper) { (void)keeper; }
};

// A bounded first-in-first-out queue between a listener (many sending ends) and the relay (one
// receiving end). Ends are the handles below; the queue itself is their shared state.
class EnvelopeQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;
  // Refused: the queue turns new envelopes away for now (see refuse_while).
  enum class Push { Queued, Closed, TimedOut, Stopped, Refused };

  explicit EnvelopeQueue(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Waits for room at most `within` (forever without it). Closed: the receiving end is gone.
  Push push(QueuedEnvelope item, std::stop_token stop, std::optional<std::chrono::milliseconds> within = std::nullopt);
  // As push, but a waiting receiver is not woken yet: the caller calls announce() soon after. A
  // listener answers its peer in between, whose answer so waits for no wake-up.
  Push push_unannounced(QueuedEnvelope item, std::stop_token stop,
                        std::optional<std::chrono::milliseconds> within = std::nullopt);
  void announce();
  // Queued only when there is room now.
  bool try_push(QueuedEnvelope item);
  std::optional<QueuedEnvelope> next(std::stop_token stop);
  std::size_t size();
  void refuse_while(std::function<bool()> refusing);
  void keep_with(std::shared_ptr<EnvelopeKeeper> keeper);

  void add_sender();
  void drop_sender();
  void drop_receiver();

 private:
  bool is_refusing();

  std::mutex mutex_;
  // A plain condition variable, woken outside the lock: the stop-token kind holds a lock of its
  // own while it wakes, so each hand-over would cost the woken thread a second wait.
  std::condition_variable changed_;
  std::deque<QueuedEnvelope> items_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
  std::function<bool()> refusing_;
  std::shared_ptr<EnvelopeKeeper> keeper_;
};

// One sending end; a copy is an end of its own. The queue yields its last item once every end
// is gone.
class EnvelopeSender {
 public:
  explicit EnvelopeSender(std::shared_ptr<EnvelopeQueue> queue);
  EnvelopeSender(const EnvelopeSender& other);
  EnvelopeSender& operator=(const EnvelopeSender& other);
  EnvelopeSender(EnvelopeSender&& other) noexcept = default;
  EnvelopeSender& operator=(EnvelopeSender&& other) noexcept;
  ~EnvelopeSender();

  EnvelopeQueue::Push push(QueuedEnvelope item, std::stop_token stop,
                           std::optional<std::chrono::milliseconds> within = std::nullopt) {
    return queue_->push(std::move(item), stop, within);
  }
  EnvelopeQueue::Push push_unannounced(QueuedEnvelope item, std::stop_token stop,
                                       std::optional<std::chrono::milliseconds> within = std::nullopt) {
    return queue_->push_unannounced(std::move(item), stop, within);
  }
  void announce() { queue_->announce(); }
  bool try_push(QueuedEnvelope item) { return queue_->try_push(std::move(item)); }
  // Gives up this end now.
  void reset();

 private:
  std::shared_ptr<EnvelopeQueue> queue_;
};

// The one receiving end; once it is gone every push fails.
class EnvelopeReceiver final : public IncomingEnvelopes {
 public:
  explicit EnvelopeReceiver(std::shared_ptr<EnvelopeQueue> queue) : queue_(std::move(queue)) {}
  ~EnvelopeReceiver() override { queue_->drop_receiver(); }
  EnvelopeReceiver(const EnvelopeReceiver&) = delete;
  EnvelopeReceiver& operator=(const EnvelopeReceiver&) = delete;
  std::optional<QueuedEnvelope> next(std::stop_token stop) override { return queue_->next(stop); }
  std::size_t size() { return queue_->size(); }
  void refuse_while(std::function<bool()> refusing) override { queue_->refuse_while(std::move(refusing)); }
  void keep_with(std::shared_ptr<EnvelopeKeeper> keeper) override { queue_->keep_with(std::move(keeper)); }

 private:
  std::shared_ptr<EnvelopeQueue> queue_;
};

struct EnvelopeChannel {
  EnvelopeSender sender;
  std::shared_ptr<EnvelopeReceiver> receiver;
};
EnvelopeChannel make_envelope_channel(std::size_t capacity = EnvelopeQueue::kDefaultCapacity);

// A bound endpoint with its listener started.
struct ChatBinding {
  ChatEndpointRef endpoint;
  std::shared_ptr<IncomingEnvelopes> incoming;
};

class ChatTransport {
 public:
  virtual ~ChatTransport() = default;
  // Binds the endpoint under the 32-byte chat key and starts its listener; the error is the
  // library's own text.
  virtual Result<ChatBinding, std::string> bind(const core::Key32& chat_key) = 0;
};

}  // namespace vumo::app
