/*
 * Reads and writes the chat key store as JSON. One codec turns a 32-byte key into an array of 32
 * numbers, and the optional, list and map codecs build on it. The records pair the fields of
 * KeyPair, Session and ChatKeys with their JSON names and codecs, and the serialize and
 * deserialize functions are thin entries to them. A key of the wrong length or a malformed map key
 * fails the read instead of giving a partial result.
 */
#include "vumo/core/chat_keys.hpp"

#include <charconv>

#include <fmt/format.h>

#include "vumo/core/hex.hpp"

namespace vumo::core {

JsonResult<Key32> KeyBytesCodec::read(const JsonNode& n) {
  constexpr std::string_view kExpected = "an array of length 32";
  if (!n.is_array()) return Unexpected(json_invalid_type(n, kExpected));
  if (n.items().size() < 32) return Unexpected(json_invalid_length(n.items().size(), kExpected, n.end()));
  // Too many items fail in one of two ways: a node with a known text position reports trailing
  // characters there, one without reports the length. Without this check, items after the 32nd
  // would be dropped unnoticed.
  if (n.items().size() > 32) {
    if (n.end()) return Unexpected(json_custom("trailing characters", n.end()));
    return Unexpected(json_invalid_length(n.items().size(), kExpected));
  }
  Key32 k{};
  for (std::size_t i = 0; i < 32; ++i) {
    VUMO_TRY_ASSIGN(k[i], JsonCodec<std::uint8_t>::read(n.items()[i]));
  }
  return k;
}

// Bytes go out as plain numbers: a key starting 0x01 0xff is written as an array starting 1, 255.
Doc KeyBytesCodec::write(const Key32& k) {
  Doc a = Doc::array();
  for (auto b : k) a.push_back(b);
  return a;
}

// null stands for no key, the same form write gives an empty optional, so the two round-trip.
JsonResult<std::optional<Key32>> OptionalKeyBytesCodec::read(const JsonNode& n) {
  if (n.is_null()) return std::optional<Key32>{};
  VUMO_TRY_ASSIGN(Key32 k, KeyBytesCodec::read(n));
  return std::optional<Key32>(k);
}

Doc OptionalKeyBytesCodec::write(const std::optional<Key32>& k) {
  return k ? KeyBytesCodec::write(*k) : Doc(nullptr);
}

JsonResult<std::vector<Key32>> KeyListCodec::read(const JsonNode& n) {
  if (!n.is_array()) return Unexpected(json_invalid_type(n, "a sequence"));
  std::vector<Key32> out;
  out.reserve(n.items().size());
  for (const auto& item : n.items()) {
    // One bad key fails the whole list, so a list that reads has as many keys as the JSON had
    // items.
    VUMO_TRY_ASSIGN(Key32 k, KeyBytesCodec::read(item));
    out.push_back(k);
  }
  return out;
}

Doc KeyListCodec::write(const std::vector<Key32>& keys) {
  Doc a = Doc::array();
  for (const auto& k : keys) a.push_back(KeyBytesCodec::write(k));
  return a;
}

namespace {

std::optional<SkippedKey> parse_skipped_key(std::string_view text) {
  const auto colon = text.find(':');
  // The colon has to sit right after the 64 hex digits; with no colon at all, find returns npos,
  // which fails the same test.
  if (colon != 64) return std::nullopt;
  auto bytes = hex_decode(text.substr(0, 64));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  const std::string_view digits = text.substr(65);
  // Ten digits are enough for the largest u32, 4294967295; from_chars then refuses ten-digit
  // values above it, such as 4294967296.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint32_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The end check refuses text after the number, as in `12x`, where from_chars succeeds but stops
  // after `12`.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  SkippedKey key;
  std::copy(bytes->begin(), bytes->end(), key.ratchet.begin());
  key.number = number;
  return key;
}

}  // namespace

JsonResult<std::map<SkippedKey, Key32>> SkippedCodec::read(const JsonNode& n) {
  if (!n.is_object()) return Unexpected(json_invalid_type(n, "a map"));
  std::map<SkippedKey, Key32> out;
  for (std::size_t m = 0; m < n.members().size(); ++m) {
    const auto& [k, v] = n.members()[m];
    auto key = parse_skipped_key(k);
    if (!key) {
      const std::optional<JsonPosition> at = n.members()[m].key_end();
      return Unexpected(json_custom(
          fmt::format("invalid skipped message key `{}`, expected a 64-digit hex key, a colon and a u32", k), at));
    }
    VUMO_TRY_ASSIGN(Key32 seed, KeyBytesCodec::read(v));
    // Different texts can name one key, since `:7` and `:07` both give the number 7; the later
    // member then wins.
    out.insert_or_assign(*key, seed);
  }
  return out;
}

// Joins the ratchet key, as 64 hex digits, and the number with a colon, the form parse_skipped_key
// takes apart; the two must change together.
Doc SkippedCodec::write(const std::map<SkippedKey, Key32>& m) {
  Doc o = Doc::object();
  for (const auto& [k, seed] : m)
    o[fmt::format("{}:{}", hex_encode(k.ratchet), k.number)] = KeyBytesCodec::write(seed);
  return o;
}

// The secret half is written out as numbers too, so the resulting text needs the same care as the
// key itself.
const JsonRecord<KeyPair>& json_record(JsonTag<KeyPair>) {
  static const auto r = JsonRecord<KeyPair>("struct KeyPair")
                            .field<Key32, KeyBytesCodec>("public", &KeyPair::public_key)
                            .field<Key32, KeyBytesCodec>("secret", &KeyPair::secret_key);
  return r;
}

const JsonRecord<Session>& json_record(JsonTag<Session>) {
  using Opt = std::optional<Key32>;
  static const auto r = JsonRecord<Session>("struct Session")
                            .field<Key32, KeyBytesCodec>("root", &Session::root)
                            .field("sending", &Session::sending)
                            .field<Opt, OptionalKeyBytesCodec>("receiving", &Session::receiving, kJsonDefault)
                            .field<Opt, OptionalKeyBytesCodec>("sending_chain", &Session::sending_chain, kJsonDefault)
                            .field<Opt, OptionalKeyBytesCodec>("receiving_chain", &Session::receiving_chain, kJsonDefault)
                            .field("sent", &Session::sent)
                            .field("received", &Session::received)
                            .field("previous", &Session::previous)
                            .field<Opt, OptionalKeyBytesCodec>("started_against", &Session::started_against, kJsonDefault)
                            .field<Opt, OptionalKeyBytesCodec>("ephemeral", &Session::ephemeral, kJsonDefault)
                            .field<std::map<SkippedKey, Key32>, SkippedCodec>("skipped", &Session::skipped)
                            // Last, so a session stored before it existed still reads in either form.
                            .field<std::vector<Key32>, KeyListCodec>("peer_starts", &Session::peer_starts,
                                                                     kJsonDefault | kJsonOmitEmpty);
  return r;
}

const JsonRecord<ChatKeys>& json_record(JsonTag<ChatKeys>) {
  static const auto r = JsonRecord<ChatKeys>("struct ChatKeys")
                            .field("prekeys", &ChatKeys::prekeys, kJsonDefault)
                            .field("sessions", &ChatKeys::sessions, kJsonDefault)
                            .field("retired", &ChatKeys::retired, kJsonDefault)
                            // Written only when they hold something, so a store without them
                            // reads and writes as before.
                            .field("kept", &ChatKeys::kept, kJsonDefault | kJsonOmitEmpty)
                            .field("reset", &ChatKeys::reset, kJsonDefault | kJsonOmitEmpty)
                            .field("encrypted_filed", &ChatKeys::encrypted_filed, kJsonDefault | kJsonOmitEmpty);
  return r;
}

JsonResult<std::string> serialize_chat_keys(const ChatKeys& keys) { return json_text(keys); }

JsonResult<ChatKeys> deserialize_chat_keys(std::string_view text) { return json_from_text<ChatKeys>(text); }

// Appends to `out` rather than replacing it, and leaves it untouched when serializing fails,
// because the text is completed first.
JsonResult<Ok> serialize_chat_keys(const ChatKeys& keys, std::string& out) {
  VUMO_TRY_ASSIGN(std::string text, json_text(keys));
  out += text;
  return Ok{};
}

// A pair or session on its own goes through the record tables above, so a change to a field's name
// or codec there reaches these forms too.
Doc serialize_key_pair(const KeyPair& pair) { return json_doc(pair); }
Doc serialize_session(const Session& session) { return json_doc(session); }
JsonResult<KeyPair> deserialize_key_pair(const JsonNode& node) { return json_read<KeyPair>(node); }
JsonResult<Session> deserialize_session(const JsonNode& node) { return json_read<Session>(node); }

}  // namespace vumo::core
