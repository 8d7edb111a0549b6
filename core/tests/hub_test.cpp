/*
 * Pins, byte for byte, the texts the hub functions build and the ids and name hashes taken with
 * BLAKE3. The first test compares whole statements, the second rebuilds ids by hand from the bytes
 * they are hashed over, and the third covers a name given as plain text or as ready hash digits. A
 * changed space, line break or field order shows up here as a different text or id.
 */
#include <gtest/gtest.h>

#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/hub.hpp"

using namespace vumo::core;

TEST(HubStatements, ExactTexts) {
  Hash32 commitment;
  commitment.fill(0xab);
  ASSERT_EQ(hex_encode_32(commitment).substr(0, 4), "abab");
  // The deposit statement carries one hash over text and attachment joined, so the expected value
  // runs `body` and `ATTACH` together without a separator.
  const std::string envelope = blake3_hex(as_bytes("-----BEGIN-----\nbodyATTACH"));
  struct Case {
    std::string got, want;
  };
  // Absent parts keep their line: an empty list leaves `ids: ` with its trailing space, and a
  // missing relay is written `-`. In a post body `\r\n` becomes `\n`, a lone `\r` stays and
  // trailing white space goes, but leading space is kept: `\r\n  x\n` becomes `\n  x`.
  const Case cases[] = {
      {mailbox_fetch_statement("alice", 1700000000123), "vumo mailbox fetch v1\nname: alice\nat: 1700000000123"},
      {mailbox_ack_statement("alice", 5, {"0011", "aabb"}), "vumo mailbox ack v1\nname: alice\nat: 5\nids: 0011,aabb"},
      {mailbox_ack_statement("alice", 5, {}), "vumo mailbox ack v1\nname: alice\nat: 5\nids: "},
      {mailbox_deposit_statement("bob", "alice", 0, "-----BEGIN-----\nbody", std::string("ATTACH")),
       "vumo mailbox deposit v1\nto: bob\nfrom: alice\nat: 0\nenvelope: " + envelope},
      {endpoint_record_statement("ep1", 42, {"1.2.3.4:5", "[::1]:6"}, std::string("https://relay.example/")),
       "vumo endpoint record v1\nendpoint: ep1\nat: 42\naddresses: 1.2.3.4:5,[::1]:6\nrelay: https://relay.example/"},
      {endpoint_record_statement("ep1", 42, {}, std::nullopt),
       "vumo endpoint record v1\nendpoint: ep1\nat: 42\naddresses: \nrelay: -"},
      {channel_post_statement(" News", "Al ice", 7, "line 1\r\nline\r2 \r\n\t \r\n"),
       "vumo channel post v1\nchannel:  News\nauthor: Al ice\nat: 7\n\nline 1\nline\r2"},
      {channel_post_statement("c", "a", 7, "\r\n  x\n"), "vumo channel post v1\nchannel: c\nauthor: a\nat: 7\n\n\n  x"},
      {resolver_publish_statement("alice", commitment),
       "vumo-resolver publish v1\nname: alice\ncommitment: " + hex_encode_32(commitment)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
    EXPECT_FALSE(c.got.ends_with("\n"));
  }
  // The attachment's bytes simply follow the armored text's.
  EXPECT_EQ(mailbox_deposit_statement("b", "a", 1, "XY", std::nullopt),
            mailbox_deposit_statement("b", "a", 1, "X", std::string("Y")));
}

TEST(HubIdentifiers, MailAndPostIds) {
  const std::string id = mail_item_id("armored", 1, std::nullopt);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(id, mail_item_id("armored", 2, std::nullopt));
  // Big-endian time first, then the texts.
  std::string bytes(7, '\0');
  // With the seven zero bytes before it this makes the time 1 as eight bytes.
  bytes += '\x01';
  bytes += "armoredatt";
  EXPECT_EQ(mail_item_id("armored", 1, std::string("att")), blake3_hex(as_bytes(bytes)).substr(0, 32));
  const std::string post = channel_post_id("c", "a", 7, "hello  \r\n");
  EXPECT_EQ(post.size(), 32u);
  // The id hashes the statement, whose body has already lost its trailing white space, so `hello
  // \r\n` and `hello` share an id.
  EXPECT_EQ(post, blake3_hex(as_bytes(channel_post_statement("c", "a", 7, "hello"))).substr(0, 32));
  EXPECT_NE(post, channel_post_id("c", "a", 8, "hello"));
}

TEST(HubIdentifiers, BitnameHashForms) {
  const std::string digits = blake3_hex(as_bytes("alice"));
  std::string upper = digits;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Hash32 alice = blake3_hash(as_bytes("alice"));
  struct Case {
    std::string text;
    std::optional<Hash32> want;
  };
  // The lower-case prefix `hash:` announces digits, which may have blanks around them and a `0x`
  // in front. Bad digits after it give no hash at all, with no fallback to hashing the text.
  // `HASH:` and a leading space are ordinary text and are hashed as they stand.
  const Case cases[] = {
      {"alice", alice},
      {"hash:" + digits, alice},
      {"hash: 0x" + upper + " ", alice},
      {"HASH:" + digits, blake3_hash(as_bytes("HASH:" + digits))},
      {" alice", blake3_hash(as_bytes(" alice"))},
      {"hash:abc", std::nullopt},
      {"hash:", std::nullopt},
      {"hash:0X" + digits, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bitname_hash_text(c.text), c.want) << c.text;
  EXPECT_EQ(hash_label(alice), "hash:" + digits);
  EXPECT_EQ(bitname_hash_text(hash_label(alice)), alice);
}
