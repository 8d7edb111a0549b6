#pragma once
// Bech32 and Bech32m strings (BIP-173, BIP-350) and base58 with Bitcoin's alphabet.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/bytes.hpp"

namespace vumo::core {

enum class Bech32Encoding { Bech32, Bech32m };

struct Bech32Decoded {
  Bech32Encoding encoding;
  std::string hrp;                  // lower case
  std::vector<std::uint8_t> data;   // 5-bit groups, checksum removed
};

// Decodes a bech32 string whose checksum holds under the Bech32m constant or, failing that,
// under the Bech32 constant. Mixed case, a missing separator, characters outside the alphabet,
// a checksum shorter than 6 characters or more than 90 characters in all are refused.
std::optional<Bech32Decoded> bech32_decode(std::string_view text);

// Lower-case encoding of the human-readable part and 5-bit groups.
std::string bech32_encode(Bech32Encoding encoding, std::string_view hrp, const std::vector<std::uint8_t>& data);

// Regroups bits (8 → 5 with padding, 5 → 8 refusing non-zero padding), as BIP-173 does.
std::optional<std::vector<std::uint8_t>> convert_bits(ByteView in, int from_bits, int to_bits, bool pad);

std::string base58_encode(ByteView bytes);
// Nothing for a character outside the alphabet; leading '1's decode to leading zero bytes.
std::optional<Bytes> base58_decode(std::string_view text);

}  // namespace vumo::core
