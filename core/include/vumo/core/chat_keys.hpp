#pragma once
// The chat key store: own prekey pairs, retired prekeys and one ratchet session per peer.
// Sealed whole into "chat-keys.vault"; every 32-byte value is written as a list of 32 numbers.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vumo/core/bytes.hpp"
#include "vumo/core/json_record.hpp"

namespace vumo::core {

using Key32 = std::array<std::uint8_t, 32>;

// A 32-byte value as a JSON list of 32 numbers from 0 to 255.
struct KeyBytesCodec {
  static JsonResult<Key32> read(const JsonNode& n);
  static Doc write(const Key32& k);
};
struct OptionalKeyBytesCodec {
  static JsonResult<std::optional<Key32>> read(const JsonNode& n);
  static Doc write(const std::optional<Key32>& k);
};
struct KeyListCodec {
  static JsonResult<std::vector<Key32>> read(const JsonNode& n);
  static Doc write(const std::vector<Key32>& keys);
  static bool is_empty(const std::vector<Key32>& keys) { return keys.empty(); }
};

struct KeyPair {
  Key32 public_key{};
  Key32 secret_key{};
  bool operator==(const KeyPair&) const = default;
};

// Where a skipped message seed belongs: the peer's ratchet key of its chain and its number.
struct SkippedKey {
  Key32 ratchet{};
  std::uint32_t number = 0;
  auto operator<=>(const SkippedKey&) const = default;
};

struct Session {
  Key32 root{};
  KeyPair sending;
  std::optional<Key32> receiving;
  std::optional<Key32> sending_chain;
  std::optional<Key32> receiving_chain;
  std::uint32_t sent = 0;
  std::uint32_t received = 0;
  std::uint32_t previous = 0;
  std::optional<Key32> started_against;
  std::optional<Key32> ephemeral;
  // Written as an object whose keys are "<ratchet key hex>:<number>" and whose values are the seeds.
  std::map<SkippedKey, Key32> skipped;
  // Receiving side: the peer's ephemeral keys of the first messages this session (and the ones
  // it replaced) was started from, newest first. A copy of such a message must never start the
  // session again once its chain has moved on.
  std::vector<Key32> peer_starts;
  bool operator==(const Session&) const = default;
};

struct ChatKeys {
  std::map<std::string, KeyPair> prekeys;
  // Per peer, the session messages to that peer are sealed on.
  std::map<std::string, Session> sessions;
  std::vector<std::pair<std::string, KeyPair>> retired;  // newest first
  // Per peer, earlier sessions that still open the peer's messages, most recently used first:
  // two sides that started at once, or a copied first message, must not strand the other one.
  std::map<std::string, std::vector<Session>> kept;
  // Peers whose sessions a reset removed, until a message of theirs opens again.
  std::vector<std::string> reset;
  // Per peer, short digests of the ENCRYPTED blocks filed from them, oldest first.
  std::map<std::string, std::vector<std::string>> encrypted_filed;
  bool operator==(const ChatKeys&) const = default;
};

struct SkippedCodec {
  static JsonResult<std::map<SkippedKey, Key32>> read(const JsonNode& n);
  static Doc write(const std::map<SkippedKey, Key32>& m);
};

const JsonRecord<KeyPair>& json_record(JsonTag<KeyPair>);
const JsonRecord<Session>& json_record(JsonTag<Session>);
const JsonRecord<ChatKeys>& json_record(JsonTag<ChatKeys>);

// Compact JSON of the store (the plaintext of chat-keys.vault).
// Fails only for a name that is not valid UTF-8.
JsonResult<std::string> serialize_chat_keys(const ChatKeys& keys);
// The same, appended to `out`.
JsonResult<Ok> serialize_chat_keys(const ChatKeys& keys, std::string& out);
Doc serialize_key_pair(const KeyPair& pair);
Doc serialize_session(const Session& session);
JsonResult<ChatKeys> deserialize_chat_keys(std::string_view text);
JsonResult<KeyPair> deserialize_key_pair(const JsonNode& node);
JsonResult<Session> deserialize_session(const JsonNode& node);

}  // namespace vumo::core
