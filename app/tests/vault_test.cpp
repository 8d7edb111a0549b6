/*
 * Seals JSON values into encrypted files and opens them again, checking the exact file format, the
 * error kinds and the messages. Good files come from vault_seal or the typed seal functions and
 * are read back through vault_open, its typed counterparts or plain libsodium. Bad ones are put
 * together by hand: envelope splices the JSON text, sealed_with encrypts a chosen plaintext, and
 * vault_write_text stores the result past the sealing code. Each test works in its own temporary
 * folder, so the tests share nothing but constants and can run in any order.
 */
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>

#include "test_support.hpp"
#include "vumo/app/storage/vault.hpp"
#include "vumo/core/aead.hpp"

namespace {

using namespace vumo::app;
using vumo::core::Value;
using vumo::test::TempDir;

// Fills the whole key with one byte, so two fill values give two different keys: test_key(2) is
// the wrong key for what test_key() sealed.
VaultKey test_key(std::uint8_t fill = 1) {
  VaultKey k{};
  k.fill(fill);
  return k;
}

void vault_write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

const Value kContacts = Value::parse(R"({"contacts":{"ann":{"name":"ann"}},"blocked":["z"],"allowed":{},"followed":[]})");

TEST(VaultSeal, WritesTheEnvelopeThatPlainLibsodiumOpens) {
  TempDir dir;
  const auto path = dir / "data" / "contacts.vault";
  // The folder "data" has not been made by the test, so sealing has to create it.
  ASSERT_TRUE(vault_seal(test_key(), path, kContacts));
  const std::string text = vumo::test::read_file(path);
  auto node = vumo::core::json_parse(text);
  ASSERT_TRUE(node);
  // Members are read by position below, which makes their order in the file part of the format
  // under test.
  ASSERT_EQ(node->members().size(), 3u);
  EXPECT_EQ(node->members()[0].first, "v");
  EXPECT_EQ(node->members()[0].second.u(), 1u);
  EXPECT_EQ(node->members()[1].first, "nonce");
  // 24 nonce bytes make 24 / 3 * 4 = 32 base64 characters, with no padding.
  EXPECT_EQ(node->members()[1].second.string().size(), 32u);
  EXPECT_EQ(node->members()[2].first, "ciphertext");
  // The envelope is compact JSON: no space after a colon or comma, and no newline at the end.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "contacts.tmp"));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Independent of our wrappers: libsodium's own decoder and cipher.
  ASSERT_GE(sodium_init(), 0);
  auto decode = [](const std::string& b64) {
    // Decoded data is shorter than its base64 text, so a buffer of the text's size is enough; it
    // is cut to the real length afterwards.
    std::vector<unsigned char> out(b64.size());
    size_t len = 0;
    EXPECT_EQ(sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(len);
    return out;
  };
  auto nonce = decode(node->members()[1].second.string());
  auto sealed = decode(node->members()[2].second.string());
  ASSERT_EQ(nonce.size(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  // The sealed data carries the authentication tag as well as the encrypted text, so its size is
  // more than the plaintext needs.
  std::vector<unsigned char> plain(sealed.size());
  unsigned long long plain_len = 0;
  const VaultKey key = test_key();
  // The null pointer and 0 before the nonce mean no additional data. Binding something such as the
  // version or the file name into the seal would make this call fail, and files already written
  // would no longer open.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, sealed.data(), sealed.size(),
                                                       nullptr, 0, nonce.data(), key.data()),
            0);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<long>(plain_len)), kContacts.dump());
}

TEST(VaultSeal, FreshNonceEachTimeAndWithoutAKeyFailsWritingNothing) {
  TempDir dir;
  const auto a = dir / "a.vault", b = dir / "b.vault";
  ASSERT_TRUE(vault_seal(test_key(), a, kContacts));
  ASSERT_TRUE(vault_seal(test_key(), b, kContacts));
  // Key and value are the same for both files, so they can differ only through the nonce and the
  // ciphertext that depends on it.
  EXPECT_NE(vumo::test::read_file(a), vumo::test::read_file(b));
  EXPECT_EQ(vault_open<Value>(test_key(), a).value(), kContacts);
  EXPECT_EQ(vault_open<Value>(test_key(), b).value(), kContacts);

  // Nothing could be written, and the caller is told so.
  for (const auto& [path, existed] : {std::pair{a, true}, std::pair{dir / "never.vault", false}}) {
    // Run once on a file that exists and once on one that does not: the first must stay, the
    // second must not appear.
    auto none = vault_seal(std::nullopt, path, Value("other"));
    ASSERT_FALSE(none) << path;
    EXPECT_EQ(none.error().kind, VaultError::Kind::NoKey);
    EXPECT_EQ(none.error().display(), "cannot write " + path.string() + ": no vault key is held");
    EXPECT_EQ(std::filesystem::exists(path), existed);
  }
  EXPECT_EQ(vault_open<Value>(test_key(), a).value(), kContacts);  // old content kept
  vumo::core::History history;
  history.conversations["bob"];
  // The typed history function has to refuse in the same way. The target holds contacts, so the
  // open below would show it if the history had replaced them.
  auto none = seal_history_vault(std::nullopt, a, history);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, VaultError::Kind::NoKey);
  EXPECT_EQ(vault_open<Value>(test_key(), a).value(), kContacts);
}

// Opening has three outcomes: a value, an empty optional inside a success, or an error. A missing
// key and a missing file both give the empty optional, so callers must not take success to mean
// that there is content.
TEST(VaultOpen, NothingWithoutKeyOrFileAndIoForAFolder) {
  TempDir dir;
  EXPECT_EQ(vault_open<Value>(std::nullopt, dir / "x.vault").value(), std::nullopt);
  EXPECT_EQ(vault_open<Value>(test_key(), dir / "missing.vault").value(), std::nullopt);
  std::filesystem::create_directory(dir / "folder.vault");
  auto r = vault_open<Value>(test_key(), dir / "folder.vault");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, VaultError::Kind::Unreadable);
  // rfind with position 0 tests for a prefix, which leaves the system's own reason after the colon
  // open.
  EXPECT_EQ(r.error().display().rfind("cannot read " + (dir / "folder.vault").string() + ": ", 0), 0u)
      << r.error().display();
  auto w = vault_seal(test_key(), dir / "folder.vault" / "sub" / "x.vault", kContacts);
  EXPECT_TRUE(w);  // a folder inside is created
  vault_write_text(dir / "plain", "x");
  // "plain" is a file, so no folder can be made at that path. A failed write reports Io, where the
  // failed read above reports Unreadable.
  auto blocked = vault_seal(test_key(), dir / "plain" / "x.vault", kContacts);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, VaultError::Kind::Io);
}

// Splices its arguments in without escaping. The version goes in unquoted, so a number such as
// 256, too large for the field, can be written.
std::string envelope(const std::string& v, const std::string& nonce, const std::string& ct) {
  return R"({"v":)" + v + R"(,"nonce":")" + nonce + R"(","ciphertext":")" + ct + R"("})";
}

// One row of the table: the file's whole text and the error it must give. For Undecryptable the
// reason stays empty, because that message is fixed and names no cause in the text.
struct Broken {
  const char* name;
  std::string text;
  VaultError::Kind kind;
  std::string reason;  // Damaged: the exact reason
};

class VaultErrorMatrix : public ::testing::TestWithParam<Broken> {};

TEST_P(VaultErrorMatrix, RefusesAndLeavesTheFile) {
  TempDir dir;
  const auto path = dir / "chat.vault";
  vault_write_text(path, GetParam().text);
  auto r = vault_open<Value>(test_key(), path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GetParam().kind) << r.error().display();
  const std::string shown = path.string();
  if (GetParam().kind == VaultError::Kind::Undecryptable)
    EXPECT_EQ(r.error().display(), "the encrypted file " + shown + " could not be decrypted (wrong keychain entry?)");
  else
    EXPECT_EQ(r.error().display(), "the encrypted file " + shown + " is damaged: " + GetParam().reason);
  // A refused file keeps its exact bytes: opening does not rewrite it, move it aside or start an
  // empty one.
  EXPECT_EQ(vumo::test::read_file(path), GetParam().text);
}

const std::string kNonce24 = vumo::core::base64_encode(vumo::core::Bytes(24, 3));
const std::string kNonce12 = vumo::core::base64_encode(vumo::core::Bytes(12, 3));
// 15 bytes are one fewer than the cipher's 16-byte tag, so this cannot hold a sealed value of any
// length.
const std::string kShort = vumo::core::base64_encode(vumo::core::Bytes(15, 3));
// 40 bytes leave one over after 13 groups of three, so the text is 56 characters ending in "==".
// The stripped_padding row needs that padding to cut off, which leaves 54.
const std::string kJunk = vumo::core::base64_encode(vumo::core::Bytes(40, 5));

// Encrypts text as it stands, valid JSON or not, and stores the nonce it used. With the right key
// the decryption therefore succeeds, and a refusal must come from the plaintext.
std::string sealed_with(const VaultKey& key, const std::string& plaintext) {
  const vumo::core::AeadNonce n{};
  auto ct = vumo::core::aead_seal(key, n, vumo::core::as_bytes(plaintext)).value();
  return envelope("1", vumo::core::base64_encode(n), vumo::core::base64_encode(ct));
}

using K = VaultError::Kind;
// The rows also fix the order of the checks. Version 2 with a nonce of "%%%%" reports the bad
// symbol (% is 37), so base64 is decoded before the version is judged. Columns count from 1 and
// point at the last character read: in {"v":256 the 6 is column 8, and the second "nonce" key ends
// at column 29. For plaintext_not_json the column refers to the decrypted text, not to the file.
INSTANTIATE_TEST_SUITE_P(
    Table, VaultErrorMatrix,
    ::testing::Values(
        Broken{"version_2", envelope("2", kNonce24, kJunk), K::Damaged, "unsupported format"},
        Broken{"version_2_bad_base64_first", envelope("2", "%%%%", kJunk), K::Damaged, "Invalid symbol 37, offset 0."},
        Broken{"nonce_12_bytes", envelope("1", kNonce12, kJunk), K::Damaged, "unsupported format"},
        Broken{"version_256", envelope("256", kNonce24, kJunk), K::Damaged,
               "invalid value: integer `256`, expected u8 at line 1 column 8"},
        Broken{"stripped_padding", envelope("1", kNonce24, kJunk.substr(0, kJunk.find('='))), K::Damaged,
               "Invalid padding"},
        Broken{"short_ciphertext", envelope("1", kNonce24, kShort), K::Undecryptable, ""},
        Broken{"wrong_key", sealed_with(test_key(2), "{}"), K::Undecryptable, ""},
        Broken{"plaintext_not_json", sealed_with(test_key(), "{nope"), K::Damaged,
               "key must be a string at line 1 column 2"},
        Broken{"missing_ciphertext", R"({"v":1,"nonce":"AAAA"})", K::Damaged,
               "missing field `ciphertext` at line 1 column 22"},
        Broken{"repeated_nonce", R"({"v":1,"nonce":"AAAA","nonce":"AAAA","ciphertext":""})", K::Damaged,
               "duplicate field `nonce` at line 1 column 29"},
        Broken{"not_an_object", "true", K::Damaged,
               "invalid type: boolean `true`, expected struct Envelope at line 1 column 4"},
        Broken{"list_of_two", R"([1,"AAAA"])", K::Damaged,
               "invalid length 2, expected struct Envelope with 3 elements at line 1 column 10"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VaultOpen, ListFormExtraKeysAndEveryFlippedByte) {
  TempDir dir;
  const auto path = dir / "chat.vault";
  ASSERT_TRUE(vault_seal(test_key(), path, kContacts));
  const std::string good = vumo::test::read_file(path);
  auto node = vumo::core::json_parse(good).value();
  const std::string nonce = node.members()[1].second.string(), ct = node.members()[2].second.string();

  // The list form carries the same three fields by position: version, nonce, ciphertext.
  vault_write_text(path, "[1,\"" + nonce + "\",\"" + ct + "\"]");
  EXPECT_EQ(vault_open<Value>(test_key(), path).value(), kContacts);
  // Keys may come in any order, and an unknown one is skipped together with its nested value.
  vault_write_text(path, R"({"later":{"x":1},"ciphertext":")" + ct + R"(","v":1,"nonce":")" + nonce + "\"}");
  EXPECT_EQ(vault_open<Value>(test_key(), path).value(), kContacts);

  // Every byte of the sealed value flipped in turn: always refused, never a different value.
  auto sealed = vumo::core::base64_decode(ct).value();
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // Starts from the intact bytes each round, so exactly one bit is wrong. The loop runs over the
    // tag as well as the encrypted text.
    auto altered = sealed;
    altered[i] ^= 0x01;
    vault_write_text(path, envelope("1", nonce, vumo::core::base64_encode(altered)));
    auto r = vault_open<Value>(test_key(), path);
    ASSERT_FALSE(r) << i;
    // The altered bytes are encoded again as valid base64, so the envelope parses and the refusal
    // comes from the cipher.
    EXPECT_EQ(r.error().kind, VaultError::Kind::Undecryptable) << i;
  }
}

TEST(ChatVaults, SecretKeyAndKeyStoreRoundTrip) {
  TempDir dir;
  vumo::core::Key32 secret{};
  // The largest value is 31 * 7 = 217, so the cast loses nothing and all 32 bytes differ; a lost
  // or swapped byte would show in the comparison.
  for (std::size_t i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(seal_chat_key_vault(test_key(), dir / "chat-key.vault", secret));
  EXPECT_EQ(open_chat_key_vault(test_key(), dir / "chat-key.vault").value(), secret);

  vumo::core::ChatKeys keys;
  keys.prekeys["alice"] = {secret, secret};
  ASSERT_TRUE(seal_chat_keys_vault(test_key(), dir / "chat-keys.vault", keys));
  EXPECT_EQ(open_chat_keys_vault(test_key(), dir / "chat-keys.vault").value(), keys);

  // The secret key's plaintext must be exactly 32 numbers.
  const vumo::core::AeadNonce n{};
  // Properly sealed and valid JSON, so nothing but the count of numbers is wrong. Column 7 in the
  // reason is the closing bracket of this plaintext.
  auto ct = vumo::core::aead_seal(test_key(), n, vumo::core::as_bytes("[1,2,3]")).value();
  vault_write_text(dir / "chat-key.vault", envelope("1", vumo::core::base64_encode(n), vumo::core::base64_encode(ct)));
  auto r = open_chat_key_vault(test_key(), dir / "chat-key.vault");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "invalid length 3, expected an array of length 32 at line 1 column 7");
}

}  // namespace
