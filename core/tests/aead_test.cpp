/*
 * Checks XChaCha20-Poly1305 sealing and opening against published vectors, against libsodium and
 * across the one-shot, in-place and streamed forms. A sealed message is the ciphertext followed by
 * a 16-byte tag, and the tests join or split the two at that boundary. A stream is built with its
 * key, nonce, mode and associated data, is then fed through update, and ends with one seal_final
 * or open_final. The strict base64 functions are tested here as well.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/aead_threaded.hpp"
#include "vumo/core/hex.hpp"

#include <sodium.h>

using namespace vumo::core;

namespace {
// The text must be valid hex, since the decoded value is taken straight from the result.
Bytes unhex(const std::string& h) { return *hex_decode(h); }

// OpenSSL's one-pass stream (workers < 0) or the one with the keystream apart on that many threads.
struct AnyStream {
  // The constructor fills exactly one of the two optionals, and the methods choose by testing this
  // one, so the same test body can drive both kinds of stream.
  std::optional<AeadStream> fused;
  std::optional<ThreadedAeadStream> threaded;
  AnyStream(const AeadKey& key, const AeadNonce& nonce, AeadStream::Mode mode, ByteView aad, int workers) {
    if (workers < 0)
      fused.emplace(key, nonce, mode, aad);
    else
      threaded.emplace(key, nonce, mode, aad, static_cast<unsigned>(workers));
  }
  bool update(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    return fused ? fused->update(in, out, n) : threaded->update(in, out, n);
  }
  bool seal_final(std::uint8_t tag[kAeadTagSize]) { return fused ? fused->seal_final(tag) : threaded->seal_final(tag); }
  // The verdict on the tag; plaintext handed out by update is unconfirmed until this returns true.
  bool open_final(const std::uint8_t tag[kAeadTagSize]) {
    return fused ? fused->open_final(tag) : threaded->open_final(tag);
  }
};
template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(const std::string& h) {
  // The text must decode to at most N bytes, because the copy writes as many as it is given. A
  // shorter value leaves zeros at the end.
  auto b = unhex(h);
  std::array<std::uint8_t, N> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}
}  // namespace

TEST(Aead, PublishedXChaChaVectors) {
  const auto doc = vumo::test::read_vector_json("wycheproof/xchacha20_poly1305_test.json");
  // Counted so that the test cannot pass on a vector file in which no group matched.
  int valid = 0, invalid = 0;
  bool saw_draft_vector = false;
  for (const auto& group : doc["testGroups"]) {
    // Sizes are in bits: a 24-byte nonce, a 32-byte key and a 16-byte tag. Groups with other sizes
    // would not fit the fixed arrays below.
    if (group["ivSize"] != 192 || group["keySize"] != 256 || group["tagSize"] != 128) continue;
    for (const auto& t : group["tests"]) {
      const auto key = unhex_array<32>(t["key"]);
      const auto nonce = unhex_array<24>(t["iv"]);
      const Bytes aad = unhex(t["aad"]);
      const Bytes msg = unhex(t["msg"]);
      Bytes sealed = unhex(t["ct"]);
      const Bytes tag = unhex(t["tag"]);
      // The vectors keep ciphertext and tag apart, while the functions under test take them
      // joined.
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      const auto opened = aead_open(key, nonce, sealed, aad);
      if (t["result"] == "valid") {
        ++valid;
        ASSERT_TRUE(opened) << t["tcId"];
        EXPECT_EQ(*opened, msg) << t["tcId"];
        EXPECT_EQ(aead_seal(key, nonce, msg, aad), sealed) << t["tcId"];
        Bytes buffer = msg;
        // In-place sealing needs room for the tag at the end of the buffer: the message fills the
        // front and the last 16 bytes are overwritten.
        buffer.resize(msg.size() + kAeadTagSize);
        ASSERT_TRUE(aead_seal_in_place(key, nonce, buffer, aad)) << t["tcId"];
        EXPECT_EQ(buffer, sealed) << t["tcId"];
        // In-place opening returns the length of the plaintext and leaves the buffer its full
        // size, so the comparison below takes just the front part.
        EXPECT_EQ(aead_open_in_place(key, nonce, buffer, aad), msg.size()) << t["tcId"];
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(msg.size())), msg);
        if (t["ct"].get<std::string>().starts_with("bd6d179d3e83d43b")) saw_draft_vector = true;
        for (const unsigned workers : {0u, 3u}) {
          Bytes streamed = msg;
          ThreadedAeadStream seal(key, nonce, AeadStream::Mode::Seal, aad, workers);
          std::uint8_t stream_tag[kAeadTagSize];
          // The && keeps seal_final from running after a failed update.
          ASSERT_TRUE(seal.update(streamed.data(), streamed.data(), streamed.size()) && seal.seal_final(stream_tag));
          streamed.insert(streamed.end(), stream_tag, stream_tag + kAeadTagSize);
          EXPECT_EQ(streamed, sealed) << t["tcId"] << " with " << workers;
        }
      } else {
        ++invalid;
        EXPECT_FALSE(opened) << t["tcId"];
        Bytes buffer = sealed;
        EXPECT_FALSE(aead_open_in_place(key, nonce, buffer, aad)) << t["tcId"];
        // A refused opening must leave the ciphertext in the buffer, not half-deciphered bytes.
        EXPECT_EQ(buffer, sealed) << t["tcId"];
      }
      // Opening through the streamed forms agrees with the verdict, with and without threads.
      for (const int workers : {-1, 0, 2}) {
        const std::size_t size = sealed.size() - kAeadTagSize;
        Bytes out(size);
        AnyStream open(key, nonce, AeadStream::Mode::Open, aad, workers);
        // out is filled before the tag has been judged, so it is compared further down just when
        // the opening succeeded.
        const bool opened_here = open.update(sealed.data(), out.data(), size) && open.open_final(sealed.data() + size);
        EXPECT_EQ(opened_here, t["result"] == "valid") << t["tcId"] << " with " << workers;
        if (opened_here) {
          EXPECT_EQ(out, msg) << t["tcId"];
        }
      }
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
  EXPECT_TRUE(saw_draft_vector);
}

TEST(Aead, DraftSectionA31Vector) {
  const auto key = unhex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  const auto sealed = aead_seal(key, nonce, as_bytes(text), aad);
  ASSERT_TRUE(sealed);
  // 130 bytes in hex: 114 of ciphertext and then the tag, which begins at c0875924.
  EXPECT_EQ(hex_encode(*sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
            "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
            "21f9664c97637da9768812f615c68b13b52ec0875924c1c7987947deafd8780acf49");
}

TEST(Aead, EmptyShortAndTampered) {
  const auto key = random_array<32>();
  const auto nonce = random_array<24>();
  const auto empty = aead_seal(key, nonce, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 16u);
  // An empty message that opens gives a present, empty value, which differs from the absent value
  // of a refusal.
  EXPECT_EQ(aead_open(key, nonce, *empty), Bytes{});
  for (std::size_t n = 0; n < 16; ++n) EXPECT_FALSE(aead_open(key, nonce, Bytes(n, 0))) << n;

  const Bytes aad = to_bytes("header");
  const auto sealed = aead_seal(key, nonce, as_bytes("attack at dawn"), aad);
  ASSERT_TRUE(sealed);
  // 14 bytes of text and 16 of tag make 30 bytes, so 240 single-bit changes are tried, in the
  // ciphertext and in the tag.
  for (std::size_t i = 0; i < sealed->size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      Bytes changed = *sealed;
      changed[i] ^= static_cast<std::uint8_t>(1 << bit);
      EXPECT_FALSE(aead_open(key, nonce, changed, aad)) << i << ":" << bit;
    }
  Bytes other_aad = aad;
  other_aad[0] ^= 1;
  EXPECT_FALSE(aead_open(key, nonce, *sealed, other_aad));
  EXPECT_FALSE(aead_open(key, nonce, *sealed));
  Bytes longer = *sealed;
  // One more byte shifts the place where the tag is read, so the old tag no longer lines up.
  longer.push_back(0);
  EXPECT_FALSE(aead_open(key, nonce, longer, aad));
  auto other_nonce = nonce;
  other_nonce[23] ^= 1;
  EXPECT_FALSE(aead_open(key, other_nonce, *sealed, aad));
}

TEST(Base64, Strictness) {
  // 16 bytes leave one over after five groups of three, hence the "==". 24 bytes are eight full
  // groups and need no filler.
  EXPECT_EQ(base64_encode(Bytes(16, 0xAB)).size(), 24u);
  EXPECT_TRUE(base64_encode(Bytes(16, 0xAB)).ends_with("=="));
  EXPECT_EQ(base64_encode(Bytes(24, 0xAB)).size(), 32u);
  EXPECT_EQ(base64_encode(Bytes(24, 0xAB)).find('='), std::string::npos);
  EXPECT_EQ(base64_encode(to_bytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_encode({}), "");

  struct Row {
    const char* text;
    const char* decoded;  // nullptr: refused
  };
  // In "Zm9vYh==" the letter h stands for 33, binary 100001. With "==" the last letter adds two
  // bits to the one byte left, so its low four bits must be zero: g, 32, passes and h does not.
  const Row rows[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"", ""},
      {"  Zm9vYg==\n", "foob"},
      {"\r\n\tZm9vYg==\xE3\x80\x80", "foob"},  // U+3000 at the end is white space too
      {"Zm9vYg", nullptr},                     // filler missing
      {"Zm9vYg=", nullptr},
      {"Zm9v\nYg==", nullptr},                 // line break inside
      {"Zm9v Yg==", nullptr},
      {"Zm9vYh==", nullptr},                   // non-zero trailing bits
      {"Zm9vYmG=", nullptr},
      {"Zm9=vYg=", nullptr},                   // filler in the middle
      {"Zm-_Yg==", nullptr},                   // URL-safe alphabet
      {"Zm9vYg===", nullptr},
      {"====", nullptr},
  };
  for (const auto& r : rows) {
    const auto got = base64_decode(r.text);
    if (r.decoded == nullptr) {
      EXPECT_FALSE(got) << r.text;
    } else {
      ASSERT_TRUE(got) << r.text;
      EXPECT_EQ(to_string(*got), r.decoded) << r.text;
    }
  }
  // Lengths 0 to 39 go through the three remainders modulo 3, and so through no filler, "==" and
  // "=".
  for (std::size_t n = 0; n < 40; ++n) {
    const Bytes b = random_bytes(n);
    EXPECT_EQ(base64_decode(base64_encode(b)), b) << n;
  }
}

// Large buffers are ciphered in slices: the bytes must be those of the one-shot cipher at every
// slice boundary, and a failed opening leaves the sealed bytes as they were.
TEST(Aead, InPlaceMatchesOneShotAcrossSlices) {
  const auto key = random_array<32>();
  const auto nonce = random_array<24>();
  const Bytes aad = to_bytes("outer");
  // The sizes lie around the 64-byte ChaCha20 block and around 65536. The last, 196625, is three
  // times 65536 and 17 bytes more.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                                 std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                                 std::size_t{3 * 65536 + 17}}) {
    const Bytes plain = random_bytes(size);
    const auto expected = aead_seal(key, nonce, plain, aad);
    ASSERT_TRUE(expected);
    Bytes buffer = plain;
    buffer.resize(size + kAeadTagSize);
    ASSERT_TRUE(aead_seal_in_place(key, nonce, buffer, aad)) << size;
    ASSERT_EQ(buffer, *expected) << size;

    Bytes tampered = buffer;
    // The middle of the ciphertext, except at size 0, where index 0 is already the first byte of
    // the tag.
    tampered[size / 2] ^= 0x40;
    EXPECT_FALSE(aead_open_in_place(key, nonce, tampered, aad)) << size;
    // The same flip on a second copy gives the bytes tampered had before the call, so the
    // comparison shows that the refused opening changed nothing.
    Bytes untouched = buffer;
    untouched[size / 2] ^= 0x40;
    EXPECT_EQ(tampered, untouched) << size;

    ASSERT_EQ(aead_open_in_place(key, nonce, buffer, aad), size) << size;
    buffer.resize(size);
    EXPECT_EQ(buffer, plain) << size;
  }
  // 15 bytes cannot hold a tag, so both directions must refuse.
  Bytes short_buffer(kAeadTagSize - 1);
  EXPECT_FALSE(aead_seal_in_place(key, nonce, short_buffer));
  EXPECT_FALSE(aead_open_in_place(key, nonce, short_buffer));
}

// The cipher is OpenSSL's under the derived subkey, in one pass or with ChaCha20 and Poly1305
// apart: its bytes must be libsodium's own XChaCha20-Poly1305, whatever the pieces a stream is cut
// into and however many threads cipher the keystream (pieces that start inside a keystream block,
// ranges of a piece, in place or not).
TEST(Aead, StreamedPiecesGiveLibsodiumsBytes) {
  const auto key = random_array<32>();
  const auto nonce = random_array<24>();
  const Bytes aad = to_bytes("header");
  // With pieces 3, 61 and 129 the third starts on a block boundary at byte 64, and the next starts
  // at 193, one byte into a block.
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;  // repeated until the message ends
  } cases[] = {
      {0, {1}},
      {1, {1}},
      {63, {7}},
      {64, {64}},
      {65, {64, 1}},
      {1000, {3, 61, 129}},
      {(1 << 20) + 5, {524288}},
      {(3 << 20) + 77, {37, 524288, 200000, 131072}},
      {(2 << 20) + 1, {(2 << 20) + 1}},
  };
  // -1 takes the one-pass stream; 0, 1 and 3 take the threaded one with that many workers.
  for (const int workers : {-1, 0, 1, 3}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.size << " bytes, " << workers << " workers");
      const Bytes plain = random_bytes(c.size);
      Bytes expected(c.size + crypto_aead_xchacha20poly1305_ietf_ABYTES);
      unsigned long long len = 0;
      // The reference comes straight from libsodium, so both streams are held to an independent
      // result.
      crypto_aead_xchacha20poly1305_ietf_encrypt(expected.data(), &len, plain.data(), plain.size(), aad.data(),
                                                 aad.size(), nullptr, nonce.data(), key.data());
      for (const auto mode : {AeadStream::Mode::Seal, AeadStream::Mode::Open}) {
        for (const bool in_place : {true, false}) {
          const bool seal = mode == AeadStream::Mode::Seal;
          const Bytes input = seal ? plain : Bytes(expected.begin(), expected.end() - kAeadTagSize);
          Bytes work = input;
          Bytes out(c.size);
          AnyStream stream(key, nonce, mode, aad, workers);
          for (std::size_t at = 0, i = 0; at < c.size; ++i) {
            // The last piece is cut to what remains: 1048581 bytes in pieces of 524288 go in as
            // 524288, 524288 and 5.
            const std::size_t n = std::min(c.pieces[i % c.pieces.size()], c.size - at);
            ASSERT_TRUE(stream.update(work.data() + at, (in_place ? work.data() : out.data()) + at, n));
            at += n;
          }
          if (!in_place) {
            EXPECT_EQ(work, input);  // the input is only read
            // From here on work holds the output in both cases, so the checks below need no second
            // form.
            work = out;
          }
          if (seal) {
            std::uint8_t tag[kAeadTagSize];
            ASSERT_TRUE(stream.seal_final(tag));
            work.insert(work.end(), tag, tag + kAeadTagSize);
            EXPECT_EQ(work, expected) << "in place " << in_place;
          } else {
            EXPECT_TRUE(stream.open_final(expected.data() + c.size)) << "in place " << in_place;
            EXPECT_EQ(work, plain) << "in place " << in_place;
          }
        }
      }
      // A tag that is one bit off, or one bit of the ciphertext changed, is refused at the end.
      for (const std::size_t flip : {c.size, c.size / 2}) {
        Bytes bad = expected;
        bad[flip] ^= 1;
        Bytes work(bad.begin(), bad.end() - kAeadTagSize);
        AnyStream stream(key, nonce, AeadStream::Mode::Open, aad, workers);
        // update succeeds on altered ciphertext too, as the tag has not been seen yet; the refusal
        // comes from open_final.
        ASSERT_TRUE(stream.update(work.data(), work.data(), work.size()));
        EXPECT_FALSE(stream.open_final(bad.data() + c.size)) << "bit flipped at " << flip;
      }
    }
  }
}
