/*
 * Follows a sealed chat message on the receiving side, from armored block through ratchet
 * decryption to the verdict on its signer and the note about the sending device, then covers
 * signing hub requests through a node. Fakes stand in for the signature check, the profile lookup
 * and the node, so each test sets the answers it wants, while the ratchet and the armor are the
 * real ones. sealed_text joins the two halves by turning ratchet output into the block a reader
 * receives. Error texts are compared word for word.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/chat.hpp"
#include "vumo/core/hub.hpp"

using namespace vumo::core;
using vumo::test::FakeNode;
using vumo::test::FakeResolver;

namespace {
// Gives back the verdict a test has placed in `check` and does no cryptography. Only the begin
// line of the text is looked for.
class FakeVerifier : public TextVerifier {
 public:
  SignatureCheck check;
  // Every text handed in is kept, refused ones included, so a test can see exactly what decryption
  // passed on.
  std::vector<std::string> seen;
  vumo::Result<SignatureCheck, NotepadError> verify_text(std::string_view armored) override {
    seen.emplace_back(armored);
    // A decrypted text without a signed block fails here, which is how the unsigned message
    // further down gets its error.
    if (armored.find("-----BEGIN BITNAMES SIGNED MESSAGE-----") == std::string_view::npos)
      return vumo::Unexpected(NotepadError::from_armor(ArmorError::nothing_found()));
    // Replaces whatever message the test had set, so opened messages read "hi bob" even though
    // signed_by fills in "hi".
    check.message = "hi bob";
    return check;
  }
};

SignatureCheck signed_by(SignerVerdict::Kind kind, std::string name, bool valid = true) {
  SignatureCheck c;
  c.message = "hi";
  c.signature_valid = valid;
  c.signer.kind = kind;
  c.signer.name = std::move(name);
  return c;
}

// Packs a ratchet message into armor, with keys as hex and the ciphertext as base64. The ephemeral
// key and prekey are written only when the header has them, so that open_sealed_block can rebuild
// an equal header.
std::string sealed_text(const RatchetSealed& m) {
  SealedBlock b;
  b.to = "bob";
  b.ratchet = hex32(m.header.ratchet);
  b.pn = m.header.pn;
  b.n = m.header.n;
  if (m.header.ephemeral) b.ephemeral = hex32(*m.header.ephemeral);
  if (m.header.prekey) b.prekey = hex32(*m.header.prekey);
  b.ciphertext = base64_encode(m.ciphertext);
  return armor_sealed_message(b);
}

// Has the begin line FakeVerifier looks for but no signature data, so it serves only with that
// fake.
const std::string kSignedText = "-----BEGIN BITNAMES SIGNED MESSAGE-----\n\nhi bob\n-----BEGIN BITNAMES SIGNATURE-----";
}  // namespace

TEST(SealedChat, SignerVerdicts) {
  using K = SignerVerdict::Kind;
  struct Case {
    SignatureCheck check;
    std::string name;
    std::optional<std::string> reason;  // nothing: verified
  };
  // A signature that doesn't match is reported before the signer is looked at, and the name falls
  // back to the sender it arrived as: a bad signature claiming mallory is still shown as alice.
  // With a good signature the signer's own name is shown, compared with case, so Alice is not
  // alice. An unclaimed message has no name to show and uses the sender's.
  const Case cases[] = {
      {signed_by(K::Verified, "alice", false), "alice", "the signature doesn't match the message"},
      {signed_by(K::Verified, "mallory", false), "alice", "the signature doesn't match the message"},
      {signed_by(K::Verified, "alice"), "alice", std::nullopt},
      {signed_by(K::Verified, "carol"), "carol", "it is signed by carol, but arrived as alice"},
      {signed_by(K::Verified, "Alice"), "Alice", "it is signed by Alice, but arrived as alice"},
      {signed_by(K::KeyMismatch, "carol"), "carol", "it isn't signed with the key carol publishes now"},
      {signed_by(K::UnknownName, "ghost"), "ghost", "no BitName called `ghost` is registered"},
      {signed_by(K::Unclaimed, ""), "alice", "it doesn't say who signed it"},
  };
  for (const auto& c : cases) {
    const Opened o = sealed_signer_verdict("alice", c.check);
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.text, "hi");
    EXPECT_EQ(o.trust, c.reason ? Trust::unverified(*c.reason) : Trust::verified()) << o.trust.reason;
    // The verdict leaves these three unset, and open_sealed_message fills them in, as its own test
    // shows.
    EXPECT_FALSE(o.recipient || o.note || o.sealed);
  }
}

TEST(SealedChat, SendingDeviceNotes) {
  FakeResolver r;
  r.verified("two", Value{{"chat", {{"endpoints", {"ep-a", "ep-b"}}}}});
  r.verified("none", Value{{"chat", Value::object()}});
  r.unverified("fake", Value{{"chat", {{"endpoints", {"ep-a"}}}}});
  r.failures["down"] = ProfileError::other("cannot reach");
  EXPECT_EQ(check_sending_device("two", "ep-a", r), std::nullopt);
  EXPECT_EQ(check_sending_device("two", "ep-b", r), std::nullopt);
  // The note appears only when a profile was read and doesn't list the device.
  EXPECT_EQ(check_sending_device("two", "ep-c", r), "sent from a device two doesn't list in their profile");
  EXPECT_EQ(check_sending_device("none", "ep-a", r), "none doesn't publish a chat endpoint");
  // A document that does not match the chain counts as no profile at all.
  EXPECT_EQ(resolve_chat_profile("fake", r), ChatProfile{});
  EXPECT_EQ(check_sending_device("fake", "ep-a", r), "fake doesn't publish a chat endpoint");
  // A failed lookup says nothing about the device, so it gives no note. That differs from a
  // profile that was read and lists no endpoint.
  EXPECT_EQ(check_sending_device("down", "ep-a", r), std::nullopt);
  EXPECT_FALSE(resolve_chat_profile("down", r));
}

TEST(SealedChat, ReadingTheBlock) {
  // These are blocks of the other armored kinds, refused for their type. Text with no block at all
  // fails earlier, with an armor error.
  const std::string others[] = {
      armor_encrypted_message({std::string("bob"), "bn-enc1key", "AAAA"}),
      armor_signed_message({"hello", std::string("alice"), "bn-svk1key", "0xsig"}),
      armor_password_message({"c2FsdA==", "bm9uY2U=", 65536, 3, 1, "AAAA"}),
  };
  for (const auto& text : others) EXPECT_EQ(open_sealed_block(text).error().display(), "That is not a sealed message.");
  EXPECT_EQ(open_sealed_block("no block here").error().kind, NotepadError::Kind::Armor);

  const KeyPair prekey = keypair_generate();
  Session alice = *session_start(prekey.public_key);
  auto m = *ratchet_encrypt(alice, as_bytes("x"), as_bytes("L"));
  SealedBlock b;
  // Dropping one digit leaves 63 hex characters, too few for a 32-byte key.
  b.ratchet = hex32(m.header.ratchet).substr(1);
  b.ciphertext = base64_encode(m.ciphertext);
  EXPECT_EQ(open_sealed_block(armor_sealed_message(b)).error().display(), "that is not an X25519 public key");
  // Each step repairs the field broken before it and breaks another, so the error can come only
  // from the newest change.
  b.ratchet = hex32(m.header.ratchet);
  b.ephemeral = "zz";
  EXPECT_EQ(open_sealed_block(armor_sealed_message(b)).error().display(), "that is not an X25519 public key");
  b.ephemeral.reset();
  // Three characters without padding do not make a whole base64 group of four.
  b.ciphertext = "AAA";
  EXPECT_EQ(open_sealed_block(armor_sealed_message(b)).error().display(), "The sealed block is damaged.");

  auto parts = open_sealed_block(sealed_text(m));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->header, m.header);
  EXPECT_EQ(parts->ciphertext, m.ciphertext);
}

TEST(SealedChat, OpeningMessages) {
  const KeyPair bob_prekey = keypair_generate();
  Session alice = *session_start(bob_prekey.public_key);
  // The label is authenticated with each message, so both sides must build it from the same names
  // in the same order.
  const auto label = conversation_label("alice", "bob");
  auto m0 = *ratchet_encrypt(alice, as_bytes(kSignedText), as_bytes(label));
  // 0xc3 opens a two-byte UTF-8 sequence and 0x28 cannot continue one, so this decrypts correctly
  // and fails only when read as text.
  auto bad_utf8 = *ratchet_encrypt(alice, Bytes{0xc3, 0x28}, as_bytes(label));
  auto unsigned_text = *ratchet_encrypt(alice, as_bytes("no signature"), as_bytes(label));
  // Opening never changes this session, which is why the same one can open the first message twice
  // and serve every failure case.
  const Session bob = *session_accept(bob_prekey, m0.header);

  FakeVerifier verifier;
  verifier.check = signed_by(SignerVerdict::Kind::Verified, "alice");
  FakeResolver resolver;
  resolver.verified("alice", Value{{"chat", {{"endpoints", {"ep-1", "ep-2"}}}}});

  auto opened = open_sealed_message("alice", "bob", sealed_text(m0), "ep-2", bob, verifier, resolver);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->opened, (Opened{"alice", "hi bob", "bob", Trust::verified(), std::nullopt, true}));
  EXPECT_EQ(verifier.seen.back(), kSignedText);
  // The ratchet's progress is in the returned session, and a caller has to keep that one to go on
  // reading the conversation.
  EXPECT_NE(opened->session, bob);

  // From an unlisted device, and signed by someone else: still opened, with the verdict and a note.
  verifier.check = signed_by(SignerVerdict::Kind::Verified, "carol");
  auto relayed = open_sealed_message("alice", "bob", sealed_text(m0), "ep-9", bob, verifier, resolver);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->opened.name, "carol");
  EXPECT_EQ(relayed->opened.trust, Trust::unverified("it is signed by carol, but arrived as alice"));
  // The device is looked up under the signer's name and not the sender's. Carol has no profile in
  // the resolver, so the note says she publishes no endpoint, although alice is the one who lists
  // devices.
  EXPECT_EQ(relayed->opened.note, "carol doesn't publish a chat endpoint");

  struct Failure {
    std::string from, own;
    const RatchetSealed* message;
    std::string error;
  };
  // The first case opens a good message with sender and recipient swapped, which changes only the
  // label, and decryption fails. The other two decrypt and are stopped afterwards, one at the text
  // check and one at the verifier. They are the second and third messages sent, opened without the
  // first.
  const Failure failures[] = {
      {"bob", "alice", &m0, "the message could not be decrypted (wrong key, or it was altered)"},
      {"alice", "bob", &bad_utf8, "The message inside is damaged."},
      {"alice", "bob", &unsigned_text, ArmorError::nothing_found().display()},
  };
  for (const auto& f : failures) {
    auto r = open_sealed_message(f.from, f.own, sealed_text(*f.message), "ep-1", bob, verifier, resolver);
    ASSERT_FALSE(r) << f.error;
    EXPECT_EQ(r.error().display(), f.error);
  }
}

TEST(HubRequests, SigningThroughTheNode) {
  FakeNode node;
  node.names["alice"] = {"7", std::string("svk-alice"), std::nullopt};
  node.names["nokey"] = {"8", std::nullopt, std::string("enc")};
  // This name publishes a signing key that the node has no entry for in `signing`, so the refusal
  // comes from the node itself.
  node.names["lost"] = {"9", std::string("svk-lost"), std::nullopt};
  node.signing["svk-alice"] = "sig";
  const std::string statement = mailbox_fetch_statement("alice", 1);
  // What gets signed is the BLAKE3 hash of the statement in hex, not the statement text.
  EXPECT_EQ(sign_hub_request(node, "alice", statement), "sig:" + blake3_hex(as_bytes(statement)));
  // A name can also be given by the label of its hash, and it must lead to the same key and
  // signature.
  const std::string by_hash = hash_label(blake3_hash(as_bytes("alice")));
  EXPECT_EQ(sign_hub_request(node, by_hash, statement), "sig:" + blake3_hex(as_bytes(statement)));
  struct Case {
    std::string name, error;
  };
  const Case cases[] = {
      {"ghost", "no BitName called `ghost` is registered"},
      {"hash:abc", "no BitName called `hash:abc` is registered"},
      {"nokey", "`nokey` publishes no signing key, so it can't prove itself to a hub"},
      {"lost", "`node` failed: key does not exist (code -1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_hub_request(node, c.name, statement).error().display(), c.error);
  // Earlier requests have filled the call list, so it is emptied to show that a malformed hash
  // label is refused without asking the node anything.
  node.calls.clear();
  EXPECT_EQ(sign_hub_request(node, "hash:abc", statement).error().kind, HubError::Kind::NotRegistered);
  EXPECT_TRUE(node.calls.empty());
  node.fail = true;
  auto down = sign_hub_request(node, "alice", statement);
  EXPECT_EQ(down.error().kind, HubError::Kind::Node);
  // The node's own error travels inside the hub error and is reached by its type. Stopping on null
  // here protects the dereference that follows.
  ASSERT_NE(down.error().node.as<vumo::test::FakeNodeError>(), nullptr);
  EXPECT_EQ(down.error().node.as<vumo::test::FakeNodeError>()->message, "unreachable");
}

TEST(HubRequests, ErrorTexts) {
  EXPECT_EQ(HubError::bad_address("ftp://x").display(), "`ftp://x` is not a usable hub address");
  EXPECT_EQ(HubError::unreachable("http://h", "timed out").display(), "cannot reach the hub at http://h (timed out)");
  // A refusal shows the hub's own words alone, without its address.
  EXPECT_EQ(HubError::refused("http://h", "mailbox full").display(), "mailbox full");
  EXPECT_EQ(HubError::no_mailbox("http://h").display(), "the hub at http://h does not run a mailbox");
}
