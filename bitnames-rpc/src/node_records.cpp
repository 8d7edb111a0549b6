/*
 * Maps the node's outputs, peers, balance and transaction details to and from JSON. Each record
 * has a field table, found by its tag type, and the deserialize functions hand their value to the
 * generic reader that works from such tables. Peer status is read by hand because it comes in two
 * shapes. The remaining functions work on records already read: they write them as text, pick out
 * outputs that carry a name hash, and turn a sequence id into a number to sort by.
 */
#include "vumo/rpc/node_records.hpp"

#include "vumo/core/output_records.hpp"

namespace vumo::rpc {

// As with the other tables here, the static is built once, on first use, and returned by
// reference, so callers may hold on to it.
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

const core::JsonRecord<SpentOutput>& json_record(core::JsonTag<SpentOutput>) {
  static const auto r = core::JsonRecord<SpentOutput>("struct SpentOutput")
                            .field("outpoint", &SpentOutput::outpoint)
                            .field("output", &SpentOutput::output);
  return r;
}

const core::JsonRecord<Balance>& json_record(core::JsonTag<Balance>) {
  static const auto r = core::JsonRecord<Balance>("struct Balance")
                            .field("total_sats", &Balance::total_sats)
                            .field("available_sats", &Balance::available_sats);
  return r;
}

const core::JsonRecord<TxIn>& json_record(core::JsonTag<TxIn>) {
  static const auto r =
      core::JsonRecord<TxIn>("struct TxIn").field("block_hash", &TxIn::block_hash).field("idx", &TxIn::idx);
  return r;
}

const core::JsonRecord<TxInfo>& json_record(core::JsonTag<TxInfo>) {
  static const auto r = core::JsonRecord<TxInfo>("struct TxInfo")
                            .field("confirmations", &TxInfo::confirmations, core::kJsonDefault)
                            .field("fee_sats", &TxInfo::fee_sats, core::kJsonDefault)
                            .field("txin", &TxInfo::txin, core::kJsonDefault);
  return r;
}

namespace {

// The match is exact and case-sensitive. Any other word becomes Unknown and not an error, so one
// unfamiliar status does not fail the reading of a peer.
PeerStatus status_named(const std::string& name) {
  if (name == "Connecting") return PeerStatus::Connecting;
  if (name == "Connected") return PeerStatus::Connected;
  return PeerStatus::Unknown;
}

}  // namespace

// Accepts a status as a plain string or as an object with one key and a null value: "Connected"
// and {"Connected": null} give the same result.
JsonResult<PeerStatus> read_peer_status(const core::JsonNode& node) {
  if (node.is_string()) return status_named(node.string());
  if (node.is_object()) {
    // This check also guarantees that front() below has a member to return, since an empty object
    // is refused here.
    if (node.members().size() != 1) return Unexpected(core::json_invalid_value(node, "map with a single key"));
    const auto& [name, value] = node.members().front();
    if (!value.is_null()) return Unexpected(core::json_invalid_type(value, "unit variant"));
    return status_named(name);
  }
  return Unexpected(core::json_invalid_type(node, "string or map"));
}

// Writing is not an exact inverse of reading: an unfamiliar word was read as Unknown, and its
// original text is gone.
std::string_view peer_status_word(PeerStatus status) {
  switch (status) {
    case PeerStatus::Connecting: return "Connecting";
    case PeerStatus::Connected: return "Connected";
    case PeerStatus::Unknown: return "Unknown";
  }
  // Reached only when the value matches none of the enumerators, which a cast could produce.
  return "Unknown";
}

JsonResult<FilledOutput> deserialize_filled_output(const Value& v) { return core::json_from_value<FilledOutput>(v); }

JsonResult<std::vector<PointedOutput>> deserialize_pointed_output(Value v) {
  return core::json_from_value<std::vector<PointedOutput>>(v);
}

JsonResult<std::vector<Peer>> deserialize_peer(Value v) { return core::json_from_value<std::vector<Peer>>(v); }

JsonResult<std::vector<SpentOutput>> deserialize_spent_output(Value v) {
  return core::json_from_value<std::vector<SpentOutput>>(v);
}

JsonResult<Balance> deserialize_balance(Value v) { return core::json_from_value<Balance>(v); }

JsonResult<std::optional<TxInfo>> value_to_tx_info(Value v) {
  return core::json_from_value<std::optional<TxInfo>>(v);
}

namespace {

// A failed write gives an empty string. That is never valid JSON, so a caller can tell it from an
// empty list, which is written as "[]".
std::string compact(const core::Doc& doc) {
  auto text = core::json_write(doc);
  return text ? *text : std::string();
}

}  // namespace

std::string serialize_peer(const Peer& peer) { return compact(core::json_doc(peer)); }
std::string serialize_peers(const std::vector<Peer>& peers) { return compact(core::json_doc(peers)); }
std::string serialize_balance(const Balance& balance) { return compact(core::json_doc(balance)); }

// Pairs the output's address with the name hash found in its content, or returns nothing when
// content_bitname finds none.
std::optional<std::pair<std::string, core::Hash32>> bitname_output(const FilledOutput& output) {
  auto hash = core::content_bitname(output.content);
  if (!hash) return std::nullopt;
  return std::pair<std::string, core::Hash32>(output.address, *hash);
}

// Hits keep the order of the outputs. A hash that occurs twice is listed twice, and outputs
// without one are skipped.
std::vector<std::pair<std::string, core::Hash32>> bitname_outputs(const std::vector<FilledOutput>& outputs) {
  std::vector<std::pair<std::string, core::Hash32>> out;
  for (const auto& o : outputs)
    if (auto hit = bitname_output(o)) out.push_back(std::move(*hit));
  return out;
}

// Uses only the number before the first '-', '.' or ':', so "12-0" and "12-1" share the key 12,
// and callers need another rule to order such ties. Without a separator the whole text is used.
// One leading plus is allowed: "+7" gives 7.
std::optional<std::uint64_t> seq_id_order_key(std::string_view seq_id) {
  const auto cut = seq_id.find_first_of("-.:");
  std::string_view piece = seq_id.substr(0, cut);
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  // Covers empty text, a lone "+", and text that begins with a separator, so "-5" has no key and
  // is not read as a negative number.
  if (piece.empty()) return std::nullopt;
  std::uint64_t key = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With key at
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (key > (UINT64_MAX - digit) / 10) return std::nullopt;
    key = key * 10 + digit;
  }
  return key;
}

}  // namespace vumo::rpc
