#pragma once
// The direct-message protocol "vumo/dm/1": one bidirectional stream per envelope, a 4-byte
// big-endian length, the envelope's JSON body, and a short text reply.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vumo/core/result.hpp"
#include "vumo/services/chat_transport.hpp"

namespace vumo::chat {

inline constexpr std::string_view kProtocol = "vumo/dm/1";
inline constexpr std::size_t kMaxEnvelopeBytes = 262'144;
inline constexpr std::size_t kMaxReplyBytes = 64;
inline constexpr std::size_t kQueueCapacity = 64;

inline constexpr std::string_view kReplyOk = "ok";
inline constexpr std::string_view kReplyBusy = "busy";
inline constexpr std::string_view kReplyMalformed = "malformed envelope";
inline constexpr std::string_view kReplyTooLarge = "the message is too large";
// The listener's close after a malformed envelope (the transport's own codes are 1 and 2).
inline constexpr std::uint64_t kCloseMalformed = 16;
inline constexpr std::string_view kCloseMalformedReason = "malformed envelope";

// One compact object, keys in the order from, armored, sent_at_ms, attachment (left out when
// there is none). Fails only on text that is not valid UTF-8.
Result<std::string, std::string> write_envelope(const app::Envelope& envelope);

// Keys in any order, unknown ones skipped, none twice; also the list form of four values.
// Nothing but JSON white space may follow. The error is the reader's text.
Result<app::Envelope, std::string> read_envelope(std::string_view body);

}  // namespace vumo::chat
