#pragma once
// Strict standard base64 (RFC 4648 alphabet, "=" padding required, canonical trailing bits)
// whose refusals say what was wrong: stored files report the decoder's text.

#include <string>
#include <string_view>

#include "vumo/core/bytes.hpp"
#include "vumo/core/result.hpp"

namespace vumo::app {

Result<core::Bytes, std::string> base64_decode_strict(std::string_view text);

}  // namespace vumo::app
