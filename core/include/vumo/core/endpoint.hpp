#pragma once
// Endpoint ids (a device's Ed25519 public key on the peer-to-peer layer), the signed records
// hubs keep of where a device can be reached, and the errors of the direct-message layer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/chat_keys.hpp"
#include "vumo/core/json_record.hpp"
#include "vumo/core/result.hpp"

namespace vumo::core {

// A hub refuses a record with more addresses than this.
inline constexpr std::size_t kMaxRecordAddresses = 16;

struct ChatError {
  enum class Kind { CannotStart, BadEndpoint, Unreachable, Undelivered, TooLarge };
  Kind kind = Kind::CannotStart;
  std::string text;          // every kind but TooLarge
  std::uint64_t bytes = 0;   // TooLarge

  static ChatError cannot_start(std::string_view t) { return {Kind::CannotStart, std::string(t), 0}; }
  static ChatError bad_endpoint(std::string_view t) { return {Kind::BadEndpoint, std::string(t), 0}; }
  static ChatError unreachable(std::string_view t) { return {Kind::Unreachable, std::string(t), 0}; }
  static ChatError undelivered(std::string_view t) { return {Kind::Undelivered, std::string(t), 0}; }
  static ChatError too_large(std::uint64_t n) { return {Kind::TooLarge, {}, n}; }

  std::string display() const;
  bool operator==(const ChatError&) const = default;
};

// 64 lower-case hexadecimal characters.
std::string endpoint_id_text(const Key32& id);

// Trims, then reads 64 characters as lower-case hex or any other length as base-32 (either
// case, no padding) of 32 bytes; the bytes must be a valid Ed25519 point.
std::optional<Key32> read_endpoint_id(std::string_view text);
// The same, failing with BadEndpoint carrying the text as given.
Result<Key32, ChatError> endpoint_id_from_str(std::string_view text);

// The public half of a 32-byte peer-to-peer secret key (an Ed25519 seed).
Key32 endpoint_public_key(const Key32& secret);
// 32 bytes from the system's secure random generator.
Key32 new_secret_key();

// What the peer-to-peer layer dials: a key with direct socket addresses and relay URLs.
struct PeerAddress {
  Key32 endpoint_id{};
  std::vector<std::string> addresses;
  std::vector<std::string> relays;
  bool operator==(const PeerAddress&) const = default;
};

struct EndpointRecord {
  std::string endpoint_id;
  std::vector<std::string> addresses;
  std::optional<std::string> relay_url;
  std::uint64_t at_ms = 0;
  std::string signature;
  bool operator==(const EndpointRecord&) const = default;
};
// Written with the keys in byte order and `relay_url` null when absent.
const JsonRecord<EndpointRecord>& json_record(JsonTag<EndpointRecord>);
Value endpoint_record_value(const EndpointRecord& record);

// Whether a text is an IP socket address in standard form ("1.2.3.4:5", "[::1]:5").
bool is_socket_address(std::string_view text);

// This device's signed record for its current direct addresses and relays (only IP socket
// addresses are kept, at most kMaxRecordAddresses; the first relay is named).
EndpointRecord make_endpoint_record(const Key32& secret, const std::vector<std::string>& addresses,
                                    const std::vector<std::string>& relays, std::uint64_t at_ms);

// Never an error: false for an unreadable id, a malformed signature or a wrong one.
bool verify_endpoint_signature(std::string_view endpoint_id, std::string_view message, std::string_view signature);

// The address to dial that a record from a hub's directory gives, or none (unreadable id,
// bad signature — logged —, or nothing usable to dial).
std::optional<PeerAddress> check_endpoint_record(const EndpointRecord& record);

}  // namespace vumo::core
