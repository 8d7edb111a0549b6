#pragma once
// A name's record as the node returns it, the registration data it takes, and the name-update
// change carried in a transaction.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vumo/core/bytes.hpp"
#include "vumo/core/json_record.hpp"

namespace vumo::rpc {

using core::JsonResult;
using core::Value;

// An IPv4 socket address: "a.b.c.d:port".
struct SocketAddrV4 {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  static std::optional<SocketAddrV4> parse(std::string_view text);
  std::string text() const;
  bool operator==(const SocketAddrV4&) const = default;
};

// An IPv6 socket address: "[addr]:port", or "[addr%scope]:port" when the scope id is not 0.
struct SocketAddrV6 {
  std::array<std::uint8_t, 16> ip{};
  std::uint32_t scope_id = 0;
  std::uint16_t port = 0;
  static std::optional<SocketAddrV6> parse(std::string_view text);
  std::string text() const;
  bool operator==(const SocketAddrV6&) const = default;
};

// The part of a name's record that registrations and updates set.
struct MutableBitNameData {
  std::optional<core::Hash32> commitment;
  std::optional<SocketAddrV4> socket_addr_v4;
  std::optional<SocketAddrV6> socket_addr_v6;
  std::optional<std::string> encryption_pubkey;
  std::optional<std::string> signing_pubkey;
  std::optional<std::uint64_t> paymail_fee_sats;
  bool operator==(const MutableBitNameData&) const = default;
};
const core::JsonRecord<MutableBitNameData>& json_record(core::JsonTag<MutableBitNameData>);

struct BitNameData {
  std::string seq_id;
  MutableBitNameData data;
  bool operator==(const BitNameData&) const = default;
};

// One element of the `bitnames` list.
struct BitNameEntry {
  core::Hash32 hash{};
  BitNameData data;
  bool operator==(const BitNameEntry&) const = default;
};

// How one field of a record is to change.
template <class T>
struct Update {
  enum class Kind { Delete, Retain, Set };
  Kind kind = Kind::Retain;
  std::optional<T> value;  // Set

  static Update del() { return {Kind::Delete, std::nullopt}; }
  static Update retain() { return {Kind::Retain, std::nullopt}; }
  static Update set(T v) { return {Kind::Set, std::move(v)}; }
  bool operator==(const Update&) const = default;
};

struct BitNameUpdate {
  Update<core::Hash32> commitment;
  Update<SocketAddrV4> socket_addr_v4;
  Update<SocketAddrV6> socket_addr_v6;
  Update<std::string> encryption_pubkey;
  Update<std::string> signing_pubkey;
  Update<std::uint64_t> paymail_fee_sats;
  bool operator==(const BitNameUpdate&) const = default;
};

// Readers of the node's results (the JSON reader's failure on a value that does not fit).
JsonResult<BitNameData> deserialize_bitname_data(const Value& v);
JsonResult<std::optional<core::Hash32>> value_to_wire(const Value& v);
JsonResult<std::vector<BitNameEntry>> value_to_bitname_entry(const Value& v);
// The same, read from the reply's tree as the strict reader gave it.
JsonResult<std::vector<BitNameEntry>> read_bitname_entries(const core::JsonNode& n);

// Writers; the objects come out in byte order of their keys.
Value bytes32_to_value(const core::Hash32& bytes);
// The registration data, or null when there is none.
Value serialize_bitname_data(const std::optional<MutableBitNameData>& data);
Value serialize_bitname_update(const BitNameUpdate& update);

}  // namespace vumo::rpc

template <>
struct vumo::core::JsonCodec<vumo::rpc::SocketAddrV4> {
  static JsonResult<vumo::rpc::SocketAddrV4> read(const JsonNode& n);
  static Doc write(const vumo::rpc::SocketAddrV4& a) { return Doc(a.text()); }
};
template <>
struct vumo::core::JsonCodec<vumo::rpc::SocketAddrV6> {
  static JsonResult<vumo::rpc::SocketAddrV6> read(const JsonNode& n);
  static Doc write(const vumo::rpc::SocketAddrV6& a) { return Doc(a.text()); }
};
