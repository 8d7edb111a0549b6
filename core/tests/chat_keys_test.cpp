/*
 * Checks the JSON form of a chat key store, written to text and read back, and the refusals given
 * for malformed sessions and key pairs. The helpers build their JSON by hand, key_list feeding
 * pair_json and that feeding session_json, so inputs and expected texts do not depend on the
 * writer being checked. Live sessions come from a real exchange of ratchet messages, and equality
 * after the round trip is backed by decrypting with the restored session. Several expected texts
 * are matched exactly, which makes field order and the absence of spaces part of the stored
 * format.
 */
#include <gtest/gtest.h>

#include "vumo/core/chat_keys.hpp"
#include "vumo/core/ratchet.hpp"

using namespace vumo::core;

namespace {
// Counts up from `first` for 32 numbers and wraps at 256, so key_list(0) is [0,1,...,31] and a
// start of 250 would go from 255 on to 0.
std::string key_list(int first) {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string((first + i) % 256);
  return s + "]";
}
// The secret list starts one above the public one, so a reader or writer that swapped the two
// fields would be noticed. The halves are not derived from each other, and reading accepts that.
std::string pair_json(int first) {
  return R"({"public":)" + key_list(first) + R"(,"secret":)" + key_list(first + 1) + "}";
}
// Both arguments are pasted in as raw JSON members, which lets a case pass a number outside u32 or
// put another key where `skipped` belongs. The optional fields are left out on purpose.
std::string session_json(const std::string& counters, const std::string& skipped = R"("skipped":{})") {
  return R"({"root":)" + key_list(0) + R"(,"sending":)" + pair_json(1) + "," + counters + "," + skipped + "}";
}
}  // namespace

TEST(ChatKeys, EmptyStoreFormsAndReads) {
  EXPECT_EQ(*serialize_chat_keys(ChatKeys{}), R"({"prekeys":{},"sessions":{},"retired":[]})");
  for (const char* text : {"{}", "[]", " { } ", R"({"prekeys":{},"sessions":{},"retired":[]})"})
    EXPECT_EQ(deserialize_chat_keys(text), ChatKeys{}) << text;
  // A store given as a list is filled by position: the single element becomes the prekeys, and the
  // fields after it stay empty.
  auto only_prekeys = deserialize_chat_keys(R"([{"alice":)" + pair_json(5) + "}]");
  ASSERT_TRUE(only_prekeys);
  EXPECT_EQ(only_prekeys->prekeys.size(), 1u);
  EXPECT_TRUE(only_prekeys->sessions.empty() && only_prekeys->retired.empty());
  // The two-argument form adds to the string it is given, so the leading x has to survive.
  std::string appended = "x";
  ASSERT_TRUE(serialize_chat_keys(ChatKeys{}, appended));
  EXPECT_EQ(appended, R"(x{"prekeys":{},"sessions":{},"retired":[]})");
}

TEST(ChatKeys, LiveSessionsRoundTripWithSkippedSeeds) {
  ChatKeys keys;
  const KeyPair bob_prekey = keypair_generate();
  keys.prekeys["me"] = keypair_generate();
  keys.retired = {{"me", keypair_generate()}, {"other", keypair_generate()}};
  Session alice = *session_start(bob_prekey.public_key);
  std::vector<RatchetSealed> sent;
  // All four messages go out on one sending chain, numbered 0 to 3.
  for (int i = 0; i < 4; ++i) sent.push_back(*ratchet_encrypt(alice, as_bytes("m"), as_bytes("L")));
  // Bob sees only the last message. Alice has had no reply, so its header still carries the
  // ephemeral key that starts a session, and the dereference further down relies on that too.
  Session bob = *session_accept(bob_prekey, sent[3].header);
  ASSERT_TRUE(ratchet_decrypt(bob, sent[3].header, sent[3].ciphertext, as_bytes("L")));
  // To reach message 3 Bob steps over 0, 1 and 2 and keeps a seed for each, which makes three.
  ASSERT_EQ(bob.skipped.size(), 3u);
  // Only Bob's session gets remembered starts. The later check that `peer_starts` occurs exactly
  // once depends on it.
  bob.peer_starts = {*sent[3].header.ephemeral, keypair_generate().public_key};
  keys.sessions["zed"] = alice;
  keys.sessions["Zed"] = bob;

  auto text = serialize_chat_keys(keys);
  ASSERT_TRUE(text);
  // Names are ordered by byte value, so upper case Z comes before lower case z, and names
  // differing only in case stay separate entries.
  EXPECT_LT(text->find(R"("Zed")"), text->find(R"("zed")"));
  EXPECT_EQ(text->find(' '), std::string::npos);
  auto back = deserialize_chat_keys(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, keys);
  // A session without remembered starts is written as before; one stored before they existed
  // reads in the list form too.
  EXPECT_EQ(text->find("peer_starts"), text->rfind("peer_starts"));
  // Eleven elements in field order, from root to skipped. The twelfth, peer_starts, is absent and
  // has to read as empty.
  const std::string old_list = "[" + key_list(0) + "," + pair_json(1) + ",null,null,null,0,0,0,null,null,{}]";
  auto old = json_from_text<Session>(old_list);
  ASSERT_TRUE(old) << old.error().display();
  EXPECT_TRUE(old->peer_starts.empty());
  // The stored session still opens the skipped messages.
  Session restored = back->sessions.at("Zed");
  // Message 1 is one of the three passed over, so it opens only if its seed came through the round
  // trip intact.
  EXPECT_EQ(to_string(*ratchet_decrypt(restored, sent[1].header, sent[1].ciphertext, as_bytes("L"))), "m");
}

TEST(ChatKeys, KeptSessionsResetsAndFiledBlocksRoundTripAndAreLeftOutWhenEmpty) {
  ChatKeys keys;
  const KeyPair prekey = keypair_generate();
  keys.sessions["bob"] = *session_start(prekey.public_key);
  keys.kept["bob"] = {*session_start(prekey.public_key), *session_start(prekey.public_key)};
  keys.reset = {"carol"};
  keys.encrypted_filed["dave"] = {"00112233445566778899aabbccddeeff"};
  auto text = serialize_chat_keys(keys);
  ASSERT_TRUE(text);
  EXPECT_LT(text->find(R"("retired")"), text->find(R"("kept")"));
  auto back = deserialize_chat_keys(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, keys);
  // A store that keeps none of them is written exactly as one from before they existed.
  keys.kept.clear();
  keys.reset.clear();
  keys.encrypted_filed.clear();
  text = serialize_chat_keys(keys);
  ASSERT_TRUE(text);
  // Searching the whole text works because no name in this store contains any of these words.
  EXPECT_EQ(text->find("kept"), std::string::npos);
  EXPECT_EQ(text->find("reset"), std::string::npos);
  EXPECT_EQ(text->find("encrypted_filed"), std::string::npos);
  EXPECT_EQ(deserialize_chat_keys(*text), keys);
}

TEST(ChatKeys, SessionOptionalsReadAsNoneAndWriteAsNull) {
  // 4294967295 is the largest u32, so `sent` sits on the upper limit. The five optional fields are
  // not in the text at all, which must read the same as null.
  auto s = json_from_text<Session>(session_json(R"("sent":4294967295,"received":0,"previous":2)"));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_FALSE(s->receiving || s->sending_chain || s->receiving_chain || s->started_against || s->ephemeral);
  EXPECT_EQ(s->sent, 4294967295u);
  const std::string written = *json_write(serialize_session(*s));
  EXPECT_NE(written.find(R"("receiving":null,"sending_chain":null,"receiving_chain":null,"sent":4294967295)"),
            std::string::npos);
  // The closing brace right after `skipped` shows that an empty peer_starts is not written, while
  // empty optionals are written as null.
  EXPECT_NE(written.find(R"("started_against":null,"ephemeral":null,"skipped":{}})"), std::string::npos);
}

TEST(ChatKeys, RefusedForms) {
  // `error` is only the start of the expected message, and anything that follows it is left open.
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string counters = R"("sent":1,"received":2,"previous":3)";
  // The first case swaps `skipped` for an unknown key x: x is passed over and the missing field is
  // what gets reported. The second lacks both root and skipped, and root is named. 4294967296 is
  // one past the u32 range.
  const Case sessions[] = {
      {session_json(counters, R"("x":1)"), "missing field `skipped`"},
      {R"({"sending":)" + pair_json(1) + "," + counters + "}", "missing field `root`"},
      {session_json(R"("sent":4294967296,"received":0,"previous":0)"), "invalid value: integer `4294967296`, expected u32"},
      {session_json(R"("sent":-1,"received":0,"previous":0)"), "invalid value: integer `-1`, expected u32"},
      {session_json(R"("sent":1.5,"received":0,"previous":0)"), "invalid type: floating point `1.5`, expected u32"},
      {"[" + key_list(0) + "]", "invalid length 1, expected struct Session with 12 elements"},
      {session_json(counters, R"("skipped":{"00:1":)" + key_list(0) + "}"), "invalid skipped message key `00:1`"},
      {"\"s\"", "invalid type: string \"s\", expected struct Session"},
  };
  for (const auto& c : sessions) {
    auto r = json_from_text<Session>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().display();
  }
  // Cutting at the last comma drops the final number, which leaves 31.
  std::string k31 = key_list(0);
  k31 = k31.substr(0, k31.rfind(',')) + "]";
  // A list that is too short reports its length, but one with 33 entries, made by reopening the
  // list and adding 7, reports trailing characters. The 256 case replaces only the first number,
  // so the list length is still right and the range check is what refuses it.
  const Case pairs[] = {
      {R"({"public":)" + k31 + R"(,"secret":)" + key_list(0) + "}", "invalid length 31, expected an array of length 32"},
      {R"({"public":)" + key_list(0).substr(0, key_list(0).size() - 1) + R"(,7],"secret":)" + key_list(0) + "}",
       "trailing characters"},
      {R"({"public":[256)" + key_list(0).substr(key_list(0).find(',')) + R"(,"secret":)" + key_list(0) + "}",
       "invalid value: integer `256`, expected u8"},
      {R"({"public":")" + std::string(64, 'a') + R"(","secret":)" + key_list(0) + "}",
       "invalid type: string \"" + std::string(64, 'a') + "\", expected an array of length 32"},
      {R"({"public":)" + key_list(0) + "}", "missing field `secret`"},
      {"[" + key_list(0) + "]", "invalid length 1, expected struct KeyPair with 2 elements"},
  };
  for (const auto& c : pairs) {
    auto r = json_from_text<KeyPair>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().display();
  }
  // An extra key is read past and not written back.
  auto extra = json_from_text<KeyPair>(R"({"public":)" + key_list(0) + R"(,"note":{"a":[1]},"secret":)" + key_list(1) + "}");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*json_write(serialize_key_pair(*extra)), pair_json(0));
  // A retired entry is a list of exactly a name and a key pair, so an object, a lone name and a
  // list of three are each refused.
  for (const std::string& retired :
       std::vector<std::string>{R"({"a":1})", R"(["me"])", R"(["me",)" + pair_json(0) + R"(,1])"}) {
    EXPECT_FALSE(deserialize_chat_keys(R"({"retired":[)" + retired + "]}")) << retired;
  }
}
