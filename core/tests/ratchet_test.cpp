/*
 * Runs both ends of a message ratchet against each other and looks at the headers, the counters
 * and the seeds kept for messages that have not arrived yet. Pair holds Alice, who starts from
 * Bob's prekey, and Bob, whose session is made from the first message he reads, so he has to read
 * before he can write. Each message passes its header and ciphertext from ratchet_encrypt to
 * ratchet_decrypt, with a label for the direction as associated data. Those two functions change
 * the session they are given, while the _copy forms return a new one for the caller to store.
 */
#include <gtest/gtest.h>

#include "vumo/core/aead.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/ratchet.hpp"

using namespace vumo::core;

namespace {
Key32 filled(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

// The order of the names gives each direction its own label. Writer and reader must use the same
// one for a message, or it will not open.
const std::string kAliceToBob = conversation_label("alice", "bob");
const std::string kBobToAlice = conversation_label("bob", "alice");

// Alice writes first toward Bob's prekey; Bob's session is made from her first message he reads.
struct Pair {
  KeyPair bob_prekey = keypair_generate();
  // This is built from bob_prekey and so must be declared after it: members are initialised in the
  // order of their declaration.
  Session alice = *session_start(bob_prekey.public_key);
  std::optional<Session> bob;

  RatchetSealed alice_says(std::string_view text) {
    auto s = ratchet_encrypt(alice, as_bytes(text), as_bytes(kAliceToBob));
    EXPECT_TRUE(s);
    return *s;
  }
  RatchetSealed bob_says(std::string_view text) {
    // Needs a session for Bob, so bob_reads must have accepted a message before this is called.
    auto s = ratchet_encrypt(*bob, as_bytes(text), as_bytes(kBobToAlice));
    EXPECT_TRUE(s);
    return *s;
  }
  RatchetResult<std::string> bob_reads(const RatchetSealed& m) {
    if (!bob) {
      auto accepted = session_accept(bob_prekey, m.header);
      if (!accepted) return vumo::Unexpected(accepted.error());
      // The session is stored before the message is decrypted, so Bob keeps it even if the
      // decryption below fails.
      bob = *accepted;
    }
    VUMO_TRY_ASSIGN(Bytes plain, ratchet_decrypt(*bob, m.header, m.ciphertext, as_bytes(kAliceToBob)));
    return to_string(plain);
  }
  RatchetResult<std::string> alice_reads(const RatchetSealed& m) {
    VUMO_TRY_ASSIGN(Bytes plain, ratchet_decrypt(alice, m.header, m.ciphertext, as_bytes(kBobToAlice)));
    return to_string(plain);
  }
};
}  // namespace

TEST(Ratchet, PinnedFirstMessage) {
  // Expected values computed independently from the derivation (tests/tools/ratchet_vector.py).
  const KeyPair bob_prekey = keypair_from_secret(filled(0x11));
  auto alice = session_start_with(bob_prekey.public_key, filled(0x22), filled(0x33));
  ASSERT_TRUE(alice);
  const std::string label = "vumo conversation v1\nalice\nbob";
  ASSERT_EQ(conversation_label("alice", "bob"), label);
  auto sealed = ratchet_encrypt(*alice, as_bytes("hello bob"), as_bytes(label));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex32(sealed->header.ratchet), "7b0d47d93427f8311160781c7c733fd89f88970aef490d8aa0ee19a4cb8a1b14");
  ASSERT_TRUE(sealed->header.ephemeral);
  EXPECT_EQ(hex32(*sealed->header.ephemeral), "0faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20");
  ASSERT_TRUE(sealed->header.prekey);
  EXPECT_EQ(hex32(*sealed->header.prekey), "7b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0f73f13");
  EXPECT_EQ(sealed->header.pn, 0u);
  EXPECT_EQ(sealed->header.n, 0u);
  // This is 25 bytes: nine of text and a tag of 16. No nonce is sent with the message, so the
  // reader has to arrive at it from the session.
  EXPECT_EQ(base64_encode(sealed->ciphertext), "OIhDaC1NoxjpP+iN47v2zjVHjaUMYo5NYA==");
  EXPECT_EQ(hex32(alice->root), "3cf49d96c434c485bf757197a32efb2eda279c79c104d1ebc1ba7c7a48319e5c");

  auto bob = session_accept(bob_prekey, sealed->header);
  ASSERT_TRUE(bob);
  auto plain = ratchet_decrypt(*bob, sealed->header, sealed->ciphertext, as_bytes(label));
  ASSERT_TRUE(plain);
  EXPECT_EQ(to_string(*plain), "hello bob");
}

TEST(Ratchet, ConversationBothWaysOutOfOrderAndLost) {
  Pair p;
  auto a0 = p.alice_says("a0"), a1 = p.alice_says("a1"), a2 = p.alice_says("a2");
  // Alice has read nothing from Bob in between, so all three messages belong to one chain and
  // carry the same ratchet key.
  EXPECT_EQ(a0.header.ratchet, a2.header.ratchet);
  // Until she hears from Bob, every message repeats the ephemeral key and the prekey, because any
  // of them may be the first to reach him. Here it is the third.
  EXPECT_TRUE(a2.header.ephemeral && a2.header.prekey);

  // Bob's first message read is a2: he accepts from it, keeping seeds for a0 and a1.
  EXPECT_EQ(p.bob_reads(a2), "a2");
  EXPECT_EQ(p.bob->skipped.size(), 2u);
  EXPECT_EQ(p.bob_reads(a0), "a0");

  auto b0 = p.bob_says("b0"), b1 = p.bob_says("b1");
  EXPECT_NE(b0.header.ratchet, a0.header.ratchet);
  EXPECT_FALSE(b0.header.ephemeral || b0.header.prekey);
  // Reading b1 first leaves one seed for b0, which is used up when b0 arrives.
  EXPECT_EQ(p.alice_reads(b1), "b1");
  EXPECT_EQ(p.alice_reads(b0), "b0");
  EXPECT_TRUE(p.alice.skipped.empty());

  // Alice's answer makes one ratchet step: a new key, PN = the length of her first chain.
  auto a3 = p.alice_says("a3");
  EXPECT_NE(a3.header.ratchet, a0.header.ratchet);
  // Her first chain was a0, a1 and a2. The count tells Bob how far that chain went, so he knows
  // which of its messages may still be on the way.
  EXPECT_EQ(a3.header.pn, 3u);
  EXPECT_EQ(a3.header.n, 0u);
  EXPECT_FALSE(a3.header.ephemeral || a3.header.prekey);
  EXPECT_EQ(p.bob_reads(a3), "a3");
  auto a4 = p.alice_says("a4");
  EXPECT_EQ(a4.header.ratchet, a3.header.ratchet);

  // a1 arrives late, from the previous chain; a4 is lost for good.
  EXPECT_EQ(p.bob_reads(a1), "a1");
  // a4 leaves no seed behind: seeds are only stored when a later message of the same chain is
  // read, and none was.
  EXPECT_TRUE(p.bob->skipped.empty());
  auto b2 = p.bob_says("b2");
  // Bob has read a3 since his last message, so his answer starts a new chain with a new key.
  EXPECT_NE(b2.header.ratchet, b0.header.ratchet);
  EXPECT_EQ(p.alice_reads(b2), "b2");
}

TEST(Ratchet, ReorderedChainAndRepeats) {
  Pair p;
  auto m0 = p.alice_says("0"), m1 = p.alice_says("1"), m2 = p.alice_says("2");
  EXPECT_EQ(p.bob_reads(m2), "2");
  EXPECT_EQ(p.bob->skipped.size(), 2u);
  EXPECT_EQ(p.bob_reads(m0), "0");
  EXPECT_EQ(p.bob_reads(m1), "1");
  EXPECT_TRUE(p.bob->skipped.empty());
  const std::string already = "this message was already read";
  for (const auto* m : {&m0, &m1, &m2}) {
    auto again = p.bob_reads(*m);
    // A seed is removed once it has opened its message, so a second copy finds nothing to decrypt
    // with and is reported as already read.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), RatchetError::already_read());
    EXPECT_EQ(again.error().display(), already);
  }
}

TEST(Ratchet, GapLimit) {
  // The limit includes 1000 itself. With messages 0 to 999 lost, the next has number 1000 and
  // still opens; one more lost message and it is refused.
  for (std::uint32_t gap : {1000u, 1001u}) {
    Pair p;
    for (std::uint32_t i = 0; i < gap; ++i) p.alice_says("lost");
    auto far = p.alice_says("far");
    ASSERT_EQ(far.header.n, gap);
    p.bob = *session_accept(p.bob_prekey, far.header);
    auto opened = ratchet_decrypt_copy(*p.bob, far.header, far.ciphertext, as_bytes(kAliceToBob));
    if (gap == 1000) {
      ASSERT_TRUE(opened);
      EXPECT_EQ(to_string(opened->plaintext), "far");
      EXPECT_EQ(opened->session.skipped.size(), 1000u);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), RatchetError::too_far_ahead(1001));
      EXPECT_EQ(opened.error().display(), "that message is too far ahead of the conversation (1001 skipped)");
      EXPECT_TRUE(p.bob->skipped.empty());
      // In place, too, nothing is stored for the gap.
      EXPECT_FALSE(ratchet_decrypt(*p.bob, far.header, far.ciphertext, as_bytes(kAliceToBob)));
      EXPECT_TRUE(p.bob->skipped.empty());
    }
  }
}

TEST(Ratchet, SkippedKeysCappedBySmallestKeysFirst) {
  Pair p;
  std::vector<RatchetSealed> sent;
  // Sends numbers 0 to 3000. Bob cannot jump more than 1000 ahead at once, so he reads his way up
  // through 1000 and 2000.
  for (int i = 0; i <= 3000; ++i) sent.push_back(p.alice_says("m" + std::to_string(i)));
  EXPECT_EQ(p.bob_reads(sent[1000]), "m1000");
  EXPECT_EQ(p.bob_reads(sent[2000]), "m2000");
  // The first jump stores 0 to 999 and the second 1001 to 1999: 1000 + 999 = 1999, still under the
  // cap of 2000.
  EXPECT_EQ(p.bob->skipped.size(), 1999u);
  EXPECT_EQ(p.bob_reads(sent[3000]), "m3000");
  // 2,998 seeds were kept; the 998 with the smallest numbers went.
  ASSERT_EQ(p.bob->skipped.size(), 2000u);
  EXPECT_EQ(p.bob->skipped.begin()->first.number, 998u);
  EXPECT_EQ(p.bob->skipped.rbegin()->first.number, 2999u);
  // A message whose seed was dropped can't be told from one that was read, so it gets the same
  // error.
  EXPECT_EQ(p.bob_reads(sent[997]).error(), RatchetError::already_read());
  EXPECT_EQ(p.bob_reads(sent[998]), "m998");

  // Across chains the order is the ratchet key's hex text first: the smaller key's seeds go first.
  auto b = p.bob_says("reply");
  EXPECT_EQ(p.alice_reads(b), "reply");
  std::vector<RatchetSealed> next;
  for (int i = 0; i <= 1000; ++i) next.push_back(p.alice_says("n" + std::to_string(i)));
  const Key32 old_key = sent[0].header.ratchet, new_key = next[0].header.ratchet;
  EXPECT_EQ(p.bob_reads(next[1000]), "n1000");
  ASSERT_EQ(p.bob->skipped.size(), 2000u);
  std::size_t old_left = 0, new_left = 0;
  for (const auto& [k, seed] : p.bob->skipped) (k.ratchet == old_key ? old_left : new_left) += 1;
  // 1,999 old seeds plus 1,000 new ones: 999 dropped, all from the smaller key.
  if (old_key < new_key) {
    EXPECT_EQ(old_left, 1000u);
    EXPECT_EQ(new_left, 1000u);
  } else {
    EXPECT_EQ(old_left, 1999u);
    EXPECT_EQ(new_left, 1u);
  }
}

TEST(Ratchet, AlteredHeaderOrLabelIsUndecryptable) {
  struct Case {
    const char* what;
    void (*change)(RatchetHeader&, std::string&);
  };
  // Header and label are both bound to the ciphertext, so a change must be noticed even where it
  // does not affect the key. X25519 ignores the top bit of byte 31, for example, so the `prekey`
  // row changes the header bytes without making a different curve point.
  const Case cases[] = {
      {"names swapped", [](RatchetHeader&, std::string& l) { l = conversation_label("bob", "alice"); }},
      {"pn", [](RatchetHeader& h, std::string&) { h.pn += 1; }},
      {"n", [](RatchetHeader& h, std::string&) { h.n += 1; }},
      {"ephemeral", [](RatchetHeader& h, std::string&) { (*h.ephemeral)[0] ^= 1; }},
      {"prekey", [](RatchetHeader& h, std::string&) { (*h.prekey)[31] ^= 0x80; }},
      {"prekey dropped", [](RatchetHeader& h, std::string&) { h.prekey.reset(); }},
  };
  for (const auto& c : cases) {
    Pair p;
    p.alice_says("first");
    auto m = p.alice_says("second");
    RatchetHeader h = m.header;
    std::string label = kAliceToBob;
    c.change(h, label);
    auto bob = session_accept(p.bob_prekey, h);
    // Accepting must still work with the changed header, so that the refusal is known to come from
    // the decryption.
    ASSERT_TRUE(bob) << c.what;
    auto opened = ratchet_decrypt(*bob, h, m.ciphertext, as_bytes(label));
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), RatchetError::undecryptable()) << c.what;
  }
  Pair p;
  auto m = p.alice_says("x");
  m.ciphertext[0] ^= 1;
  EXPECT_EQ(p.bob_reads(m).error().display(), "the message could not be decrypted (wrong key, or it was altered)");
}

TEST(Ratchet, FailedOpeningLeavesTheCommittedSessionUnchanged) {
  Pair p;
  auto m0 = p.alice_says("zero"), m1 = p.alice_says("one"), m2 = p.alice_says("two");
  ASSERT_EQ(p.bob_reads(m0), "zero");
  const Session before = *p.bob;

  auto tampered = m2;
  tampered.ciphertext.back() ^= 1;
  // With the copying form, the advanced session exists only inside a successful result, so after a
  // failure there is nothing to undo.
  auto failed = ratchet_decrypt_copy(before, tampered.header, tampered.ciphertext, as_bytes(kAliceToBob));
  ASSERT_FALSE(failed);
  EXPECT_EQ(*p.bob, before);
  // The same failure in place advances the chain, so m1 would then come from a skipped seed.
  Session in_place = before;
  EXPECT_FALSE(ratchet_decrypt(in_place, tampered.header, tampered.ciphertext, as_bytes(kAliceToBob)));
  EXPECT_NE(in_place, before);

  // The committed copy still opens everything in order.
  auto ok1 = ratchet_decrypt_copy(before, m1.header, m1.ciphertext, as_bytes(kAliceToBob));
  ASSERT_TRUE(ok1);
  auto ok2 = ratchet_decrypt_copy(ok1->session, m2.header, m2.ciphertext, as_bytes(kAliceToBob));
  ASSERT_TRUE(ok2);
  EXPECT_EQ(to_string(ok2->plaintext), "two");
  EXPECT_TRUE(ok2->session.skipped.empty());

  // Sending from a copy: the stored session moves only when the caller commits it.
  auto sent = ratchet_encrypt_copy(ok2->session, as_bytes("reply"), as_bytes(kBobToAlice));
  ASSERT_TRUE(sent);
  // One message moves the sending counter by one, and only in the returned session.
  EXPECT_EQ(sent->session.sent, ok2->session.sent + 1);
  EXPECT_EQ(p.alice_reads({sent->header, sent->ciphertext}), "reply");
}

TEST(Ratchet, LowOrderKeysAreRefused) {
  Key32 zero{};
  Key32 one{};
  one[0] = 1;
  // A point of order 8 (from the curve's published list of small-order points).
  Key32 order8{};
  const std::uint8_t p8[32] = {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
                               0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
                               0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
  std::copy(std::begin(p8), std::end(p8), order8.begin());
  // X25519 with a point of low order gives all zeros whatever the secret is, so a key taken from
  // it would protect nothing. Handed in directly, such a key is reported as not a key; arriving in
  // a message header, it makes the message undecryptable.
  for (const Key32& bad : {zero, one, order8}) {
    auto s = session_start(bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), RatchetError::not_a_key());
    EXPECT_EQ(s.error().display(), "that is not an X25519 public key");

    Pair p;
    auto m = p.alice_says("hi");
    RatchetHeader h = m.header;
    h.ephemeral = bad;
    EXPECT_EQ(session_accept(p.bob_prekey, h).error(), RatchetError::undecryptable());

    // A ratchet key of low order in a later header cannot start a ratchet step.
    ASSERT_EQ(p.bob_reads(m), "hi");
    RatchetHeader step = p.bob_says("x").header;
    step.ratchet = bad;
    const Session before = p.alice;
    EXPECT_EQ(ratchet_decrypt_copy(p.alice, step, Bytes(32, 0), as_bytes(kBobToAlice)).error(),
              RatchetError::undecryptable());
    EXPECT_EQ(p.alice, before);
  }
}

TEST(Ratchet, AcceptingSideCannotWriteFirstAndNeedsAnEphemeral) {
  Pair p;
  auto m = p.alice_says("hi");
  RatchetHeader no_ephemeral = m.header;
  no_ephemeral.ephemeral.reset();
  EXPECT_EQ(session_accept(p.bob_prekey, no_ephemeral).error(), RatchetError::undecryptable());
  Session bob = *session_accept(p.bob_prekey, m.header);
  // Accepting a session is not enough to write: Bob can answer only after he has decrypted a
  // message.
  EXPECT_EQ(ratchet_encrypt(bob, as_bytes("too early"), as_bytes(kBobToAlice)).error(),
            RatchetError::undecryptable());
}

TEST(Ratchet, ParsePublicKeyHex) {
  const std::string h64 = "7B4E909BBE7FFE44C465A220037D608EE35897D31EF972F07F74892CB0F73F13";
  struct Case {
    std::string text;
    bool ok;
  };
  // Either case is accepted, and white space around the text is trimmed. The `g` and `0x` rows
  // keep the length at 64, so they are refused for their characters and not for their length.
  const Case cases[] = {
      {h64, true},
      {" \t" + std::string("7b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0f73f13") + "\n ", true},
      {h64.substr(1), false},
      {h64 + "00", false},
      {h64.substr(0, 63) + "g", false},
      {"0x" + h64.substr(2), false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto k = parse_x25519_public_hex(c.text);
    EXPECT_EQ(k.has_value(), c.ok) << c.text;
    if (k) EXPECT_EQ(hex32(*k), "7b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0f73f13");
    else EXPECT_EQ(k.error(), RatchetError::not_a_key());
  }
}

TEST(Ratchet, AssociatedDataLayoutAndTexts) {
  RatchetHeader h;
  h.ratchet = filled(0xaa);
  h.pn = 0x01020304;
  h.n = 0x0a0b0c0d;
  // The label comes first (4c is `L`), then the ratchet key, then PN and N as four bytes each with
  // the highest byte first. Both ends must build the same bytes, so this layout is part of the
  // message format.
  EXPECT_EQ(hex_encode(ratchet_aad(h, as_bytes("L"))), "4c" + std::string(64, 'a') + "01020304" + "0a0b0c0d");
  h.ephemeral = filled(0xee);
  h.prekey = filled(0x77);
  EXPECT_EQ(hex_encode(ratchet_aad(h, as_bytes("L"))),
            "4c" + std::string(64, 'a') + "010203040a0b0c0d" + std::string(64, 'e') + std::string(64, '7'));
  h.ephemeral.reset();
  // An absent key takes up no space: without the ephemeral key, the prekey follows directly after
  // N.
  EXPECT_EQ(hex_encode(ratchet_aad(h, {})), std::string(64, 'a') + "010203040a0b0c0d" + std::string(64, '7'));
  EXPECT_EQ(RatchetError::no_session("carol").display(), "this message can't be opened: there is no session with carol");
}
