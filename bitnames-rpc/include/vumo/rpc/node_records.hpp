#pragma once
// Records the node returns for wallet outputs and peers, with their JSON readers.

#include <optional>
#include <string>
#include <vector>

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

}  // namespace vumo::rpc

template <>
struct vumo::core::JsonCodec<vumo::rpc::PeerStatus> {
  static JsonResult<vumo::rpc::PeerStatus> read(const JsonNode& n) { return vumo::rpc::read_peer_status(n); }
  static Doc write(vumo::rpc::PeerStatus s) { return Doc(std::string(vumo::rpc::peer_status_word(s))); }
};
