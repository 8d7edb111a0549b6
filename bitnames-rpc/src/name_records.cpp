/*
 * Reads name records from the node's JSON and writes records and updates back as generic values.
 * Reading turns a Value into a JsonNode and then checks shapes by hand or through the field table
 * of MutableBitNameData. Writing builds a Doc that doc_to_value turns into a Value. The commitment
 * has codecs of its own here, while socket addresses pass through the JsonCodec specialisations at
 * the end, which wrap the two parse methods. Failures travel back as JSON errors or an empty
 * optional, and no state is kept beyond the field table.
 */
#include "vumo/rpc/name_records.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "vumo/core/key_text.hpp"

namespace vumo::rpc {
namespace {

constexpr std::string_view kBadSocketAddrV4 = "invalid IPv4 socket address syntax";
constexpr std::string_view kBadSocketAddr = "invalid socket address syntax";
constexpr std::string_view kWireMismatch = "data did not match any variant of untagged enum Wire";

// Digits only, so a sign or a space is refused. The five-character limit keeps the sum at 99999 or
// less, which cannot overflow 32 bits before the range check: "65535" passes and "65536" does not.
// Leading zeros are accepted within the limit, so "00080" gives 80.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

Value doc_to_value(const core::Doc& doc) { return core::json_value_from(core::json_node_from(doc)); }

// The commitment: a list of 32 byte values, or a hexadecimal text.
struct WireCodec {
  static JsonResult<core::Hash32> read(const core::JsonNode& n) {
    if (n.is_array()) {
      core::Hash32 out{};
      // A list must hold exactly 32 items. The loop also stops at the first item that is not an
      // unsigned number up to 255, so a partly filled hash is never returned.
      bool fits = n.items().size() == out.size();
      for (std::size_t i = 0; fits && i < out.size(); ++i) {
        const auto& item = n.items()[i];
        fits = item.type() == core::JsonNode::Type::Unsigned && item.u() <= 255;
        if (fits) out[i] = static_cast<std::uint8_t>(item.u());
      }
      if (fits) return out;
      return Unexpected(core::json_custom(std::string(kWireMismatch)));
    }
    if (n.is_string()) {
      // A string that is not valid hexadecimal reports the hex parser's own message, not the
      // general mismatch used for other shapes.
      auto bytes = core::parse_hex32(n.string());
      if (!bytes) return Unexpected(core::json_custom(bytes.error().display()));
      return *bytes;
    }
    return Unexpected(core::json_custom(std::string(kWireMismatch)));
  }
  // The output is a list of numbers even when the commitment was read from hexadecimal, so reading
  // and writing again can change the form but not the bytes.
  static core::Doc write(const core::Hash32& bytes) {
    core::Doc a = core::Doc::array();
    for (auto b : bytes) a.push_back(static_cast<unsigned>(b));
    return a;
  }
};

struct OptWireCodec {
  static JsonResult<std::optional<core::Hash32>> read(const core::JsonNode& n) {
    // Null has to be caught before WireCodec sees it, because there it would be a mismatch error
    // and not an absent commitment.
    if (n.is_null()) return std::optional<core::Hash32>{};
    VUMO_TRY_ASSIGN(core::Hash32 h, WireCodec::read(n));
    return std::optional<core::Hash32>(h);
  }
  static core::Doc write(const std::optional<core::Hash32>& v) { return v ? WireCodec::write(*v) : core::Doc(nullptr); }
  static bool is_empty(const std::optional<core::Hash32>& v) { return !v; }
};

// Delete and Retain become bare strings, while Set becomes an object with one key: a fee of 5
// gives {"Set": 5}. A Set without a value is written as {"Set": null}, which stays distinct from
// "Delete".
template <class T>
core::Doc update_doc(const Update<T>& u, core::Doc (*write)(const T&)) {
  switch (u.kind) {
    case Update<T>::Kind::Delete: return core::Doc("Delete");
    case Update<T>::Kind::Retain: return core::Doc("Retain");
    case Update<T>::Kind::Set: break;
  }
  core::Doc set = core::Doc::object();
  set["Set"] = u.value ? write(*u.value) : core::Doc(nullptr);
  return set;
}

// These writers all take their argument by const reference, even the integer one, because
// update_doc deduces T from both the update and the function pointer, and the two must agree
// exactly.
core::Doc write_string(const std::string& s) { return core::Doc(s); }
core::Doc write_u64(const std::uint64_t& v) { return core::Doc(v); }
core::Doc write_v4(const SocketAddrV4& a) { return core::Doc(a.text()); }
core::Doc write_v6(const SocketAddrV6& a) { return core::Doc(a.text()); }
core::Doc write_hash(const core::Hash32& h) { return WireCodec::write(h); }

}  // namespace

std::optional<SocketAddrV4> SocketAddrV4::parse(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // inet_pton needs text that ends in a null character, which a string_view does not promise,
  // hence the copy.
  const std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  SocketAddrV4 out;
  if (!port || inet_pton(AF_INET, host.c_str(), out.ip.data()) != 1) return std::nullopt;
  out.port = *port;
  return out;
}

// The bytes are stored in network order, as inet_pton wrote them, so printing them from index 0
// gives the usual dotted form.
std::string SocketAddrV4::text() const { return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port); }

// Accepts "[address]:port" with an optional numeric scope. For "[::1%3]:8080" the bracket closes
// at index 6, the inside is "::1%3", the scope becomes 3, the address "::1", and the port text
// starts at index 8.
std::optional<SocketAddrV6> SocketAddrV6::parse(std::string_view text) {
  if (text.empty() || text.front() != '[') return std::nullopt;
  const auto close = text.find(']');
  // The size test comes before the index, so text ending at the bracket is refused without reading
  // past its end.
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
  std::string_view inside = text.substr(1, close - 1);
  SocketAddrV6 out;
  if (const auto pct = inside.find('%'); pct != std::string_view::npos) {
    const auto scope = inside.substr(pct + 1);
    // Ten digits are enough for any 32-bit number and cannot overflow the 64-bit sum. The later
    // check refuses values above 4294967295. Interface names such as "eth0" fail the digit test.
    if (scope.empty() || scope.size() > 10) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : scope) {
      if (c < '0' || c > '9') return std::nullopt;
      id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (id > 0xFFFFFFFFull) return std::nullopt;
    out.scope_id = static_cast<std::uint32_t>(id);
    // The scope must be cut off before inet_pton, which takes the bare address only.
    inside = inside.substr(0, pct);
  }
  const std::string host(inside);
  auto port = parse_port(text.substr(close + 2));
  if (!port || inet_pton(AF_INET6, host.c_str(), out.ip.data()) != 1) return std::nullopt;
  out.port = *port;
  return out;
}

// The address is printed in the form inet_ntop chooses, so the text may differ from what was
// parsed. A scope of 0 means none and is left out, so "[::1%0]:80" comes back as "[::1]:80".
std::string SocketAddrV6::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", buf, scope_id, port);
  return fmt::format("[{}]:{}", buf, port);
}

const core::JsonRecord<MutableBitNameData>& json_record(core::JsonTag<MutableBitNameData>) {
  using M = MutableBitNameData;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The commitment names its codec because its list or hexadecimal form belongs to this
  // field, not to Hash32 in general.
  static const auto r = core::JsonRecord<M>("struct MutableBitNameData", false)
                            .field<std::optional<core::Hash32>, OptWireCodec>("commitment", &M::commitment)
                            .field("socket_addr_v4", &M::socket_addr_v4)
                            .field("socket_addr_v6", &M::socket_addr_v6)
                            .field("encryption_pubkey", &M::encryption_pubkey)
                            .field("signing_pubkey", &M::signing_pubkey)
                            .field("paymail_fee_sats", &M::paymail_fee_sats);
  return r;
}

JsonResult<std::optional<core::Hash32>> value_to_wire(const Value& v) {
  return OptWireCodec::read(core::json_node_from(v));
}

namespace {

// Takes "seq_id" out by hand first, then reads the remaining fields from the same object. A
// missing, repeated or non-string "seq_id" is therefore reported before any fault in the other
// fields.
JsonResult<BitNameData> read_bitname_data(const core::JsonNode& n) {
  if (!n.is_object()) return Unexpected(core::json_invalid_type(n, "struct BitNameData"));
  BitNameData out;
  // Presence is tracked apart from the text, so an empty "seq_id" string still counts as given and
  // a second one is still noticed.
  bool has_seq = false;
  for (const auto& [key, value] : n.members()) {
    if (key != "seq_id") continue;
    if (has_seq) return Unexpected(core::json_duplicate_field("seq_id"));
    if (!value.is_string()) return Unexpected(core::json_invalid_type(value, "a string"));
    out.seq_id = value.string();
    has_seq = true;
  }
  if (!has_seq) return Unexpected(core::json_missing_field("seq_id"));
  // The record's reader passes over "seq_id" as a key it does not know, so the object is read
  // as it stands, without a copy of its other members.
  VUMO_TRY_ASSIGN(out.data, core::json_read<MutableBitNameData>(n));
  return out;
}

}  // namespace

JsonResult<BitNameData> deserialize_bitname_data(const Value& v) { return read_bitname_data(core::json_node_from(v)); }

JsonResult<std::vector<BitNameEntry>> value_to_bitname_entry(const Value& v) {
  return read_bitname_entries(core::json_node_from(v));
}

// One bad entry fails the whole list, and no partial result is returned. Entries keep the order of
// the reply, repeated hashes are not merged, and an empty list is a valid result.
JsonResult<std::vector<BitNameEntry>> read_bitname_entries(const core::JsonNode& n) {
  if (!n.is_array()) return Unexpected(core::json_invalid_type(n, "a sequence"));
  std::vector<BitNameEntry> out;
  out.reserve(n.items().size());
  for (const auto& item : n.items()) {
    if (!item.is_array()) return Unexpected(core::json_invalid_type(item, "a tuple of size 2"));
    // Both length checks come before the items are indexed. They differ only in the expectation
    // they report: one item names the tuple size, three items ask for fewer elements.
    if (item.items().size() < 2) return Unexpected(core::json_invalid_length(item.items().size(), "a tuple of size 2"));
    if (item.items().size() > 2) return Unexpected(core::json_invalid_length(item.items().size(), "fewer elements in array"));
    const auto& hash_node = item.items()[0];
    if (!hash_node.is_string()) return Unexpected(core::json_invalid_type(hash_node, "a string"));
    // The name hash is accepted as hexadecimal text only; the list of bytes allowed for a
    // commitment is refused here.
    auto hash = core::parse_hex32(hash_node.string());
    if (!hash) return Unexpected(core::json_custom(hash.error().display()));
    VUMO_TRY_ASSIGN(BitNameData data, read_bitname_data(item.items()[1]));
    out.push_back({*hash, std::move(data)});
  }
  return out;
}

Value bytes32_to_value(const core::Hash32& bytes) { return doc_to_value(WireCodec::write(bytes)); }

Value serialize_bitname_data(const std::optional<MutableBitNameData>& data) {
  if (!data) return Value(nullptr);
  return doc_to_value(core::json_doc(*data));
}

// All six keys are written for every update, so an unchanged field appears as "Retain" and is not
// left out.
Value serialize_bitname_update(const BitNameUpdate& u) {
  core::Doc doc = core::Doc::object();
  doc["commitment"] = update_doc(u.commitment, &write_hash);
  doc["socket_addr_v4"] = update_doc(u.socket_addr_v4, &write_v4);
  doc["socket_addr_v6"] = update_doc(u.socket_addr_v6, &write_v6);
  doc["encryption_pubkey"] = update_doc(u.encryption_pubkey, &write_string);
  doc["signing_pubkey"] = update_doc(u.signing_pubkey, &write_string);
  doc["paymail_fee_sats"] = update_doc(u.paymail_fee_sats, &write_u64);
  return doc_to_value(doc);
}

}  // namespace vumo::rpc

namespace vumo::core {

// A value that is not a string is a type error, while a string that does not parse gets the fixed
// syntax message.
JsonResult<rpc::SocketAddrV4> JsonCodec<rpc::SocketAddrV4>::read(const JsonNode& n) {
  if (!n.is_string()) return Unexpected(json_invalid_type(n, "IPv4 socket address"));
  auto a = rpc::SocketAddrV4::parse(n.string());
  if (!a) return Unexpected(json_custom(std::string(rpc::kBadSocketAddrV4)));
  return *a;
}

JsonResult<rpc::SocketAddrV6> JsonCodec<rpc::SocketAddrV6>::read(const JsonNode& n) {
  if (!n.is_string()) return Unexpected(json_invalid_type(n, "IPv6 socket address"));
  auto a = rpc::SocketAddrV6::parse(n.string());
  if (!a) return Unexpected(json_custom(std::string(rpc::kBadSocketAddr)));
  return *a;
}

}  // namespace vumo::core
