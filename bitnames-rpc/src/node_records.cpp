#include "vumo/rpc/node_records.hpp"

namespace vumo::rpc {

const core::JsonRecord<FilledOutput>& json_record(core::JsonTag<FilledOutput>) {
  static const auto r = core::JsonRecord<FilledOutput>("struct FilledOutput")
                            .field("address", &FilledOutput::address)
                            .field("content", &FilledOutput::content)
                            .field("memo", &FilledOutput::memo, core::kJsonDefault);
  return r;
}

const core::JsonRecord<PointedOutput>& json_record(core::JsonTag<PointedOutput>) {
  static const auto r = core::JsonRecord<PointedOutput>("struct PointedOutput")
                            .field("outpoint", &PointedOutput::outpoint)
                            .field("output", &PointedOutput::output);
  return r;
}

const core::JsonRecord<Peer>& json_record(core::JsonTag<Peer>) {
  static const auto r =
      core::JsonRecord<Peer>("struct Peer").field("address", &Peer::address).field("status", &Peer::status);
  return r;
}

namespace {

PeerStatus status_named(const std::string& name) {
  if (name == "Connecting") return PeerStatus::Connecting;
  if (name == "Connected") return PeerStatus::Connected;
  return PeerStatus::Unknown;
}

}  // namespace

JsonResult<PeerStatus> read_peer_status(const core::JsonNode& node) {
  if (node.is_string()) return status_named(node.string);
  if (node.is_object()) {
    if (node.members.size() != 1) return Unexpected(core::json_invalid_value(node, "map with a single key"));
    const auto& [name, value] = node.members.front();
    if (!value.is_null()) return Unexpected(core::json_invalid_type(value, "unit variant"));
    return status_named(name);
  }
  return Unexpected(core::json_invalid_type(node, "string or map"));
}

std::string_view peer_status_word(PeerStatus status) {
  switch (status) {
    case PeerStatus::Connecting: return "Connecting";
    case PeerStatus::Connected: return "Connected";
    case PeerStatus::Unknown: return "Unknown";
  }
  return "Unknown";
}

JsonResult<FilledOutput> deserialize_filled_output(const Value& v) { return core::json_from_value<FilledOutput>(v); }

JsonResult<std::vector<PointedOutput>> deserialize_pointed_output(Value v) {
  return core::json_from_value<std::vector<PointedOutput>>(v);
}

JsonResult<std::vector<Peer>> deserialize_peer(Value v) { return core::json_from_value<std::vector<Peer>>(v); }

}  // namespace vumo::rpc
