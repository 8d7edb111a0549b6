// Readers and writers of the node's records, without a node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include <fmt/format.h>

#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/rpc/name_records.hpp"
#include "vumo/rpc/node_records.hpp"

namespace vumo::rpc {
namespace {

// The parsed value is taken without a check, so text must be valid JSON; the malformed inputs in
// these tests are wrong in shape, never in syntax.
Value record_json(std::string_view text) { return core::json_parse_value(text).value(); }

// Sixty-four lower-case digits, so 32 bytes. The lower case matters: expected texts are built from
// this string and compared with what hex_encode_32 writes back.
const std::string kRecordHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return s;
}

core::Hash32 record_hash_of(const std::string& hex) { return core::parse_hex32(hex).value(); }

// Gives the other form a commitment may take in JSON, an array of decimal byte values. For
// kRecordHex, whose bytes begin 00 11 22, the text begins [0,17,34.
std::string list_of_bytes(const std::string& hex) {
  std::string out = "[";
  const auto h = record_hash_of(hex);
  // The comma goes in front of each element but the first, so no trailing comma is left to make
  // the JSON invalid.
  for (std::size_t i = 0; i < h.size(); ++i) out += (i ? "," : "") + std::to_string(h[i]);
  return out + "]";
}

// "ok" and the fields read, or the reader's failure text.
std::string read_record(std::string_view json) {
  // Flattens the outcome to one line, so that a table row can expect either a success or an exact
  // error text. The order of the fields is fixed here and not by the JSON: a record that gives
  // signing_pubkey before encryption_pubkey still prints enc before sig.
  auto r = deserialize_bitname_data(record_json(json));
  if (!r) return r.error().display();
  // A field is printed only when present, so a row that expects just "ok seq=7" also proves that
  // the other five are absent.
  const auto& d = r->data;
  std::string out = "ok seq=" + r->seq_id;
  if (d.commitment) out += " c=" + core::hex_encode_32(*d.commitment);
  if (d.socket_addr_v4) out += " v4=" + d.socket_addr_v4->text();
  if (d.socket_addr_v6) out += " v6=" + d.socket_addr_v6->text();
  if (d.encryption_pubkey) out += " enc=" + *d.encryption_pubkey;
  if (d.signing_pubkey) out += " sig=" + *d.signing_pubkey;
  // Tests presence and not the amount, so a fee of zero still prints as fee=0.
  if (d.paymail_fee_sats) out += " fee=" + std::to_string(*d.paymail_fee_sats);
  return out;
}

// Null and a missing key mean the same for the optional fields, while seq_id is required and must
// be a string. Unknown keys are ignored and key names are case-sensitive, so "Signing_pubkey" sets
// nothing.
TEST(NameRecords, ReadBitNameDataWithItsTolerances) {
  const std::string c = " c=" + kRecordHex;
  // A commitment of the wrong shape, such as a number or a list of three bytes, fails with the
  // untagged enum text. A string has an accepted shape, so "abc" gets as far as the hex parser and
  // fails with that parser's message. Spaces around the hash, a 0x prefix and upper-case digits
  // are accepted.
  const struct {
    std::string json;
    std::string expected;
  } cases[] = {
      {R"({"seq_id":"7"})", "ok seq=7"},
      {R"({"seq_id":"7","commitment":null,"socket_addr_v4":null,"paymail_fee_sats":null})", "ok seq=7"},
      {R"({"seq_id":"1","commitment":")" + kRecordHex + R"("})", "ok seq=1" + c},
      {R"({"seq_id":"1","commitment":"0x)" + kRecordHex + R"("})", "ok seq=1" + c},
      {R"({"seq_id":"1","commitment":" )" + upper(kRecordHex) + R"( "})", "ok seq=1" + c},
      {R"({"seq_id":"1","commitment":)" + list_of_bytes(kRecordHex) + "}", "ok seq=1" + c},
      {R"({"seq_id":"1","commitment":[1,2,3]})", "data did not match any variant of untagged enum Wire"},
      {R"({"seq_id":"1","commitment":5})", "data did not match any variant of untagged enum Wire"},
      {R"({"seq_id":"1","commitment":"abc"})", "expected 64 hex characters, got `abc`"},
      {R"({"seq_id":"2","socket_addr_v4":"10.0.0.1:4000","socket_addr_v6":"[::1]:5"})",
       "ok seq=2 v4=10.0.0.1:4000 v6=[::1]:5"},
      {R"({"seq_id":"2","socket_addr_v6":"[fe80::1%3]:80"})", "ok seq=2 v6=[fe80::1%3]:80"},
      {R"({"seq_id":"2","socket_addr_v4":"10.0.0.1"})", "invalid IPv4 socket address syntax"},
      {R"({"seq_id":"2","socket_addr_v6":"::1:5"})", "invalid socket address syntax"},
      {R"({"seq_id":"3","paymail_fee_sats":0,"name":"ignored","Signing_pubkey":"x"})", "ok seq=3 fee=0"},
      {R"({"seq_id":"3","paymail_fee_sats":18446744073709551615})", "ok seq=3 fee=18446744073709551615"},
      {R"({"seq_id":"3","paymail_fee_sats":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"seq_id":"3","signing_pubkey":"bn-svk1x","encryption_pubkey":"bn-enc1y"})",
       "ok seq=3 enc=bn-enc1y sig=bn-svk1x"},
      {R"({"commitment":null,"socket_addr_v4":null,"socket_addr_v6":null,"encryption_pubkey":null,"signing_pubkey":null,"paymail_fee_sats":null})",
       "missing field `seq_id`"},
      {R"({"seq_id":7})", "invalid type: integer `7`, expected a string"},
      {R"(["7"])", "invalid type: sequence, expected struct BitNameData"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    EXPECT_EQ(read_record(tc.json), tc.expected);
  }
}

TEST(NameRecords, ReadTheNameListEntryByEntry) {
  // Both entries carry the same hash, once with the 0x prefix and once without; the differing
  // seq_id values tell them apart in the checks below.
  auto ok = value_to_bitname_entry(record_json(R"([["0x)" + kRecordHex + R"(",{"seq_id":"1"}],[")" + kRecordHex + R"(",{"seq_id":"2"}]])"));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  ASSERT_EQ(ok->size(), 2u);  // a repeated hash stays repeated
  EXPECT_EQ((*ok)[0].hash, record_hash_of(kRecordHex));
  EXPECT_EQ((*ok)[1].data.seq_id, "2");
  EXPECT_TRUE(value_to_bitname_entry(record_json("[]"))->empty());

  // One bad entry fails the whole list. In the row with only "x", the length is reported although
  // "x" is no hash either. The substr(1) row drops one digit, which leaves 63, and the message
  // quotes the text as given.
  const struct {
    std::string json;
    std::string expected;
  } bad[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {R"([{"seq_id":"1"}])", "invalid type: map, expected a tuple of size 2"},
      {R"([["x"]])", "invalid length 1, expected a tuple of size 2"},
      {R"([[")" + kRecordHex + R"(",{"seq_id":"1"},3]])", "invalid length 3, expected fewer elements in array"},
      {R"([[5,{"seq_id":"1"}]])", "invalid type: integer `5`, expected a string"},
      {R"([[")" + kRecordHex.substr(1) + R"(",{"seq_id":"1"}]])", "expected 64 hex characters, got `" + kRecordHex.substr(1) + "`"},
  };
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.json);
    auto r = value_to_bitname_entry(record_json(tc.json));
    // Must stop the test on a success, because the next line reads the error.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), tc.expected);
  }
}

// No data at all is written as null, whereas a record with nothing set is written as an object
// with all six keys, each null. The exact text is compared, so a change in key order fails here
// too.
TEST(NameRecords, WriteRegistrationDataAndUpdatesInKeyOrder) {
  EXPECT_EQ(serialize_bitname_data(std::nullopt), Value(nullptr));
  EXPECT_EQ(core::json_write(serialize_bitname_data(MutableBitNameData{})).value(),
            R"({"commitment":null,"encryption_pubkey":null,"paymail_fee_sats":null,"signing_pubkey":null,)"
            R"("socket_addr_v4":null,"socket_addr_v6":null})");
  MutableBitNameData full;
  // Only the first byte is set, so the expected list, 255 followed by 31 zeros, also pins the byte
  // order.
  full.commitment = core::Hash32{};
  full.commitment->at(0) = 255;
  full.socket_addr_v4 = SocketAddrV4::parse("1.2.3.4:5");
  full.socket_addr_v6 = SocketAddrV6::parse("[2001:db8::1]:443");
  full.signing_pubkey = "bn-svk1s";
  full.paymail_fee_sats = 9;
  EXPECT_EQ(core::json_write(serialize_bitname_data(full)).value(),
            R"({"commitment":[255,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
            R"("encryption_pubkey":null,"paymail_fee_sats":9,"signing_pubkey":"bn-svk1s",)"
            R"("socket_addr_v4":"1.2.3.4:5","socket_addr_v6":"[2001:db8::1]:443"})");

  // An update differs from registration data in that a field left alone is written as "Retain" and
  // not as null. A new value is wrapped, as in {"Set":5}.
  BitNameUpdate price;
  price.paymail_fee_sats = Update<std::uint64_t>::set(5);
  EXPECT_EQ(core::json_write(serialize_bitname_update(price)).value(),
            R"({"commitment":"Retain","encryption_pubkey":"Retain","paymail_fee_sats":{"Set":5},)"
            R"("signing_pubkey":"Retain","socket_addr_v4":"Retain","socket_addr_v6":"Retain"})");
  BitNameUpdate profile;
  // The hash is set from hex but must come out under "Set" as a list of byte numbers, which is why
  // the check compares it with list_of_bytes.
  profile.commitment = Update<core::Hash32>::set(record_hash_of(kRecordHex));
  profile.socket_addr_v4 = Update<SocketAddrV4>::set(*SocketAddrV4::parse("127.0.0.1:9"));
  profile.signing_pubkey = Update<std::string>::del();
  const Value v = serialize_bitname_update(profile);
  EXPECT_EQ(v["commitment"]["Set"], record_json(list_of_bytes(kRecordHex)));
  EXPECT_EQ(v["socket_addr_v4"], (Value{{"Set", "127.0.0.1:9"}}));
  EXPECT_EQ(v["signing_pubkey"], "Delete");
}

TEST(NameRecords, SocketAddressesRoundTripTheirTexts) {
  // The parse results are dereferenced unchecked here, so these texts must be valid. The first two
  // are the lowest and highest address and port.
  for (const char* text : {"0.0.0.0:0", "255.255.255.255:65535", "10.1.2.3:6002"})
    EXPECT_EQ(SocketAddrV4::parse(text)->text(), text);
  // The scope after % and the dotted tail of an IPv4-mapped address must both survive the round
  // trip.
  for (const char* text : {"[::1]:1", "[2001:db8::8:800:200c:417a]:8080", "[fe80::1%7]:22", "[::ffff:1.2.3.4]:80"})
    EXPECT_EQ(SocketAddrV6::parse(text)->text(), text);
  // In order: no port, three octets, an octet with a leading zero, a port one above 65535, an
  // empty port, a signed port and a leading space.
  for (const char* text : {"1.2.3.4", "1.2.3:4", "01.2.3.4:5", "1.2.3.4:65536", "1.2.3.4:", "1.2.3.4:+5", " 1.2.3.4:5"})
    EXPECT_FALSE(SocketAddrV4::parse(text)) << text;
  // Brackets and a port after a colon are both required. A scope must be a number, so an empty one
  // and "x" fail, and a plain IPv4 address inside the brackets is refused.
  for (const char* text : {"::1:5", "[::1]", "[::1]5", "[::1%]:5", "[::1%x]:5", "[1.2.3.4]:5", "[::1]:99999"})
    EXPECT_FALSE(SocketAddrV6::parse(text)) << text;
}

// Null means there is no information, while an empty object or array is a record with defaults: no
// confirmations, a fee of 0 and no txin. A record may also be an array in field order, so
// [3,1,["bh",7]] reads as confirmations, fee and txin.
TEST(NodeRecords, ReadTransactionInformation) {
  // The limits are exact: 4294967295 fits u32 and one more fails. A missing fee_sats becomes 0,
  // but an explicit null is an error. Inside txin both fields are required, in either form.
  const struct {
    const char* json;
    std::string expected;
  } cases[] = {
      {"null", "none"},
      {"{}", "conf=- fee=0 txin=-"},
      {"[]", "conf=- fee=0 txin=-"},
      {R"({"confirmations":null,"fee_sats":250,"txin":null})", "conf=- fee=250 txin=-"},
      {R"({"confirmations":4294967295,"fee_sats":18446744073709551615,"txin":{"block_hash":"bh","idx":7},"x":[1]})",
       "conf=4294967295 fee=18446744073709551615 txin=bh/7"},
      {R"([3,1,["bh",7]])", "conf=3 fee=1 txin=bh/7"},
      {R"({"confirmations":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"confirmations":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"confirmations":3.5})", "invalid type: floating point `3.5`, expected u32"},
      {R"({"fee_sats":null})", "invalid type: null, expected u64"},
      {R"({"txin":{"block_hash":"bh"}})", "missing field `idx`"},
      {R"({"txin":{}})", "missing field `block_hash`"},
      {R"({"txin":["bh"]})", "invalid length 1, expected struct TxIn with 2 elements"},
      {R"({"txin":{"block_hash":5,"idx":1}})", "invalid type: integer `5`, expected a string"},
      {R"([1,2,null,4])", "invalid length 4, expected fewer elements in array"},
      {R"("5")", "invalid type: string \"5\", expected struct TxInfo"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto r = value_to_tx_info(record_json(tc.json));
    std::string got;
    if (!r) {
      got = r.error().display();
    } else if (!*r) {
      got = "none";
    } else {
      // Two layers come off: the first is the result of reading, the second is whether the node
      // had a record at all.
      const TxInfo& t = **r;
      got = fmt::format("conf={} fee={} txin={}", t.confirmations ? std::to_string(*t.confirmations) : "-", t.fee_sats,
                        t.txin ? t.txin->block_hash + "/" + std::to_string(t.txin->idx) : "-");
    }
    EXPECT_EQ(got, tc.expected);
  }
}

TEST(NodeRecords, PeersBalancesAndSpentOutputs) {
  // An unfamiliar status becomes "Unknown" without failing the list, and matching is
  // case-sensitive, so "connected" is unknown too. The second peer uses the array form and the
  // {"Connected":null} form of a status.
  auto peers = deserialize_peer(record_json(R"([{"address":"a","status":"Nope","x":1},["b",{"Connected":null}],{"address":"c","status":"connected"}])"));
  ASSERT_TRUE(peers.has_value()) << peers.error().display();
  EXPECT_EQ(serialize_peers(*peers),
            R"([{"address":"a","status":"Unknown"},{"address":"b","status":"Connected"},{"address":"c","status":"Unknown"}])");
  // The tolerance covers unfamiliar status names only; a non-string address, a third array
  // element, a status carrying a value and an empty status object all fail.
  for (const char* bad : {R"([{"address":1,"status":"Connected"}])", R"([["a","Connected",3]])",
                          R"([{"address":"a","status":{"Connected":true}}])", R"([{"address":"a","status":{}}])"})
    EXPECT_FALSE(deserialize_peer(record_json(bad)).has_value()) << bad;

  // The largest u64 must pass through reading and writing unchanged. The writer puts total_sats
  // first, so this text is not in alphabetical key order.
  auto b = deserialize_balance(record_json(R"({"total_sats":18446744073709551615,"available_sats":3,"extra":true})"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(serialize_balance(*b), R"({"total_sats":18446744073709551615,"available_sats":3})");
  EXPECT_EQ(deserialize_balance(record_json("[1,2]"))->available_sats, 2u);
  EXPECT_EQ(deserialize_balance(record_json(R"({"total_sats":1,"available_sats":-1})")).error().display(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(deserialize_balance(record_json(R"({"total_sats":1,"available_sats":1.5})")).error().display(),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(deserialize_balance(record_json(R"({"total_sats":1})")).error().display(), "missing field `available_sats`");

  // Outpoint and output are kept as whatever JSON they held, so a number and a null are accepted.
  // The two keys, or exactly two array elements, are still required.
  auto spent = deserialize_spent_output(record_json(R"([{"outpoint":"p","output":{"a":1}},[5,null]])"));
  ASSERT_TRUE(spent.has_value());
  EXPECT_EQ((*spent)[0].outpoint, "p");
  EXPECT_EQ((*spent)[1].outpoint, 5);
  EXPECT_TRUE((*spent)[1].output.is_null());
  EXPECT_EQ(deserialize_spent_output(record_json(R"([{}])")).error().display(), "missing field `outpoint`");
  EXPECT_FALSE(deserialize_spent_output(record_json(R"([[1]])")).has_value());
  EXPECT_FALSE(deserialize_spent_output(record_json(R"([[1,2,3]])")).has_value());
  EXPECT_FALSE(deserialize_spent_output(record_json("null")).has_value());
}

TEST(ActivityHelpers, BitNameOutputsAndSequenceKeys) {
  // Only A and F qualify. B holds a number, C a string that is no hash, D has other keys and E is
  // a bare string; these are passed over without an error. F shows that spaces and a 0x prefix are
  // tolerated.
  const std::vector<FilledOutput> outputs = {
      {"A", record_json(R"({"BitName":")" + kRecordHex + R"("})"), "memo"},
      {"B", record_json(R"({"BitName":5})"), std::nullopt},
      {"C", record_json(R"({"BitName":"abc"})"), std::nullopt},
      {"D", record_json(R"({"BitNameReservation":["t","c"],"BitcoinSats":5})"), std::nullopt},
      {"E", record_json(R"("BitName")"), std::nullopt},
      {"F", record_json(R"({"BitName":" 0x)" + kRecordHex + R"( "})"), std::nullopt},
  };
  const auto hits = bitname_outputs(outputs);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (std::pair<std::string, core::Hash32>("A", record_hash_of(kRecordHex))));
  EXPECT_EQ(hits[1].first, "F");
  EXPECT_TRUE(bitname_outputs({}).empty());

  // The key is the leading number, with an optional plus sign, ending at the text's end or at a
  // separator such as - . or :, so "42-7" gives 42.
  for (const char* id : {"42", "+42", "42-7", "42.1", "42:3"}) EXPECT_EQ(seq_id_order_key(id), 42u) << id;
  EXPECT_EQ(seq_id_order_key("18446744073709551615"), UINT64_MAX);
  // These have no leading number, a character that is no separator ("4x2"), a second sign, or a
  // value one above the u64 maximum, which is refused and not wrapped.
  for (const char* id : {"", "-42", ":5", "+", "4x2", "18446744073709551616", "++1"})
    EXPECT_FALSE(seq_id_order_key(id).has_value()) << id;
}

TEST(NodeMethods, PlaintextHexRule) {
  // Only a lower-case 0x is stripped, and positions count from after it: in "0x0\n" the newline is
  // at 1. "0X12" keeps its prefix, so the X is the bad character. Whitespace is not trimmed,
  // unlike for a commitment.
  const struct {
    std::string text;
    std::string expected;  // hex of the bytes, or the fault
  } cases[] = {
      {"68690a", "68690a"},   {"0x68690A", "68690a"}, {"", ""},  {"0x", ""},
      {"0x123", "Odd number of digits"},
      {"0X12", "Invalid character 'X' at position 1"},
      {"1g", "Invalid character 'g' at position 1"},
      {"zz", "Invalid character 'z' at position 0"},
      {"0x0\n", "Invalid character '\\n' at position 1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = decode_plaintext_hex(tc.text);
    EXPECT_EQ(r ? core::hex_encode(*r) : r.error(), tc.expected);
  }
}

}  // namespace
}  // namespace vumo::rpc
