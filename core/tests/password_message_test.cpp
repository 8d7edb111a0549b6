/*
 * Checks that password-protected message blocks are sealed in a fixed form, that they open again,
 * and that a bad block is refused with the exact error. For blocks from elsewhere, cheap_block
 * derives a key with the reference Argon2 library, encrypts with libsodium and encodes the parts,
 * hand_block lays them out as armor text, and open_password_message has to recover the text. The
 * refusal tests change one encoded part of such a block before it is laid out. Costs are kept near
 * Argon2's minimum wherever a test does not need the real ones. The tests share no state and can
 * run in any order.
 */
#include "vumo/core/password_message.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "vumo/core/aead.hpp"
#include "vumo/core/argon2.hpp"
#include "vumo/core/armor.hpp"

namespace {

using namespace vumo::core;
using Kind = PasswordMessageError::Kind;

std::string b64(const Bytes& b) { return base64_encode(b); }

// The reference build of Argon2id, called directly: the tests' own derivation.
Bytes reference_argon2id(std::string_view password, const Bytes& salt, std::uint32_t m, std::uint32_t t,
                         std::uint32_t p) {
  Bytes out(32);
  // The library takes the passes before the memory (t, m, p), while this helper takes m, t, p like
  // the Params header. All three are plain integers, so a swap would compile and only show up as a
  // different key.
  EXPECT_EQ(argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(), salt.size(), out.data(),
                              out.size()),
            ARGON2_OK);
  return out;
}

Bytes sodium_xchacha_seal(const Bytes& key, const Bytes& nonce, std::string_view plain) {
  // Room for the 16-byte Poly1305 tag that libsodium appends to the ciphertext: a text of 4 bytes
  // gives 20.
  Bytes out(plain.size() + 16);
  unsigned long long len = 0;
  // No associated data goes in, and the reader must do the same, because the tag depends on it and
  // would not match otherwise.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                             plain.size(), nullptr, 0, nullptr, nonce.data(), key.data());
  out.resize(len);
  return out;
}

// The fields hold text that is already encoded, not raw bytes, so a test can also put in strings
// that are not valid base64 or valid parameters.
struct HandMade {
  std::string salt, nonce, params, body;
};

// A PASSWORD MESSAGE block written without the armor writer, so the reader meets foreign text.
std::string hand_block(const HandMade& h) {
  // The empty line after Params ends the headers; what follows up to the END line is the body.
  std::string out = "-----BEGIN BITNAMES PASSWORD MESSAGE-----\nKDF: argon2id\nSalt: " + h.salt +
                    "\nNonce: " + h.nonce + "\nParams: " + h.params + "\n\n";
  // The body is cut into lines of 40 characters, so the reader has to join them before decoding. A
  // 20-byte text with its tag is 36 bytes, or 48 characters, and comes out as lines of 40 and 8.
  for (std::size_t i = 0; i < h.body.size(); i += 40) out += h.body.substr(i, 40) + "\n";
  return out + "-----END BITNAMES PASSWORD MESSAGE-----";
}

// A cheap block sealed independently (reference Argon2id, libsodium's cipher).
HandMade cheap_block(std::string_view password, std::string_view plain, std::size_t salt_size = 8,
                     std::uint32_t m = 64, std::uint32_t t = 1, std::uint32_t p = 2) {
  // By default the block uses 64 KiB, one pass and two lanes. Argon2 wants at least 8 KiB for each
  // lane, so 16 KiB would be the floor here, and a derivation is cheap enough to repeat dozens of
  // times in one test.
  const Bytes salt = random_bytes(salt_size);
  const Bytes nonce = random_bytes(24);
  const Bytes key = reference_argon2id(password, salt, m, t, p);
  return {b64(salt), b64(nonce), "m=" + std::to_string(m) + ",t=" + std::to_string(t) + ",p=" + std::to_string(p),
          b64(sodium_xchacha_seal(key, nonce, plain))};
}

// Takes out the newline before the matching line together with the line, so its neighbours stay
// separated by exactly one newline. The prefix must start some line other than the first: if it is
// not found, erase throws std::out_of_range.
std::string without_line(std::string text, std::string_view prefix) {
  const std::size_t at = text.find("\n" + std::string(prefix));
  text.erase(at, text.find('\n', at + 1) - at);
  return text;
}

// Each full-cost derivation takes a noticeable fraction of a second: this one test holds them all.
TEST(PasswordMessage, SealedBlocksHaveTheFixedFormAndOpenHereAndIndependently) {
  // The spaces and the final newline are part of the message and must come back unchanged. The
  // literal is in two pieces because a hex escape takes in every hex digit after it, and the `be`
  // of the next word would be read as part of `\xBC`. The text is 16 bytes, so its ciphertext is
  // 32.
  const std::string text = "  \xC3\xBC" "ber geheim \n";
  const std::string password = "   ";  // a password of spaces is a password
  auto first = seal_password_message(text, password);
  auto second = seal_password_message(text, password);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second) << second.error().display();
  // Text and password are the same both times, so the difference can only come from fresh random
  // values in each sealing.
  EXPECT_NE(*first, *second);

  std::vector<PasswordBlock> blocks;
  for (const std::string& block : {*first, *second}) {
    EXPECT_TRUE(block.starts_with("-----BEGIN BITNAMES PASSWORD MESSAGE-----\nKDF: argon2id\nSalt: "));
    EXPECT_NE(block.find("\nParams: m=65536,t=3,p=1\n\n"), std::string::npos);
    EXPECT_TRUE(block.ends_with("\n-----END BITNAMES PASSWORD MESSAGE-----"));
    auto parsed = armor_parse(block);
    ASSERT_TRUE(parsed);
    const auto& b = std::get<PasswordBlock>(*parsed);
    // 16 bytes of salt encode to 24 characters: five full groups of three bytes, then one byte
    // over, which gives the `==`. The nonce of 24 bytes fills eight groups exactly and has 32
    // characters with no padding.
    EXPECT_EQ(b.salt.size(), 24u);
    EXPECT_TRUE(b.salt.ends_with("=="));
    EXPECT_EQ(b.nonce.size(), 32u);
    EXPECT_EQ(base64_decode(b.ciphertext)->size(), text.size() + 16);
    blocks.push_back(b);
  }
  // Opened here, surrounded by other text, the spaces of the text come back.
  EXPECT_EQ(open_password_message("pasted:\n> " + *first + "\nend", password), text);

  // Opened with derivations of our own: the reference build and libsodium agree on the key.
  const Bytes salt = *base64_decode(blocks[1].salt);
  const Bytes nonce = *base64_decode(blocks[1].nonce);
  const Bytes ct = *base64_decode(blocks[1].ciphertext);
  const Bytes reference = reference_argon2id(password, salt, 65536, 3, 1);
  Bytes optimised(32);
  // libsodium counts memory in bytes, hence the factor of 1024: 65536 KiB is 67108864 bytes. It
  // has no argument for lanes, always using one, and it reads a salt of exactly 16 bytes, which is
  // why this comparison works for sealed blocks.
  ASSERT_EQ(crypto_pwhash(optimised.data(), 32, password.data(), password.size(), salt.data(), 3, 65536u * 1024u,
                          crypto_pwhash_ALG_ARGON2ID13),
            0);
  EXPECT_EQ(reference, optimised);
  std::string plain(ct.size() - 16, '\0');
  unsigned long long len = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr,
                                                       ct.data(), ct.size(), nullptr, 0, nonce.data(),
                                                       reference.data()),
            0);
  EXPECT_EQ(plain, text);
}

TEST(PasswordMessage, ForeignBlocksWithOtherParametersOpen) {
  struct Case {
    std::size_t salt;
    std::uint32_t m, t, p;
  };
  // 8-byte salts and several lanes are beyond libsodium's Argon2id; a 16-byte salt with one lane
  // takes the optimised path; both must give the reference key.
  for (const Case& c : {Case{8, 256, 2, 4}, Case{12, 64, 1, 1}, Case{16, 128, 1, 1}, Case{16, 64, 2, 3},
                        Case{32, 32, 1, 4}}) {
    // The last case sits exactly on Argon2's floor: 4 lanes need 4 * 8 = 32 KiB, and m is 32.
    const HandMade h = cheap_block("pw", "hello from elsewhere", c.salt, c.m, c.t, c.p);
    auto opened = open_password_message("Forwarded:\r\n" + hand_block(h), "pw");
    ASSERT_TRUE(opened) << c.salt << " " << h.params << ": " << opened.error().display();
    EXPECT_EQ(*opened, "hello from elsewhere");
    // A password that differs only in the case of one letter gives another key. The block itself
    // is well formed, so the failed tag must be reported as a wrong password and not as damage.
    EXPECT_EQ(open_password_message(hand_block(h), "pW").error().kind, Kind::WrongPassword);
  }
}

TEST(PasswordMessage, AlteredCiphertextIsAWrongPassword) {
  const HandMade h = cheap_block("pw", "abc");
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < h.body.size(); ++i) {
    if (h.body[i] == '=') continue;
    HandMade changed = h;
    // Moves each character to the next one in the alphabet, with `/` wrapping round to `A`, so the
    // result is always different and still a base64 character. The 19 sealed bytes make 26
    // characters and `==`; the last character holds 2 bits of data and 4 zero bits, and the step
    // sets one of those four.
    changed.body[i] = alphabet[(alphabet.find(h.body[i]) + 1) % alphabet.size()];
    auto r = open_password_message(hand_block(changed), "pw");
    ASSERT_FALSE(r);
    // The last character before "=" may carry bits that must be zero: then it no longer decodes.
    const bool still_decodes = base64_decode(changed.body).has_value();
    // The expected error follows what base64_decode says about the changed body, so the test does
    // not need its own rule for which position stops decoding.
    EXPECT_EQ(r.error(), still_decodes ? PasswordMessageError::wrong_password()
                                       : PasswordMessageError::damaged("the ciphertext is damaged"))
        << i;
  }
}

TEST(PasswordMessage, RefusalsInTheirOrder) {
  const HandMade good = cheap_block("pw", "text");
  // Works on a copy of the good block, so that changes do not add up from one row to the next.
  const auto with = [&](auto change) {
    HandMade h = good;
    change(h);
    return hand_block(h);
  };
  const std::string no_salt = without_line(hand_block(good), "Salt: ");
  struct Case {
    std::string text;
    PasswordMessageError error;
  };
  // The bytes FF and FE never occur in UTF-8. This block has a correct tag and decrypts, so only
  // the check for text after decryption can refuse it.
  const std::string not_utf8 = hand_block(cheap_block("pw", "\xFF\xFEtext"));
  const std::string encrypted = armor_encrypted_message({std::nullopt, "k", "QUJD"});
  const std::string block = hand_block(good);
  // Rows with two faults pin down which check comes first: a bad salt is reported before a bad
  // nonce, and too many threads before too much memory in the row with m=4294967295 and
  // p=16777216. Other rows sit just past a limit: m=31 with 4 lanes is one below 4 * 8, and
  // 1048577 KiB is one above 1 GiB. The row with 17 lanes uses m=1024, well over its floor of 136,
  // so that memory cannot be the reason for the refusal.
  const Case cases[] = {
      {"", PasswordMessageError::no_message()},
      {armor_signed_message({"hi", std::nullopt, "k", "c2ln"}), PasswordMessageError::no_message()},
      {block.substr(0, block.size() - 5), PasswordMessageError::no_message()},
      {no_salt, ArmorError::missing_header("password message", "Salt")},
      {with([](HandMade& h) { h.params = "m=64,t=1"; }), ArmorError::malformed_header("Params")},
      {with([](HandMade& h) { h.salt = "not base64!"; }), PasswordMessageError::damaged("the salt is damaged")},
      {with([](HandMade& h) { h.salt = "AAAAAAAAAAA"; h.nonce = "x"; }),
       PasswordMessageError::damaged("the salt is damaged")},
      {with([](HandMade& h) { h.nonce = "AAAA="; }), PasswordMessageError::damaged("the nonce is damaged")},
      {with([](HandMade& h) { h.body = "QUJ"; }), PasswordMessageError::damaged("the ciphertext is damaged")},
      {with([](HandMade& h) { h.nonce = b64(Bytes(12)); }), PasswordMessageError::damaged("the nonce is the wrong size")},
      {with([](HandMade& h) { h.salt = b64(Bytes(4)); }), PasswordMessageError::damaged("salt is too short")},
      {with([](HandMade& h) { h.salt = b64(Bytes(7)); }), PasswordMessageError::damaged("salt is too short")},
      {with([](HandMade& h) { h.params = "m=64,t=0,p=1"; }),
       PasswordMessageError::damaged("unusable key settings: time cost is too small")},
      {with([](HandMade& h) { h.params = "m=7,t=1,p=1"; }),
       PasswordMessageError::damaged("unusable key settings: memory cost is too small")},
      {with([](HandMade& h) { h.params = "m=31,t=1,p=4"; }),
       PasswordMessageError::damaged("unusable key settings: memory cost is too small")},
      {with([](HandMade& h) { h.params = "m=64,t=1,p=0"; }),
       PasswordMessageError::damaged("unusable key settings: not enough threads")},
      {with([](HandMade& h) { h.params = "m=4294967295,t=1,p=16777216"; }),
       PasswordMessageError::damaged("unusable key settings: too many threads")},
      {with([](HandMade& h) { h.params = "m=1048577,t=1,p=1"; }),
       PasswordMessageError::damaged("unusable key settings: memory cost is too large")},
      {with([](HandMade& h) { h.params = "m=64,t=17,p=1"; }),
       PasswordMessageError::damaged("unusable key settings: time cost is too large")},
      {with([](HandMade& h) { h.params = "m=1024,t=1,p=17"; }),
       PasswordMessageError::damaged("unusable key settings: too many threads")},
      {not_utf8, PasswordMessageError::damaged("it did not decrypt to text")},
  };
  for (const Case& c : cases) {
    auto r = open_password_message(c.text, "pw");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text << "\ngot: " << r.error().display();
  }
  // Other blocks before and after are passed over; the first complete PASSWORD block is opened.
  EXPECT_EQ(open_password_message(encrypted + "\n" + block + "\n" + hand_block(cheap_block("pw", "second")), "pw"),
            "text");
}

TEST(PasswordMessage, SealingRefusals) {
  // E3 80 80 is U+3000, the ideographic space, so the test for an empty message has to know
  // Unicode white space and not only ASCII.
  EXPECT_EQ(seal_password_message(" \t\n\xE3\x80\x80", "pw").error(),
            PasswordMessageError::other("There is nothing to encrypt."));
  // With both missing, the message is reported and not the password: the text is checked first.
  EXPECT_EQ(seal_password_message("", "").error(), PasswordMessageError::other("There is nothing to encrypt."));
  EXPECT_EQ(seal_password_message("text", "").error(),
            PasswordMessageError::other("Choose a password. Without one there is nothing protecting the message."));
}

TEST(PasswordMessage, ExpensiveParametersAreRefusedAtOnce) {
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  // The third entry asks for 64 MiB only, but for more than four billion passes. If that were
  // accepted, the time limit would show it and the memory figure would not.
  for (std::string_view params : {"m=4294967295,t=4294967295,p=1", "m=1048577,t=3,p=1", "m=65536,t=4294967295,p=1",
                                  "m=4294967295,t=1,p=16"}) {
    // The block is sealed with 8 KiB, one pass and one lane, and only its Params text is then
    // replaced, so building it adds next to nothing to the measured time.
    HandMade h = cheap_block("pw", "x", 16, 8, 1, 1);
    h.params = params;
    auto r = open_password_message(hand_block(h), "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Damaged);
    EXPECT_TRUE(r.error().text.starts_with("unusable key settings: ")) << r.error().text;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  rusage after{};
  // The peak is kept for the whole process and never falls, so only its growth since the start of
  // the test says anything. The limit below is 256 MiB.
  getrusage(RUSAGE_SELF, &after);
  // A derivation would have touched at least 1 GiB; the peak resident size barely moves.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);  // KiB
}

TEST(Argon2, BoundsAndPaths) {
  // The maximums themselves are allowed, all three at once; the checks below go one over each in
  // turn.
  EXPECT_EQ(argon2id_check({kArgon2MaxMemoryKib, kArgon2MaxPasses, kArgon2MaxLanes}), std::nullopt);
  EXPECT_EQ(argon2id_check(kArgon2Sealing), std::nullopt);
  EXPECT_EQ(argon2id_check({8, 1, 1}), std::nullopt);
  EXPECT_EQ(argon2id_check({kArgon2MaxMemoryKib + 1, 1, 1})->text, "unusable key settings: memory cost is too large");
  EXPECT_EQ(argon2id_check({64, kArgon2MaxPasses + 1, 1})->text, "unusable key settings: time cost is too large");
  EXPECT_EQ(argon2id_check({1024, 1, kArgon2MaxLanes + 1})->text, "unusable key settings: too many threads");
  // The minimums come first: m below 8 p is too small even when p is also too large.
  EXPECT_EQ(argon2id_check({64, 1, 100})->text, "unusable key settings: memory cost is too small");

  // Both implementations agree with the reference for every salt size and lane count.
  for (std::size_t salt_size : {8u, 15u, 16u, 17u}) {
    for (std::uint32_t lanes : {1u, 2u}) {
      const Bytes salt = random_bytes(salt_size);
      auto key = argon2id_derive(as_bytes("secret"), salt, {64, 2, lanes});
      ASSERT_TRUE(key);
      const Bytes expected = reference_argon2id("secret", salt, 64, 2, lanes);
      EXPECT_EQ(Bytes(key->bytes().begin(), key->bytes().end()), expected) << salt_size << " " << lanes;
    }
  }
  EXPECT_EQ(argon2id_key(as_bytes("pw"), Bytes(4), 64, 1, 1).error(), PasswordMessageError::damaged("salt is too short"));
}

TEST(PasswordMessage, DisplayTexts) {
  // An ArmorError keeps its own wording, while damaged puts `the message is damaged: ` before its
  // detail.
  EXPECT_EQ(password_message_error_display(ArmorError::missing_header("password message", "Salt")),
            "the password message block is missing its `Salt:` header");
  EXPECT_EQ(PasswordMessageError::other("There is nothing to encrypt.").display(), "There is nothing to encrypt.");
  EXPECT_EQ(PasswordMessageError::no_message().display(), "there is no password-encrypted message in that text");
  EXPECT_EQ(PasswordMessageError::wrong_password().display(),
            "that password doesn't open this message, or the text has been altered");
  EXPECT_EQ(PasswordMessageError::damaged("unusable key settings: time cost is too small").display(),
            "the message is damaged: unusable key settings: time cost is too small");
}

}  // namespace
