#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "test_support.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/file_hash.hpp"
#include "vumo/core/hex.hpp"

using namespace vumo::core;

namespace {

struct Vector {
  Bytes input;
  std::string expected;  // hex of the default 32-byte output
};

// The published cases: inputs of the given lengths filled with 0, 1, …, 250, 0, …
std::vector<Vector> published_vectors() {
  const auto doc = vumo::test::read_vector_json("blake3/test_vectors.json");
  std::vector<Vector> out;
  for (const auto& c : doc["cases"]) {
    const std::size_t len = c["input_len"];
    Vector v{Bytes(len), c["hash"].get<std::string>().substr(0, 64)};
    for (std::size_t i = 0; i < len; ++i) v.input[i] = static_cast<std::uint8_t>(i % 251);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

TEST(Blake3, PublishedVectors) {
  int cases = 0;
  // The published outputs are extended; the default output is their first 32 bytes.
  for (const auto& [input, expected] : published_vectors()) {
    const std::size_t len = input.size();
    EXPECT_EQ(blake3_hex(input), expected) << len;
    Blake3Hasher h;
    for (std::size_t i = 0; i < len; i += 1000) h.update(ByteView(input).subspan(i, std::min<std::size_t>(1000, len - i)));
    EXPECT_EQ(hex_encode_32(h.finalize()), expected) << len;
    ++cases;
  }
  EXPECT_GT(cases, 30);
  EXPECT_EQ(blake3_hex({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Pieces hashed on workers and joined in order give the serial hash, however the input is cut,
// where it starts against the piece boundaries, and whether a piece is last.
TEST(Blake3, ParallelPiecesGiveTheSerialHash) {
  struct Cut {
    std::size_t piece;
    std::vector<std::size_t> steps;  // sizes given to update in turn, the last repeated
  };
  const std::vector<Cut> cuts = {
      {2048, {2048}}, {2048, {1}}, {2048, {1000}}, {4096, {4096, 1, 4095}}, {2048, {3072, 2048}},
      {8192, {8192 * 3}}, {2048, {1024, 1024, 2048}},
  };
  int compared = 0;
  for (const auto& [input, expected] : published_vectors()) {
    const std::size_t len = input.size();
    for (const auto& cut : cuts)
      for (unsigned workers : {0u, 1u, 3u}) {
        ParallelBlake3 h(workers, cut.piece);
        std::size_t at = 0;
        for (std::size_t step = 0; at < len; ++step) {
          const std::size_t n = std::min(len - at, cut.steps[std::min(step, cut.steps.size() - 1)]);
          h.update(ByteView(input).subspan(at, n));
          at += n;
        }
        ASSERT_EQ(hex_encode_32(h.finalize()), expected) << len << " piece " << cut.piece << " workers " << workers;
        ++compared;
      }
  }
  EXPECT_GT(compared, 30 * 21);
}

// A buffer given back by wait() may be overwritten: what was hashed is what it held then.
TEST(Blake3, ParallelBufferReusedAfterWait) {
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::size_t kPieces = 40;
  Bytes all = random_bytes(kPiece * kPieces + 12345);
  ParallelBlake3 h(4, kPiece);
  std::vector<Bytes> ring(3, Bytes(kPiece));
  std::vector<std::uint64_t> tickets(kPieces);
  for (std::size_t i = 0; i < kPieces; ++i) {
    Bytes& slot = ring[i % ring.size()];
    if (i >= ring.size()) h.wait(tickets[i - ring.size()]);
    std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(i * kPiece), kPiece, slot.begin());
    tickets[i] = h.update(slot);
  }
  h.update(ByteView(all).subspan(kPiece * kPieces));
  EXPECT_EQ(h.finalize(), blake3_hash(ByteView(all)));
}

// Pieces read and hashed by several threads at once give the published hashes, whatever the
// threads and the piece size, with a tail or without; a read that fails stops it with no hash.
TEST(Blake3, PiecesReadOnSeveralThreadsGiveThePublishedHash) {
  int compared = 0;
  for (const auto& [input, expected] : published_vectors()) {
    const std::size_t len = input.size();
    const PieceRead read = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
      if (offset + out.size() > len) return false;
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
      return true;
    };
    for (std::size_t piece : {2048u, 4096u, 8192u})
      for (unsigned threads : {1u, 2u, 5u}) {
        const auto hash = blake3_read_in_pieces(len, threads, piece, read);
        ASSERT_TRUE(hash) << len;
        ASSERT_EQ(hex_encode_32(*hash), expected) << len << " piece " << piece << " threads " << threads;
        ++compared;
      }
  }
  EXPECT_GT(compared, 30 * 9);

  const Bytes big = random_bytes(64 * 1024 * 9 + 77);
  for (std::uint64_t failing_at : {std::uint64_t{0}, std::uint64_t{64 * 1024 * 5}, std::uint64_t{64 * 1024 * 9}}) {
    const PieceRead read = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
      if (offset == failing_at) return false;
      std::copy_n(big.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
      return true;
    };
    EXPECT_FALSE(blake3_read_in_pieces(big.size(), 4, 64 * 1024, read)) << failing_at;
  }
  const PieceRead whole = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    std::copy_n(big.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  };
  EXPECT_EQ(blake3_read_in_pieces(big.size(), 4, 64 * 1024, whole), blake3_hash(ByteView(big)));
}

// Many inputs hashed side by side give each its published hash, however many threads share them
// and whatever the pieces; an input that cannot be opened or read is the only one left out.
TEST(Blake3, ManyInputsSideBySideGiveThePublishedHashes) {
  const auto vectors = published_vectors();
  class Inputs final : public PieceInputs {
   public:
    explicit Inputs(const std::vector<Vector>& v) : v_(v), hashes(v.size()), finished(v.size(), 0) {}
    std::size_t count() const override { return v_.size() + 2; }
    std::optional<std::uint64_t> open(std::size_t i) override {
      if (i == v_.size()) return std::nullopt;  // one that cannot be opened
      return i < v_.size() ? v_[i].input.size() : std::uint64_t{64 * 1024 + 5};
    }
    bool read(std::size_t i, std::uint64_t offset, std::span<std::uint8_t> out) override {
      if (i > v_.size()) return offset < 32 * 1024;  // one whose later reads fail
      std::copy_n(v_[i].input.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
      return true;
    }
    bool finish(std::size_t i, std::optional<Hash32> hash, std::span<std::uint8_t>) override {
      std::lock_guard lock(mutex_);
      if (i < v_.size()) {
        hashes[i] = hash;
        ++finished[i];
      } else {
        failed_seen = !hash;
      }
      return true;
    }
    const std::vector<Vector>& v_;
    std::vector<std::optional<Hash32>> hashes;
    std::vector<int> finished;
    bool failed_seen = false;
    std::mutex mutex_;
  };
  for (std::size_t piece : {2048u, 8192u})
    for (unsigned threads : {1u, 3u, 8u}) {
      Inputs inputs(vectors);
      blake3_hash_inputs(inputs, threads, piece);
      for (std::size_t i = 0; i < vectors.size(); ++i) {
        ASSERT_EQ(inputs.finished[i], 1) << i;
        ASSERT_TRUE(inputs.hashes[i]);
        EXPECT_EQ(hex_encode_32(*inputs.hashes[i]), vectors[i].expected)
            << vectors[i].input.size() << " piece " << piece << " threads " << threads;
      }
      EXPECT_TRUE(inputs.failed_seen);
    }
}
