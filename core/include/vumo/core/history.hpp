#pragma once
// The chat history: messages with a verdict on their sender, one conversation per peer, and
// the operations the chat, delivery, backup and export code call on it.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/json.hpp"
#include "vumo/core/json_record.hpp"

namespace vumo::core {

// Verdict on a message's sender. Written flat into the message: "trust" and, when
// unverified, "reason".
struct Trust {
  enum class Kind : std::uint8_t { Verified, Unverified };
  Kind kind = Kind::Verified;
  std::string reason;  // only for Unverified

  static Trust verified() { return {}; }
  static Trust unverified(std::string reason) { return {Kind::Unverified, std::move(reason)}; }
  bool is_verified() const { return kind == Kind::Verified; }
  bool operator==(const Trust&) const = default;
};

struct Message {
  std::string id;
  bool from_me = false;
  std::string text;
  std::uint64_t at_ms = 0;
  Trust trust;
  std::optional<std::string> note;
  std::optional<std::string> file;
  bool sealed = false;
  bool operator==(const Message&) const = default;
};

struct Conversation {
  std::vector<Message> messages;  // in the order recorded
  std::uint32_t unread = 0;
  bool operator==(const Conversation&) const = default;
};

// Peer names are compared byte for byte (std::less on std::string compares unsigned bytes).
struct History {
  std::map<std::string, Conversation, std::less<>> conversations;
  bool operator==(const History&) const = default;
};

struct SearchHit {
  std::string name;
  Message message;
  bool operator==(const SearchHit&) const = default;
};

struct ConversationSummary {
  std::string name;
  std::string last_text;
  std::uint64_t last_at_ms = 0;
  std::uint32_t unread = 0;
  bool last_from_me = false;
  bool operator==(const ConversationSummary&) const = default;
};

// ---- JSON forms ----

// A Message reads only from an object; its Trust members are read after the others.
template <>
struct JsonCodec<Message> {
  static JsonResult<Message> read(const JsonNode& node);
  static Doc write(const Message& message);
};

const JsonRecord<Conversation>& json_record(JsonTag<Conversation>);
const JsonRecord<History>& json_record(JsonTag<History>);
const JsonRecord<SearchHit>& json_record(JsonTag<SearchHit>);
const JsonRecord<ConversationSummary>& json_record(JsonTag<ConversationSummary>);

// Compact JSON appended to `out`. Fails only on a text that is not valid UTF-8.
JsonResult<Ok> message_serialize(const Message& message, std::string& out);
JsonResult<Ok> conversation_serialize(const Conversation& conversation, std::string& out);
JsonResult<Ok> history_serialize(const History& history, std::string& out);

JsonResult<Message> deserialize_message(const JsonNode& node);
JsonResult<Conversation> deserialize_conversation(const JsonNode& node);
JsonResult<History> deserialize_history(const JsonNode& node);

// The id both sides give one message: the sending time in decimal, "-", and the first 16
// bytes of the armored text (the whole text when shorter).
std::string message_id(std::uint64_t sent_at_ms, std::string_view armored);

// ---- operations ----

// Appends the message to the peer's conversation (made when missing) unless that
// conversation already holds a message with the same id from the same side; counts it
// unread when it was received.
void history_record(History& history, std::string_view peer, Message message);
// Whether `copy` is a copy of `stored`. Own messages are known by their id (their sending times
// never repeat); a received message only with the same id, text and trust as well, since its id
// is in effect the sending time the envelope states, which a forger can copy.
bool same_message(const Message& stored, const Message& copy);
// A received message appended as history_record does, skipped only when the conversation holds
// a received message that same_message finds equal. True when it was appended.
bool history_record_received(History& history, std::string_view peer, Message message);
bool history_forget(History& history, std::string_view peer);
std::span<const Message> conversation_messages(const History& history, std::string_view peer);
void history_mark_read(History& history, std::string_view peer);
std::uint32_t history_unread_total(const History& history);
std::vector<SearchHit> history_search(const History& history, std::string_view query, std::size_t limit);
std::vector<ConversationSummary> history_overview(const History& history);

// The sending time for a new own message to `peer`: `now_ms`, or one past the newest own
// message already recorded there, so that two own messages never share an id.
std::uint64_t history_next_sent_at_ms(const History& history, std::string_view peer, std::uint64_t now_ms);

// Plain-text export of one conversation.
std::string export_conversation(std::string_view peer, const std::optional<std::string>& own_name,
                                std::span<const Message> messages);

// Unicode default full lower-casing (root locale, final sigma included).
std::string unicode_lower(std::string_view text);

// "YYYY-MM-DD HH:MM UTC" of milliseconds since 1970-01-01 00:00 UTC (proleptic Gregorian).
std::string utc_minute_stamp(std::uint64_t at_ms);

}  // namespace vumo::core
