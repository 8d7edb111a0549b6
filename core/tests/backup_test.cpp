/*
 * These tests pin down the encrypted backup container, the vault key wrap built on it, and the
 * merging of an imported bundle into live state. A container is the 8-byte magic, a four-byte
 * big-endian header length, a JSON header with the Argon2id settings, then the bundle's JSON
 * sealed with XChaCha20-Poly1305. Helpers assemble containers by hand, so the reader is checked
 * against input the writer did not produce. The merge tests feed bundles straight to merge_bundle
 * and compare counts and resulting state, and another compares two JSON writers with each other.
 */
#include <gtest/gtest.h>

#include <argon2.h>
#include <sodium.h>

#include <chrono>

#include "vumo/core/backup.hpp"

using namespace vumo::core;

namespace {

// Most significant byte first: a length of 300 is 0x0000012C and becomes 00 00 01 2C. The braces
// build the string from four characters, so zero bytes are kept, which a conversion from a C
// string would lose.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Argon2id settings for hand-built files: m is memory in KiB, t the passes, p the lanes. Tests
// fill this positionally, as in Params{32, 2, 2, 12}, so reordering the members would silently
// change what those cases exercise.
struct Params {
  std::uint32_t m = 64, t = 1, p = 1;
  std::size_t salt_size = 16;
};

// A backup put together with libargon2 and libsodium directly, with cheap key settings.
Bytes build_backup(std::string_view bundle_json, std::string_view passphrase, Params k = {},
                   std::string header_extra = "") {
  const Bytes salt = random_bytes(k.salt_size);
  const AeadNonce nonce = random_array<24>();
  std::array<std::uint8_t, 32> key{};
  // libargon2 takes passes before memory, the reverse of the order in Params. The check is an
  // EXPECT because gtest's ASSERT macros return without a value and cannot be used in a function
  // that returns Bytes.
  EXPECT_EQ(argon2id_hash_raw(k.t, k.m, k.p, passphrase.data(), passphrase.size(), salt.data(), salt.size(),
                              key.data(), key.size()),
            ARGON2_OK);
  // The header is written as text so that header_extra can add members after the lanes. It must
  // name the very settings, salt and nonce used here, since the reader has nothing else from which
  // to derive the key again.
  const std::string header = R"({"v":1,"salt":")" + base64_encode(salt) + R"(","nonce":")" + base64_encode(nonce) +
                             R"(","memory_kib":)" + std::to_string(k.m) + R"(,"iterations":)" + std::to_string(k.t) +
                             R"(,"lanes":)" + std::to_string(k.p) + header_extra + "}";
  // The cipher appends a 16-byte tag to a ciphertext as long as its input, so this buffer is
  // filled exactly: 20 bytes of JSON give 36 sealed bytes.
  std::string sealed(bundle_json.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long len = 0;
  // No associated data is passed, so the tag covers the bundle and not the header. A changed salt,
  // nonce or key setting still makes opening fail, because the key or nonce then differs from the
  // one used for sealing.
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()), &len,
                                             as_bytes(bundle_json).data(), bundle_json.size(), nullptr, 0, nullptr,
                                             nonce.data(), key.data());
  return to_bytes(std::string(kBackupMagic) + be32(static_cast<std::uint32_t>(header.size())) + header + sealed);
}

// A container whose header is the given text and whose sealed part is junk.
Bytes with_header(std::string_view header) {
  // Forty bytes leave room for a tag, so the sealed part is not too short, yet it was never
  // encrypted. Cases built this way expect errors about the header, which must therefore be
  // reported before any attempt to open the sealed part.
  return to_bytes(std::string(kBackupMagic) + be32(static_cast<std::uint32_t>(header.size())) + std::string(header) +
                  std::string(40, 'x'));
}

// The version and the trailing members go in as raw JSON, while salt and nonce are put in quotes.
// A case can thus write 256 as a number or leave out a member such as the lanes. The rest must not
// be empty, as a comma precedes it.
std::string header_text(std::string_view v, std::string_view salt, std::string_view nonce, std::string_view rest) {
  return R"({"v":)" + std::string(v) + R"(,"salt":")" + std::string(salt) + R"(","nonce":")" + std::string(nonce) +
         R"(",)" + std::string(rest) + "}";
}

Message msg(std::string id, bool from_me, std::string text) {
  Message m;
  m.id = std::move(id);
  m.from_me = from_me;
  m.text = std::move(text);
  // A fixed time makes two calls with the same arguments produce equal messages, which the
  // comparisons of whole message lists depend on.
  m.at_ms = 1700000000000;
  return m;
}

Contact backup_contact(std::string name, std::string note = "") {
  Contact c;
  c.name = std::move(name);
  c.seq_id = "7";
  c.note = std::move(note);
  c.added_at_ms = 5;
  return c;
}

// The merge counts are tied to this content: one contact, two own names and one conversation of
// two messages. Adding to any of these means updating the numbers in MergeCounts. The second
// message carries a three-byte UTF-8 character, so the round trip covers text beyond ASCII.
Bundle sample_bundle() {
  Bundle b;
  b.exported_at_ms = 1734200000000;
  b.own_names = {"alice", "alice-work"};
  b.contacts.contacts.emplace("bob", backup_contact("bob", "met at the meetup"));
  b.contacts.blocked.insert("spammer");
  b.contacts.allowed.emplace("carol", AllowMode::Always);
  b.contacts.followed.insert("news");
  history_record(b.history, "bob", msg("1-a", false, "hi"));
  history_record(b.history, "bob", msg("2-b", true, "hello \xE2\x9C\x93"));
  return b;
}

}  // namespace

TEST(Backup, ExportImportRoundTripWithTheWrittenSettings) {
  const Bundle bundle = sample_bundle();
  auto first = write_backup(bundle, " correct horse ");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  const std::string text = to_string(*first);
  ASSERT_EQ(text.substr(0, 8), "VUMOBAK1");
  // The casts to an unsigned byte matter where char is signed. The header checked below is 128
  // characters long, so the last length byte is 0x80; without the cast it would widen to -128 and
  // spoil the whole length.
  const std::size_t l = (std::uint8_t(text[8]) << 24) | (std::uint8_t(text[9]) << 16) | (std::uint8_t(text[10]) << 8) |
                        std::uint8_t(text[11]);
  const Value header = Value::parse(text.substr(12, l));
  // Only the salt and nonce are random, so they are taken from the parsed header and everything
  // else is compared literally. This fixes the member order, the absence of spaces, and the
  // written settings of 65536 KiB, three passes and one lane.
  EXPECT_EQ(text.substr(12, l), R"({"v":1,"salt":")" + header["salt"].get<std::string>() + R"(","nonce":")" +
                                    header["nonce"].get<std::string>() +
                                    R"(","memory_kib":65536,"iterations":3,"lanes":1})");
  // Padded base64 turns every three bytes into four characters: 16 salt bytes give 24, and 24
  // nonce bytes give 32.
  EXPECT_EQ(header["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(header["nonce"].get<std::string>().size(), 32u);
  auto bundle_json = json_text(bundle);
  // Twelve bytes of magic and length, the header, the JSON and a 16-byte tag account for the whole
  // file, so nothing may be written between or after them.
  EXPECT_EQ(text.size(), 12 + l + bundle_json->size() + 16);

  auto back = read_backup(*first, " correct horse ");
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, bundle);

  // The passphrase is used as given: without its spaces it does not open the file.
  auto trimmed = read_backup(*first, "correct horse");
  ASSERT_FALSE(trimmed.has_value());
  EXPECT_EQ(trimmed.error().display(), "that passphrase doesn't open this backup, or the file has been altered");

  // A passphrase of white space alone is refused before anything is derived.
  for (std::string_view empty : {"", "   ", "\t\xE2\x80\x83"}) {
    auto refused = write_backup(bundle, empty);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "Choose a passphrase. Without one there is nothing protecting the file.");
  }
}

TEST(Backup, VaultKeyWrap) {
  const AeadKey vault_key = random_array<32>();
  auto wrapped = wrap_vault_key(vault_key, "lock pass");
  ASSERT_TRUE(wrapped.has_value());
  auto unwrapped = unwrap_vault_key(*wrapped, "lock pass");
  ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().display();
  EXPECT_EQ(unwrapped->bytes(), vault_key);
  EXPECT_EQ(unwrap_vault_key(*wrapped, "lock pas").error().kind, BackupError::Kind::WrongPassphrase);

  // The bundle a wrap seals, byte for byte.
  Bundle b;
  // A wrapped key is an ordinary backup whose first own name is the key in base64; the other
  // members keep their defaults.
  b.own_names.push_back(base64_encode(vault_key));
  EXPECT_EQ(json_text(b).value(), R"({"exported_at_ms":0,"own_names":[")" + base64_encode(vault_key) +
                                      R"("],"contacts":{"contacts":{},"blocked":[],"allowed":{},"followed":[]},"history":{"conversations":{}}})");

  // Files built independently, with small settings: one lane and a 16-byte salt, and two lanes
  // with a 12-byte salt (the reference implementation's path).
  const std::string key_b64 = base64_encode(vault_key);
  for (const Params p : {Params{64, 1, 1, 16}, Params{32, 2, 2, 12}}) {
    // Unwrapping uses the first own name and ignores later ones. Contacts and history are absent
    // here, so both must be optional when a bundle is read.
    const Bytes file = build_backup(R"({"exported_at_ms":0,"own_names":[")" + key_b64 + R"(","ignored"]})", "pw", p);
    auto key = unwrap_vault_key(file, "pw");
    ASSERT_TRUE(key.has_value()) << key.error().display();
    EXPECT_EQ(key->bytes(), vault_key);
  }

  // A backup made by the export command is no wrapped key.
  struct Case {
    std::string bundle;
    std::string error;
  };
  // Each file opens with its passphrase, so the refusal comes from looking at the first own name.
  // "alice" is not valid base64, an empty or absent list offers no key, and 16 decoded bytes fall
  // short of the 32 a key needs.
  const Case cases[] = {
      {R"({"exported_at_ms":1,"own_names":["alice"]})", "the backup is damaged: the key is damaged"},
      {R"({"exported_at_ms":1,"own_names":[]})", "the backup is damaged: no key inside"},
      {R"({"exported_at_ms":1})", "the backup is damaged: no key inside"},
      {R"({"exported_at_ms":1,"own_names":[")" + base64_encode(random_bytes(16)) + R"("]})",
       "the backup is damaged: the key is the wrong size"},
  };
  for (const auto& c : cases) {
    auto r = unwrap_vault_key(build_backup(c.bundle, "pw"), "pw");
    ASSERT_FALSE(r.has_value()) << c.bundle;
    EXPECT_EQ(r.error().display(), c.error) << c.bundle;
  }
}

TEST(Backup, RefusedHeadersAndDamage) {
  // Both have the sizes the format expects, so a header case that uses them fails for the one
  // thing it changes.
  const std::string salt = base64_encode(random_bytes(16)), nonce = base64_encode(random_bytes(24));
  const std::string ok_params = R"("memory_kib":64,"iterations":1,"lanes":1)";
  struct Case {
    std::string what;
    Bytes file;
    std::string error;
  };
  // Versions 0 and 2 fit a u8 and get the format message, while 256 fails earlier as an invalid
  // value. A declared length of 3 with two bytes left counts as cut short. Settings are bounded
  // above as well as below: 17 passes or 17 lanes are refused. Files are built while this array is
  // initialised, so their own key derivation stays out of the timing below.
  const Case cases[] = {
      {"7 bytes", to_bytes("VUMOBAK"), "that file is not a Vumo backup"},
      {"another magic", to_bytes("VUMOENC1\0\0\0\0"), "that file is not a Vumo backup"},
      {"the magic alone", to_bytes("VUMOBAK1"), "the backup is damaged: the header is cut short"},
      {"length beyond the rest", to_bytes(std::string("VUMOBAK1") + be32(3) + "{}"),
       "the backup is damaged: the header is cut short"},
      {"version 2", with_header(header_text("2", salt, nonce, ok_params)),
       "this backup was made by a newer version of Vumo (format 2)"},
      {"version 0", with_header(header_text("0", salt, nonce, ok_params)),
       "this backup was made by a newer version of Vumo (format 0)"},
      {"no lanes", with_header(header_text("1", salt, nonce, R"("memory_kib":64,"iterations":1)")),
       "the backup is damaged: missing field `lanes`"},
      {"list form", with_header("[1]"), "the backup is damaged: invalid type: sequence, expected struct Header"},
      {"salt not base64", with_header(header_text("1", "***", nonce, ok_params)),
       "the backup is damaged: the salt is damaged"},
      {"nonce not base64", with_header(header_text("1", salt, "***", ok_params)),
       "the backup is damaged: the nonce is damaged"},
      {"nonce of 12 bytes", with_header(header_text("1", salt, base64_encode(random_bytes(12)), ok_params)),
       "the backup is damaged: the nonce is the wrong size"},
      {"salt of 7 bytes", with_header(header_text("1", base64_encode(random_bytes(7)), nonce, ok_params)),
       "the backup is damaged: salt is too short"},
      {"no passes", with_header(header_text("1", salt, nonce, R"("memory_kib":64,"iterations":0,"lanes":1)")),
       "the backup is damaged: unusable key settings: time cost is too small"},
      {"4 TiB of memory",
       with_header(header_text("1", salt, nonce, R"("memory_kib":4294967295,"iterations":3,"lanes":1)")),
       "the backup is damaged: unusable key settings: memory cost is too large"},
      {"17 passes", with_header(header_text("1", salt, nonce, R"("memory_kib":65536,"iterations":17,"lanes":1)")),
       "the backup is damaged: unusable key settings: time cost is too large"},
      {"17 lanes", with_header(header_text("1", salt, nonce, R"("memory_kib":65536,"iterations":1,"lanes":17)")),
       "the backup is damaged: unusable key settings: too many threads"},
      {"version out of range", with_header(header_text("256", salt, nonce, ok_params)),
       "the backup is damaged: invalid value: integer `256`, expected u8"},
      {"junk after the header object", with_header(header_text("1", salt, nonce, ok_params) + " x"),
       "the backup is damaged: trailing characters"},
      {"bundle not JSON", build_backup("{]", "pw"), "the backup is damaged: "},
      {"bundle without its time", build_backup(R"({"own_names":[]})", "pw"),
       "the backup is damaged: missing field `exported_at_ms`"},
      {"own names twice", build_backup(R"({"exported_at_ms":0,"own_names":[],"own_names":[]})", "pw"),
       "the backup is damaged: duplicate field `own_names`"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = read_backup(c.file, "pw");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value()) << c.what;
    // A prefix is enough because the case with malformed JSON leaves the parser's own wording
    // open; the other cases spell out their message.
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << c.what << ": " << r.error().display();
    // The limit shows that costly settings are turned down before they are used. The header asking
    // for 4294967295 KiB, about 4 TiB, must fail without trying to allocate or fill that memory.
    EXPECT_LT(took, std::chrono::seconds(1)) << c.what;
  }

  // What the format cannot tell from a wrong passphrase: any flipped byte of the sealed part, a
  // byte added at the end, another memory setting in the header.
  const std::string bundle_json = R"({"exported_at_ms":9})";
  const Bytes good = build_backup(bundle_json, "pw");
  ASSERT_EQ(read_backup(good, "pw").value().exported_at_ms, 9u);
  // Counted from the end, since the header's length varies with its settings. The bundle is 20
  // bytes, so the loop tries 36 positions, tag included, and each try derives a key; the cheap
  // settings keep that quick.
  const std::size_t sealed_at = good.size() - bundle_json.size() - 16;
  for (std::size_t i = sealed_at; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x80;
    EXPECT_EQ(read_backup(bad, "pw").error(), BackupError::wrong_passphrase()) << i;
  }
  Bytes longer = good;
  // The tag is taken from the end of the file, so one more byte shifts which 16 bytes are read as
  // the tag.
  longer.push_back(0);
  EXPECT_EQ(read_backup(longer, "pw").error(), BackupError::wrong_passphrase());
  std::string other_memory = to_string(good);
  // The 15 characters replaced match the new text in length, so the length field stays right and
  // the header still parses. Argon2 rounds 65 KiB down to 64 blocks for one lane, but also hashes
  // the requested memory size, so the key differs all the same.
  other_memory.replace(other_memory.find("\"memory_kib\":64"), 15, "\"memory_kib\":65");
  EXPECT_EQ(read_backup(to_bytes(other_memory), "pw").error(), BackupError::wrong_passphrase());

  // A header member of a later version is skipped; a bundle of its time alone reads as empty.
  auto extra = read_backup(build_backup(bundle_json, "pw", {}, R"(,"comment":{"a":[1]})"), "pw");
  ASSERT_TRUE(extra.has_value()) << extra.error().display();
  EXPECT_EQ(*extra, (Bundle{9, {}, {}, {}}));
}

TEST(Backup, MergeCounts) {
  const Bundle imported = sample_bundle();
  AddressBook book;
  History history;
  const std::vector<std::string> mine = {"alice"};

  const ImportCounts first = merge_bundle(imported, book, history, mine);
  // In order: contacts added, contacts already present, own names not among mine, conversations
  // that gained messages, messages added. Of the two own names "alice" is already mine, leaving
  // one. Blocked, allowed and followed entries have no count.
  EXPECT_EQ(first, (ImportCounts{1, 0, 1, 1, 2}));
  EXPECT_EQ(book.contacts.at("bob"), imported.contacts.contacts.at("bob"));
  EXPECT_EQ(history.conversations.at("bob").messages.size(), 2u);
  EXPECT_EQ(history.conversations.at("bob").unread, 0u);

  // A second import adds nothing; own names are only counted, so they count the same.
  history_record(history, "bob", msg("3-c", false, "unread"));
  ASSERT_EQ(history.conversations.at("bob").unread, 1u);
  const ImportCounts second = merge_bundle(imported, book, history, mine);
  EXPECT_EQ(second, (ImportCounts{0, 1, 1, 0, 0}));
  // The unread count is reset even though this import brought no messages. The message recorded in
  // between is not in the backup and must survive, hence three messages on the next line.
  EXPECT_EQ(history.conversations.at("bob").unread, 0u);
  EXPECT_EQ(history.conversations.at("bob").messages.size(), 3u);
  EXPECT_EQ(merge_bundle(imported, book, history, {}).names_added, 2u);
  EXPECT_EQ(merge_bundle(Bundle{}, book, history, mine).names_added, 0u);

  // Edge cases: a contact stored under another key, trimmed names, existing modes, a conversation
  // that only gets its unread count reset, one without messages, one whose messages are all there.
  Bundle edge;
  // The merge goes by the name inside the contact and not by the map key. This one must arrive as
  // "bob-two", and the next, filed under "zed", counts as the "bob" already held, whose own note
  // stays.
  edge.contacts.contacts.emplace("alice", backup_contact("bob-two", "stored under alice"));
  edge.contacts.contacts.emplace("zed", backup_contact("bob", "not this one"));
  edge.contacts.blocked = {" spammer ", "\ttroll"};
  // Once trimmed, " carol " meets an entry already set to Once, and the held mode wins over the
  // imported Always. " dan" has no entry yet and is added under its trimmed name.
  edge.contacts.allowed = {{" carol ", AllowMode::Always}, {" dan", AllowMode::Once}};
  edge.contacts.followed = {"  news  ", "weather"};
  // The imported count of 4 must not be carried over: the held conversation goes from three unread
  // to none. With no messages to add, it is also left out of the conversation count.
  edge.history.conversations["bob"] = Conversation{{}, 4};
  edge.history.conversations["empty"] = Conversation{};
  edge.history.conversations["eve"].messages = {msg("9-x", false, "one"), msg("9-y", true, "two")};
  AddressBook current;
  current.contacts.emplace("bob", backup_contact("bob", "mine"));
  current.allowed.emplace("carol", AllowMode::Once);
  current.blocked.insert("spammer");
  History now;
  for (int i = 0; i < 3; ++i) history_record(now, "bob", msg("b" + std::to_string(i), false, "x"));
  ASSERT_EQ(now.conversations.at("bob").unread, 3u);

  EXPECT_EQ(merge_bundle(edge, current, now, {}), (ImportCounts{1, 1, 0, 1, 2}));
  EXPECT_EQ(current.contacts.at("bob-two").note, "stored under alice");
  EXPECT_FALSE(current.contacts.contains("alice"));
  EXPECT_EQ(current.contacts.at("bob").note, "mine");
  EXPECT_EQ(current.blocked, (std::set<std::string, std::less<>>{"spammer", "troll"}));
  EXPECT_EQ(current.allowed, (std::map<std::string, AllowMode, std::less<>>{{"carol", AllowMode::Once},
                                                                              {"dan", AllowMode::Once}}));
  EXPECT_EQ(current.followed, (std::set<std::string, std::less<>>{"news", "weather"}));
  EXPECT_EQ(now.conversations.at("bob").unread, 0u);
  EXPECT_FALSE(now.conversations.contains("empty"));
  EXPECT_EQ(now.conversations.at("eve").unread, 0u);
  // Repeating the merge shows it is idempotent: "bob-two" now exists too, so both contacts count
  // as present and nothing else is gained.
  EXPECT_EQ(merge_bundle(edge, current, now, {}), (ImportCounts{0, 2, 0, 0, 0}));
}

// bundle_text and json_text must agree on success and on failure alike, to the byte or to the
// error message. The full bundle covers escapes, a control character, non-ASCII keys, optional
// message fields and an empty conversation, places where two writers could drift apart.
TEST(Backup, BundleTextIsTheRecordWritersText) {
  Message unverified = msg("7-ab", false, "line\n\"quoted\" \u00e9 \x01 \\");
  unverified.trust = Trust::unverified("signature does not match");
  unverified.note = "paid 5 sats to reach you";
  unverified.file = "report.pdf";
  unverified.sealed = true;
  Bundle full;
  full.exported_at_ms = 1'750'000'000'123;
  full.own_names = {"me", "z\u00e9d"};
  full.contacts.contacts.emplace("alice", backup_contact("alice", "note"));
  full.contacts.blocked = {"spam"};
  full.history.conversations["bob"].messages = {msg("1", true, "hi"), unverified};
  full.history.conversations["bob"].unread = 3;
  full.history.conversations["empty"] = Conversation{};
  full.history.conversations["\u00e9ve"].messages = {msg("2", false, "")};
  Bundle bad_text = full;
  // Each of the three bad bundles puts invalid UTF-8 in a different place: 0xFF, which never
  // occurs in UTF-8, in a message text, a lone lead byte in a conversation key, and a three-byte
  // sequence cut after two in an own name.
  bad_text.history.conversations["bob"].messages[0].text = "\xff";
  Bundle bad_peer;
  bad_peer.history.conversations["\xc3"].messages = {msg("1", true, "x")};
  Bundle bad_name;
  bad_name.own_names = {"\xe2\x82"};
  for (const Bundle* b : {&full, &bad_text, &bad_peer, &bad_name}) {
    const auto direct = bundle_text(*b);
    const auto record = json_text(*b);
    ASSERT_EQ(direct.has_value(), record.has_value());
    if (record) {
      EXPECT_EQ(*direct, *record);
    } else {
      EXPECT_EQ(direct.error().display(), record.error().display());
    }
  }
  // The loop would also pass if both writers refused the full bundle with the same message, so its
  // success is checked separately.
  EXPECT_TRUE(bundle_text(full).has_value());
  std::string history;
  ASSERT_TRUE(history_serialize(full.history, history));
  EXPECT_EQ(history, json_text(full.history).value());
  EXPECT_EQ(bundle_text(Bundle{}).value(), json_text(Bundle{}).value());
}

TEST(Backup, MergedMessagesAreThoseRecordingThemOneByOneKeeps) {
  // Held and imported messages with ids repeated on the same side, on the other side, and
  // within the backup itself. Own messages are recorded by id; received ones are copies only
  // with the same text and trust too.
  const auto unverified = [](Message m) {
    m.trust = Trust::unverified("it isn't signed, so there's no proof of who sent it");
    return m;
  };
  struct Case {
    std::string label;
    std::vector<Message> held;
    std::vector<Message> imported;
  };
  // Under the rule above, "same id, other side" gains one message, as the received "1" is new and
  // the own "1" is a duplicate. The forged case gains two: the genuine text once, and once more as
  // unverified, since its trust differs.
  const std::vector<Case> cases = {
      {"into nothing", {}, {msg("1", false, "a"), msg("2", true, "b"), msg("1", false, "again")}},
      {"same id, other side", {msg("1", true, "mine")}, {msg("1", false, "theirs"), msg("1", true, "dup")}},
      {"all known", {msg("1", false, "a"), msg("2", true, "b")}, {msg("2", true, "b"), msg("1", false, "a")}},
      {"new after known", {msg("1", false, "a")}, {msg("1", false, "a"), msg("3", false, "c"), msg("2", true, "d")}},
      {"a forged one beside the genuine",
       {unverified(msg("1", false, "forged"))},
       {unverified(msg("1", false, "forged")), msg("1", false, "genuine"), msg("1", false, "genuine"),
        unverified(msg("1", false, "genuine"))}},
  };
  const auto record = [](History& h, const Message& m) {
    if (m.from_me) history_record(h, "bob", m);
    else history_record_received(h, "bob", m);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    History expected;
    for (const auto& m : c.held) record(expected, m);
    // The copy has to be taken between the two loops. Both histories then start from the same held
    // messages, and only the way the imported ones arrive differs.
    History merged = expected;
    for (const auto& m : c.imported) record(expected, m);
    // Subtracting the size of the held list is right only while no held list contains a duplicate
    // that recording would drop; new cases must keep to that.
    const std::size_t gained = expected.conversations["bob"].messages.size() - c.held.size();
    Bundle bundle;
    bundle.history.conversations["bob"].messages = c.imported;
    AddressBook book;
    const ImportCounts counts = merge_bundle(bundle, book, merged, {});
    EXPECT_EQ(merged.conversations["bob"].messages, expected.conversations["bob"].messages);
    EXPECT_EQ(counts.messages_added, gained);
    // A conversation is counted only if it gained something, so "all known" expects zero here
    // although its unread count is still cleared.
    EXPECT_EQ(counts.conversations, gained > 0 ? 1u : 0u);
    EXPECT_EQ(merged.conversations["bob"].unread, 0u);
  }
}
