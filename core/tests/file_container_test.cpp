/*
 * Tests encrypted file containers from both sides: what the library writes is opened with
 * libsodium alone, and containers assembled by hand are opened by the library. A container is an
 * 8-byte magic, a 4-byte big-endian length, an outer JSON header and a payload sealed with
 * XChaCha20-Poly1305, whose plaintext is again a length, an inner JSON header and the contents.
 * ContainerNode wraps and unwraps the file key, Signer fills in the signature members of an inner
 * header, and verify checks them as the kVerify callback. Damage cases go through opening_error,
 * which expects the in-memory and the streamed reader to agree.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <fstream>
#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <map>

#include "test_support.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/file_container.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/key_text.hpp"

using namespace vumo::core;
using vumo::Result;
using vumo::Unexpected;
namespace fs = std::filesystem;

namespace {

// The text is displayed unchanged, so a test can compare a whole error message with the string it
// put in, and can ask a NotepadError for this very type again.
struct ContainerNodeError {
  std::string text;
  std::string display() const { return text; }
};

// An in-memory node: each wallet key has a secret; encrypt_msg seals to it, decrypt_msg opens.
// Signatures are real Ed25519 over the statement.
struct ContainerNode {
  // The secret is symmetric: the same AeadKey seals and opens. The key text is an independent
  // random value that only serves to find it.
  std::map<std::string, AeadKey> wallet;  // encryption key text → secret
  std::optional<std::string> fail_with;   // any other node failure
  // Counts attempts, failed ones included, so that a test can show that opening stopped before the
  // node was asked.
  int decrypt_calls = 0;

  std::string add_key() {
    Hash32 pub = random_array<32>();
    const std::string text = key_text_encode(kEncryptionKeyPrefix, pub);
    wallet[text] = random_array<32>();
    return text;
  }
  // Returns the hex of the 24-byte nonce followed by the sealed bytes, the layout that decrypt()
  // cuts apart. A key that isn't in the wallet makes at() throw, so callers pass one that
  // add_key() returned or that they stored themselves. The random nonce makes two calls with the
  // same input differ.
  Result<std::string, NotepadError> encrypt(std::string_view key, std::string_view message) const {
    const AeadNonce nonce = random_array<24>();
    Bytes out(nonce.begin(), nonce.end());
    const Bytes sealed = *aead_seal(wallet.at(std::string(key)), nonce, as_bytes(message));
    out.insert(out.end(), sealed.begin(), sealed.end());
    return hex_encode(out);
  }
  // A set fail_with wins over a missing key. The flag at the end of NodeDecryptError is true only
  // for the missing key: the tests below see that case as NotYourKey, and the other one with the
  // node's own text.
  Result<Bytes, NodeDecryptError> decrypt(std::string_view key, std::string_view ciphertext) {
    ++decrypt_calls;
    if (fail_with) return Unexpected(NodeDecryptError{NotepadError::from_node(ContainerNodeError{*fail_with}), false});
    auto it = wallet.find(std::string(key));
    if (it == wallet.end())
      return Unexpected(NodeDecryptError{
          NotepadError::from_node(ContainerNodeError{"`decrypt_msg` failed: key does not exist (code -1)"}), true});
    // The text has to come from encrypt(): its first 48 hex digits are the nonce, and the rest is
    // what aead_open gets.
    const Bytes raw = *hex_decode(ciphertext);
    AeadNonce nonce{};
    std::copy_n(raw.begin(), 24, nonce.begin());
    return *aead_open(it->second, nonce, ByteView(raw).subspan(24));
  }
  // The callback keeps a pointer to this node, so the node must outlive it and stay where it is.
  // Calls through the callback count in decrypt_calls too.
  DecryptMsg decrypt_fn() {
    return [this](std::string_view k, std::string_view c) { return decrypt(k, c); };
  }
  EncryptMsg encrypt_fn() const {
    return [this](std::string_view k, std::string_view m) { return encrypt(k, m); };
  }
};

struct Report {
  bool signature_valid = false;
  std::optional<std::string> signer;
  // The text the signature was checked over, which lets a test compare the statement that the
  // reader built.
  std::string message;
};

// The workbench's check, done here with libsodium on the parsed block.
Result<Report, NotepadError> verify(std::string_view armored) {
  auto block = armor_parse(armored);
  if (!block) return Unexpected(NotepadError(block.error()));
  // Only a signed block is expected here; std::get throws for any other kind that parses.
  const auto& s = std::get<SignedBlock>(*block);
  Report r{false, s.signer, s.text};
  const auto key = key_text_bytes(s.key, kVerifyingKeyPrefix);
  const auto sig = hex_decode(strip_0x(s.signature));
  // libsodium gets bare pointers and reads 64 signature bytes, so presence and length are tested
  // first and the order of the && chain matters. A signature that doesn't hold is not an error:
  // the caller still gets a Report, with signature_valid false.
  r.signature_valid = key && sig && sig->size() == crypto_sign_BYTES &&
                      crypto_sign_verify_detached(sig->data(), as_bytes(s.text).data(), s.text.size(), key->data()) == 0;
  return r;
}
const VerifyText<Report> kVerify = verify;

struct Signer {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  Signer() { crypto_sign_keypair(pk.data(), sk.data()); }
  // Signs the statement built from h.blake3, so the hash must be in place before the call and a
  // later change to it breaks the signature. The file name and the size are not part of the
  // statement and can change freely.
  void sign(InnerHeader& h, std::optional<std::string> name) const {
    const std::string statement = file_statement(h.blake3);
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, as_bytes(statement).data(), statement.size(), sk.data());
    Hash32 k{};
    std::copy(pk.begin(), pk.end(), k.begin());
    h.signer = std::move(name);
    h.signing_key = key_text_encode(kVerifyingKeyPrefix, k);
    h.signature = hex_encode(sig);
  }
};

// High byte first; each cast keeps only the low eight bits of the shifted value. For example 258
// becomes 00 00 01 02.
std::string container_be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A container put together byte by byte, with libsodium called directly.
Bytes build(std::string_view outer_json, std::string_view plaintext, const AeadKey& key, const AeadNonce& nonce) {
  std::string out = std::string(kContainerMagic) + container_be32(static_cast<std::uint32_t>(outer_json.size()));
  out += outer_json;
  // Leaves room for the 16-byte tag that the cipher appends, so 50 bytes of plaintext seal to 66.
  // No additional data is passed, and the reader has to do the same for these containers to open.
  std::string sealed(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()), &len,
                                             as_bytes(plaintext).data(), plaintext.size(), nullptr, 0, nullptr,
                                             nonce.data(), key.data());
  out += sealed;
  return to_bytes(out);
}

// The contents have no length of their own: whatever follows the JSON belongs to them. A header of
// 39 bytes and the contents "F" give 4 + 39 + 1 = 44 bytes.
std::string inner_plain(std::string_view inner_json, std::string_view contents) {
  return container_be32(static_cast<std::uint32_t>(inner_json.size())) + std::string(inner_json) + std::string(contents);
}

// The stream is a temporary that is flushed and closed at the end of the statement, so the file
// can be read or measured right after the call.
void put_file(const fs::path& path, ByteView bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Counts direct children only, folders among them. A nameless temporary file has no entry and is
// not counted.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The same container opened from a file into a folder: the same outcome, and nothing left in
// the folder when it fails.
std::string streamed_opening_error(ContainerNode& node, ByteView container) {
  vumo::test::TempDir dir;
  put_file(dir / "in.bnenc", container);
  fs::create_directory(dir / "out");
  auto r = open_encrypted_file_to<Report>(dir / "in.bnenc", dir / "out", node.decrypt_fn(), kVerify);
  // The folder is looked at before TempDir removes it, and only on failure: a successful opening
  // may still hold its contents in a temporary file there.
  if (!r) {
    EXPECT_EQ(entries_in(dir / "out"), 0u) << r.error().display();
    return r.error().display();
  }
  // The final name is taken in save_new, so a failure at that point is reported as the outcome
  // too.
  auto saved = r->file.save_new(dir / "out");
  return saved ? std::string("opened") : saved.error().display();
}

// The streamed reader goes first because the in-memory one takes the bytes by move. A container
// that gets as far as its wrapped key therefore asks the node twice.
std::string opening_error(ContainerNode& node, Bytes container) {
  const std::string streamed = streamed_opening_error(node, container);
  auto r = open_encrypted_file<Report>(std::move(container), node.decrypt_fn(), kVerify);
  const std::string got = r ? std::string("opened") : r.error().display();
  EXPECT_EQ(streamed, got);
  return got;
}

}  // namespace

// Takes one file through each outcome of a signature: none, valid, made over another hash, and
// half present. The signed header is copied for the later variants, so each differs from a working
// one in a single respect.
TEST(FileContainer, SealedHereOpensHere) {
  ContainerNode node;
  const std::string key = node.add_key();
  const std::string contents = "quarterly figures\n" + std::string(70000, 'z');

  auto plain = make_encrypted_file(file_inner_header(as_bytes(contents), "figures.csv"), as_bytes(contents), "alice",
                                   key, node.encrypt_fn());
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  auto opened = open_encrypted_file<Report>(*plain, node.decrypt_fn(), kVerify);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(to_string(opened->contents()), contents);
  EXPECT_EQ(opened->file_name, "figures.csv");
  EXPECT_EQ(opened->recipient, "alice");
  EXPECT_FALSE(opened->signature.has_value());

  // Two containers of the same file share no key, nonce or payload.
  auto again = make_encrypted_file(file_inner_header(as_bytes(contents), "figures.csv"), as_bytes(contents), "alice",
                                   key, node.encrypt_fn());
  EXPECT_NE(*again, *plain);

  // Signed: the statement over the hash is checked, and the contents against the hash.
  Signer signer;
  // The name is sealed as given, path parts included. After opening, file_name and
  // signed_file_name still hold that raw text, and only signature->file_name is cut down to
  // "figures.csv", so code that writes to disk must not join the raw name to a folder.
  InnerHeader inner = file_inner_header(as_bytes(contents), "..\\..\\figures.csv");
  signer.sign(inner, "bob");
  auto signed_file = make_encrypted_file(inner, as_bytes(contents), "alice", key, node.encrypt_fn());
  auto s = open_encrypted_file<Report>(*signed_file, node.decrypt_fn(), kVerify);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  ASSERT_TRUE(s->signature.has_value());
  EXPECT_TRUE(s->signature->verification.signature_valid);
  EXPECT_EQ(s->signature->verification.signer, "bob");
  EXPECT_EQ(s->signature->verification.message, "vumo file v1\nblake3:" + blake3_hex(as_bytes(contents)));
  EXPECT_TRUE(s->signature->content_matches);
  EXPECT_EQ(s->signature->file_name, "figures.csv");
  EXPECT_EQ(s->signature->signed_file_name, "..\\..\\figures.csv");
  EXPECT_EQ(s->file_name, "..\\..\\figures.csv");

  // A header hash in capitals: the statement is built from those capitals (so this signature,
  // made over the lower-case text, fails) and the contents never match.
  InnerHeader upper = inner;
  // Only the letters a to f change, digits stay. The cast to unsigned char is needed because
  // toupper is undefined for negative values other than EOF.
  for (char& c : upper.blake3) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto u = open_encrypted_file<Report>(*make_encrypted_file(upper, as_bytes(contents), "alice", key, node.encrypt_fn()),
                                       node.decrypt_fn(), kVerify);
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->signature->content_matches);
  EXPECT_FALSE(u->signature->verification.signature_valid);
  EXPECT_EQ(u->signature->verification.message, "vumo file v1\nblake3:" + upper.blake3);

  // A key without a signature (or the reverse) is unsigned: no check at all.
  for (int which = 0; which < 2; ++which) {
    InnerHeader half = inner;
    (which == 0 ? half.signature : half.signing_key).reset();
    // Opening succeeds although this is no hash at all, which shows that blake3 is looked at only
    // when both the key and the signature are there.
    half.blake3 = "not even a hash";
    auto h = open_encrypted_file<Report>(*make_encrypted_file(half, as_bytes(contents), "alice", key, node.encrypt_fn()),
                                         node.decrypt_fn(), kVerify);
    ASSERT_TRUE(h.has_value());
    EXPECT_FALSE(h->signature.has_value());
  }

  // A failure of the node's encryption is the writer's failure.
  EncryptMsg failing = [](std::string_view, std::string_view) -> Result<std::string, NotepadError> {
    return Unexpected(NotepadError::from_node(ContainerNodeError{"cannot reach the BitNames node at http://x (refused)"}));
  };
  auto no = make_encrypted_file(inner, as_bytes(contents), "alice", key, failing);
  ASSERT_FALSE(no.has_value());
  // A node failure keeps its own text and gets no "the file is damaged" prefix; the kind is what
  // tells the two apart.
  EXPECT_EQ(no.error().kind, FileError::Kind::Notepad);
  EXPECT_EQ(no.error().display(), "cannot reach the BitNames node at http://x (refused)");
}

TEST(FileContainer, OpensAContainerBuiltByteByByte) {
  ContainerNode node;
  const std::string key = node.add_key();
  const AeadKey file_key = random_array<32>();
  const AeadNonce nonce = random_array<24>();
  // The file key travels as base64 text: the node seals 44 characters, not the 32 raw bytes, and a
  // reader has to decode what it unwraps.
  const std::string wrapped = *node.encrypt(key, base64_encode(file_key));
  // Members in another order, an unknown member, white space around; padding around the key text.
  const std::string outer = " {\"nonce_b64\":\"" + base64_encode(nonce) + "\",\"later\":[1,{}],\"wrapped_key\":\"" +
                            wrapped + "\",\"key\":\"  " + key + "\",\"recipient\":\"carol\"}\n";
  // The hash is no real one, which passes because the container is unsigned. A signer of null
  // counts as absent.
  const std::string inner = R"({"size":5,"blake3":"whatever","file_name":"hello.txt","signer":null,"extra":true})";
  auto opened = open_encrypted_file<Report>(build(outer, inner_plain(inner, "hello"), file_key, nonce),
                                            node.decrypt_fn(), kVerify);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(to_string(opened->contents()), "hello");
  EXPECT_EQ(opened->file_name, "hello.txt");
  EXPECT_EQ(opened->recipient, "carol");
  EXPECT_FALSE(opened->signature.has_value());

  // The writer's byte form is the one documented: magic, big-endian length, compact headers.
  auto made = make_encrypted_file(file_inner_header(as_bytes("hi"), "a.txt"), as_bytes("hi"), "carol", key,
                                  node.encrypt_fn());
  const std::string bytes = to_string(*made);
  ASSERT_EQ(bytes.substr(0, 8), "VUMOENC1");
  // Each char goes through uint8_t first, as a signed one would spread its top bit: a length byte
  // of 200 would be read as -56 and set all the higher bits. A length of 300 arrives as 00 00 01
  // 2C, that is 256 + 44.
  const std::uint32_t h = (std::uint8_t(bytes[8]) << 24) | (std::uint8_t(bytes[9]) << 16) |
                          (std::uint8_t(bytes[10]) << 8) | std::uint8_t(bytes[11]);
  const Value header = Value::parse(bytes.substr(12, h));
  // The wrapped key and the nonce are random for each container, so they are taken from the parsed
  // header. The comparison as text then pins the member order and the absence of spaces, which
  // parsing alone would not show.
  const std::string expected_outer = R"({"recipient":"carol","key":")" + key + R"(","wrapped_key":")" +
                                     header["wrapped_key"].get<std::string>() + R"(","nonce_b64":")" +
                                     header["nonce_b64"].get<std::string>() + R"("})";
  EXPECT_EQ(bytes.substr(12, h), expected_outer);
  // 12 is the magic plus the length field, 4 the inner length, 2 the contents "hi" and 16 the tag.
  EXPECT_EQ(bytes.size(), 12 + h + 4 + serialize_inner_header(file_inner_header(as_bytes("hi"), "a.txt")).size() + 2 + 16);
}

// Cases with two defects pin the order of the checks. A bad file key is reported before a bad
// nonce, and both are decoded before either size is tested: a 16-byte key beside an undecodable
// nonce is reported as a damaged nonce.
TEST(FileContainer, DamageIsReportedInOrder) {
  ContainerNode node;
  const std::string key = node.add_key();
  const AeadKey file_key = random_array<32>();
  const AeadNonce nonce = random_array<24>();
  const std::string nonce_b64 = base64_encode(nonce);
  // The wrapped part is sealed under the node's real key even when key_text names another one, so
  // that case differs from a good header only in the key as written.
  auto outer_with = [&](std::string wrapped_plain, std::string nonce_text, std::string key_text = "") {
    if (key_text.empty()) key_text = key;
    return R"({"recipient":"dave","key":")" + key_text + R"(","wrapped_key":")" +
           *node.encrypt(key, wrapped_plain) + R"(","nonce_b64":")" + nonce_text + R"("})";
  };
  // Built once and reused, because each call seals with a new nonce and gives different text. The
  // lengths and the payload offset below must all refer to this one string.
  const std::string good_outer = outer_with(base64_encode(file_key), nonce_b64);
  const std::string inner = R"({"file_name":"f","size":1,"blake3":"x"})";
  const Bytes good = build(good_outer, inner_plain(inner, "F"), file_key, nonce);
  // 8 + 3 = 11 bytes, one short of the magic and its length field.
  const std::string magic_only = std::string(kContainerMagic) + "abc";
  std::string wrong_magic = to_string(good);
  wrong_magic[7] = '2';
  // The two sides of the length check. Here the length equals what follows, so the header is read
  // and the payload is empty, too short even for a tag; one_over claims one byte more than there
  // is and fails earlier.
  std::string exact = std::string(kContainerMagic) + container_be32(good_outer.size()) + good_outer;
  std::string one_over = std::string(kContainerMagic) + container_be32(good_outer.size() + 1) + good_outer;
  Hash32 svk = random_array<32>();
  const std::string signing_text = key_text_encode(kVerifyingKeyPrefix, svk);
  // Valid base64 of the wrong length, so only the size checks can catch it: the nonce has to be 24
  // bytes and the key 32.
  const std::string short_nonce = base64_encode(random_bytes(12));
  const std::string short_key = base64_encode(random_bytes(16));

  struct Case {
    std::string what;
    Bytes container;
    // Compared as a prefix, so the message may go on, for instance with a line and a column.
    std::string error;
  };
  const std::string damaged = "the file is damaged: ";
  // Listed in reading order: magic, outer header, key text, file key and nonce, payload tag, inner
  // header. Containers that must be refused before the payload is opened are built with an empty
  // plaintext.
  const Case cases[] = {
      {"empty", {}, "this file wasn't encrypted by Vumo"},
      {"11 bytes with the magic", to_bytes(magic_only), "this file wasn't encrypted by Vumo"},
      {"magic differs in its last byte", to_bytes(wrong_magic), "this file wasn't encrypted by Vumo"},
      {"header one byte longer than the rest", to_bytes(one_over), damaged + "the header is cut short"},
      {"header exactly the rest: empty payload", to_bytes(exact), damaged + "the contents don't match their checksum"},
      {"outer header not JSON", build("{nope", "", file_key, nonce), damaged + "key must be a string at line 1 column 2"},
      {"outer header without nonce_b64",
       build(R"({"recipient":"dave","key":")" + key + R"(","wrapped_key":"x"})", "", file_key, nonce),
       damaged + "missing field `nonce_b64`"},
      {"recipient twice", build(R"({"recipient":"a","recipient":"b"})", "", file_key, nonce),
       damaged + "duplicate field `recipient`"},
      {"key of another kind", build(outer_with("", "", signing_text), "", file_key, nonce),
       damaged + "`" + signing_text + "` is not a valid encryption key (expected `bn-enc1…`)"},
      {"file key not base64 (and nonce bad too)", build(outer_with("%%%", "!!"), "", file_key, nonce),
       damaged + "the file key is damaged"},
      {"nonce not base64 (and key short too)", build(outer_with(short_key, "!!"), "", file_key, nonce),
       damaged + "the nonce is damaged"},
      {"nonce of 12 bytes", build(outer_with(base64_encode(file_key), short_nonce), "", file_key, nonce),
       damaged + "the file key is the wrong size"},
      {"file key of 16 bytes", build(outer_with(short_key, nonce_b64), "", file_key, nonce),
       damaged + "the file key is the wrong size"},
      {"payload under another key", build(good_outer, inner_plain(inner, "F"), random_array<32>(), nonce),
       damaged + "the contents don't match their checksum"},
      {"inner plaintext of 3 bytes", build(good_outer, "\0\0\0", file_key, nonce), damaged + "no header"},
      {"inner header one byte longer than the rest",
       build(good_outer, container_be32(inner.size() + 1) + inner, file_key, nonce), damaged + "the inner header is cut short"},
      {"inner header without blake3", build(good_outer, inner_plain(R"({"file_name":"f","size":1})", ""), file_key, nonce),
       damaged + "missing field `blake3`"},
      {"inner size negative", build(good_outer, inner_plain(R"({"file_name":"f","size":-1,"blake3":""})", ""), file_key, nonce),
       damaged + "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    const std::string got = opening_error(node, c.container);
    EXPECT_TRUE(got.starts_with(c.error)) << c.what << ": " << got;
  }

  // Every single flipped byte of the payload is refused.
  const std::size_t payload_at = 12 + good_outer.size();
  for (std::size_t i = payload_at; i < good.size(); ++i) {
    // A fresh copy each time keeps exactly one bit wrong; flipping in place would pile up the
    // damage.
    Bytes bad = good;
    bad[i] ^= 0x01;
    EXPECT_EQ(opening_error(node, bad), damaged + "the contents don't match their checksum") << i;
  }
  // The inner header's length equal to the rest: empty contents.
  auto empty = open_encrypted_file<Report>(build(good_outer, container_be32(inner.size()) + inner, file_key, nonce),
                                           node.decrypt_fn(), kVerify);
  ASSERT_TRUE(empty.has_value());
  // The header still says size 1 while nothing follows it: the contents are what is there, not
  // what the size member claims.
  EXPECT_TRUE(empty->contents().empty());

  // The node: a wallet without the key is named by the recipient as written; other failures pass through.
  ContainerNode other;
  // This wallet is not empty, it just holds an unrelated key, so the failure comes from the lookup
  // of dave's key.
  other.add_key();
  EXPECT_EQ(opening_error(other, good), "This file was encrypted for dave, and your wallet doesn't hold that key.");
  auto not_yours = open_encrypted_file<Report>(good, other.decrypt_fn(), kVerify);
  EXPECT_EQ(not_yours.error().kind, FileError::Kind::Notepad);
  EXPECT_EQ(not_yours.error().notepad.kind, NotepadError::Kind::NotYourKey);
  // The node still holds the right key, so nothing but this failure can stop the opening. It stays
  // set from here on, which is why the damage cases run before it.
  node.fail_with = "the BitNames node at http://127.0.0.1:6002 did not answer within 10s";
  auto failed = open_encrypted_file<Report>(good, node.decrypt_fn(), kVerify);
  EXPECT_EQ(failed.error().display(), *node.fail_with);
  EXPECT_EQ(failed.error().notepad.kind, NotepadError::Kind::Node);
  // The node's original error object can still be reached by its type through the wrapping; a null
  // pointer would mean that it was lost or is of another type.
  ASSERT_NE(failed.error().notepad.node_as<ContainerNodeError>(), nullptr);

  // The node is not asked before the outer header and its key have been read.
  ContainerNode counting;
  // Each call opens twice, so these two lines make four attempts without reaching the node once.
  opening_error(counting, to_bytes(one_over));
  opening_error(counting, build(outer_with("", "", signing_text), "", file_key, nonce));
  EXPECT_EQ(counting.decrypt_calls, 0);
}

TEST(FileContainer, HeaderJsonForms) {
  // The size is the largest 64-bit value, 2^64 - 1, which would lose its last digits if it passed
  // through a double. The quote in the name checks the escaping.
  InnerHeader h{"a\"b.txt", 18446744073709551615ull, "ab", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_inner_header(h), R"({"file_name":"a\"b.txt","size":18446744073709551615,"blake3":"ab"})");
  h.signer = "bob";
  h.signing_key = "bn-svk1x";
  h.signature = "0xsig";
  EXPECT_EQ(serialize_inner_header(h),
            R"({"file_name":"a\"b.txt","size":18446744073709551615,"blake3":"ab","signer":"bob","signing_key":"bn-svk1x","signature":"0xsig"})");
  EXPECT_EQ(serialize_outer_header({"r", "k", "w", "n"}), R"({"recipient":"r","key":"k","wrapped_key":"w","nonce_b64":"n"})");

  auto inner = [](std::string_view text) { return inner_header_from_json(text); };
  const InnerHeader three{"f", 3, "h", std::nullopt, std::nullopt, std::nullopt};
  // A header is also accepted as an array in member order. The three optional members at the end
  // may be left out or be null, and a fourth element is the signer; fewer than three elements are
  // refused below.
  EXPECT_EQ(inner(R"(["f",3,"h"])").value(), three);
  EXPECT_EQ(inner(R"(["f",3,"h",null,null,null])").value(), three);
  EXPECT_EQ(inner(R"({"file_name":"f","size":3,"blake3":"h","signer":null})").value(), three);
  EXPECT_EQ(inner(" {\"blake3\":\"h\",\"size\":3,\"file_name\":\"f\"} \r\n\t").value(), three);
  EXPECT_EQ(inner(R"(["f",3,"h","s"])").value().signer, "s");
  EXPECT_EQ(outer_header_from_json(R"(["r","k","w","n"])").value(), (OuterHeader{"r", "k", "w", "n"}));

  // Again only the start of each message is compared. An array that is too long is reported as
  // trailing characters, not as a wrong length.
  const std::pair<const char*, const char*> refused[] = {
      {R"(["f",3])", "invalid length 2, expected struct InnerHeader with 6 elements"},
      {R"(["f",3,"h",null,null,null,null])", "trailing characters"},
      {R"({"file_name":"f","size":1.5,"blake3":"h"})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"file_name":"f","size":"3","blake3":"h"})", "invalid type: string \"3\", expected u64"},
      {R"({"file_name":null,"size":3,"blake3":"h"})", "invalid type: null, expected a string"},
      {R"({"file_name":"f","size":3,"blake3":"h"}x)", "trailing characters"},
      {R"("f")", "invalid type: string \"f\", expected struct InnerHeader"},
  };
  for (const auto& [text, message] : refused) {
    auto r = inner(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, FileError::Kind::Damaged);
    EXPECT_TRUE(r.error().text.starts_with(message)) << text << ": " << r.error().text;
  }
  // The outer header has no optional members, so three elements out of four are refused.
  EXPECT_FALSE(outer_header_from_json(R"(["r","k","w"])").has_value());
  // The statement takes the hash as plain text and doesn't check its length or its case, which is
  // why a header hash in capitals leads to a different statement.
  EXPECT_EQ(file_statement("00ff"), "vumo file v1\nblake3:00ff");
}

TEST(FileContainer, OpenedNamesStayInTheChosenFolder) {
  ContainerNode node;
  const std::string key = node.add_key();
  vumo::test::TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directories(out);
  std::ofstream(out / "x") << "already here";

  // The explicit length keeps the NUL in the third name, which a plain literal would lose; it
  // becomes "x_". The three paths ending in x meet the existing file and take the numbers 2, 3 and
  // 4 in turn, and the empty name becomes "decrypted".
  const std::string names[] = {"..\\..\\x", "../x", std::string("x\0", 2), "/etc/x", ""};
  std::vector<fs::path> written;
  for (const auto& name : names) {
    auto c = make_encrypted_file(file_inner_header(as_bytes(name), name), as_bytes("data"), "erin", key,
                                 node.encrypt_fn());
    auto opened = open_encrypted_file<Report>(*c, node.decrypt_fn(), kVerify);
    ASSERT_TRUE(opened.has_value());
    auto path = write_new_file_in(out, opened->file_name, opened->contents());
    ASSERT_TRUE(path.has_value()) << path.error().display();
    EXPECT_EQ(path->parent_path(), out);
    written.push_back(path->filename());
  }
  EXPECT_EQ(written, (std::vector<fs::path>{"x (2)", "x (3)", "x_", "x (4)", "decrypted"}));
  EXPECT_EQ(vumo::test::read_file(out / "x"), "already here");
  // The parent may hold nothing but the output folder: a name that climbed one level, such as
  // "../x", would show up here as a second entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileContainer, SignatureTextOfASignedBlock) {
  // 128 hex digits are the 64 bytes of an Ed25519 signature.
  SignedBlock b{"hello", "bob", "bn-svk1abc", std::string(128, 'a')};
  EXPECT_EQ(signed_block_signature(armor_signed_message(b)), std::string(128, 'a'));
  EncryptedBlock e;
  e.ciphertext = "abcd";
  // A block of another kind and text without a block both give an empty string, so a caller can't
  // tell them apart by the result.
  EXPECT_EQ(signed_block_signature(armor_encrypted_message(e)), "");
  EXPECT_EQ(signed_block_signature("no block here"), "");
}

namespace {

// The wallet of the committed container: fixed key material, so that it opens in every run.
// Written by an earlier version of the writer: a signed 4,096-byte file "fixture notes.txt".
struct FixtureWallet {
  ContainerNode node;
  std::string contents;
  FixtureWallet() {
    AeadKey secret{};
    Hash32 pub{};
    // The secret is the bytes 00 to 1F and the key A0 to BF. The committed file is bound to both,
    // so changing either makes it impossible to open.
    for (int i = 0; i < 32; ++i) {
      secret[i] = static_cast<std::uint8_t>(i);
      pub[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    node.wallet[key_text_encode(kEncryptionKeyPrefix, pub)] = secret;
    // Reproduces the sealed contents without a second data file: byte 0 is 7, byte 7 is 224, and
    // byte 8 wraps to 255 - 251 = 4. The pattern repeats every 251 bytes, so blocks of 256 or 512
    // bytes differ and a swapped one would be noticed.
    for (int i = 0; i < 4096; ++i) contents += static_cast<char>((i * 31 + 7) % 251);
  }
  static fs::path path() { return fs::path(VUMO_TEST_DATA_DIR) / "signed-notes.bnenc"; }
};

}  // namespace

// A round trip can't notice a format change made to writer and reader alike; bytes kept on disk
// can. If this fails while the round trips pass, existing containers have become unreadable.
TEST(FileContainer, TheCommittedContainerStillOpens) {
  FixtureWallet wallet;
  auto opened = open_encrypted_file<Report>(to_bytes(vumo::test::read_file(FixtureWallet::path())),
                                            wallet.node.decrypt_fn(), kVerify);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(to_string(opened->contents()), wallet.contents);
  EXPECT_EQ(opened->file_name, "fixture notes.txt");
  EXPECT_EQ(opened->recipient, "alice");
  ASSERT_TRUE(opened->signature.has_value());
  EXPECT_TRUE(opened->signature->verification.signature_valid);
  EXPECT_EQ(opened->signature->verification.signer, "alice");
  EXPECT_TRUE(opened->signature->content_matches);

  // Streamed from the file into a folder, the same.
  vumo::test::TempDir out;
  auto streamed = open_encrypted_file_to<Report>(FixtureWallet::path(), out.path(), wallet.node.decrypt_fn(), kVerify);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().display();
  ASSERT_TRUE(streamed->signature.has_value());
  EXPECT_TRUE(streamed->signature->verification.signature_valid);
  EXPECT_TRUE(streamed->signature->content_matches);
  auto saved = streamed->file.save_new(out.path());
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  // The folder starts empty, so the name from the header is taken as it is, without a number.
  EXPECT_EQ(*saved, out / "fixture notes.txt");
  EXPECT_EQ(vumo::test::read_file(*saved), wallet.contents);
}

namespace {

// A container's payload opened with libsodium alone, the file key unwrapped by the node.
std::optional<std::string> open_with_libsodium(ContainerNode& node, const std::string& container) {
  // Goes through unsigned char so that bytes of 0x80 and above don't turn negative before the
  // shifts that build the header length.
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(container[i])); };
  const std::uint32_t h = b(8) << 24 | b(9) << 16 | b(10) << 8 | b(11);
  const Value outer = Value::parse(container.substr(12, h));
  // Decoded twice: the node returns the base64 text of the file key, and the next line turns that
  // into the 32 bytes libsodium needs.
  const Bytes key_text = *node.decrypt(outer["key"].get<std::string>(), outer["wrapped_key"].get<std::string>());
  const Bytes key = *base64_decode(to_string(key_text));
  const Bytes nonce = *base64_decode(outer["nonce_b64"].get<std::string>());
  const std::string sealed = container.substr(12 + h);
  // The plaintext is 16 bytes shorter than the sealed part. The container must hold at least a
  // whole tag, or the unsigned subtraction would wrap around.
  std::string plain(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr,
                                                 as_bytes(sealed).data(), sealed.size(), nullptr, 0, nonce.data(),
                                                 key.data()) != 0)
    return std::nullopt;
  return plain;
}

}  // namespace

// Containers written from a file through the small buffer: every size around the buffer's
// pieces opens with libsodium alone, with the in-memory reader and streamed back to a file.
TEST(FileContainer, StreamedContainersOpenEverywhere) {
  ContainerNode node;
  const std::string key = node.add_key();
  Signer signer;
  vumo::test::TempDir dir;
  // 524,288 bytes. The sizes below sit one under, on and one over this border, and the largest, 34
  // pieces and 3 bytes, is 17,825,795 bytes. The uneven ones leave a last piece that is only
  // partly filled.
  const std::size_t piece = 512 * 1024;
  // From four pieces on, the hash and the keystream are worked on several threads; the largest
  // is flushed while it is still being written.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1, 3 * piece + 17, 4 * piece,
                                 9 * piece + 1001, 34 * piece + 3}) {
    for (const bool sign : {false, true}) {
      SCOPED_TRACE(fmt::format("{} bytes, signed {}", size, sign));
      const std::string contents = to_string(random_bytes(size));
      put_file(dir / "source.bin", as_bytes(contents));
      // The first pass over the source: it hashes the file and records its identity. The write
      // below reads the source again and is given this snapshot to compare with.
      auto snapshot = snapshot_source(dir / "source.bin");
      ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
      EXPECT_EQ(snapshot->blake3, blake3_hex(as_bytes(contents)));
      EXPECT_EQ(snapshot->identity.size, size);
      InnerHeader inner = file_inner_header(as_bytes(contents), "source.bin");
      // Signing has to come before the write, since the header is sealed into the payload ahead of
      // the contents.
      if (sign) signer.sign(inner, "bob");
      ASSERT_TRUE(write_encrypted_file(dir / "source.bin", *snapshot, inner, "alice", key, node.encrypt_fn(),
                                       dir / "source.bin.bnenc")
                      .has_value());
      const std::string container = vumo::test::read_file(dir / "source.bin.bnenc");
      EXPECT_EQ(container.substr(0, 8), "VUMOENC1");

      const auto plain = open_with_libsodium(node, container);
      ASSERT_TRUE(plain.has_value());
      const std::string inner_json = serialize_inner_header(inner);
      // Compares the whole plaintext, length prefix and header included, so a slip at a piece
      // border can't hide behind a reader that makes the same mistake.
      EXPECT_EQ(*plain, inner_plain(inner_json, contents));

      auto opened = open_encrypted_file<Report>(to_bytes(container), node.decrypt_fn(), kVerify);
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      EXPECT_EQ(to_string(opened->contents()), contents);

      fs::create_directories(dir / "out");
      auto streamed = open_encrypted_file_to<Report>(dir / "source.bin.bnenc", dir / "out", node.decrypt_fn(), kVerify);
      ASSERT_TRUE(streamed.has_value()) << streamed.error().display();
      EXPECT_EQ(streamed->signature.has_value(), sign);
      if (sign) {
        EXPECT_TRUE(streamed->signature->verification.signature_valid);
        EXPECT_TRUE(streamed->signature->content_matches);
      }
      auto saved = streamed->file.save_new(dir / "out");
      ASSERT_TRUE(saved.has_value()) << saved.error().display();
      EXPECT_EQ(vumo::test::read_file(*saved), contents);
      // Removed in each round, so that the next one saves under the plain name again and the count
      // below sees only the source and its container.
      fs::remove_all(dir / "out");
      EXPECT_EQ(entries_in(dir.path()), 2u);  // no temporary file stays behind
    }
  }
}

// A source that is not the file the first pass hashed is never sealed, and an earlier container
// under the output name stays as it was.
TEST(FileContainer, ASourceThatChangesBetweenThePassesIsRefused) {
  ContainerNode node;
  const std::string key = node.add_key();
  vumo::test::TempDir dir;
  const fs::path source = dir / "notes.txt", out = dir / "notes.txt.bnenc";
  const std::string original(100000, 'n');
  struct Case {
    const char* what;
    // Runs between the two passes. It can alter the file on disk or the snapshot itself.
    std::function<void(SourceSnapshot&)> change;
  } cases[] = {
      {"grown by a byte", [&](SourceSnapshot&) { std::ofstream(source, std::ios::app) << 'x'; }},
      {"shrunk by a byte", [&](SourceSnapshot&) { fs::resize_file(source, original.size() - 1); }},
      {"rewritten at the same size", [&](SourceSnapshot&) { put_file(source, as_bytes(std::string(100000, 'm'))); }},
      {"replaced by another file", [&](SourceSnapshot&) {
         // Contents and size stay the same, so the hash can't reveal this swap; the refusal has to
         // rest on the identity kept in the snapshot.
         put_file(dir / "other", as_bytes(original));
         fs::rename(dir / "other", source);
       }},
      {"a hash that no longer matches", [&](SourceSnapshot& s) { s.blake3 = blake3_hex(as_bytes("other")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are put back for each case, as the one before has left the source changed or
    // replaced.
    put_file(source, as_bytes(original));
    put_file(out, as_bytes("earlier container"));
    auto snapshot = snapshot_source(source);
    ASSERT_TRUE(snapshot.has_value());
    c.change(*snapshot);
    auto r = write_encrypted_file(source, *snapshot, file_inner_header(as_bytes(original), "notes.txt"), "alice", key,
                                  node.encrypt_fn(), out);
    ASSERT_FALSE(r.has_value());
    // Each case is a Read failure with the same text, even the one where only the hash in the
    // snapshot is wrong.
    EXPECT_EQ(r.error().kind, FileError::Kind::Read);
    EXPECT_EQ(r.error().display(), fmt::format("cannot read {}: the file changed while it was being read", source.string()));
    EXPECT_EQ(vumo::test::read_file(out), "earlier container");
    // The source and the old container; a temporary file left beside them would make three.
    EXPECT_EQ(entries_in(dir.path()), 2u);
  }
}

namespace {

// Whether this process is writing a temporary file in `dir`: a nameless one (open, shown in
// /proc as "#<inode> (deleted)" in its folder) or one named with `prefix`.
bool staging_in(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor may be closed between the listing and this call. The error code then marks the
    // entry to be passed over, where the other overload would throw.
    const fs::path target = fs::read_symlink(entry.path(), ec);
    // A link such as "/tmp/t/#123 (deleted)" has "/tmp/t" as its parent. The paths are compared as
    // text, so dir must be spelled the way the kernel shows it.
    if (!ec && target.parent_path() == dir && target.filename().string().starts_with("#")) return true;
  }
  // Covers a temporary file that does have a name in the folder. The prefix must not match the
  // finished container or the source, or the answer would be true from the start.
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with(prefix)) return true;
  return false;
}

}  // namespace

// A source that grows or shrinks while the second pass seals it: the change is made by another
// thread as soon as the temporary container appears, and what was sealed is never put in place.
TEST(FileContainer, ASourceThatChangesWhileItIsSealedIsRefused) {
  ContainerNode node;
  const std::string key = node.add_key();
  vumo::test::TempDir dir;
  const fs::path source = dir / "large.bin", out = dir / "large.bin.bnenc";
  // 96 MiB, so that sealing lasts long enough for the other thread to see the temporary file and
  // change the source in time.
  constexpr std::uint64_t kSize = 96ull << 20;
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"grown", [&] { std::ofstream(source, std::ios::app | std::ios::binary) << "more"; }},
      {"shrunk", [&] { fs::resize_file(source, kSize / 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied first and then extended, which gives a file of zero bytes at full size whatever the
    // case before left in it, without holding 96 MiB in memory.
    std::ofstream(source, std::ios::trunc).close();
    fs::resize_file(source, kSize);
    put_file(out, as_bytes("earlier container"));
    auto snapshot = snapshot_source(source);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
    // done tells the watcher that the write has returned; changed_during tells the test whether
    // the change was made before that.
    std::atomic<bool> done{false}, changed_during{false};
    std::jthread watcher([&] {
      // Polls without a pause, so as to act as early in the sealing as it can.
      while (!done.load()) {
        if (staging_in(dir.path(), ".large.bin.bnenc")) {
          c.change();
          // Read after the change: if the write has returned by then, the value stays false and
          // the test fails on that instead of passing for the wrong reason.
          changed_during.store(!done.load());
          return;
        }
      }
    });
    // Filled in by hand from the snapshot, since file_inner_header takes the contents themselves
    // and would need the whole file in memory.
    InnerHeader inner;
    inner.file_name = "large.bin";
    inner.size = kSize;
    inner.blake3 = snapshot->blake3;
    auto r = write_encrypted_file(source, *snapshot, inner, "alice", key, node.encrypt_fn(), out);
    // Must be set before the join: if no temporary file ever showed up, the watcher would
    // otherwise loop forever and the join would not return. After the join changed_during has its
    // final value.
    done.store(true);
    watcher.join();
    ASSERT_TRUE(changed_during.load()) << "the change came too late to test anything";
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), fmt::format("cannot read {}: the file changed while it was being read", source.string()));
    EXPECT_EQ(vumo::test::read_file(out), "earlier container");
    EXPECT_EQ(entries_in(dir.path()), 2u);
  }
}

// The contents are written into the output folder only after every check passed: a folder that
// cannot be written is reported after the container's damage, under the name it would have had.
TEST(FileContainer, StreamedOpeningReportsTheWriteLast) {
  ContainerNode node;
  const std::string key = node.add_key();
  const std::string contents = "body";
  auto container = make_encrypted_file(file_inner_header(as_bytes(contents), "a/b/name.txt"), as_bytes(contents),
                                       "alice", key, node.encrypt_fn());
  vumo::test::TempDir dir;
  put_file(dir / "good.bnenc", *container);
  Bytes damaged = *container;
  // The last byte belongs to the tag, so both headers stay intact and only the final check of the
  // payload can fail.
  damaged.back() ^= 1;
  put_file(dir / "bad.bnenc", damaged);
  const fs::path missing = dir / "no such folder";
  // Two things are wrong here, the tag and the folder, and the damage is the one reported.
  auto bad = open_encrypted_file_to<Report>(dir / "bad.bnenc", missing, node.decrypt_fn(), kVerify);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "the file is damaged: the contents don't match their checksum");
  // Opening succeeds although the folder doesn't exist; the missing folder only matters once
  // save_new has to put the file there.
  auto good = open_encrypted_file_to<Report>(dir / "good.bnenc", missing, node.decrypt_fn(), kVerify);
  ASSERT_TRUE(good.has_value()) << good.error().display();
  auto saved = good->file.save_new(missing);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, FileError::Kind::Write);
  // The path in the error is the one the file would have had: "a/b/name.txt" has lost its folders.
  EXPECT_EQ(saved.error().path, missing / "name.txt");
  // Neither opening nor saving creates the folder; that is left to the caller.
  EXPECT_FALSE(fs::exists(missing));
}
