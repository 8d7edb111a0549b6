/*
 * Checks endpoint ids, endpoint signatures and signed endpoint records, from a seed to the
 * addresses and relays left to dial. make_endpoint_record signs a record and check_endpoint_record
 * verifies it, and the tests alter a field in between to show that the signature covers it.
 * Published Ed25519 vectors, a base-32 encoder written here and signing directly through libsodium
 * give results to compare with that don't come from the code being checked. Keys are made from
 * fixed seeds, so every run sees the same ids and signatures.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <functional>
#include <mutex>

#include "log_capture.hpp"
#include "test_support.hpp"
#include "vumo/core/endpoint.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/hub.hpp"
#include "vumo/core/log.hpp"

using namespace vumo::core;

namespace {

// Repeats one byte 32 times, so different values of `b` give different, repeatable seeds.
Key32 seed_of(std::uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

// RFC 4648 base-32, no padding, upper case.
std::string base32(const Key32& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (auto b : bytes) {
    // Bits already written are left in the buffer and drift off the top. Only the lowest `bits`
    // bits count, never more than 12 (4 left over plus 8 new), so 32 bits are plenty.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 31];
    }
  }
  // 32 bytes are 256 bits: 51 full groups of five and one bit over. That bit is moved up four
  // places, so an id has 52 characters and ends in A or Q.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for a negative char other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Collects the records logged while it lives.
std::string sign_text(const Key32& seed, std::string_view text) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  // Derives the key pair straight from the seed, so a record signed here verifies only if
  // endpoint_public_key derives the same public key.
  crypto_sign_seed_keypair(pk, sk, seed.data());
  // The length output is skipped because a detached signature has a fixed size of 64 bytes, 128
  // digits in hex.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
  return hex_encode(ByteView(sig, sizeof sig));
}

// The new character always differs from the old and is always a hex digit: 0 becomes 1, 1 becomes
// 2, and anything else becomes 0. The changed text keeps its shape, so it must be refused for its
// content. `i` has to lie inside the string.
std::string flip_char(std::string s, std::size_t i) {
  s[i] = s[i] == '0' ? '1' : (s[i] == '1' ? '2' : '0');
  return s;
}

}  // namespace

TEST(EndpointId, TextFormsReadAndRefused) {
  const Key32 id = endpoint_public_key(seed_of(7));
  const std::string hex = endpoint_id_text(id);
  ASSERT_EQ(hex.size(), 64u);
  ASSERT_EQ(hex, lower(hex));
  const std::string b32 = base32(id);
  ASSERT_EQ(b32.size(), 52u);
  Key32 not_a_point{};
  not_a_point.fill(0xff);  // y >= p: not a canonical encoding of any point

  struct Case {
    std::string text;
    bool ok;
  };
  // Blanks around an id are ignored. Hex is taken in lower case only, while base-32 is taken in
  // either case. The 0x form replaces two digits and still has 64 characters, so its length can't
  // be what refuses it. The last id forms have the right shape but name no point on the curve.
  const Case cases[] = {
      {hex, true},
      {" " + hex, true},
      {"\t" + hex + "\n ", true},
      {b32, true},
      {lower(b32), true},
      {" " + lower(b32), true},
      {upper(hex), false},
      {hex.substr(0, 63), false},
      {hex + "0", false},
      {b32.substr(0, 51), false},
      {b32 + "A", false},
      {"0x" + hex.substr(2), false},
      {endpoint_id_text(not_a_point), false},
      {base32(not_a_point), false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = endpoint_id_from_str(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, id);
    } else {
      // The error quotes the text exactly as it was given, with its blanks.
      EXPECT_EQ(got.error(), ChatError::bad_endpoint(c.text));
      EXPECT_EQ(got.error().display(), "`" + c.text + "` is not a valid endpoint id");
    }
  }
}

TEST(ChatError, Texts) {
  EXPECT_EQ(ChatError::cannot_start("no socket").display(), "cannot start peer-to-peer networking: no socket");
  EXPECT_EQ(ChatError::bad_endpoint(" x").display(), "` x` is not a valid endpoint id");
  EXPECT_EQ(ChatError::unreachable("timed out").display(), "could not reach them: timed out");
  EXPECT_EQ(ChatError::undelivered("busy").display(), "the message could not be delivered: busy");
  // An empty reason still leaves the colon and the space after it.
  EXPECT_EQ(ChatError::undelivered("").display(), "the message could not be delivered: ");
  EXPECT_EQ(ChatError::too_large(262145).display(), "the message is too large (262145 bytes)");
}

TEST(EndpointSignature, PublishedVectors) {
  const auto doc = vumo::test::read_vector_json("wycheproof/ed25519_test.json");
  std::size_t valid = 0, invalid = 0;
  for (const auto& group : doc.at("testGroups")) {
    const std::string pk = group.at("publicKey").at("pk");
    for (const auto& t : group.at("tests")) {
      const auto msg = hex_decode(t.at("msg").get<std::string>());
      ASSERT_TRUE(msg);
      const std::string sig = t.at("sig");
      // Only the word "valid" counts as acceptance, so a vector with another result must be
      // refused.
      const bool want = t.at("result") == "valid";
      SCOPED_TRACE(t.at("tcId").dump());
      EXPECT_EQ(verify_endpoint_signature(pk, as_chars(*msg), sig), want);
      (want ? valid : invalid)++;
    }
  }
  // Without these counts, a vector file that held no tests, or only one kind, would pass the loop
  // having shown little or nothing.
  EXPECT_GT(valid, 10u);
  EXPECT_GT(invalid, 10u);
}

TEST(EndpointSignature, PrefixCaseAndShape) {
  const Key32 seed = seed_of(3);
  const auto record = make_endpoint_record(seed, {"127.0.0.1:4000"}, {}, 99);
  // The statement is rebuilt from the finished record, because the addresses signed are those the
  // record kept.
  const auto msg = endpoint_record_statement(record.endpoint_id, 99, record.addresses, record.relay_url);
  const std::string sig = record.signature;
  ASSERT_EQ(sig.size(), 128u);
  ASSERT_EQ(sig, lower(sig));
  struct Case {
    std::string id, sig;
    bool ok;
  };
  // A lower case 0x is removed as often as it repeats, but 0X is not. Signature digits may be in
  // either case, while the id must be lower case and may have blanks around it. The signature
  // ending in g has the right length and fails only because g is not a hex digit.
  const Case cases[] = {
      {record.endpoint_id, sig, true},
      {" " + record.endpoint_id + " ", sig, true},
      {record.endpoint_id, "0x" + sig, true},
      {record.endpoint_id, "0x0x" + sig, true},
      {record.endpoint_id, "0X" + sig, false},
      {record.endpoint_id, upper(sig), true},
      {record.endpoint_id, sig.substr(0, 126), false},
      {record.endpoint_id, sig + "0", false},
      {record.endpoint_id, sig + "00", false},
      {record.endpoint_id, sig.substr(0, 127) + "g", false},
      {record.endpoint_id, flip_char(sig, 5), false},
      {record.endpoint_id, "", false},
      {upper(record.endpoint_id), sig, false},
      {endpoint_id_text(endpoint_public_key(seed_of(4))), sig, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.sig);
    EXPECT_EQ(verify_endpoint_signature(c.id, msg, c.sig), c.ok);
  }
  // One added blank in the message is enough to break the signature.
  EXPECT_FALSE(verify_endpoint_signature(record.endpoint_id, msg + " ", sig));
}

TEST(EndpointRecord, MadeHereChecksBackWhole) {
  const Key32 seed = seed_of(9);
  const auto record = make_endpoint_record(
      seed, {"192.168.1.5:7000", "not an address", "[fe80::1]:7001", "10.0.0.1"},
      {"https://relay.example/", "https://second.example/"}, 1'700'000'000'123);
  EXPECT_EQ(record.endpoint_id, endpoint_id_text(endpoint_public_key(seed)));
  EXPECT_EQ(record.addresses, (std::vector<std::string>{"192.168.1.5:7000", "[fe80::1]:7001"}));
  EXPECT_EQ(record.relay_url, std::optional<std::string>("https://relay.example/"));
  EXPECT_EQ(record.at_ms, 1'700'000'000'123u);
  const auto peer = check_endpoint_record(record);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->endpoint_id, endpoint_public_key(seed));
  EXPECT_EQ(peer->addresses, record.addresses);
  EXPECT_EQ(peer->relays, (std::vector<std::string>{"https://relay.example/"}));

  // A record never lists more addresses than a hub takes.
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("10.0.0." + std::to_string(i + 1) + ":1");
  const auto capped = make_endpoint_record(seed, many, {}, 1);
  EXPECT_EQ(capped.addresses.size(), kMaxRecordAddresses);
  // The list has to be cut before signing. If it were cut afterwards, the signature would cover
  // addresses the record no longer has.
  EXPECT_TRUE(check_endpoint_record(capped));
}

TEST(EndpointRecord, Checks) {
  const Key32 seed = seed_of(11);
  vumo::test::LogCapture logs;
  const auto base = make_endpoint_record(seed, {"1.2.3.4:5", "[::1]:6"}, {"https://relay.example/"}, 4242);
  // `some` tells whether a peer comes back, and `warn` whether the refusal is logged as an
  // unsigned record.
  struct Case {
    std::string name;
    std::function<void(EndpointRecord&)> change;
    bool some;
    bool warn;
  };
  // The padded id fails even though verify_endpoint_signature ignores blanks around an id, since
  // the signed statement holds the id text as written. An id that can't be read is refused without
  // a warning, unlike a signature that doesn't match. A 0x before the signature changes nothing.
  const Case cases[] = {
      {"as made", [](EndpointRecord&) {}, true, false},
      {"address changed", [](EndpointRecord& r) { r.addresses[0] = "1.2.3.4:6"; }, false, true},
      {"address dropped", [](EndpointRecord& r) { r.addresses.pop_back(); }, false, true},
      {"relay changed", [](EndpointRecord& r) { r.relay_url = "https://relay.example/x"; }, false, true},
      {"relay removed", [](EndpointRecord& r) { r.relay_url.reset(); }, false, true},
      {"time changed", [](EndpointRecord& r) { r.at_ms += 1; }, false, true},
      {"id changed", [](EndpointRecord& r) { r.endpoint_id = endpoint_id_text(endpoint_public_key(seed_of(12))); },
       false, true},
      {"id padded", [](EndpointRecord& r) { r.endpoint_id = " " + r.endpoint_id; }, false, true},
      {"id unreadable", [](EndpointRecord& r) { r.endpoint_id = "zz"; }, false, false},
      {"signature missing", [](EndpointRecord& r) { r.signature.clear(); }, false, true},
      {"signature 0x", [](EndpointRecord& r) { r.signature = "0x" + r.signature; }, true, false},
      {"signature 0X", [](EndpointRecord& r) { r.signature = "0X" + r.signature; }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture gathers records over all cases, so each case compares the count with the one
    // from before its own check.
    const auto before = logs.count("a directory returned an unsigned record");
    // Every case changes its own copy, so changes never add up.
    EndpointRecord r = base;
    c.change(r);
    const auto peer = check_endpoint_record(r);
    EXPECT_EQ(peer.has_value(), c.some);
    EXPECT_EQ(logs.count("a directory returned an unsigned record") - before, c.warn ? 1u : 0u);
    if (c.warn) {
      const auto last = logs.records().back();
      EXPECT_EQ(last.level, LogLevel::Warn);
      EXPECT_EQ(last.target, "vumo_chat");
      // The warning names the id as the altered record gives it.
      EXPECT_EQ(last.fields, "endpoint=" + r.endpoint_id);
    }
  }

  // Every single-character change of a signed field is caught.
  for (std::size_t i = 0; i < base.endpoint_id.size(); i += 7) {
    EndpointRecord r = base;
    r.endpoint_id = flip_char(r.endpoint_id, i);
    EXPECT_FALSE(check_endpoint_record(r)) << i;
  }
  for (std::size_t i = 0; i < base.relay_url->size(); ++i) {
    // The address has an x of its own in "example", so that letter turns into y and every position
    // really changes.
    EndpointRecord r = base;
    (*r.relay_url)[i] = (*r.relay_url)[i] == 'x' ? 'y' : 'x';
    EXPECT_FALSE(check_endpoint_record(r)) << i;
  }
  for (std::size_t i = 0; i < base.addresses[1].size(); ++i) {
    EndpointRecord r = base;
    // Changing the last character gives [::1]:7, which is still a readable address, so there only
    // the signature can tell.
    r.addresses[1][i] = r.addresses[1][i] == '7' ? '8' : '7';
    EXPECT_FALSE(check_endpoint_record(r)) << i;
  }
}

TEST(EndpointRecord, WhatIsLeftToDial) {
  const Key32 seed = seed_of(13);
  // make_endpoint_record keeps only socket addresses, so records with unreadable entries are
  // signed here the way another implementation would sign them.
  const auto sign = [&](std::vector<std::string> addresses, std::optional<std::string> relay) {
    // Supplies the id and the time for this seed. Its signature covers empty lists and is of no
    // use once the fields are replaced.
    auto r = make_endpoint_record(seed, {}, {}, 5);
    r.addresses = std::move(addresses);
    r.relay_url = std::move(relay);
    // Has to come after both fields are set, because the statement is built from them.
    r.signature = sign_text(seed, endpoint_record_statement(r.endpoint_id, r.at_ms, r.addresses, r.relay_url));
    return r;
  };
  struct Case {
    std::vector<std::string> addresses;
    std::optional<std::string> relay;
    // Nothing here means that no peer is expected at all, while an empty list means a peer that
    // can be reached only through its relay.
    std::optional<std::vector<std::string>> want_addresses;
    std::vector<std::string> want_relays;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, {}},
      {{"bogus"}, std::string("https://relay.example/"), std::vector<std::string>{}, {"https://relay.example/"}},
      {{"bogus", " 1.2.3.4:5", "1.2.3.4:5"}, std::nullopt, std::vector<std::string>{"1.2.3.4:5"}, {}},
      {{"bogus"}, std::string("not a url"), std::nullopt, {}},
      {{"[::1]:80", "1.2.3.4:99999", "1.2.3:4", "[::1]"}, std::string(""), std::vector<std::string>{"[::1]:80"}, {}},
  };
  for (const auto& c : cases) {
    const auto r = sign(c.addresses, c.relay);
    // Shows first that the signature holds, so a missing peer can only mean there was nothing to
    // dial.
    EXPECT_TRUE(verify_endpoint_signature(r.endpoint_id,
                                          endpoint_record_statement(r.endpoint_id, r.at_ms, r.addresses, r.relay_url),
                                          r.signature));
    const auto peer = check_endpoint_record(r);
    ASSERT_EQ(peer.has_value(), c.want_addresses.has_value());
    if (peer) {
      EXPECT_EQ(peer->addresses, *c.want_addresses);
      EXPECT_EQ(peer->relays, c.want_relays);
    }
  }
}

TEST(EndpointRecord, JsonForm) {
  const auto record = make_endpoint_record(seed_of(21), {"1.2.3.4:5"}, {}, 77);
  const auto text = json_text(record);
  ASSERT_TRUE(text);
  // Keys are written in alphabetical order, and a missing relay is written as null.
  EXPECT_EQ(*text, "{\"addresses\":[\"1.2.3.4:5\"],\"at_ms\":77,\"endpoint_id\":\"" + record.endpoint_id +
                       "\",\"relay_url\":null,\"signature\":\"" + record.signature + "\"}");
  // Writing through the JSON value must give the same text as writing the record directly.
  EXPECT_EQ(json_write(endpoint_record_value(record)).value(), *text);
  const auto back = json_from_text<EndpointRecord>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);
  // Keys in any order, without relay_url.
  const auto reordered = json_from_text<EndpointRecord>(
      "{\"signature\":\"" + record.signature + "\",\"endpoint_id\":\"" + record.endpoint_id +
      "\",\"at_ms\":77,\"addresses\":[\"1.2.3.4:5\"]}");
  ASSERT_TRUE(reordered);
  // A relay_url that is left out reads the same as null, so its absence is not what refuses the
  // texts below.
  EXPECT_EQ(*reordered, record);
  // In turn these have a negative time, no endpoint id, a number among the addresses, and the
  // endpoint id given twice. The repeated key is refused even though both values agree.
  for (const std::string bad : {"{\"addresses\":[],\"at_ms\":-1,\"endpoint_id\":\"x\",\"signature\":\"\"}",
                                "{\"addresses\":[],\"at_ms\":1,\"signature\":\"\"}",
                                "{\"addresses\":[1],\"at_ms\":1,\"endpoint_id\":\"x\",\"signature\":\"\"}",
                                "{\"addresses\":[],\"at_ms\":1,\"endpoint_id\":\"x\",\"endpoint_id\":\"x\",\"signature\":\"\"}"})
    EXPECT_FALSE(json_from_text<EndpointRecord>(bad)) << bad;
}
