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
#include "vumo/core/node_access.hpp"
#include "vumo/core/result.hpp"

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
// Whether a text begins as one of the statements above: a signature over it could stand as a
// hub request, so it is never signed as the user's own text.
bool reads_as_hub_statement(std::string_view text);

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

// The error of every hub request.
struct HubError {
  enum class Kind { BadAddress, Unreachable, Refused, NoMailbox, NotRegistered, NoSigningKey, Node };
  Kind kind = Kind::BadAddress;
  std::string url;   // BadAddress, Unreachable, Refused, NoMailbox
  std::string text;  // Unreachable: the cause; Refused: the hub's message; NotRegistered, NoSigningKey: the name
  NodeFailure node;  // Node

  static HubError bad_address(std::string_view url) { return {Kind::BadAddress, std::string(url), {}, {}}; }
  static HubError unreachable(std::string_view url, std::string_view cause) {
    return {Kind::Unreachable, std::string(url), std::string(cause), {}};
  }
  static HubError refused(std::string_view url, std::string_view message) {
    return {Kind::Refused, std::string(url), std::string(message), {}};
  }
  static HubError no_mailbox(std::string_view url) { return {Kind::NoMailbox, std::string(url), {}, {}}; }
  static HubError not_registered(std::string_view name) { return {Kind::NotRegistered, {}, std::string(name), {}}; }
  static HubError no_signing_key(std::string_view name) { return {Kind::NoSigningKey, {}, std::string(name), {}}; }
  static HubError from_node(NodeFailure f) { return {Kind::Node, {}, {}, std::move(f)}; }

  std::string display() const;
};
inline std::string hub_error_display(const HubError& e) { return e.display(); }

// A name's hash, or the hash a "hash:" text names; NotRegistered with the whole text otherwise.
Result<Hash32, HubError> bitname_hash(std::string_view text);

// The node's signature of a statement with the name's on-chain signing key.
Result<std::string, HubError> sign_hub_request(NodeAccess& node, std::string_view name, std::string_view statement);

}  // namespace vumo::core
