#pragma once
// HMAC-SHA256 (RFC 2104) and HKDF-SHA256 (RFC 5869).

#include <optional>

#include "vumo/core/bytes.hpp"

namespace vumo::core {

Hash32 hmac_sha256(ByteView key, ByteView message);

// HKDF extract-and-expand. An empty salt means no salt (the hash length of zero bytes).
// Nothing when the length is beyond what HKDF can give (255 blocks) or the library fails.
std::optional<Bytes> hkdf_sha256(ByteView salt, ByteView input_key, ByteView info, std::size_t length);

}  // namespace vumo::core
