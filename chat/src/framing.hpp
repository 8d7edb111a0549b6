#pragma once
// One request of the responder's side, over any stream: the length, the body, the envelope, the
// queue and the reply. Kept apart from the transport so it can be driven from memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/result.hpp"
#include "vumo/services/chat_transport.hpp"

namespace vumo::chat {

class RequestStream {
 public:
  virtual ~RequestStream() = default;
  virtual Result<std::vector<std::uint8_t>, std::string> read_exact(std::size_t n) = 0;
  virtual Result<std::vector<std::uint8_t>, std::string> read_to_end(std::size_t limit) = 0;
  // Writes the reply and finishes the sending side; failures are of no interest.
  virtual void reply(std::string_view text) = 0;
};

enum class AfterRequest { NextStream, EndConnection };

AfterRequest serve_request(RequestStream& stream, const std::string& sender_endpoint, app::EnvelopeSender& queue,
                           std::chrono::milliseconds queue_wait, std::stop_token stop = {});

}  // namespace vumo::chat
