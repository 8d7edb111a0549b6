/*
 * Feeds literal JSON, hand-built errors and address strings to the RPC layer's readers and
 * compares what comes back, including the exact wording of failures. Most tests are tables: each
 * row's input goes through a reader, success or failure is flattened into one string, and that
 * string is matched with the expected one. A change to a message therefore fails here even when
 * the accept or refuse decision stays the same. The tests share no mutable state and can run in
 * any order; they have only the small parsing and formatting helpers and the row type in common.
 */
#include <gtest/gtest.h>

#include "vumo/core/hex.hpp"
#include "vumo/core/json_record.hpp"
#include "vumo/rpc/address.hpp"
#include "vumo/rpc/conversions.hpp"
#include "vumo/rpc/error.hpp"
#include "vumo/rpc/node_records.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::rpc {
namespace {

// For well-formed literals only: value() is called without a check, so a typo in a test's JSON
// raises an exception there instead of giving a failed comparison.
Value parse(std::string_view text) { return core::json_parse_value(text).value(); }

// Runs a conversion as a call's result reading does and gives the outcome's text.
template <class Reader>
std::string outcome(std::string_view method, std::string_view json, Reader read) {
  // The method name is passed along because read_result puts it in front of the reader's own
  // message, as in "`getblockcount` returned an unexpected shape: ...". A null that the reader
  // refuses gets the separate wording "returned null".
  auto r = read_result(method, parse(json), read);
  if (!r) return r.error().display();
  // The choice is made at compile time, so for a reader that yields Ok the JSON-writing branch is
  // discarded and Ok needs no conversion to Value. Success then reads just "ok", while a u64 of 3
  // reads "ok 3".
  if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, Ok>)
    return "ok";
  else
    return "ok " + core::json_write(Value(*r)).value();
}

// One row: the JSON text to read, and the full text expected whether the read succeeds or fails.
struct ConversionCase {
  const char* json;
  const char* expected;
};

// Integer rows sit on the limits: 4294967295 is the largest u32 and passes, one more is refused as
// an invalid value. A number of the wrong sort, such as 2.5 for u64, is an invalid type instead.
TEST(Conversions, ResultReadersAcceptAndRefuseAsTheirTypesSay) {
  const struct {
    const char* name;
    // Readers return different types, so each is wrapped in a function from text to text; that
    // lets one table hold them all.
    std::function<std::string(std::string_view)> run;
    std::vector<ConversionCase> cases;
  } tables[] = {
      {"verify_signature", [](std::string_view j) { return outcome("verify_signature", j, value_as_bool); },
       {{"true", "ok true"},
        {R"("true")", "`verify_signature` returned an unexpected shape: invalid type: string \"true\", expected a boolean"},
        {"null", "`verify_signature` returned null: invalid type: null, expected a boolean"}}},
      {"get_new_address", [](std::string_view j) { return outcome("get_new_address", j, value_as_string); },
       {{R"("addr")", R"(ok "addr")"},
        {"5", "`get_new_address` returned an unexpected shape: invalid type: integer `5`, expected a string"},
        {"null", "`get_new_address` returned null: invalid type: null, expected a string"}}},
      {"get_best_mainchain_block_hash",
       [](std::string_view j) {
         // Handled apart from outcome() because an optional result has to show absence: null is a
         // success here and prints "ok none", whereas the plain string reader refuses null. A
         // present string is printed without JSON quotes.
         auto r = read_result("get_best_mainchain_block_hash", parse(j), value_as_opt_string);
         if (!r) return r.error().display();
         return *r ? "ok " + **r : std::string("ok none");
       },
       {{"null", "ok none"},
        {R"("ab")", "ok ab"},
        {"[]", "`get_best_mainchain_block_hash` returned an unexpected shape: invalid type: sequence, expected a string"}}},
      {"vumo_mailbox_ack", [](std::string_view j) { return outcome("vumo_mailbox_ack", j, value_as_u64); },
       {{"3", "ok 3"},
        {"18446744073709551615", "ok 18446744073709551615"},
        {"-1", "`vumo_mailbox_ack` returned an unexpected shape: invalid value: integer `-1`, expected u64"},
        {"2.5", "`vumo_mailbox_ack` returned an unexpected shape: invalid type: floating point `2.5`, expected u64"}}},
      {"getblockcount", [](std::string_view j) { return outcome("getblockcount", j, value_as_u32); },
       {{"4294967295", "ok 4294967295"},
        {"4294967296", "`getblockcount` returned an unexpected shape: invalid value: integer `4294967296`, expected u32"}}},
      {"set_seed_from_mnemonic", [](std::string_view j) { return outcome("set_seed_from_mnemonic", j, value_as_unit); },
       {{"null", "ok"},
        {"{}", "`set_seed_from_mnemonic` returned an unexpected shape: invalid type: map, expected unit"}}},
      {"mine", [](std::string_view j) { return outcome("mine", j, value_as_call_result); },
       {{"null", "ok null"}, {R"({"b":1,"a":[2]})", R"(ok {"a":[2],"b":1})"}}},
      {"get_bmm_inclusions", [](std::string_view j) { return outcome("get_bmm_inclusions", j, value_to_string_list); },
       {{R"(["a","b"])", R"(ok ["a","b"])"},
        {"null", "`get_bmm_inclusions` returned null: invalid type: null, expected a sequence"},
        {R"(["a",1])", "`get_bmm_inclusions` returned an unexpected shape: invalid type: integer `1`, expected a string"}}},
      {"bitname_commit",
       [](std::string_view j) {
         // The profile type is turned back into a Value before writing, so the row checks a round
         // trip. Nested nulls survive it, and keys come out sorted: z before a on input becomes a
         // before z.
         auto r = read_result("bitname_commit", parse(j), value_to_profile_data);
         if (!r) return r.error().display();
         return "ok " + core::json_write(document_to_value(*r)).value();
       },
       {{R"({"z":1,"a":{"k":null}})", R"(ok {"a":{"k":null},"z":1})"},
        {"[]", "`bitname_commit` returned an unexpected shape: invalid type: sequence, expected a map"},
        {"null", "`bitname_commit` returned null: invalid type: null, expected a map"}}},
  };
  for (const auto& table : tables)
    for (const auto& c : table.cases) {
      // All rows share one assertion, so the trace is what tells which reader and input failed.
      SCOPED_TRACE(std::string(table.name) + " " + c.json);
      EXPECT_EQ(table.run(c.json), c.expected);
    }
}

TEST(Conversions, ParameterFormsAndTheirShape) {
  // Setting the first and last bytes pins the byte order and the zero padding: 0xAB leads, 0x01
  // ends as "01", and the 30 bytes between give 60 zeros, 64 digits in all.
  core::Hash32 h{};
  h[0] = 0xAB;
  h[31] = 0x01;
  EXPECT_EQ(hash_hex_to_value(h), Value("ab" + std::string(60, '0') + "01"));
  EXPECT_EQ(string_to_value("n\"x"), Value("n\"x"));
  // A result of the wrong shape counts as a protocol error, distinct from an error the node itself
  // reports.
  auto shape = read_result("m", Value::array(), value_as_string);
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error().kind, RpcError::Kind::Protocol);
  EXPECT_EQ(rpc_error_kind(shape.error()), "protocol");
}

TEST(NodeRecords, FilledOutputReadsBothFormsAndKeepsContent) {
  // Expected text is address, content and memo, with "none" for a memo that is absent or null.
  // Both the object and the array form may omit the memo, but an array holding only the address is
  // refused. Unknown members such as "value" are ignored.
  const ConversionCase cases[] = {
      {R"({"address":"A","content":{"BitcoinSats":1000}})", R"(A {"BitcoinSats":1000} none)"},
      {R"(["A",{"BitcoinSats":1000}])", R"(A {"BitcoinSats":1000} none)"},
      {R"(["A",5,"hi"])", "A 5 hi"},
      {R"({"address":"A","content":null,"memo":null,"value":9})", "A null none"},
      {R"({"address":"A","address":"B","content":1})", "duplicate field `address`"},
      {R"({"address":"A","content":1,"memo":7})", "invalid type: integer `7`, expected a string"},
      {R"({"content":1})", "missing field `address`"},
      {R"(["A"])", "invalid length 1, expected struct FilledOutput with 3 elements"},
      {"5", "invalid type: integer `5`, expected struct FilledOutput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Read from the parsed node, which still holds both members when a key is repeated; the
    // duplicate `address` row depends on that.
    auto node = core::json_parse(c.json).value();
    auto out = core::json_read<FilledOutput>(node);
    std::string got = out ? out->address + " " + core::json_write(out->content).value() + " " + out->memo.value_or("none")
                          : out.error().message;
    EXPECT_EQ(got, c.expected);
  }
  // From an already parsed value, more than three members are refused by length.
  auto four = deserialize_filled_output(parse(R"(["A",1,"m",2])"));
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error().message, "invalid length 4, expected fewer elements in array");
}

TEST(NodeRecords, PeerStatusNamesAndForms) {
  // A status may be a bare string or a one-key map whose value is null. Names match
  // case-sensitively, and an unrecognised name becomes Unknown, not an error; only a wrong shape
  // fails.
  const ConversionCase cases[] = {
      {R"("Connected")", "Connected"},
      {R"({"Connected":null})", "Connected"},
      {R"("Connecting")", "Connecting"},
      {R"("connected")", "Unknown"},
      {R"("Disconnected")", "Unknown"},
      {R"({"Connected":1})", "invalid type: integer `1`, expected unit variant"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"a":null,"b":null})", "invalid value: map, expected map with a single key"},
      {"3", "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = read_peer_status(core::json_parse(c.json).value());
    EXPECT_EQ(s ? std::string(peer_status_word(*s)) : s.error().message, c.expected);
  }
  // The second peer's unrecognised status must not make the whole list fail.
  auto peers = deserialize_peer(parse(R"([{"address":"1.2.3.4:5","status":"Connected"},{"address":"x","status":"Other"}])"));
  ASSERT_TRUE(peers.has_value()) << peers.error().message;
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_EQ((*peers)[0], (Peer{"1.2.3.4:5", PeerStatus::Connected}));
  EXPECT_EQ((*peers)[1].status, PeerStatus::Unknown);
  EXPECT_EQ(deserialize_peer(parse("[]"))->size(), 0u);

  auto outputs = deserialize_pointed_output(parse(R"([{"outpoint":{"Regular":{"txid":"t","vout":0}},"output":{"address":"A","content":{"BitcoinSats":5}}}])"));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  // The outpoint is kept as the JSON it arrived as, while the output beside it is read into its
  // own record.
  EXPECT_EQ((*outputs)[0].outpoint, parse(R"({"Regular":{"txid":"t","vout":0}})"));
  EXPECT_EQ((*outputs)[0].output.address, "A");
  auto not_list = deserialize_pointed_output(parse("{}"));
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error().message, "invalid type: map, expected a sequence");
}

TEST(RpcErrors, TextsKindsAndPredicates) {
  // One non-zero byte makes this hash differ from the value-initialised one in a later row, so
  // is_missing_bitname must compare the hash in the message and not just its opening words.
  core::Hash32 name{};
  name[5] = 0x5c;
  const std::string name_hex = core::hex_encode_32(name);
  // The predicates look at the kind of error as well as its text: "does not have a seed" counts in
  // an RPC error but not in an HTTP 500, and "does not exist" does not count in an unreachable or
  // protocol error. Timeouts print whole seconds rounded down, so 2500 ms reads "2s". Code -32601
  // changes the kind to "unsupported" yet leaves the not-found match in place.
  const struct {
    RpcError error;
    const char* display;
    const char* kind;
    bool no_seed, not_found, missing;
  } cases[] = {
      {RpcError::invalid_endpoint("x: missing host"), "invalid node endpoint: x: missing host", "config", false, false, false},
      {RpcError::unreachable("http://h/", "does not exist"), "cannot reach the BitNames node at http://h/ (does not exist)",
       "unreachable", false, false, false},
      {RpcError::timeout("http://h/", std::chrono::milliseconds(2500)), "the BitNames node at http://h/ did not answer within 2s",
       "unreachable", false, false, false},
      {RpcError::timeout("http://h/", std::chrono::seconds(10)), "the BitNames node at http://h/ did not answer within 10s",
       "unreachable", false, false, false},
      {RpcError::unauthorized(403), "the node (or its proxy) rejected the credentials (HTTP 403)", "unauthorized", false,
       false, false},
      {RpcError::http(500, "does not have a seed"), "the node answered HTTP 500: does not have a seed", "protocol", false,
       false, false},
      {RpcError::rpc("balance", "wallet does not have a seed", std::nullopt, -1),
       "`balance` failed: wallet does not have a seed (code -1)", "rpc", true, false, false},
      {RpcError::rpc("get_transaction_info", "tx does not exist", std::nullopt, -32601),
       "`get_transaction_info` failed: tx does not exist (code -32601)", "unsupported", false, true, false},
      {RpcError::rpc("bitname_data", "Missing BitName " + name_hex, std::nullopt, 1),
       "", "rpc", false, false, true},
      {RpcError::rpc("bitname_data", "Missing BitName " + core::hex_encode_32(core::Hash32{}), std::nullopt, 1), "", "rpc",
       false, false, false},
      {RpcError::protocol("does not exist"), "does not exist", "protocol", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    // Tests the first character, so a row with no display text skips the wording check while the
    // remaining checks still run.
    if (*c.display) {
      EXPECT_EQ(c.error.display(), c.display);
    }
    EXPECT_EQ(rpc_error_kind(c.error), c.kind);
    EXPECT_EQ(classify_rpc_error(c.error).message, c.error.display());
    EXPECT_EQ(is_no_seed_error(c.error), c.no_seed);
    EXPECT_EQ(is_not_found_error(c.error), c.not_found);
    EXPECT_EQ(is_missing_bitname(c.error, name), c.missing);
  }
}

TEST(Address, AcceptsTwentyByteBase58Only) {
  // 20 zero bytes: twenty '1's; 20 bytes of 0xff.
  const std::string zeros(20, '1');
  // Surrounding spaces are trimmed from the returned address. Each leading '1' in Base58 stands
  // for one zero byte, so twenty of them decode to exactly 20 bytes.
  EXPECT_EQ(parse_bitnames_address("  " + zeros + " ").value(), zeros);
  EXPECT_EQ(parse_bitnames_address("4ZrjxJnU1LA5xSyrWMNuXTvSYKwt").value(), "4ZrjxJnU1LA5xSyrWMNuXTvSYKwt");
  const std::vector<std::string> refused = {std::string(19, '1'), std::string(21, '1'),
                                           "osEoy933LkHyyBcgjE7v81Kvmc",     // 19 bytes
                                           "Gk2Yb7VgCTZ6sjfwWYwgqTpsjGdJW",  // 21 bytes
                                           "4ZrjxJnU1LA5xSyrWMNuXTvSYKw0", "4ZrjxJnU1LA5xSyrWMNuXTvSYKwO",
                                           "4ZrjxJnU1LA5xSyrWMNuXTvSYKwI", "4ZrjxJnU1LA5xSyrWMNuXTvSYKwl", ""};
  for (const auto& bad : refused) {
    SCOPED_TRACE(bad);
    auto r = parse_bitnames_address(bad);
    ASSERT_FALSE(r.has_value());
    // Wrong length and bad characters give the same kind and the same fixed text, so a caller
    // cannot tell them apart.
    EXPECT_EQ(r.error().kind, RpcError::Kind::Protocol);
    EXPECT_EQ(r.error().display(), "that is not a BitNames address");
  }
}

}  // namespace
}  // namespace vumo::rpc
