/*
 * Picks single values out of the JSON that describes outputs and their contents. walk follows a
 * path of object keys, and as_u64 or as_text checks the type found at its end, so a missing key,
 * another kind of content and a wrong type all come back as nullopt.
 */
#include "vumo/core/output_records.hpp"

#include <initializer_list>
#include <string_view>

#include "vumo/core/key_text.hpp"

namespace vumo::core {

namespace {

// The result points into root and is valid only as long as root is alive and unchanged.
const Value* walk(const Value& root, std::initializer_list<std::string_view> path) {
  const Value* v = &root;
  for (std::string_view key : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

std::optional<std::uint64_t> as_u64(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A non-negative number may be stored as signed, so it is accepted too. Negative numbers,
  // fractions and numeric strings are not.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> as_text(const Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::optional<std::uint64_t> utxo_bitcoin_sats(const Value& spent_output) {
  return as_u64(walk(spent_output, {"output", "content", "BitcoinSats"}));
}

std::optional<std::string> inpoint_regular_txid(const Value& spent_output) {
  return as_text(walk(spent_output, {"inpoint", "Regular", "txid"}));
}

std::optional<std::uint64_t> content_bitcoin_sats(const Value& content) {
  return as_u64(walk(content, {"BitcoinSats"}));
}

std::optional<Hash32> content_bitname(const Value& content) {
  auto text = as_text(walk(content, {"BitName"}));
  if (!text) return std::nullopt;
  auto hash = parse_hex32(*text);
  if (!hash) return std::nullopt;
  return *hash;
}

std::optional<std::string> content_reservation(const Value& content) {
  const Value* v = walk(content, {"BitNameReservation"});
  // The emptiness test must come before element 0 is read below.
  if (v == nullptr || !v->is_array() || v->empty()) return std::nullopt;
  return as_text(&(*v)[0]);
}

}  // namespace vumo::core
