#pragma once
// The texts vumo-headless's answers are compared with in the process tests.

#include <string>

#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/json.hpp"

namespace vumo::headless::testing {

// A name's BLAKE3 hash as the node and the names store write it.
inline std::string hash_hex(const std::string& name) { return core::hex_encode_32(core::blake3_hash(name)); }
// `text` as a JSON string.
inline std::string json_text(const std::string& text) { return core::Value(text).dump(); }
// A command error object as the answer writes it.
inline std::string error_json(const std::string& kind, const std::string& message) {
  return R"({"kind":")" + kind + R"(","message":)" + json_text(message) + "}";
}

}  // namespace vumo::headless::testing
