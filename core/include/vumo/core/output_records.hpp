#pragma once
// Readers that pick amounts, names, reservations and spending transactions out of the
// node's output records. Each gives nothing as soon as a member is missing, a value on the
// path is not an object, or the last value has another type.

#include <cstdint>
#include <optional>
#include <string>

#include "vumo/core/bytes.hpp"
#include "vumo/core/json.hpp"

namespace vumo::core {

// `output`.`content`.`BitcoinSats` of a spent-output record.
std::optional<std::uint64_t> utxo_bitcoin_sats(const Value& spent_output);
// `inpoint`.`Regular`.`txid` of a spent-output record.
std::optional<std::string> inpoint_regular_txid(const Value& spent_output);
// `BitcoinSats` of an output's content.
std::optional<std::uint64_t> content_bitcoin_sats(const Value& content);
// The name hash at `BitName` of an output's content.
std::optional<Hash32> content_bitname(const Value& content);
// The first element of `BitNameReservation` when it is a text.
std::optional<std::string> content_reservation(const Value& content);

}  // namespace vumo::core
