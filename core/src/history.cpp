/*
 * Reads and writes message histories as JSON, and records, searches, summarises and exports the
 * conversations they hold, one for each peer. Reading goes from JSON nodes through the codec and
 * the record tables into the structs. Writing a history appends straight to a string instead, so a
 * change to a message's fields has to be made in the reader, the document writer and the text
 * writer alike. The operations work on the caller's History and take no lock, and some hand out
 * views into it that a later change can leave dangling.
 */
#include "vumo/core/history.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <limits>

#include "vumo/core/text.hpp"

namespace vumo::core {

namespace {

constexpr std::string_view kVerified = "verified";
constexpr std::string_view kUnverified = "unverified";

// Gives an error the place of the offending key; a member number past the end gives no place.
std::optional<JsonPosition> key_end(const JsonNode& object, std::size_t member) {
  if (member < object.members().size()) return object.members()[member].key_end();
  return std::nullopt;
}

// The variant identifier of a Trust: its word, or its index as an unsigned number.
JsonResult<Trust::Kind> read_trust_kind(const JsonNode& n) {
  if (n.is_string()) {
    if (n.string() == kVerified) return Trust::Kind::Verified;
    if (n.string() == kUnverified) return Trust::Kind::Unverified;
    return Unexpected(json_unknown_variant(n.string(), {kVerified, kUnverified}, n.end()));
  }
  // An index past 1 is reported as a bad value, while anything that is neither a string nor an
  // unsigned number is reported as a bad type.
  if (n.type() == JsonNode::Type::Unsigned) {
    if (n.u() == 0) return Trust::Kind::Verified;
    if (n.u() == 1) return Trust::Kind::Unverified;
    return Unexpected(json_invalid_value(n, "variant index 0 <= i < 2"));
  }
  return Unexpected(json_invalid_type(n, "variant identifier"));
}

// Borrows the key and value from the node being read, so an entry must not outlive that node.
struct AsideEntry {
  const std::string* key;
  const JsonNode* value;
  std::optional<JsonPosition> at;
};

// The Trust from the members the Message itself did not take, in document order.
JsonResult<Trust> read_trust(const std::vector<AsideEntry>& aside, const JsonNode& object) {
  std::optional<Trust::Kind> kind;
  for (const auto& e : aside) {
    // Other keys set aside are passed over, so an unknown member doesn't make a message
    // unreadable.
    if (*e.key != "trust") continue;
    if (kind) return Unexpected(json_duplicate_field("trust", e.at));
    VUMO_TRY_ASSIGN(kind, read_trust_kind(*e.value));
  }
  if (!kind) return Unexpected(json_missing_field("trust", object.end()));
  // Returns before "reason" is looked for: beside a verified trust, a reason is ignored even if it
  // is doubled or of the wrong type.
  if (*kind == Trust::Kind::Verified) return Trust::verified();
  std::optional<std::string> reason;
  for (const auto& e : aside) {
    if (*e.key != "reason") continue;
    if (reason) return Unexpected(json_duplicate_field("reason", e.at));
    VUMO_TRY_ASSIGN(reason, JsonCodec<std::string>::read(*e.value));
  }
  if (!reason) return Unexpected(json_missing_field("reason", object.end()));
  return Trust::unverified(std::move(*reason));
}

}  // namespace

// The trust has no object of its own: its "trust" and "reason" keys lie among the message's. Keys
// not in kKeys are therefore set aside in the loop and handed to read_trust once the message's own
// fields have been read.
JsonResult<Message> JsonCodec<Message>::read(const JsonNode& n) {
  if (!n.is_object()) return Unexpected(json_invalid_type(n, "struct Message"));
  // The order must match kKeys, since a key's place in that array is used as its enum value.
  enum Key : std::size_t { Id, FromMe, Text, AtMs, Note, File, Sealed, Count };
  static constexpr std::array<std::string_view, Count> kKeys = {"id", "from_me", "text", "at_ms",
                                                                "note", "file", "sealed"};
  Message m;
  std::array<bool, Count> seen{};
  std::vector<AsideEntry> aside;
  for (std::size_t i = 0; i < n.members().size(); ++i) {
    const auto& [key, value] = n.members()[i];
    const auto it = std::find(kKeys.begin(), kKeys.end(), key);
    if (it == kKeys.end()) {
      aside.push_back({&key, &value, key_end(n, i)});
      continue;
    }
    const auto k = static_cast<std::size_t>(it - kKeys.begin());
    // Checked before the value is read, so a second "id" is an error and can't overwrite the
    // first.
    if (seen[k]) return Unexpected(json_duplicate_field(key, key_end(n, i)));
    seen[k] = true;
    switch (k) {
      case Id: { VUMO_TRY_ASSIGN(m.id, JsonCodec<std::string>::read(value)); break; }
      case FromMe: { VUMO_TRY_ASSIGN(m.from_me, JsonCodec<bool>::read(value)); break; }
      case Text: { VUMO_TRY_ASSIGN(m.text, JsonCodec<std::string>::read(value)); break; }
      case AtMs: { VUMO_TRY_ASSIGN(m.at_ms, JsonCodec<std::uint64_t>::read(value)); break; }
      case Note: { VUMO_TRY_ASSIGN(m.note, JsonCodec<std::optional<std::string>>::read(value)); break; }
      case File: { VUMO_TRY_ASSIGN(m.file, JsonCodec<std::optional<std::string>>::read(value)); break; }
      case Sealed: { VUMO_TRY_ASSIGN(m.sealed, JsonCodec<bool>::read(value)); break; }
      default: break;
    }
  }
  // The first one missing in this order is reported. "note", "file" and "sealed" may be left out
  // and then keep what a fresh Message holds.
  for (std::size_t k : {Id, FromMe, Text, AtMs})
    if (!seen[k]) return Unexpected(json_missing_field(kKeys[k], n.end()));
  VUMO_TRY_ASSIGN(m.trust, read_trust(aside, n));
  return m;
}

// The reason is written for an unverified message only, and a note or file that isn't set is left
// out instead of written as null.
Doc JsonCodec<Message>::write(const Message& m) {
  Doc o = Doc::object();
  o["id"] = m.id;
  o["from_me"] = m.from_me;
  o["text"] = m.text;
  o["at_ms"] = m.at_ms;
  if (m.trust.is_verified()) {
    o["trust"] = std::string(kVerified);
  } else {
    o["trust"] = std::string(kUnverified);
    o["reason"] = m.trust.reason;
  }
  if (m.note) o["note"] = *m.note;
  if (m.file) o["file"] = *m.file;
  o["sealed"] = m.sealed;
  return o;
}

const JsonRecord<Conversation>& json_record(JsonTag<Conversation>) {
  // Built on the first call and kept until the program ends, so the returned reference stays good.
  static const auto r = JsonRecord<Conversation>("struct Conversation")
                            .field("messages", &Conversation::messages)
                            .field("unread", &Conversation::unread, kJsonDefault);
  return r;
}

const JsonRecord<History>& json_record(JsonTag<History>) {
  static const auto r = JsonRecord<History>("struct History").field("conversations", &History::conversations);
  return r;
}

const JsonRecord<SearchHit>& json_record(JsonTag<SearchHit>) {
  static const auto r = JsonRecord<SearchHit>("struct SearchHit")
                            .field("name", &SearchHit::name)
                            .field("message", &SearchHit::message);
  return r;
}

const JsonRecord<ConversationSummary>& json_record(JsonTag<ConversationSummary>) {
  static const auto r = JsonRecord<ConversationSummary>("struct ConversationSummary")
                            .field("name", &ConversationSummary::name)
                            .field("last_text", &ConversationSummary::last_text)
                            .field("last_at_ms", &ConversationSummary::last_at_ms)
                            .field("unread", &ConversationSummary::unread)
                            .field("last_from_me", &ConversationSummary::last_from_me);
  return r;
}

namespace {

// Written straight into the text, in the same form the document writer gives: a history of tens
// of thousands of messages is then not built as a document first.
JsonResult<Ok> write_message(const Message& m, std::string& out) {
  // When a string can't be appended, the function returns early and `out` keeps the unfinished
  // object. A caller has to drop that text on an error.
  out += R"({"id":)";
  VUMO_TRY(json_append_text(out, m.id, kJsonBadText));
  out += m.from_me ? R"(,"from_me":true,"text":)" : R"(,"from_me":false,"text":)";
  VUMO_TRY(json_append_text(out, m.text, kJsonBadText));
  out += R"(,"at_ms":)";
  out += std::to_string(m.at_ms);
  if (m.trust.is_verified()) {
    out += R"(,"trust":"verified")";
  } else {
    out += R"(,"trust":"unverified","reason":)";
    VUMO_TRY(json_append_text(out, m.trust.reason, kJsonBadText));
  }
  if (m.note) {
    out += R"(,"note":)";
    VUMO_TRY(json_append_text(out, *m.note, kJsonBadText));
  }
  if (m.file) {
    out += R"(,"file":)";
    VUMO_TRY(json_append_text(out, *m.file, kJsonBadText));
  }
  // Written for each message, so the closing brace can ride along with it.
  out += m.sealed ? R"(,"sealed":true})" : R"(,"sealed":false})";
  return Ok{};
}

JsonResult<Ok> write_conversation(const Conversation& c, std::string& out) {
  out += R"({"messages":)";
  if (c.messages.empty()) {
    out += "[]";
  } else {
    out += '[';
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      if (i) out += ',';
      VUMO_TRY(write_message(c.messages[i], out));
    }
    out += ']';
  }
  out += R"(,"unread":)";
  out += std::to_string(c.unread);
  out += '}';
  return Ok{};
}

}  // namespace

JsonResult<Ok> message_serialize(const Message& message, std::string& out) { return write_message(message, out); }
JsonResult<Ok> conversation_serialize(const Conversation& conversation, std::string& out) {
  return write_conversation(conversation, out);
}
JsonResult<Ok> history_serialize(const History& history, std::string& out) {
  out += R"({"conversations":)";
  if (history.conversations.empty()) {
    out += "{}";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [peer, conversation] : history.conversations) {
      if (!first) out += ',';
      first = false;
      // The peer's name is an object key here, so a bad one is reported with kJsonBadKey and not
      // as a bad text value.
      VUMO_TRY(json_append_text(out, peer, kJsonBadKey));
      out += ':';
      VUMO_TRY(write_conversation(conversation, out));
    }
    out += '}';
  }
  out += '}';
  return Ok{};
}

JsonResult<Message> deserialize_message(const JsonNode& node) { return json_read<Message>(node); }
JsonResult<Conversation> deserialize_conversation(const JsonNode& node) { return json_read<Conversation>(node); }
JsonResult<History> deserialize_history(const JsonNode& node) { return json_read<History>(node); }

std::string message_id(std::uint64_t sent_at_ms, std::string_view armored) {
  // Armored text shorter than 16 bytes is used whole. If a three-byte character fills bytes 14 to
  // 16, the cut at 16 falls on its last byte and moves back to 14.
  std::size_t cut = std::min<std::size_t>(16, armored.size());
  // A cut inside a character moves back to its first byte, so the id stays UTF-8.
  while (cut > 0 && cut < armored.size() && (static_cast<unsigned char>(armored[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}-{}", sent_at_ms, armored.substr(0, cut));
}

// ---- operations ----

void history_record(History& history, std::string_view peer, Message message) {
  auto it = history.conversations.find(peer);
  // A conversation made here never stays empty: with no messages in it there can be no duplicate,
  // so the message is added below.
  if (it == history.conversations.end()) it = history.conversations.emplace(std::string(peer), Conversation{}).first;
  Conversation& c = it->second;
  // The id is the send time and a fixed prefix, so one of our own messages and one of the
  // peer's can share it: only a copy from the same side is a duplicate.
  const bool duplicate = std::any_of(c.messages.begin(), c.messages.end(), [&](const Message& m) {
    return m.id == message.id && m.from_me == message.from_me;
  });
  if (duplicate) return;
  // Counted before the message is moved from. Our own messages don't raise the count.
  if (!message.from_me) ++c.unread;  // wraps at 2^32
  c.messages.push_back(std::move(message));
}

// One of our own messages is known by its side and id alone. For the peer's, text and trust must
// match too, so two different messages that happen to share an id don't count as one.
bool same_message(const Message& stored, const Message& copy) {
  if (stored.from_me != copy.from_me || stored.id != copy.id) return false;
  return stored.from_me || (stored.text == copy.text && stored.trust == copy.trust);
}

// Returns true when the message was new and has been stored. Unlike history_record, it keeps a
// message whose id is already there if its text or trust differs.
bool history_record_received(History& history, std::string_view peer, Message message) {
  // Set before the comparison, because same_message compares the side first.
  message.from_me = false;
  auto it = history.conversations.find(peer);
  if (it == history.conversations.end()) it = history.conversations.emplace(std::string(peer), Conversation{}).first;
  Conversation& c = it->second;
  if (std::any_of(c.messages.begin(), c.messages.end(), [&](const Message& m) { return same_message(m, message); }))
    return false;
  ++c.unread;  // wraps at 2^32
  c.messages.push_back(std::move(message));
  return true;
}

// Spans that conversation_messages gave for this peer are no longer valid afterwards.
bool history_forget(History& history, std::string_view peer) {
  const auto it = history.conversations.find(peer);
  if (it == history.conversations.end()) return false;
  history.conversations.erase(it);
  return true;
}

// The span looks into the history itself: adding to or forgetting this conversation can leave it
// dangling. An unknown peer and an empty conversation both give an empty span.
std::span<const Message> conversation_messages(const History& history, std::string_view peer) {
  const auto it = history.conversations.find(peer);
  if (it == history.conversations.end()) return {};
  return it->second.messages;
}

// An unknown peer is left alone and no conversation is made for it.
void history_mark_read(History& history, std::string_view peer) {
  const auto it = history.conversations.find(peer);
  if (it != history.conversations.end()) it->second.unread = 0;
}

// The sum is 32 bits wide and wraps like the counts it adds up.
std::uint32_t history_unread_total(const History& history) {
  std::uint32_t total = 0;
  for (const auto& [name, c] : history.conversations) total += c.unread;
  return total;
}

std::string unicode_lower(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

// The lower-case form of `text` in `out`, reusing its room. A text of ASCII only (most messages)
// is mapped here: the full mapping changes nothing there but A to Z, whatever the context.
void lower_into(std::string_view text, std::string& out) {
  // The top bit survives the OR if any byte has it, so one comparison after the loop tells whether
  // the text is pure ASCII: 0x41 | 0xC3 is 0xC3, which is past the limit.
  unsigned char seen = 0;
  for (const char c : text) seen |= static_cast<unsigned char>(c);
  if (seen >= 0x80) {
    out = unicode_lower(text);
    return;
  }
  out.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

// Points into the history being searched, so copying one while the heap is reordered costs little,
// but the history must not change meanwhile.
struct SearchCandidate {
  std::uint64_t at_ms;
  std::size_t order;  // place in the walk: conversations by name, messages as stored
  const std::string* name;
  const Message* message;
};

// Newest first; equal times keep the order of the walk.
bool comes_before(const SearchCandidate& a, const SearchCandidate& b) {
  return a.at_ms != b.at_ms ? a.at_ms > b.at_ms : a.order < b.order;
}

}  // namespace

std::vector<SearchHit> history_search(const History& history, std::string_view query, std::size_t limit) {
  // The query is trimmed and lowered like the texts, so case doesn't matter, and a query of blanks
  // alone finds nothing.
  const std::string needle = unicode_lower(trim(query));
  if (needle.empty() || limit == 0) return {};
  // Only the best `limit` hits are kept while walking (the last of them on top of the heap), and
  // only those are copied: the answer of a full stable sort without holding every hit.
  std::vector<SearchCandidate> best;
  best.reserve(limit);
  // Kept outside the loops so that its room is reused from one message to the next.
  std::string lowered;
  std::size_t order = 0;
  for (const auto& [name, c] : history.conversations)
    for (const auto& m : c.messages) {
      // Counted for messages that don't match as well; only the relative order matters for
      // breaking ties.
      const std::size_t place = order++;
      lower_into(m.text, lowered);
      if (lowered.find(needle) == std::string::npos) continue;
      const SearchCandidate found{m.at_ms, place, &name, &m};
      if (best.size() < limit) {
        best.push_back(found);
        // The standard heap puts the greatest element in front, and with comes_before as "less"
        // that is the hit that would be listed last.
        std::push_heap(best.begin(), best.end(), comes_before);
      } else if (comes_before(found, best.front())) {
        // Moves the worst hit to the back, where the new one replaces it. With a limit of 2 and
        // times 10, 30 and 20, the 20 pushes out the 10 and the answer is 30, 20.
        std::pop_heap(best.begin(), best.end(), comes_before);
        best.back() = found;
        std::push_heap(best.begin(), best.end(), comes_before);
      }
    }
  // Sorts ascending by comes_before, which means newest first.
  std::sort_heap(best.begin(), best.end(), comes_before);
  std::vector<SearchHit> hits;
  hits.reserve(best.size());
  // Name and message are copied, so the hits stay good when the history changes later.
  for (const auto& f : best) hits.push_back({*f.name, *f.message});
  return hits;
}

std::vector<ConversationSummary> history_overview(const History& history) {
  std::vector<ConversationSummary> out;
  for (const auto& [name, c] : history.conversations) {
    // Skipping these also keeps back() off an empty list.
    if (c.messages.empty()) continue;
    // The message stored last, which need not be the one with the latest time.
    const Message& last = c.messages.back();
    out.push_back({name, last.text, last.at_ms, c.unread, last.from_me});
  }
  // Stable, so conversations with equal times stay in the order of the walk.
  std::stable_sort(out.begin(), out.end(), [](const ConversationSummary& a, const ConversationSummary& b) {
    return a.last_at_ms > b.last_at_ms;
  });
  return out;
}

// Gives a send time later than that of each of our own messages to this peer, even if the clock
// stood still or went back. With now at 100 and own messages at 100 and 105, it goes to 101 and
// then 106. The peer's messages don't count, and at the largest value it stays there instead of
// wrapping to 0.
std::uint64_t history_next_sent_at_ms(const History& history, std::string_view peer, std::uint64_t now_ms) {
  std::uint64_t at = now_ms;
  for (const auto& m : conversation_messages(history, peer))
    if (m.from_me && m.at_ms >= at) at = m.at_ms == std::numeric_limits<std::uint64_t>::max() ? m.at_ms : m.at_ms + 1;
  return at;
}

std::string utc_minute_stamp(std::uint64_t at_ms) {
  // Days to a civil date (H. Hinnant's algorithm); every u64 day count fits in i64 here.
  const auto days = static_cast<std::int64_t>(at_ms / 86'400'000);
  // Counts days from 1 March of year 0 instead of 1 January 1970. With years starting in March,
  // the leap day is the last day of its year and shifts no month.
  const std::int64_t z = days + 719'468;
  // The calendar repeats every 400 years, which are 146,097 days. Plain division is enough because
  // z can't be negative. Day 11,016 gives z 730,484, era 4 and doe 146,096.
  const std::int64_t era = z / 146'097;
  const std::int64_t doe = z - era * 146'097;
  // Takes out the leap days before dividing by 365. For doe 146,096 that is 145,999 / 365, so year
  // 399 of the era, and doy below becomes 365.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each run of five from there has 153 days. Day 365 gives mp
  // 11 and day 29, so February.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March year before, so they get one added: 399 + 1600 + 1 is
  // 2000, and the example comes out as 2000-02-29.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Fractions of a second are dropped, not rounded; second 51,300 of the day shows as 14:15.
  const std::uint64_t second = (at_ms / 1000) % 86'400;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", year, month, day, second / 3600, (second % 3600) / 60);
}

// Without an own name the "As" line is left out and our messages are headed "you". The verdict
// comes from the stored trust; nothing is checked again here.
std::string export_conversation(std::string_view peer, const std::optional<std::string>& own_name,
                                std::span<const Message> messages) {
  std::string out = fmt::format("Conversation with {}\n", peer);
  if (own_name) out += fmt::format("As {}\n", *own_name);
  out += "Exported from Vumo. Verdicts are what Vumo saw when each message arrived.\n\n";
  for (const auto& m : messages) {
    const std::string_view sender = m.from_me ? (own_name ? std::string_view(*own_name) : "you") : peer;
    const std::string verdict =
        m.trust.is_verified() ? std::string("signed") : fmt::format("NOT VERIFIED \u2014 {}", m.trust.reason);
    out += fmt::format("[{}] {} ({})\n", utc_minute_stamp(m.at_ms), sender, verdict);
    const std::string_view text = m.text;
    std::size_t pos = 0;
    // An empty text writes no line, and a line feed at the very end adds no blank one: after "a\n"
    // the position equals the size and the loop stops.
    while (pos < text.size()) {
      const std::size_t lf = text.find('\n', pos);
      std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
      // Only a carriage return right before a line feed is dropped; one at the end of the text
      // without a line feed stays.
      if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The indent sets the text apart from the headers, so a line in a message that itself begins
      // with "[" doesn't read as the next message.
      out += "    ";
      out += line;
      out += '\n';
      if (lf == std::string_view::npos) break;
      pos = lf + 1;
    }
    if (m.file) out += fmt::format("    (file: {})\n", *m.file);
    if (m.note) out += fmt::format("    ({})\n", *m.note);
    out += '\n';
  }
  return out;
}

}  // namespace vumo::core
