/*
 * Makes a fresh key pair for each device and gives its public key as hex or base-32. A record's
 * signature covers a text built from the same values as its JSON fields, so changing either side
 * alone makes the two disagree.
 */
#pragma once
// An endpoint's key held by a test: it signs directory records over the statement a device writes.

#include <sodium.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vumo/core/bytes.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/json.hpp"

namespace vumo::hub::test {

// RFC 4648 base-32 without padding, upper case.
inline std::string base32(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // At most 4 bits wait from the byte before, so 12 bits matter at most; older ones shifted out
    // of the top are already written.
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right: the single byte 0xFF gives 31, then 3 bits
  // padded to 28, so "74".
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

struct Device {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Device() {
    // A repeated sodium_init returns 1, not an error, so a test can make several devices.
    if (sodium_init() < 0) ADD_FAILURE() << "sodium_init";
    crypto_sign_keypair(pk, sk);
  }
  std::string hex() const { return core::hex_encode(core::ByteView(pk, sizeof pk)); }
  std::string b32() const { return base32(pk, sizeof pk); }
  std::string sign(std::string_view text) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
    return core::hex_encode(core::ByteView(sig, sizeof sig));
  }
  // A record signed over the statement written out here.
  core::Value record(const std::string& id_text, std::uint64_t at, const std::vector<std::string>& addresses,
                     std::optional<std::string> relay = {}) const {
    // Addresses are joined by a comma without a space, and an absent relay is signed as "-" while
    // the JSON carries null.
    const std::string statement = fmt::format("vumo endpoint record v1\nendpoint: {}\nat: {}\naddresses: {}\nrelay: {}",
                                              id_text, at, fmt::join(addresses, ","), relay.value_or("-"));
    core::Value r{{"endpoint_id", id_text}, {"addresses", addresses}, {"at_ms", at}, {"signature", sign(statement)}};
    r["relay_url"] = relay ? core::Value(*relay) : core::Value(nullptr);
    return r;
  }
};

}  // namespace vumo::hub::test
