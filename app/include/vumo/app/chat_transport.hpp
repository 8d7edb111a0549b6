#pragma once
// What the backend needs of the peer-to-peer direct-message transport: bind an endpoint under
// the chat key and hand over the queue of envelopes its listener receives. The transport
// itself lives below the platform layer; tests bind fakes.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "vumo/app/state.hpp"
#include "vumo/core/chat_keys.hpp"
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

// The receiving end of the listener's queue.
class IncomingEnvelopes {
 public:
  virtual ~IncomingEnvelopes() = default;
  // The next envelope in arrival order; none once the queue is closed and empty, or when `stop`
  // was requested.
  virtual std::optional<Envelope> next(std::stop_token stop) = 0;
};

// A bounded queue between a listener (many pushers) and the relay (one taker).
class EnvelopeQueue final : public IncomingEnvelopes {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;
  explicit EnvelopeQueue(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // False when the queue is full or closed: the listener decides what to do with the envelope.
  bool try_push(Envelope envelope);
  // Waits for room; false when the queue closed or `stop` was requested first.
  bool push(Envelope envelope, std::stop_token stop);
  // The sending side is gone: the taker gets what is left, then none.
  void close();

  std::optional<Envelope> next(std::stop_token stop) override;

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Envelope> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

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
