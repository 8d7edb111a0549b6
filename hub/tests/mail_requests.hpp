#pragma once
// The signed statements of the mail methods and the item files the hub writes, as a client and
// a test that lays items down write them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"

namespace vumo::hub::test {

inline std::string blake3_hex(std::string_view bytes) { return core::hex_encode_32(core::blake3_hash(bytes)); }

// BLAKE3 over sent_at_ms (8 bytes, big-endian), the armored text and the attachment: 16 bytes.
inline std::string item_id(std::uint64_t sent_at_ms, std::string_view armored, std::string_view attachment = {}) {
  std::string input;
  for (int shift = 56; shift >= 0; shift -= 8) input += static_cast<char>((sent_at_ms >> shift) & 0xff);
  input.append(armored).append(attachment);
  return blake3_hex(input).substr(0, 32);
}

inline std::string deposit_statement(std::string_view to, std::string_view from, std::uint64_t at,
                                     std::string_view armored, std::string_view attachment = {}) {
  return fmt::format("vumo mailbox deposit v1\nto: {}\nfrom: {}\nat: {}\nenvelope: {}", to, from, at,
                     blake3_hex(std::string(armored) + std::string(attachment)));
}
inline std::string fetch_statement(std::string_view name, std::uint64_t at) {
  return fmt::format("vumo mailbox fetch v1\nname: {}\nat: {}", name, at);
}
inline std::string ack_statement(std::string_view name, std::uint64_t at, const std::vector<std::string>& ids) {
  return fmt::format("vumo mailbox ack v1\nname: {}\nat: {}\nids: {}", name, at, fmt::join(ids, ","));
}

// The item file as the hub writes it, for items laid down by the test itself.
inline std::string item_file(std::string_view id, std::string_view from, std::string_view armored,
                             std::uint64_t sent, std::uint64_t stored) {
  return fmt::format(R"({{"id":"{}","from":"{}","armored":"{}","sent_at_ms":{},"stored_at_ms":{}}})", id, from,
                     armored, sent, stored);
}

}  // namespace vumo::hub::test
