#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"

using namespace vumo::core;

TEST(Blake3, PublishedVectors) {
  const auto doc = vumo::test::read_vector_json("blake3/test_vectors.json");
  int cases = 0;
  for (const auto& c : doc["cases"]) {
    const std::size_t len = c["input_len"];
    Bytes input(len);
    for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    // The published outputs are extended; the default output is their first 32 bytes.
    const std::string expected = c["hash"].get<std::string>().substr(0, 64);
    EXPECT_EQ(blake3_hex(input), expected) << len;
    Blake3Hasher h;
    for (std::size_t i = 0; i < len; i += 1000) h.update(ByteView(input).subspan(i, std::min<std::size_t>(1000, len - i)));
    EXPECT_EQ(hex_encode_32(h.finalize()), expected) << len;
    ++cases;
  }
  EXPECT_GT(cases, 30);
  EXPECT_EQ(blake3_hex({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}
