#pragma once
// Statements that a BitName signs for hubs, peers and resolvers, and the identifiers
// derived from content. Both sides rebuild the same text byte for byte: lines joined by one
// LF, no final LF, names as given, times in plain decimal, hashes in lower-case hex.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/bytes.hpp"

namespace vumo::core {

std::string mailbox_fetch_statement(std::string_view name, std::uint64_t at);
std::string mailbox_ack_statement(std::string_view name, std::uint64_t at, const std::vector<std::string>& ids);
std::string mailbox_deposit_statement(std::string_view to, std::string_view from, std::uint64_t at,
                                      std::string_view armored, const std::optional<std::string>& attachment);
std::string endpoint_record_statement(std::string_view endpoint_id, std::uint64_t at,
                                      const std::vector<std::string>& addresses,
                                      const std::optional<std::string>& relay);
std::string channel_post_statement(std::string_view channel, std::string_view author, std::uint64_t at,
                                   std::string_view text);
std::string resolver_publish_statement(std::string_view name, const Hash32& commitment);

// The body of a post as signed: CR LF made LF, then trailing white space removed.
std::string channel_post_body(std::string_view text);

// "hash:" and the 64 lower-case hex digits of a name's hash.
std::string hash_label(const Hash32& hash);
// The hash a "hash:" text names, or nothing when the rest is not 64 hex digits (after trimming
// and an optional "0x"); a text without the lower-case prefix is hashed as a name.
std::optional<Hash32> bitname_hash_text(std::string_view text);

// First 16 bytes of BLAKE3(sent_at_ms big-endian ‖ armored ‖ attachment), as 32 hex digits.
std::string mail_item_id(std::string_view armored, std::uint64_t sent_at_ms,
                         const std::optional<std::string>& attachment);
// First 16 bytes of BLAKE3(the post's statement), as 32 hex digits.
std::string channel_post_id(std::string_view channel, std::string_view author, std::uint64_t at,
                            std::string_view text);

}  // namespace vumo::core
