#pragma once
// Both roles of the direct-message protocol on the peer-to-peer layer: the listener that turns
// incoming streams into queued envelopes, and the sender of one envelope to one peer.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vumo/app/chat_transport.hpp"
#include "vumo/core/endpoint.hpp"
#include "vumo/platform/p2p.hpp"

namespace vumo::chat {

struct ListenerOptions {
  std::size_t capacity = 64;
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
