#pragma once
// What the core reads and changes in a profile document: the "chat" member (endpoints, hubs,
// prekey), the "pay" member, the checks before publishing, and which addresses count as local.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vumo/core/json.hpp"
#include "vumo/core/node_failure.hpp"
#include "vumo/core/notepad_error.hpp"
#include "vumo/core/result.hpp"

namespace vumo::core {

inline constexpr std::size_t kProfileMaxBytes = 65'536;

struct ProfileError {
  using Node = NodeFailure;
  struct Other { std::string text; };
  struct NotRegistered { std::string name; };
  struct NotHeld { std::string name; };
  struct NoSigningKey { std::string name; };
  struct ResolverRefused { std::string text; };
  struct NoSeed {};
  std::variant<Node, Other, NotRegistered, NotHeld, NoSigningKey, ResolverRefused, NoSeed> value;

  static ProfileError other(std::string text) { return {Other{std::move(text)}}; }
  std::string display() const;
};

std::string profile_error_display(const ProfileError& error);
// Node, NotRegistered and NoSeed carry over; every other variant becomes Other with its text.
ProfileError profile_error_from(NotepadError error);

// Readers: a member of the wrong type counts as absent; texts are trimmed.
std::vector<std::string> profile_chat_endpoints(const Value& document);
std::vector<std::string> profile_chat_hubs(const Value& document);
std::optional<std::string> profile_chat_prekey(const Value& document);
// (payment type, address) in byte order of the types; only string values.
std::vector<std::pair<std::string, std::string>> profile_pay_map(const Value& document);

// Writers give a changed copy.
Value profile_set_prekey(const Value& document, std::string_view prekey);
enum class OnlyThisDevice : std::uint8_t { No, Yes };
// Puts the endpoint first in "endpoints" (at most 4) and in "endpoint"; replaces "hubs" only
// when a list is given.
Value profile_set_chat_endpoint(const Value& document, std::string_view endpoint,
                                const std::optional<std::vector<std::string>>& hubs, OnlyThisDevice only);

// The canonical form fits the limit, and "pay", when present, maps texts to texts.
Result<Ok, ProfileError> check_profile_document(const Value& document);

struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};  // V4 uses the first four

  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  static IpAddress v6(const std::array<std::uint8_t, 16>& octets);
};

// Dotted-quad IPv4 or textual IPv6 (no zone, no brackets).
std::optional<IpAddress> parse_ip_address(std::string_view text);

// Loopback, private, link-local, shared (CGNAT), unspecified and broadcast addresses, and
// IPv4-mapped IPv6 forms of them: profile data is not fetched from these unless allowed.
bool is_local_network_address(const IpAddress& address);

}  // namespace vumo::core
