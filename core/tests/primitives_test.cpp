// X25519, HMAC-SHA256 and HKDF-SHA256 wrappers against the published Wycheproof vectors.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/kdf.hpp"
#include "vumo/core/x25519.hpp"

using namespace vumo::core;

namespace {
Bytes primitive_unhex(const std::string& h) { return *hex_decode(h); }
// A wrong length fails the check but does not stop the test, so the copy is limited to what both
// sides hold: 31 bytes leave the last byte zero, and of 33 the last is dropped.
X25519Key key32(const std::string& h) {
  const auto b = primitive_unhex(h);
  X25519Key k{};
  EXPECT_EQ(b.size(), 32u) << h;
  std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 32), k.begin());
  return k;
}
}  // namespace

TEST(Primitives, X25519WycheproofVectors) {
  const auto doc = vumo::test::read_vector_json("wycheproof/x25519_test.json");
  int compared = 0, refused = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      const auto shared = x25519(key32(t["private"]), key32(t["public"]));
      const std::string expected = t["shared"];
      if (expected == std::string(64, '0')) {
        // Low-order peer keys give no secret: the wrapper must refuse them, never hand back zeros.
        EXPECT_FALSE(shared) << t["tcId"];
        ++refused;
      } else {
        ASSERT_TRUE(shared) << t["tcId"];
        EXPECT_EQ(hex_encode(*shared), expected) << t["tcId"];
        ++compared;
      }
    }
  }
  // Without these lower bounds, a vector file with no groups in it would skip the loops and let
  // the test pass.
  EXPECT_GT(compared, 400);
  EXPECT_GT(refused, 20);
}

TEST(Primitives, X25519PublicKeyIsTheBasePointProduct) {
  // RFC 7748 section 6.1.
  const auto alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex_encode(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(x25519_public(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Alice's secret with Bob's public key must give the shared value printed in the RFC, which ties
  // both functions together.
  EXPECT_EQ(hex_encode(*x25519(alice, x25519_public(bob))),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(Primitives, HmacSha256WycheproofVectors) {
  const auto doc = vumo::test::read_vector_json("wycheproof/hmac_sha256_test.json");
  int valid = 0, invalid = 0;
  for (const auto& group : doc["testGroups"]) {
    // The file gives tag sizes in bits. A size of 128 means the tag is the first 16 of the 32
    // bytes that HMAC-SHA256 returns, so only those are compared.
    const std::size_t tag_bytes = group["tagSize"].get<std::size_t>() / 8;
    for (const auto& t : group["tests"]) {
      const Hash32 tag = hmac_sha256(primitive_unhex(t["key"]), primitive_unhex(t["msg"]));
      const bool match = hex_encode(ByteView(tag.data(), tag_bytes)) == t["tag"].get<std::string>();
      if (t["result"] == "valid") {
        EXPECT_TRUE(match) << t["tcId"];
        ++valid;
      } else {
        // There is no verify function to call here: a vector marked invalid carries a tag that the
        // recomputed one must differ from.
        EXPECT_FALSE(match) << t["tcId"];
        ++invalid;
      }
    }
  }
  EXPECT_GT(valid, 50);
  EXPECT_GT(invalid, 50);
}

TEST(Primitives, HkdfSha256WycheproofVectors) {
  const auto doc = vumo::test::read_vector_json("wycheproof/hkdf_sha256_test.json");
  int valid = 0, invalid = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      // The salt goes before the key material. Both are byte strings, so exchanging them would
      // compile and give wrong output.
      const auto okm = hkdf_sha256(primitive_unhex(t["salt"]), primitive_unhex(t["ikm"]), primitive_unhex(t["info"]), t["size"].get<std::size_t>());
      if (t["result"] == "valid") {
        ASSERT_TRUE(okm) << t["tcId"];
        EXPECT_EQ(hex_encode(*okm), t["okm"].get<std::string>()) << t["tcId"];
        ++valid;
      } else {
        // HKDF-SHA256 can produce at most 255 blocks of 32 bytes, 8160 in all. A longer request
        // has to come back as a failure and not as a shortened key.
        EXPECT_FALSE(okm) << t["tcId"];
        ++invalid;
      }
    }
  }
  EXPECT_GT(valid, 50);
  EXPECT_GT(invalid, 0);
}

TEST(Primitives, HkdfEmptySaltEqualsHashLengthOfZeros) {
  const Bytes ikm = to_bytes("input key material");
  // 56 bytes take two output blocks, 32 bytes and then 24 of the next, so the comparison also
  // covers the step from one block to the next.
  EXPECT_EQ(hkdf_sha256({}, ikm, as_bytes("info"), 56), hkdf_sha256(Bytes(32, 0), ikm, as_bytes("info"), 56));
}
