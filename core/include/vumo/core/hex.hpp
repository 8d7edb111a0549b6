#pragma once
// Hexadecimal texts of bytes, 32-byte hashes and 64-byte signatures.

#include <optional>
#include <string>
#include <string_view>

#include "vumo/core/bytes.hpp"
#include "vumo/core/result.hpp"

namespace vumo::core {

// Lower-case hexadecimal, two digits a byte.
std::string hex_encode(ByteView bytes);
std::string hex_encode_32(const Hash32& bytes);
// The display form of a hash wherever one is formatted into a text.
inline std::string fmt_hash_hex(const Hash32& hash) { return hex_encode_32(hash); }

// Decodes an even number of hexadecimal digits of either case; nothing on any other input.
std::optional<Bytes> hex_decode(std::string_view text);

// Drops one leading "0x" (lower-case x only).
std::string_view strip_0x(std::string_view text);

}  // namespace vumo::core
