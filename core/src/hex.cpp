/*
 * Turns bytes into lower-case hex text and hex text of either case back into bytes. Decoding looks
 * each character up in a table built at compile time, and gives an empty optional for text it
 * can't read in full.
 */
#include "vumo/core/hex.hpp"

#include <array>

namespace vumo::core {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// Every byte's digit value, -1 for bytes that are not hex digits: looked up, as digests by the
// hundred thousand are read from the node's listings.
constexpr std::array<signed char, 256> kValues = [] {
  std::array<signed char, 256> v{};
  v.fill(-1);
  for (int c = '0'; c <= '9'; ++c) v[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) v[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) v[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'A' + 10);
  return v;
}();

// Without the cast, a byte from 0x80 up would be a negative index where char is signed.
int hex_value(char c) { return kValues[static_cast<unsigned char>(c)]; }
}  // namespace

std::string hex_encode(ByteView bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string hex_encode_32(const Hash32& bytes) { return hex_encode(bytes); }

// A "0x" in front fails at the 'x', so strip_0x has to come first. Empty text gives empty bytes.
std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "a7", 10 << 4 | 7 gives 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string_view strip_0x(std::string_view text) {
  return text.starts_with("0x") ? text.substr(2) : text;
}

}  // namespace vumo::core
