#pragma once
// Both roles of the direct-message protocol on the peer-to-peer layer: the listener that turns
// incoming streams into queued envelopes, and the sender of one envelope to one peer.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vumo/core/endpoint.hpp"
#include "vumo/platform/p2p.hpp"
#include "vumo/services/chat_transport.hpp"

namespace vumo::chat {

// Where each peer was last reached, or last reached us from, for a while: dialled when nothing
// else says where the peer is (its hubs are down or do not know it).
class RecentAddresses {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::hours kKept{24};
  static constexpr std::size_t kMaxPeers = 4096;

  void remember(const p2p::EndpointId& id, std::string address, Clock::time_point now = Clock::now());
  // None once the address is older than kKept.
  std::vector<std::string> recall(const p2p::EndpointId& id, Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  std::map<p2p::EndpointId, std::pair<std::string, Clock::time_point>> by_id_;
};

struct ListenerOptions {
  std::size_t capacity = 64;
  // Where each connecting peer came from is remembered here, when given.
  std::shared_ptr<RecentAddresses> recent;
  // How long a connection with an envelope waits for queue room before it answers "busy".
  std::chrono::milliseconds queue_wait{30'000};
};

// Starts the accept loop on its own thread and gives the queue's receiving end at once. The loop
// ends when the endpoint is closed; every connection gets a handler thread of its own.
std::shared_ptr<app::EnvelopeReceiver> start_listener(std::shared_ptr<p2p::Endpoint> endpoint,
                                                      ListenerOptions options = {});

struct SendOptions {
  // How long the sender waits for the answer once the envelope is written.
  std::chrono::milliseconds answer_wait{45'000};
};

// One connection, one stream, one envelope; delivered only when the answer is exactly "ok".
Result<Ok, core::ChatError> send_direct(p2p::Endpoint& endpoint, const core::PeerAddress& peer,
                                        const app::Envelope& envelope, SendOptions options = {});

p2p::PeerAddress to_p2p_address(const core::PeerAddress& peer);

// The transport both programs start chat with: binds the given addresses under the chat key,
// with the direct-message protocol alone, and starts the listener.
std::shared_ptr<app::ChatTransport> p2p_chat_transport(std::vector<std::string> bind_addresses,
                                                       p2p::Options options = {}, ListenerOptions listener = {},
                                                       SendOptions send = {});

}  // namespace vumo::chat
