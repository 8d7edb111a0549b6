/*
 * Reads and edits the JSON profile document of a name, and parses and classifies IP addresses. The
 * readers walk down to the "chat" or "pay" member and treat a missing or wrongly typed part as
 * absent, so malformed input gives an empty result rather than an error. The setters work on a
 * copy and leave the caller's document unchanged. They apply no size limit, so
 * check_profile_document has to run on the finished document.
 */
#include "vumo/core/profile.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "vumo/core/canonical_json.hpp"
#include "vumo/core/text.hpp"

namespace vumo::core {

namespace {

// Merges several lambdas into one callable, so std::visit picks the one matching the held
// alternative and an unhandled alternative fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The result points into the document, so it is valid only while the document lives and stays
// unmodified.
const Value* chat_of(const Value& document) {
  if (!document.is_object()) return nullptr;
  const auto it = document.find("chat");
  if (it == document.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Null in gives null out, so a lookup can be chained onto chat_of with no check in between.
const Value* member_of(const Value* object, const char* key) {
  if (!object) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// A copy of the document whose "chat" member is an object.
Value with_chat_object(const Value& document) {
  // A document that is not an object is dropped and replaced by an empty one, because members can
  // only be set on an object.
  Value copy = document.is_object() ? document : Value::object();
  auto it = copy.find("chat");
  if (it == copy.end() || !it->is_object()) copy["chat"] = Value::object();
  return copy;
}

bool v4_local(const std::uint8_t* a) {
  const std::uint32_t x = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  // The prefix length must be 1 to 32: with 0 the shift would be by the full width of the integer,
  // which is undefined.
  auto in = [x](std::uint32_t net, int bits) { return (x >> (32 - bits)) == (net >> (32 - bits)); };
  return x == 0 || x == 0xFFFFFFFFu || in(0x0A000000u, 8) || in(0x7F000000u, 8) || in(0xA9FE0000u, 16) ||
         in(0xAC100000u, 12) || in(0xC0A80000u, 16) || in(0x64400000u, 10);
}

}  // namespace

std::string ProfileError::display() const {
  return std::visit(
      Overloaded{
          [](const Node& e) { return e.text; },
          [](const Other& e) { return e.text; },
          [](const NotRegistered& e) { return fmt::format("no BitName called `{}` is registered", e.name); },
          [](const NotHeld& e) { return fmt::format("`{}` is not held by this wallet", e.name); },
          [](const NoSigningKey& e) {
            return fmt::format("`{}` has no signing key, which a hosted resolver needs to accept its profile", e.name);
          },
          [](const ResolverRefused& e) { return fmt::format("the resolver refused the profile: {}", e.text); },
          [](const NoSeed&) { return std::string("your wallet is not set up yet (it has no seed)"); },
      },
      value);
}

std::string profile_error_display(const ProfileError& error) { return error.display(); }

// Takes the error by value so its text can be moved out. Kinds without a case of their own are
// reduced to their display text.
ProfileError profile_error_from(NotepadError error) {
  switch (error.kind) {
    case NotepadError::Kind::Node: return {NodeFailure::from_notepad(std::move(error))};
    case NotepadError::Kind::NotRegistered: return {ProfileError::NotRegistered{std::move(error.text)}};
    case NotepadError::Kind::NoSeed: return {ProfileError::NoSeed{}};
    default: return ProfileError::other(error.display());
  }
}

// The list comes first and the single "endpoint" last, and a duplicate keeps its first position.
// With endpoints ["a", " b ", "a"] and endpoint "b" the result is a, b.
std::vector<std::string> profile_chat_endpoints(const Value& document) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& raw) {
    const std::string_view id = trim(raw);
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) return;
    out.emplace_back(id);
  };
  const Value* chat = chat_of(document);
  if (const Value* list = member_of(chat, "endpoints"); list && list->is_array())
    for (const auto& e : *list)
      if (e.is_string()) add(e.get_ref<const std::string&>());
  if (const Value* one = member_of(chat, "endpoint"); one && one->is_string()) add(one->get_ref<const std::string&>());
  return out;
}

// Blank entries are dropped, but duplicates are kept, unlike in profile_chat_endpoints.
std::vector<std::string> profile_chat_hubs(const Value& document) {
  std::vector<std::string> out;
  if (const Value* list = member_of(chat_of(document), "hubs"); list && list->is_array())
    for (const auto& e : *list)
      if (e.is_string())
        if (const std::string_view hub = trim(e.get_ref<const std::string&>()); !hub.empty()) out.emplace_back(hub);
  return out;
}

std::optional<std::string> profile_chat_prekey(const Value& document) {
  const Value* prekey = member_of(chat_of(document), "prekey");
  if (!prekey || !prekey->is_string()) return std::nullopt;
  const std::string_view text = trim(prekey->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Skips entries that are not strings, where check_profile_document rejects the whole document for
// them. Addresses are returned untrimmed.
std::vector<std::pair<std::string, std::string>> profile_pay_map(const Value& document) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!document.is_object()) return out;
  const auto pay = document.find("pay");
  if (pay == document.end() || !pay->is_object()) return out;
  for (const auto& [type, address] : pay->items())
    if (address.is_string()) out.emplace_back(type, address.get_ref<const std::string&>());
  return out;
}

// Stores the key as given and keeps the other members of "chat".
Value profile_set_prekey(const Value& document, std::string_view prekey) {
  Value copy = with_chat_object(document);
  copy["chat"]["prekey"] = std::string(prekey);
  return copy;
}

// Puts the endpoint first and keeps at most three others behind it. With a, b, c, d stored,
// setting e gives e, a, b, c, and setting c gives c, a, b, d. Without hubs the stored hubs stay;
// an empty list replaces them.
Value profile_set_chat_endpoint(const Value& document, std::string_view endpoint,
                                const std::optional<std::vector<std::string>>& hubs, OnlyThisDevice only) {
  std::vector<std::string> endpoints;
  if (only == OnlyThisDevice::No) endpoints = profile_chat_endpoints(document);
  // Removing the endpoint before inserting it makes a known one move to the front instead of
  // appearing twice.
  std::erase(endpoints, endpoint);
  endpoints.insert(endpoints.begin(), std::string(endpoint));
  if (endpoints.size() > 4) endpoints.resize(4);
  Value copy = with_chat_object(document);
  Value& chat = copy["chat"];
  chat["endpoints"] = endpoints;
  // The single member must follow the list: profile_chat_endpoints reads both, so an old value
  // left here would come back as an extra endpoint.
  chat["endpoint"] = std::string(endpoint);
  if (hubs) chat["hubs"] = *hubs;
  return copy;
}

Result<Ok, ProfileError> check_profile_document(const Value& document) {
  // The size is measured on the canonical encoding, not on the text the document was parsed from.
  // A document of exactly the limit passes.
  const std::size_t size = canonical_json(document).size();
  if (size > kProfileMaxBytes)
    return Unexpected(ProfileError::other(fmt::format("The profile is {} bytes; the limit is {}.", size, kProfileMaxBytes)));
  if (document.is_object()) {
    if (const auto pay = document.find("pay"); pay != document.end()) {
      const bool ok = pay->is_object() &&
                      std::all_of(pay->begin(), pay->end(), [](const Value& v) { return v.is_string(); });
      if (!ok)
        return Unexpected(ProfileError::other(
            "`pay` must map payment types to addresses, e.g. {\"bitcoin\": \"bc1\u2026\"}."));
    }
  }
  return Ok{};
}

// The octets fill the first four bytes, which is where is_local_network_address reads them.
IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress a;
  a.family = Family::V4;
  std::copy(octets.begin(), octets.end(), a.bytes.begin());
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) {
  IpAddress a;
  a.family = Family::V6;
  a.bytes = octets;
  return a;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (text.size() > 63) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not guarantee.
  const std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) return IpAddress::v4({buf[0], buf[1], buf[2], buf[3]});
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return IpAddress::v6(buf);
  return std::nullopt;
}

bool is_local_network_address(const IpAddress& address) {
  const auto& b = address.bytes;
  if (address.family == IpAddress::Family::V4) return v4_local(b.data());
  const bool first15_zero = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (first15_zero && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                        // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;        // fe80::/10
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                      b[10] == 0xFF && b[11] == 0xFF;
  return mapped && v4_local(b.data() + 12);
}

}  // namespace vumo::core
