/*
 * Handles one framed request: it reads a four-byte length and a body, parses the envelope, offers
 * it to the queue and replies. A queued envelope leaves the connection open for a further stream,
 * and every other outcome ends it.
 */
#include "framing.hpp"

#include "vumo/chat/envelope.hpp"
#include "vumo/core/log.hpp"

namespace vumo::chat {

namespace {
constexpr std::string_view kTarget = "vumo_chat";
}

AfterRequest serve_request(RequestStream& stream, const std::string& sender_endpoint, app::EnvelopeSender& queue,
                           std::chrono::milliseconds queue_wait, std::stop_token stop) {
  auto prefix = stream.read_exact(4);
  if (!prefix) return AfterRequest::EndConnection;
  const auto& p = *prefix;
  // The length is big-endian: bytes 00 04 00 01 give 262145. Widening each byte to 32 unsigned
  // bits first keeps a high byte shifted by 24 from overflowing a signed int.
  const std::uint32_t declared = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                 (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  if (declared > kMaxEnvelopeBytes) {
    stream.reply(kReplyTooLarge);
    return AfterRequest::EndConnection;
  }
  // The declared length is passed as a limit, so a shorter body still reaches the parser.
  auto body = stream.read_to_end(declared);
  if (!body) {
    core::log_debug(kTarget, "could not read an envelope", {{"err", body.error()}});
    return AfterRequest::EndConnection;
  }
  auto envelope = read_envelope(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!envelope) {
    stream.reply(kReplyMalformed);
    core::log_debug(kTarget, "malformed envelope", {{"err", envelope.error()}});
    return AfterRequest::EndConnection;
  }
  // The relay is woken once the peer has its answer: the wake-up is not on the peer's path.
  switch (queue.push_unannounced({std::move(*envelope), sender_endpoint, {}}, stop, queue_wait)) {
    case app::EnvelopeQueue::Push::Queued:
      stream.reply(kReplyOk);
      queue.announce();
      return AfterRequest::NextStream;
    case app::EnvelopeQueue::Push::Closed:
    case app::EnvelopeQueue::Push::TimedOut:
    case app::EnvelopeQueue::Push::Refused:
      stream.reply(kReplyBusy);
      return AfterRequest::EndConnection;
    // A stop ends the connection without a reply.
    case app::EnvelopeQueue::Push::Stopped:
      break;
  }
  return AfterRequest::EndConnection;
}

}  // namespace vumo::chat
