/*
 * Checks the text forms of keys, hashes, signatures and addresses: Bech32m, hex and Base58.
 * Encoders are compared with fixed strings or by a round trip, and parsers are given near misses
 * that differ from a good text in one respect, such as case, prefix, checksum or length. Where a
 * parser returns text, the tests also fix its normal form, for example trimmed or in lower case
 * with `0x`.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vumo/core/bech32.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/key_text.hpp"

using namespace vumo::core;

namespace {
// Computed with an independent BIP-350 reference encoder from the bytes 0, 1, …, 31.
const std::string kSvk = "bn-svk1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0sk8fltw";
// The same 32 bytes under another prefix. The checksum covers the prefix too, so the last six
// characters differ from those of kSvk.
const std::string kEnc = "bn-enc1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0sk2xchj";
// Matches kSvk except for the six checksum characters at the end, so nothing but the kind of
// checksum can give it away.
const std::string kSvkBech32 = "bn-svk1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0srmenwv";
// One data character longer than kSvk: at five bits a character, 33 bytes need 53 characters where
// 32 bytes need 52.
const std::string kSvk33 = "bn-svk1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jq79gfss";

std::string key_upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

TEST(Bech32, PublishedVectors) {
  const auto doc = vumo::test::read_vector_json("bech32m.json");
  for (const auto& v : doc["valid"]) {
    const auto d = bech32_decode(v.get<std::string>());
    ASSERT_TRUE(d) << v;
    EXPECT_EQ(d->encoding, Bech32Encoding::Bech32m) << v;
    std::string lower = v.get<std::string>();
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The standard allows a text wholly in upper case, but the encoder writes lower case, so the
    // input is lowered before the comparison.
    EXPECT_EQ(bech32_encode(Bech32Encoding::Bech32m, d->hrp, d->data), lower) << v;
  }
  for (const auto& v : doc["invalid"]) {
    const auto d = bech32_decode(v[0].get<std::string>());
    // A string that is invalid as Bech32m may still decode under the older Bech32 checksum, so a
    // successful decode is accepted here as long as it reports the other encoding.
    EXPECT_TRUE(!d || d->encoding != Bech32Encoding::Bech32m) << v[0] << " " << v[1];
  }
}

TEST(KeyText, ParsersAcceptOnlyCanonicalBech32m) {
  Hash32 counting{};
  for (int i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(key_text_encode("bn-svk", counting), kSvk);
  EXPECT_EQ(key_text_encode("bn-enc", counting), kEnc);
  EXPECT_EQ(key_text_bytes(kSvk, "bn-svk"), counting);

  EXPECT_EQ(parse_verifying_key(kSvk), kSvk);
  EXPECT_EQ(parse_verifying_key("  " + kSvk + "\n"), kSvk);
  EXPECT_EQ(parse_encryption_key(kEnc), kEnc);

  struct Row {
    std::string text;
    bool verifying;
    std::string message;
  };
  // The first row is sound Bech32m in upper case, refused because a key has one accepted spelling.
  // The messages quote the text after trimming: ` bn-svk1qqq ` appears without its blanks, and
  // white space alone leaves an empty pair of quotes.
  const Row rows[] = {
      {key_upper(kSvk), true, "`" + key_upper(kSvk) + "` is not a valid verifying key (expected `bn-svk1\u2026`)"},
      {kSvkBech32, true, "`" + kSvkBech32 + "` is not a valid verifying key (expected `bn-svk1\u2026`)"},
      {kEnc, true, "`" + kEnc + "` is not a valid verifying key (expected `bn-svk1\u2026`)"},
      {kSvk, false, "`" + kSvk + "` is not a valid encryption key (expected `bn-enc1\u2026`)"},
      {kSvk33, true, "`" + kSvk33 + "` is not a valid verifying key (expected `bn-svk1\u2026`)"},
      {" \t", true, "`` is not a valid verifying key (expected `bn-svk1\u2026`)"},
      {" bn-svk1qqq ", true, "`bn-svk1qqq` is not a valid verifying key (expected `bn-svk1\u2026`)"},
  };
  for (const auto& r : rows) {
    auto got = r.verifying ? parse_verifying_key(r.text) : parse_encryption_key(r.text);
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error().kind, KeyTextError::Kind::BadBech32);
    EXPECT_EQ(got.error().display(), r.message);
  }
}

TEST(KeyText, HashHex) {
  const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  auto h = parse_hex32(digits);
  ASSERT_TRUE(h);
  EXPECT_EQ(hex_encode_32(*h), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  EXPECT_EQ(parse_hex32("0x" + digits), h);
  EXPECT_EQ(parse_hash_hex("  0x" + digits + " "), h);
  EXPECT_EQ(fmt_hash_hex(*h), hex_encode_32(*h));
  EXPECT_EQ(hex_encode_32(Hash32{}), std::string(64, '0'));

  // The prefix is accepted as `0x` but not as `0X`, and exactly 64 digits must follow. The error
  // repeats the input as given, blanks included.
  const std::string refused[] = {"0X" + digits, digits.substr(1), digits + "0", "g" + digits.substr(1),
                                 " " + digits.substr(2) + "g ", "", "0", "0x"};
  for (const auto& t : refused) {
    auto got = parse_hex32(t);
    ASSERT_FALSE(got) << t;
    EXPECT_EQ(got.error().display(), "expected 64 hex characters, got `" + t + "`");
  }
}

TEST(KeyText, SignatureHex) {
  // 128 digits are the 64 bytes of a signature. With or without the prefix, the result is in lower
  // case and starts with `0x`.
  const std::string upper_digits(128, 'A');
  EXPECT_EQ(normalize_signature_hex(upper_digits), "0x" + std::string(128, 'a'));
  EXPECT_EQ(normalize_signature_hex(" 0x" + upper_digits + " "), "0x" + std::string(128, 'a'));
  for (const std::string& t : {std::string(127, 'a'), std::string(129, 'a'), "0x" + std::string(127, 'a'),
                              "0X" + std::string(128, 'a')}) {
    auto got = normalize_signature_hex(t);
    ASSERT_FALSE(got) << t;
    EXPECT_EQ(got.error().display(), "expected 64 hex characters, got `" + t + "`");
  }
}

TEST(KeyText, Base58Addresses) {
  Bytes twenty(20);
  // The largest value is 19 * 13 + 1 = 248, which fits a byte. The first byte is 1, so this
  // address has no leading zeros; those get their own case below.
  for (int i = 0; i < 20; ++i) twenty[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const std::string addr = base58_encode(twenty);
  EXPECT_EQ(base58_decode(addr), twenty);
  EXPECT_EQ(bitnames_address_text(" " + addr + "\n"), addr);

  Bytes leading_zeros = twenty;
  // Base58 writes a leading zero byte as the digit `1`. The number itself would lose such bytes,
  // so decoding must restore both to get back to 20.
  leading_zeros[0] = leading_zeros[1] = 0;
  const std::string zaddr = base58_encode(leading_zeros);
  EXPECT_TRUE(zaddr.starts_with("11"));
  EXPECT_EQ(base58_decode(zaddr), leading_zeros);
  EXPECT_TRUE(bitnames_address_text(zaddr));
  // Bitcoin's well-known encodings.
  EXPECT_EQ(base58_encode(to_bytes("hello world")), "StV1DL6CwTryKyV");
  EXPECT_EQ(base58_encode(Bytes{0, 0, 0x28, 0x7f, 0xb4, 0xcd}), "11233QC4");

  // The 19 and 21 byte texts are good Base58; it is the length that rules them out as addresses.
  std::vector<std::string> refused = {base58_encode(Bytes(19, 7)), base58_encode(Bytes(21, 7)), ""};
  // These four characters are left out of the Base58 alphabet because they are easily confused.
  for (char bad : {'0', 'O', 'I', 'l'}) {
    std::string t = addr;
    t[3] = bad;
    refused.push_back(t);
  }
  for (const auto& t : refused) EXPECT_FALSE(bitnames_address_text(t)) << t;
}
