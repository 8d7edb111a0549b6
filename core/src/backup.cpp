/*
 * Seals a Bundle under a passphrase into one byte container, opens such a container again, and
 * merges a Bundle into contacts and history already held. The container is the magic, a four-byte
 * header length, the header as JSON, then the ciphertext. The header stays readable because its
 * salt and costs are needed to derive the key before anything can be opened. Writing runs through
 * bundle_text, backup_key and aead_seal, reading through open_backup and then read_bundle. A vault
 * key travels the same path, carried as the only own name of an otherwise empty Bundle.
 */
#include "vumo/core/backup.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "vumo/core/text.hpp"

namespace vumo::core {

namespace {

// What same_message compares, as views into a held message: a merge looks each copy up in
// constant time. Own messages are known by their id alone.
struct MessageKey {
  bool from_me;
  // The views borrow from the Message, so a key is valid only while that message stays in place
  // with its strings unchanged.
  std::string_view id, text;
  bool verified;
  std::string_view reason;
  bool operator==(const MessageKey&) const = default;
};
MessageKey key_of(const Message& m) {
  // Fixed values in the other fields make two own copies with one id equal even if their text
  // differs, while from_me keeps them apart from a received message with that id.
  if (m.from_me) return {true, m.id, {}, true, {}};
  return {false, m.id, m.text, m.trust.is_verified(), m.trust.reason};
}
struct MessageKeyHash {
  std::size_t operator()(const MessageKey& k) const {
    const std::hash<std::string_view> h;
    std::size_t out = h(k.id);
    // The two flags pack into 0 to 3, so an own message gives 1 * 2 + 1 = 3.
    for (std::size_t part : {h(k.text), h(k.reason), std::size_t{k.from_me} * 2 + std::size_t{k.verified}})
      out ^= part + 0x9e3779b97f4a7c15ull + (out << 6) + (out >> 2);
    return out;
  }
};

// The length sits in bytes 8 to 11, so reader and writer agree only while the magic is eight bytes
// long.
constexpr std::size_t kHeaderAt = 12;  // magic and length
constexpr std::size_t kSaltSize = 16;

// Most significant byte first, the order open_backup reads back: 300 is written as 0, 0, 1, 44.
void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Opens the sealed Bundle: the Bundle JSON, still to be read.
Result<Bytes, BackupError> open_backup(ByteView container, std::string_view passphrase) {
  // The size test must come first, since first() needs that many bytes to exist. A file shorter
  // than the magic counts as not a backup rather than a damaged one.
  if (container.size() < kBackupMagic.size() || as_chars(container.first(kBackupMagic.size())) != kBackupMagic)
    return Unexpected(BackupError::not_a_backup());
  if (container.size() < kHeaderAt) return Unexpected(BackupError::damaged("the header is cut short"));
  // Each byte is widened before the shift; as a plain int, a first byte of 128 or more would be
  // shifted into the sign bit.
  const std::size_t l = (std::size_t{container[8]} << 24) | (std::size_t{container[9]} << 16) |
                        (std::size_t{container[10]} << 8) | std::size_t{container[11]};
  // The container holds at least 12 bytes here, so the subtraction cannot wrap. A container of 100
  // bytes allows a header of up to 88.
  if (l > container.size() - kHeaderAt) return Unexpected(BackupError::damaged("the header is cut short"));

  auto header = parse_backup_header(container.subspan(kHeaderAt, l));
  if (!header) return Unexpected(BackupError::damaged(header.error().display()));
  if (header->v != kBackupVersion) return Unexpected(BackupError::newer_format(header->v));
  auto salt = base64_decode(header->salt);
  if (!salt) return Unexpected(BackupError::damaged("the salt is damaged"));
  auto nonce_bytes = base64_decode(header->nonce);
  if (!nonce_bytes) return Unexpected(BackupError::damaged("the nonce is damaged"));
  // The memcpy below copies exactly nonce.size() bytes, so any other length has to be turned away
  // first.
  if (nonce_bytes->size() != AeadNonce{}.size()) return Unexpected(BackupError::damaged("the nonce is the wrong size"));
  AeadNonce nonce{};
  std::memcpy(nonce.data(), nonce_bytes->data(), nonce.size());

  // The costs come from the header, not from kBackupKeyParams, so changing those constants does
  // not lock out files written earlier.
  VUMO_TRY_ASSIGN(SecretKey key,
                  backup_key(passphrase, *salt, header->memory_kib, header->iterations, header->lanes));
  auto plain = aead_open(key.bytes(), nonce, container.subspan(kHeaderAt + l));
  // Authenticated decryption fails the same way for a wrong key and for altered bytes, so one
  // error stands for both.
  if (!plain) return Unexpected(BackupError::wrong_passphrase());
  return std::move(*plain);
}

// Parsing is separate from opening, which leaves the plaintext in the caller's hands:
// unwrap_vault_key wipes it afterwards.
Result<Bundle, BackupError> read_bundle(ByteView plain) {
  auto bundle = parse_backup_bundle(plain);
  if (!bundle) return Unexpected(BackupError::damaged(bundle.error().display()));
  return std::move(*bundle);
}

}  // namespace

const JsonRecord<BackupHeader>& json_record(JsonTag<BackupHeader>) {
  // Built once, on the first call, even when several threads arrive together. The names are the
  // keys of the stored header, so renaming one changes the file format.
  static const auto r = JsonRecord<BackupHeader>("struct Header", false)
                            .field("v", &BackupHeader::v)
                            .field("salt", &BackupHeader::salt)
                            .field("nonce", &BackupHeader::nonce)
                            .field("memory_kib", &BackupHeader::memory_kib)
                            .field("iterations", &BackupHeader::iterations)
                            .field("lanes", &BackupHeader::lanes);
  return r;
}

const JsonRecord<Bundle>& json_record(JsonTag<Bundle>) {
  // bundle_text spells these same keys out by hand. A rename has to be made in both places, or the
  // reader looks for keys the writer no longer uses.
  static const auto r = JsonRecord<Bundle>("struct Bundle", false)
                            .field("exported_at_ms", &Bundle::exported_at_ms)
                            .field("own_names", &Bundle::own_names, kJsonDefault)
                            .field("contacts", &Bundle::contacts, kJsonDefault)
                            .field("history", &Bundle::history, kJsonDefault);
  return r;
}

std::string BackupError::display() const {
  switch (kind) {
    case Kind::NotABackup: return "that file is not a Vumo backup";
    case Kind::NewerFormat: return fmt::format("this backup was made by a newer version of Vumo (format {})", version);
    case Kind::WrongPassphrase: return "that passphrase doesn't open this backup, or the file has been altered";
    case Kind::Damaged: return fmt::format("the backup is damaged: {}", text);
    case Kind::Other: return text;
  }
  // A kind without a case above ends here and shows its bare text.
  return text;
}

// The passphrase is used byte for byte, so a leading space gives a different key. Failure is
// reported as damage because, on reading, the salt and costs come from the file.
Result<SecretKey, BackupError> backup_key(std::string_view passphrase, ByteView salt, std::uint32_t memory_kib,
                                          std::uint32_t passes, std::uint32_t lanes) {
  auto key = argon2id_derive(as_bytes(passphrase), salt, Argon2Params{memory_kib, passes, lanes});
  if (!key) return Unexpected(BackupError::damaged(key.error().text));
  return std::move(*key);
}

JsonResult<BackupHeader> parse_backup_header(ByteView bytes) { return json_from_text<BackupHeader>(as_chars(bytes)); }
JsonResult<Bundle> parse_backup_bundle(ByteView bytes) { return json_from_text<Bundle>(as_chars(bytes)); }

JsonResult<std::string> bundle_text(const Bundle& bundle) {
  std::string out = R"({"exported_at_ms":)" + std::to_string(bundle.exported_at_ms) + R"(,"own_names":)";
  if (bundle.own_names.empty()) {
    out += "[]";
  } else {
    out += '[';
    for (std::size_t i = 0; i < bundle.own_names.size(); ++i) {
      if (i) out += ',';
      // One bad name fails the whole export instead of being dropped silently; the partly built
      // text is discarded.
      if (!utf8_valid(bundle.own_names[i]))
        return Unexpected(JsonError{"a text to write is not valid UTF-8", std::nullopt});
      json_append_string(out, bundle.own_names[i]);
    }
    out += ']';
  }
  out += R"(,"contacts":)";
  VUMO_TRY(address_book_serialize(bundle.contacts, out));
  out += R"(,"history":)";
  VUMO_TRY(history_serialize(bundle.history, out));
  out += '}';
  return out;
}

Result<Bytes, BackupError> write_backup(const Bundle& bundle, std::string_view passphrase) {
  // Trimming serves this test alone: a passphrase of spaces is refused, but spaces around a real
  // one still go into the key.
  if (trim(passphrase).empty())
    return Unexpected(BackupError::other("Choose a passphrase. Without one there is nothing protecting the file."));
  // A new salt for each call means two backups under the same passphrase get different keys.
  const auto salt = random_array<kSaltSize>();
  VUMO_TRY_ASSIGN(SecretKey key, backup_key(passphrase, salt, kBackupKeyParams.memory_kib, kBackupKeyParams.passes,
                                            kBackupKeyParams.lanes));
  const auto nonce = random_array<24>();
  auto json = bundle_text(bundle);
  if (!json) return Unexpected(BackupError::other(json.error().display()));
  auto sealed = aead_seal(key.bytes(), nonce, as_bytes(*json));
  // Wiped before the outcome is checked, so the plaintext is cleared whether or not sealing
  // worked.
  secure_zero(*json);
  if (!sealed) return Unexpected(BackupError::damaged("the backup could not be encrypted"));

  // These must be the very values used for the key and the sealing above, since open_backup has
  // nothing else to derive from.
  const BackupHeader header{kBackupVersion,         base64_encode(salt),   base64_encode(nonce),
                            kBackupKeyParams.memory_kib, kBackupKeyParams.passes, kBackupKeyParams.lanes};
  const std::string header_json = json_text(header).value();  // ASCII only
  Bytes out;
  out.reserve(kHeaderAt + header_json.size() + sealed->size());
  out.insert(out.end(), kBackupMagic.begin(), kBackupMagic.end());
  put_be32(out, static_cast<std::uint32_t>(header_json.size()));
  out.insert(out.end(), header_json.begin(), header_json.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<Bundle, BackupError> read_backup(ByteView container, std::string_view passphrase) {
  VUMO_TRY_ASSIGN(Bytes plain, open_backup(container, passphrase));
  return read_bundle(plain);
}

Result<Bytes, BackupError> wrap_vault_key(const AeadKey& vault_key, std::string_view passphrase) {
  Bundle bundle;
  // Base64 turns raw key bytes into text that passes the UTF-8 check in bundle_text.
  bundle.own_names.push_back(base64_encode(vault_key));
  auto out = write_backup(bundle, passphrase);
  secure_zero(bundle.own_names.front());
  return out;
}

Result<SecretKey, BackupError> unwrap_vault_key(ByteView container, std::string_view passphrase) {
  VUMO_TRY_ASSIGN(Bytes plain, open_backup(container, passphrase));
  auto bundle = read_bundle(plain);
  // Wiped before the result is looked at, so plaintext that fails to parse is cleared too.
  secure_zero(plain);
  if (!bundle) return Unexpected(std::move(bundle).error());
  // A backup without own names opens with its passphrase but stops here.
  if (bundle->own_names.empty()) return Unexpected(BackupError::damaged("no key inside"));
  auto decoded = base64_decode(bundle->own_names.front());
  secure_zero(bundle->own_names.front());
  if (!decoded) return Unexpected(BackupError::damaged("the key is damaged"));
  // The size must match exactly, as the memcpy below fills the whole key from this buffer.
  if (decoded->size() != AeadKey{}.size()) {
    secure_zero(*decoded);
    return Unexpected(BackupError::damaged("the key is the wrong size"));
  }
  SecretKey key;
  std::memcpy(key.bytes().data(), decoded->data(), key.bytes().size());
  secure_zero(*decoded);
  return key;
}

// Entries already held win over imported ones: a known contact or allowed mode is left as it is.
// There is no failure path, and own_names is only compared against, never extended.
ImportCounts merge_bundle(const Bundle& imported, AddressBook& contacts, History& history,
                          std::span<const std::string> own_names) {
  ImportCounts counts;
  // A contact is found by the name it carries, not the key it was stored under.
  for (const auto& [stored_under, contact] : imported.contacts.contacts) {
    // Two imported contacts with the same name but different stored keys give one added and one
    // kept.
    if (contacts.contacts.contains(contact.name)) {
      ++counts.contacts_kept;
    } else {
      contacts.contacts.emplace(contact.name, contact);
      ++counts.contacts_added;
    }
  }
  for (const auto& name : imported.contacts.blocked) contacts.blocked.emplace(trim(name));
  // The trimmed name is the key, and try_emplace leaves a mode that is already held untouched.
  for (const auto& [name, mode] : imported.contacts.allowed) contacts.allowed.try_emplace(std::string(trim(name)), mode);
  for (const auto& name : imported.contacts.followed) address_book_set_followed(contacts, name, Follow::Yes);

  for (const auto& [peer, conversation] : imported.history.conversations) {
    // A conversation without messages creates nothing, as recording none would.
    if (conversation.messages.empty()) continue;
    Conversation& held = history.conversations[peer];
    const std::size_t before = held.messages.size();
    // The rule of same_message, with the messages seen kept in a set so that a long
    // conversation is merged in linear time. The views point into `held`, which is reserved so
    // that it never moves.
    held.messages.reserve(before + conversation.messages.size());
    std::unordered_set<MessageKey, MessageKeyHash> seen;
    seen.reserve(held.messages.capacity());
    for (const auto& m : held.messages) seen.insert(key_of(m));
    for (const auto& message : conversation.messages) {
      // Accepted messages join the set as well, so a message repeated within the import is added
      // once.
      if (seen.contains(key_of(message))) continue;
      if (!message.from_me) ++held.unread;  // wraps at 2^32
      held.messages.push_back(message);
      seen.insert(key_of(held.messages.back()));
    }
    // With 10 messages held and 12 distinct ones imported, 9 of them known, before is 10 and after
    // is 13: one conversation and three messages are counted.
    const std::size_t after = held.messages.size();
    if (after > before) {
      ++counts.conversations;
      counts.messages_added += after - before;
    }
  }
  // What was read before is read on this machine too.
  for (const auto& [peer, conversation] : imported.history.conversations)
    if (auto it = history.conversations.find(peer); it != history.conversations.end()) it->second.unread = 0;

  // Looked up in a set: a backup of many names held against many own names stays linear.
  const std::unordered_set<std::string_view> held_names(own_names.begin(), own_names.end());
  // A new name listed twice in the import is counted twice.
  counts.names_added = static_cast<std::uint64_t>(std::ranges::count_if(
      imported.own_names, [&](const std::string& n) { return !held_names.contains(n); }));
  return counts;
}

}  // namespace vumo::core
