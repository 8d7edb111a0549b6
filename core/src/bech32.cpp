/*
 * Converts binary data to and from Bech32, Bech32m and Base58 text. The Bech32 pair works on 5-bit
 * values, so bytes go through convert_bits before encoding and after decoding. Both directions
 * share hrp_expand and polymod, and the value the checksum comes to tells the two variants apart.
 * Base58 treats the bytes as one large number and carries no checksum here. Input that a decoder
 * or convert_bits refuses gives an empty optional.
 */
#include "vumo/core/bech32.hpp"

#include <algorithm>

namespace vumo::core {

namespace {

// A character's position is its value: q is 0, p is 1 and l is 31.
constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// What polymod must come to over a complete valid string, one constant for each variant.
constexpr std::uint32_t kBech32Const = 1;
constexpr std::uint32_t kBech32mConst = 0x2bc830a3;

int charset_value(char c) {
  const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  for (int i = 0; i < 32; ++i)
    if (kCharset[i] == lower) return i;
  return -1;
}

// Values must be below 32. The state is 30 bits wide: the five bits pushed out at the top choose
// which generators are mixed back in.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    const std::uint8_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// Splits each character into its high bits and low five bits around a zero, so "a" (97) becomes 3,
// 0, 1. Case matters, as "A" starts with 2, which is why bech32_decode lowercases the prefix
// first.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 31);
  return out;
}

}  // namespace

std::optional<Bech32Decoded> bech32_decode(std::string_view text) {
  if (text.size() > 90) return std::nullopt;
  bool lower = false, upper = false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return std::nullopt;
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return std::nullopt;
  // The last 1 is the separator: the data alphabet has no 1, but the prefix may contain one.
  const std::size_t sep = text.rfind('1');
  // Six checksum characters must follow the separator. With sep at 1 the shortest text is 8 long,
  // holding no data, and the later resize cannot go below zero.
  if (sep == std::string_view::npos || sep == 0 || sep + 7 > text.size()) return std::nullopt;
  std::string hrp(text.substr(0, sep));
  std::ranges::transform(hrp, hrp.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; });
  std::vector<std::uint8_t> values;
  for (char c : text.substr(sep + 1)) {
    const int v = charset_value(c);
    if (v < 0) return std::nullopt;
    values.push_back(static_cast<std::uint8_t>(v));
  }
  std::vector<std::uint8_t> all = hrp_expand(hrp);
  all.insert(all.end(), values.begin(), values.end());
  const std::uint32_t check = polymod(all);
  Bech32Encoding enc;
  if (check == kBech32mConst)
    enc = Bech32Encoding::Bech32m;
  else if (check == kBech32Const)
    enc = Bech32Encoding::Bech32;
  else
    return std::nullopt;
  values.resize(values.size() - 6);
  return Bech32Decoded{enc, std::move(hrp), std::move(values)};
}

// The prefix should be lowercase and each value below 32: the checksum covers them as given, while
// the output keeps only the low five bits.
std::string bech32_encode(Bech32Encoding encoding, std::string_view hrp, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> all = hrp_expand(hrp);
  all.insert(all.end(), data.begin(), data.end());
  // Six zeros hold the checksum's place, so XOR with the constant yields the values that make a
  // decoder's polymod come out right.
  all.insert(all.end(), 6, 0);
  const std::uint32_t mod = polymod(all) ^ (encoding == Bech32Encoding::Bech32m ? kBech32mConst : kBech32Const);
  std::string out(hrp);
  out += '1';
  for (std::uint8_t v : data) out += kCharset[v & 31];
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

// Regroups bits from the top down. The byte 255 from 8 to 5 bits with padding gives 31, then the
// last three bits shifted up to 28; going back, 31 and 28 give 255 with two zero bits left over.
std::optional<std::vector<std::uint8_t>> convert_bits(ByteView in, int from_bits, int to_bits, bool pad) {
  std::uint32_t acc = 0;
  int bits = 0;
  const std::uint32_t maxv = (1u << to_bits) - 1;
  std::vector<std::uint8_t> out;
  for (std::uint8_t value : in) {
    if (value >> from_bits) return std::nullopt;
    acc = (acc << from_bits) | value;
    bits += from_bits;
    while (bits >= to_bits) {
      bits -= to_bits;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    if (bits) out.push_back(static_cast<std::uint8_t>((acc << (to_bits - bits)) & maxv));
  } else if (bits >= from_bits || ((acc << (to_bits - bits)) & maxv)) {
    // Without padding, a leftover of a whole input group or with a set bit is refused rather than
    // dropped.
    return std::nullopt;
  }
  return out;
}

namespace {
constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
}

// Leading zero bytes add nothing to the number, so each is written as a 1. The bytes 0, 1, 0 give
// one zero and 256 = 4 * 58 + 24, hence "15R".
std::string base58_encode(ByteView bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<std::uint8_t> digits;  // base 58, little end first
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    int carry = bytes[i];
    for (auto& d : digits) {
      carry += d * 256;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kBase58[*it];
  return out;
}

std::optional<Bytes> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> bytes;  // base 256, little end first
  for (std::size_t i = ones; i < text.size(); ++i) {
    // The bound of 58 leaves out the terminating null, so a null character in the text is refused.
    const char* p = std::char_traits<char>::find(kBase58, 58, text[i]);
    if (p == nullptr) return std::nullopt;
    int carry = static_cast<int>(p - kBase58);
    for (auto& b : bytes) {
      carry += b * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // Each leading 1 becomes a zero byte again, so "15R" returns to 0, 1, 0. Empty text gives empty
  // bytes, not a failure.
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace vumo::core
