#pragma once
// Records the node returns for wallet outputs and peers, with their JSON readers.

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

// One output of the wallet; `content` is kept exactly as the node sent it.
struct FilledOutput {
  std::string address;
  Value content;
  std::optional<std::string> memo;
  bool operator==(const FilledOutput&) const = default;
};
const core::JsonRecord<FilledOutput>& json_record(core::JsonTag<FilledOutput>);

// An output with the node's outpoint value, kept as sent.
struct PointedOutput {
  Value outpoint;
  FilledOutput output;
  bool operator==(const PointedOutput&) const = default;
};
const core::JsonRecord<PointedOutput>& json_record(core::JsonTag<PointedOutput>);

// A spent output: the node's outpoint and its description of the output and the spending input,
// both kept as sent.
struct SpentOutput {
  Value outpoint;
  Value output;
  bool operator==(const SpentOutput&) const = default;
};
const core::JsonRecord<SpentOutput>& json_record(core::JsonTag<SpentOutput>);

struct Balance {
  std::uint64_t total_sats = 0;
  std::uint64_t available_sats = 0;
  bool operator==(const Balance&) const = default;
};
const core::JsonRecord<Balance>& json_record(core::JsonTag<Balance>);

// Where a transaction was included.
struct TxIn {
  std::string block_hash;
  std::uint32_t idx = 0;
  bool operator==(const TxIn&) const = default;
};
const core::JsonRecord<TxIn>& json_record(core::JsonTag<TxIn>);

struct TxInfo {
  std::optional<std::uint32_t> confirmations;
  std::uint64_t fee_sats = 0;
  std::optional<TxIn> txin;  // absent while the transaction is in no block
  bool operator==(const TxInfo&) const = default;
};
const core::JsonRecord<TxInfo>& json_record(core::JsonTag<TxInfo>);

enum class PeerStatus { Connecting, Connected, Unknown };

struct Peer {
  std::string address;
  PeerStatus status = PeerStatus::Unknown;
  bool operator==(const Peer&) const = default;
};
const core::JsonRecord<Peer>& json_record(core::JsonTag<Peer>);

// "Connecting" or "Connected" as a text or as a map with that single key and a null value;
// any other name is Unknown.
JsonResult<PeerStatus> read_peer_status(const core::JsonNode& node);
std::string_view peer_status_word(PeerStatus status);

JsonResult<FilledOutput> deserialize_filled_output(const Value& v);
JsonResult<std::vector<PointedOutput>> deserialize_pointed_output(Value v);
JsonResult<std::vector<Peer>> deserialize_peer(Value v);
JsonResult<std::vector<SpentOutput>> deserialize_spent_output(Value v);
JsonResult<Balance> deserialize_balance(Value v);
// Nothing for null.
JsonResult<std::optional<TxInfo>> value_to_tx_info(Value v);

// Compact {"address","status"} and {"total_sats","available_sats"}.
std::string serialize_peer(const Peer& peer);
std::string serialize_peers(const std::vector<Peer>& peers);
std::string serialize_balance(const Balance& balance);

// The address and the name hash of an output that holds a BitName; nothing for any other output.
std::optional<std::pair<std::string, core::Hash32>> bitname_output(const FilledOutput& output);
std::vector<std::pair<std::string, core::Hash32>> bitname_outputs(const std::vector<FilledOutput>& outputs);
// The number before the first "-", "." or ":" of a sequence id (optional "+"), to order names by.
std::optional<std::uint64_t> seq_id_order_key(std::string_view seq_id);

}  // namespace vumo::rpc

template <>
struct vumo::core::JsonCodec<vumo::rpc::PeerStatus> {
  static JsonResult<vumo::rpc::PeerStatus> read(const JsonNode& n) { return vumo::rpc::read_peer_status(n); }
  static Doc write(vumo::rpc::PeerStatus s) { return Doc(std::string(vumo::rpc::peer_status_word(s))); }
};
