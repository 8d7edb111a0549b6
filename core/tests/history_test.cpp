/*
 * Checks a message history from its JSON form through recording, search and overview to plain-text
 * export. Tests build their messages with one small builder and put them into a local History, so
 * no state passes from one test to another. The JSON tests compare exact text and exact error
 * wording, which makes key order, defaults and messages part of the contract. The recording tests
 * fix what counts as a duplicate and what raises the unread count. Search is checked by
 * hand-picked cases and also against a plain full-sort model over many generated messages.
 */
#include "vumo/core/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "vumo/core/text.hpp"

namespace vumo::core {
namespace {

// Sets four fields and leaves trust, note, file and sealed at their defaults. The expected texts
// below rely on those being verified, absent, absent and false, so a changed default breaks many
// tests at once.
Message msg(std::string id, bool from_me, std::string text, std::uint64_t at_ms) {
  Message m;
  m.id = std::move(id);
  m.from_me = from_me;
  m.text = std::move(text);
  m.at_ms = at_ms;
  return m;
}

// A failed serialization is recorded without ending the test; whatever reached the string by then
// is still returned and compared by the caller.
std::string write(const Message& m) {
  std::string out;
  EXPECT_TRUE(message_serialize(m, out));
  return out;
}

// Text that is read without error marks the test failed and yields an empty string, because
// error() must not be called on a result that holds a value. The caller's comparison with the
// expected wording then fails too.
std::string read_error_message(std::string_view text) {
  auto r = json_from_text<Message>(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message;
}

// The first form has no reason, note or file key at all, rather than nulls, while sealed is
// written even when false. Filling the optional fields puts each at its own fixed place: reason
// right after trust, note and file before sealed.
TEST(HistoryJson, MessageWrittenInDeclaredOrder) {
  Message m = msg("1-abc", true, "hi \"there\"\n", 42);
  m.sealed = true;
  EXPECT_EQ(write(m), R"({"id":"1-abc","from_me":true,"text":"hi \"there\"\n","at_ms":42,"trust":"verified","sealed":true})");

  m.trust = Trust::unverified("no key");
  m.note = "n";
  m.file = "/tmp/f";
  m.sealed = false;
  EXPECT_EQ(write(m),
            R"({"id":"1-abc","from_me":true,"text":"hi \"there\"\n","at_ms":42,"trust":"unverified","reason":"no key","note":"n","file":"/tmp/f","sealed":false})");
  // Reading back what was written must give an equal message, so the optional fields and the
  // reason inside the verdict survive the trip.
  auto back = json_from_text<Message>(write(m));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);
}

TEST(HistoryJson, MessageReadingRules) {
  // Verified drops a reason; null note/file and unknown keys vanish; sealed defaults to false.
  auto m = json_from_text<Message>(
      R"({"extra":[1,{"x":2}],"at_ms":7,"text":"t","from_me":false,"id":"i","trust":"verified","reason":"r","note":null,"file":null})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_TRUE(m->trust.is_verified());
  EXPECT_FALSE(m->note);
  EXPECT_FALSE(m->file);
  EXPECT_FALSE(m->sealed);
  // Writing the message again shows that the order of the input keys leaves no trace and that the
  // dropped reason isn't kept somewhere out of sight.
  EXPECT_EQ(write(*m), R"({"id":"i","from_me":false,"text":"t","at_ms":7,"trust":"verified","sealed":false})");

  // The variant index is accepted for the verdict.
  auto u = json_from_text<Message>(R"({"id":"i","from_me":false,"text":"t","at_ms":7,"trust":1,"reason":"why"})");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->trust, Trust::unverified("why"));
}

// When several fields are missing, the first in declared order is named: the first case lacks both
// id and text, and the error speaks of id. A reason is required only once the verdict is
// unverified, and a repeated key is refused even if both values are equal.
TEST(HistoryJson, MessageReadingErrors) {
  // Has no braces and no trust, so a case can add its own ending; closed as it is, it gives the
  // missing trust case.
  const std::string base = R"("id":"i","from_me":false,"text":"t","at_ms":1)";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"from_me":true,"at_ms":1,"trust":"verified"})", "missing field `id`"},
      {R"({"id":"i","from_me":true,"text":"t","trust":"verified"})", "missing field `at_ms`"},
      {"{" + base + "}", "missing field `trust`"},
      {"{" + base + R"(,"trust":"unverified"})", "missing field `reason`"},
      {"{" + base + R"(,"trust":"verified","note":"a","note":"b"})", "duplicate field `note`"},
      {"{" + base + R"(,"trust":"verified","trust":"verified"})", "duplicate field `trust`"},
      {"{" + base + R"(,"trust":"unverified","reason":"a","reason":"b"})", "duplicate field `reason`"},
      {"{" + base + R"(,"trust":"maybe"})", "unknown variant `maybe`, expected `verified` or `unverified`"},
      {"{" + base + R"(,"trust":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"{" + base + R"(,"trust":"unverified","reason":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"i","from_me":false,"text":"t","at_ms":-1,"trust":"verified"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"i","from_me":false,"text":"t","at_ms":1.5,"trust":"verified"})",
       "invalid type: floating point `1.5`, expected u64"},
      {"{" + base + R"(,"trust":"verified","sealed":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"(["i",false,"t",1,"verified"])", "invalid type: sequence, expected struct Message"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error_message(c.text), c.message) << c.text;
}

TEST(HistoryJson, ConversationAndHistoryForms) {
  // Alice is recorded first but Bob is written first: conversations go by the bytes of the name,
  // where capitals precede small letters. Bob's message is an own one and leaves unread at 0,
  // alice's is received and makes it 1.
  History h;
  history_record(h, "alice", msg("1", false, "a", 1));
  history_record(h, "Bob", msg("2", true, "b", 2));
  std::string out;
  ASSERT_TRUE(history_serialize(h, out));
  EXPECT_EQ(out,
            R"({"conversations":{"Bob":{"messages":[{"id":"2","from_me":true,"text":"b","at_ms":2,"trust":"verified","sealed":false}],"unread":0},)"
            R"("alice":{"messages":[{"id":"1","from_me":false,"text":"a","at_ms":1,"trust":"verified","sealed":false}],"unread":1}}})");
  auto back = json_from_text<History>(out);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, h);

  // A history without conversations still writes the key, which it must, since reading refuses an
  // object that lacks it.
  std::string empty;
  ASSERT_TRUE(history_serialize(History{}, empty));
  EXPECT_EQ(empty, R"({"conversations":{}})");
  EXPECT_EQ(json_from_text<History>(empty).value(), History{});

  // List forms, defaults and the later of two equal names.
  auto listed = json_from_text<History>(R"([{"x":[[],3],"x":{"messages":[],"other":{"deep":[1]}}}])");
  // The outer list holds the one field of History. The first "x" is a conversation in list form
  // with unread 3, the second an object without unread. The result is 0, so the later entry
  // replaces the earlier one whole instead of being merged into it.
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->conversations.size(), 1u);
  EXPECT_EQ(listed->conversations.at("x").unread, 0u);

  // List forms must hold all their elements here, unlike object forms, where unread may be left
  // out. 4294967296 is 2^32, one more than a u32 holds, and is refused rather than wrapped to 0.
  // An error deep inside a message comes out with its own wording, without a path to the place.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"[]", "invalid length 0, expected struct History with 1 element"},
      {R"({"conversations":{"a":[]}})", "invalid length 0, expected struct Conversation with 2 elements"},
      {R"({"conversations":{"a":{"unread":1}}})", "missing field `messages`"},
      {R"({"conversations":{"a":{"messages":[],"unread":4294967296}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"conversations":{"a":{"messages":[],"messages":[]}}})", "duplicate field `messages`"},
      {R"({"conversations":{},"conversations":{}})", "duplicate field `conversations`"},
      {R"({"other":1})", "missing field `conversations`"},
      {R"({"conversations":{"a":{"messages":[{"id":"x"}]}}})", "missing field `from_me`"},
  };
  for (const auto& c : cases) {
    auto r = json_from_text<History>(c.text);
    // Ends the test on an unexpected success, since the next line takes the error out of the
    // result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(HistoryJson, MessageId) {
  // The 16 bytes taken are "-----BEGIN BITNA"; with the joining dash the id shows six dashes in a
  // row.
  EXPECT_EQ(message_id(1700000000123, "-----BEGIN BITNAMES SEALED MESSAGE-----\n..."), "1700000000123------BEGIN BITNA");
  EXPECT_EQ(message_id(5, "0123456789"), "5-0123456789");
  EXPECT_EQ(message_id(0, ""), "0-");
  // Byte 16 inside a character: the cut moves back to where that character starts.
  EXPECT_EQ(message_id(7, "fifteen bytes..\u00e9 and more"), "7-fifteen bytes..");
  // The euro sign fills bytes 14 to 16, so a cut at 16 has to go back two bytes, to 14. In the
  // next case the cut falls exactly where a character starts, and all 16 bytes stay.
  EXPECT_EQ(message_id(7, "fourteen bytes\u20ac tail"), "7-fourteen bytes");
  EXPECT_EQ(message_id(7, "sixteen bytes...\u00e9"), "7-sixteen bytes...");
  EXPECT_EQ(message_id(7, "fifteen bytes..\u00e9"), "7-fifteen bytes..");
}

TEST(HistoryRecord, DedupeUnreadAndPeers) {
  History h;
  history_record(h, "bob", msg("1-x", false, "a", 1));
  // history_record goes by id and direction and ignores the text: the second message is dropped,
  // the first text stays, and unread isn't raised again.
  history_record(h, "bob", msg("1-x", false, "a again", 2));
  ASSERT_EQ(conversation_messages(h, "bob").size(), 1u);
  EXPECT_EQ(conversation_messages(h, "bob")[0].text, "a");
  EXPECT_EQ(h.conversations.at("bob").unread, 1u);

  // Same id under another peer is kept; an own message to a new peer counts nothing unread.
  history_record(h, "carol", msg("1-x", true, "c", 3));
  EXPECT_EQ(conversation_messages(h, "carol").size(), 1u);
  EXPECT_EQ(h.conversations.at("carol").unread, 0u);
  EXPECT_EQ(history_unread_total(h), 1u);

  // Names are exact: no trimming, no folding.
  EXPECT_TRUE(conversation_messages(h, "Bob").empty());
  EXPECT_TRUE(conversation_messages(h, "bob ").empty());
}

TEST(HistoryRecord, OwnAndReceivedMessagesSharingAnIdAreBothKept) {
  // Both sides' ids are "<ms>-<first 16 bytes>", so an own message and the peer's message
  // sent in the same millisecond share an id; neither may be lost.
  History h;
  const std::string id = message_id(1000, "-----BEGIN BITNAMES MESSAGE-----");
  history_record(h, "bob", msg(id, true, "mine", 1000));
  history_record(h, "bob", msg(id, false, "theirs", 1001));
  ASSERT_EQ(conversation_messages(h, "bob").size(), 2u);
  EXPECT_EQ(h.conversations.at("bob").unread, 1u);
  // A second copy of either is still a duplicate.
  history_record(h, "bob", msg(id, false, "theirs", 1002));
  history_record(h, "bob", msg(id, true, "mine", 1003));
  EXPECT_EQ(conversation_messages(h, "bob").size(), 2u);
  EXPECT_EQ(h.conversations.at("bob").unread, 1u);
}

TEST(HistoryRecord, AReceivedMessageIsACopyOnlyWithTheSameIdTextAndTrust) {
  // Every armored text starts alike, so the id of a received message is in effect the sending
  // time its envelope states: one forged with a genuine message's time must not hide it.
  const std::string id = message_id(1000, "-----BEGIN BITNAMES MESSAGE-----");
  const auto with_trust = [](Message m, Trust t) {
    m.trust = std::move(t);
    return m;
  };
  const Message genuine = msg(id, false, "the real one", 1);
  struct Case {
    std::string label;
    Message second;
    bool kept;
  };
  // Each row differs from the genuine message in the one thing its label names. All have a later
  // at_ms as well, and the last row shows that this alone doesn't make a message new.
  const std::vector<Case> cases = {
      {"another text", msg(id, false, "forged", 2), true},
      {"another trust", with_trust(msg(id, false, "the real one", 2), Trust::unverified("it isn't signed")), true},
      {"another reason", with_trust(msg(id, false, "the real one", 2), Trust::unverified("other")), true},
      {"another id", msg("1001-x", false, "the real one", 2), true},
      {"a copy received later", msg(id, false, "the real one", 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh history for each row, so the counts below can only be 1 for a dropped second message
    // or 2 for a kept one.
    History h;
    Message first = genuine;
    // Both messages must be unverified here, or the row would repeat "another trust". With "one"
    // against "other", the reason is all that differs in the verdict.
    if (c.label == "another reason") first.trust = Trust::unverified("one");
    ASSERT_TRUE(history_record_received(h, "alice", first));
    // The return value tells whether the message was stored; the size and unread checks below
    // confirm that it agrees with what happened to the history.
    EXPECT_EQ(history_record_received(h, "alice", c.second), c.kept);
    EXPECT_EQ(conversation_messages(h, "alice").size(), c.kept ? 2u : 1u);
    EXPECT_EQ(h.conversations.at("alice").unread, c.kept ? 2u : 1u);
    EXPECT_EQ(conversation_messages(h, "alice")[0], first);
  }
  // An own message under the id is never the received one's copy, nor is it the other way round.
  History h;
  history_record(h, "alice", msg(id, true, "the real one", 1));
  EXPECT_TRUE(history_record_received(h, "alice", genuine));
  EXPECT_EQ(conversation_messages(h, "alice").size(), 2u);
}

// An own id is built from the sending time and the start of the text, so two own messages to a
// peer need different times when their texts start alike. With an own message at 1000, a clock
// showing 999 or 1000 gives 1001, while 2000 is already later and stays. The peer's 5000 must not
// count, or a peer with a fast clock would push own times into the future.
TEST(HistoryRecord, NextSentTimeKeepsOwnIdsApart) {
  History h;
  EXPECT_EQ(history_next_sent_at_ms(h, "bob", 500), 500u);
  history_record(h, "bob", msg("1000-x", true, "a", 1000));
  history_record(h, "bob", msg("5000-x", false, "peer clock ahead", 5000));
  EXPECT_EQ(history_next_sent_at_ms(h, "bob", 999), 1001u);
  EXPECT_EQ(history_next_sent_at_ms(h, "bob", 1000), 1001u);
  EXPECT_EQ(history_next_sent_at_ms(h, "bob", 2000), 2000u);
  EXPECT_EQ(history_next_sent_at_ms(h, "carol", 10), 10u);
}

TEST(HistoryRecord, ForgetMarkReadAndTotals) {
  History h;
  // Marking an unknown name read must not create a conversation for it; the check that the map is
  // still empty proves this.
  history_mark_read(h, "nobody");
  EXPECT_FALSE(history_forget(h, "nobody"));
  EXPECT_TRUE(h.conversations.empty());

  history_record(h, "a", msg("1", false, "x", 1));
  history_record(h, "a", msg("2", false, "y", 2));
  history_record(h, "b", msg("3", false, "z", 3));
  h.conversations["empty"].unread = 4;  // no messages, still counted
  // Two unread from a, one from b and the four set by hand make 7. Reading a leaves 5, and
  // forgetting b takes its one along, leaving 4.
  EXPECT_EQ(history_unread_total(h), 7u);
  history_mark_read(h, "a");
  EXPECT_EQ(h.conversations.at("a").unread, 0u);
  EXPECT_EQ(history_unread_total(h), 5u);
  EXPECT_TRUE(history_forget(h, "b"));
  EXPECT_FALSE(h.conversations.contains("b"));

  // The total is a 32-bit sum: 4294967295 plus the 4 of "empty" is 2^32 + 3, which leaves 3.
  h.conversations["a"].unread = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(history_unread_total(h), 3u);  // wraps
}

TEST(HistorySearch, MatchingAndOrder) {
  History h;
  // Holds "hello" in its note, its file and its peer's name but not in its text. It must stay out
  // of the hits, as search looks at the text alone.
  Message noted = msg("n", false, "plain", 10);
  noted.note = "hello in note";
  noted.file = "/hello/file";
  history_record(h, "hello-peer", noted);
  history_record(h, "bob", msg("1", false, "say hello!", 50));
  history_record(h, "alice", msg("2", false, "HELLO there", 50));
  history_record(h, "alice", msg("3", true, "hello again", 50));
  history_record(h, "carol", msg("4", false, "ΟΔΟΣ", 20));
  history_record(h, "carol", msg("5", false, "Straße hello", 70));

  // The query is trimmed and lower-cased before matching. Newest comes first, so 5 at time 70
  // leads; the three at time 50 follow the walk, alice before bob and alice's own two in recorded
  // order.
  auto hits = history_search(h, " HeLLo ", 50);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].message.id, "5");
  EXPECT_EQ(hits[1].name, "alice");
  EXPECT_EQ(hits[1].message.id, "2");
  EXPECT_EQ(hits[2].message.id, "3");
  EXPECT_EQ(hits[3].name, "bob");

  // Lower-casing turns a capital sigma at the end of a word into its final form, so the stored
  // text matches the query spelled that way and not the one ending in the ordinary small sigma.
  EXPECT_EQ(history_search(h, "οδος", 50).size(), 1u);  // final sigma
  EXPECT_TRUE(history_search(h, "οδοσ", 50).empty());
  EXPECT_EQ(history_search(h, "STRASSE", 50).size(), 0u);  // lower-casing, not case folding
  EXPECT_EQ(history_search(h, "straße", 50).size(), 1u);
  // The ideographic space U+3000 is trimmed like a blank or a tab. What remains is empty, and an
  // empty query finds nothing rather than everything.
  EXPECT_TRUE(history_search(h, " \t\u3000", 50).empty());
  EXPECT_TRUE(history_search(h, "note", 50).empty());
  EXPECT_TRUE(history_search(h, "file", 50).empty());
  EXPECT_TRUE(history_search(h, "peer", 50).empty());
  EXPECT_TRUE(history_search(h, "hello", 0).empty());

  // The limit cuts after ordering: the newest hit stays, along with the first of those tied at 50.
  auto two = history_search(h, "hello", 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].message.at_ms, 70u);
  EXPECT_EQ(two[1].message.at_ms, 50u);

  std::string json = json_text(two[0]).value();
  EXPECT_EQ(json,
            R"({"name":"carol","message":{"id":"5","from_me":false,"text":"Straße hello","at_ms":70,"trust":"verified","sealed":false}})");
}

// The answer as the whole walk gives it: every hit, a stable sort by time, the first `limit`.
std::vector<SearchHit> search_by_full_sort(const History& history, std::string_view query, std::size_t limit) {
  const std::string needle = unicode_lower(trim(query));
  if (needle.empty() || limit == 0) return {};
  std::vector<SearchHit> hits;
  for (const auto& [name, c] : history.conversations)
    for (const auto& m : c.messages)
      if (unicode_lower(m.text).find(needle) != std::string::npos) hits.push_back({name, m});
  // The sort has to be stable: hits of equal time must keep the order in which the walk found
  // them, as this is the order history_search is held to.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SearchHit& a, const SearchHit& b) { return a.message.at_ms > b.message.at_ms; });
  // Only ever shortens; an unguarded resize would pad a short answer with empty hits.
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

TEST(HistorySearch, KeepsTheAnswerOfTheFullSortOverManyHits) {
  // Times repeat within and across conversations, so equal times decide by the walk's order;
  // every fourth text is not ASCII, so both ways of lower-casing are in the walk.
  History h;
  const char* peers[] = {"zoe", "Ann", "bob", "ann", "Émile", "b"};
  const char* texts[] = {"Hello world", "nothing here", "say HELLO", "ΣΟΦΙΑ hello ΟΔΟΣ", "hellO", "İstanbul hello",
                         "he llo", "straße HELLO"};
  // A fixed seed makes the sequence of numbers the same in each run. The unsigned arithmetic wraps
  // at 2^32 by definition, and the uses below shift away the low 8 bits, which repeat after short
  // periods in a generator of this kind.
  std::uint32_t seed = 7;
  const auto next = [&] { return seed = seed * 1'103'515'245u + 12'345u; };
  for (int i = 0; i < 700; ++i) {
    // 700 messages share 40 times, 0 to 39, so about 17 fall on each and ties are common.
    const std::uint64_t at = (next() >> 8) % 40;
    history_record(h, peers[(next() >> 8) % 6], msg(std::to_string(i), i % 3 == 0, texts[(next() >> 8) % 8], at));
  }
  // The two ends of the time range: the largest value must come first, which a signed comparison
  // would get wrong, and 0 must work as a time like another.
  history_record(h, "max", msg("top", false, "hello", std::numeric_limits<std::uint64_t>::max()));
  history_record(h, "max", msg("zero", false, "hello", 0));

  // Limits of 1, 2 and 3 cut early, 49 and 50 lie side by side, and 10000 exceeds the 702
  // messages, so there nothing is cut. The Istanbul query starts with i and a combining dot, which
  // is what the dotted capital lower-cases to.
  const struct {
    const char* query;
    std::size_t limit;
  } cases[] = {{"hello", 50}, {"hello", 1}, {"hello", 2}, {"HELLO", 49}, {"hello", 10'000}, {"o", 50},
               {"σοφια", 50}, {"οδος", 3},  {"i̇stanbul", 50}, {"straße", 50}, {"absent", 50}, {"he llo", 50}};
  for (const auto& c : cases) {
    const auto expected = search_by_full_sort(h, c.query, c.limit);
    EXPECT_EQ(history_search(h, c.query, c.limit), expected) << c.query << " limit " << c.limit;
  }
  // The walk has many more hits than the answer holds, and ties at the cut.
  EXPECT_EQ(history_search(h, "hello", 50).size(), 50u);
}

TEST(HistoryOverview, LastRecordedMessageAndOrder) {
  History h;
  history_record(h, "bob", msg("1", false, "new", 300));
  // Recorded last but older than the message before it. Bob's summary takes its text and time, and
  // so he is listed by 100, behind the two at 200; going by his newest time of 300 would put him
  // first.
  history_record(h, "bob", msg("2", true, "recorded last, older", 100));
  history_record(h, "alice", msg("3", false, "a", 200));
  history_record(h, "carol", msg("4", false, "c", 200));
  // Merely naming the key creates the conversation. Without a message there is nothing to
  // summarize, so it is left out of the list of three.
  h.conversations["dave"];  // no messages
  auto list = history_overview(h);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "alice");
  EXPECT_EQ(list[1].name, "carol");
  EXPECT_EQ(list[2], (ConversationSummary{"bob", "recorded last, older", 100, 1, true}));
  EXPECT_EQ(json_text(list[2]).value(),
            R"({"name":"bob","last_text":"recorded last, older","last_at_ms":100,"unread":1,"last_from_me":true})");
}

TEST(HistoryExport, TimeStamps) {
  // Seconds are cut off, not rounded: one millisecond before midnight still reads 23:59. 2000 has
  // a 29 February while 2100 has none, and years beyond 9999 simply grow longer, up to the largest
  // 64-bit time.
  struct Case {
    std::uint64_t ms;
    const char* stamp;
  } cases[] = {
      {0, "1970-01-01 00:00 UTC"},
      {951'782'400'000, "2000-02-29 00:00 UTC"},
      {951'868'799'999, "2000-02-29 23:59 UTC"},
      {4'107'542'400'000, "2100-03-01 00:00 UTC"},
      {1'735'689'599'999, "2024-12-31 23:59 UTC"},
      {253'402'300'800'000, "10000-01-01 00:00 UTC"},
      {std::numeric_limits<std::uint64_t>::max(), "584556019-04-03 14:25 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_minute_stamp(c.ms), c.stamp) << c.ms;
}

TEST(HistoryExport, WholeText) {
  std::vector<Message> list;
  // A carriage return before a newline goes with it, and the final newline adds no empty line. In
  // the second message a lone carriage return stays inside its line, and the blank line still gets
  // its indent.
  list.push_back(msg("1", true, "a\r\nb\n", 951'782'400'000));
  Message in = msg("2", false, "line\n\nafter\rcr", 60'000);
  in.trust = Trust::unverified("no key");
  in.file = "/x/y.png";
  in.note = "a note";
  list.push_back(in);
  // An empty text leaves just the heading and the separating blank line. The list runs from newer
  // to older, and the export keeps it that way without sorting by time.
  list.push_back(msg("3", true, "", 0));

  EXPECT_EQ(export_conversation("bob", std::nullopt, list),
            "Conversation with bob\n"
            "Exported from Vumo. Verdicts are what Vumo saw when each message arrived.\n"
            "\n"
            "[2000-02-29 00:00 UTC] you (signed)\n"
            "    a\n"
            "    b\n"
            "\n"
            "[1970-01-01 00:01 UTC] bob (NOT VERIFIED \u2014 no key)\n"
            "    line\n"
            "    \n"
            "    after\rcr\n"
            "    (file: /x/y.png)\n"
            "    (a note)\n"
            "\n"
            "[1970-01-01 00:00 UTC] you (signed)\n"
            "\n");

  // A given own name adds the "As" line and replaces "you" in the headings. The span passes the
  // first message alone, so nothing of the others may appear.
  EXPECT_EQ(export_conversation("bob", std::string("alice"), std::span(list).first(1)),
            "Conversation with bob\nAs alice\n"
            "Exported from Vumo. Verdicts are what Vumo saw when each message arrived.\n\n"
            "[2000-02-29 00:00 UTC] alice (signed)\n    a\n    b\n\n");
  EXPECT_EQ(export_conversation("bob", std::nullopt, {}),
            "Conversation with bob\nExported from Vumo. Verdicts are what Vumo saw when each message arrived.\n\n");
}

}  // namespace
}  // namespace vumo::core
