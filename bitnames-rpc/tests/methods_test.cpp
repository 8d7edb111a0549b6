// Every node method against the fake node: the bytes sent and the reading of the answers.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "fake_node_fixture.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/rpc/conversions.hpp"
#include "vumo/rpc/methods.hpp"

namespace vumo::rpc {
namespace {

using test_fixture::FakeNodeTest;

// Scripts an answer on the fake node, makes the typed call, and compares the request the node
// logged and the decoded result with fixed text. The `show` overloads and `outcome` turn results
// of different types into strings, which lets one table hold cases for many methods. The later
// tests cover calls built from several requests: the name update that lists, signs and submits,
// and the joins that collect independent answers in slots. Most of them rely on `fake_reset`
// giving an empty log and no leftover rules.
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Meant for fixed, valid hex: `value()` on a failed parse would end the test.
core::Hash32 hash_of(const std::string& hex) { return core::parse_hex32(hex).value(); }

// Declared but not defined, so a result type without an overload of its own fails the build
// instead of being printed in some default way.
template <class T>
std::string show(const T& v);

// The quotes make spaces at the ends visible, as in `ok " 0xCT "`. Strings inside lists are
// printed without them.
std::string show(const std::string& s) { return "\"" + s + "\""; }
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(std::uint32_t n) { return std::to_string(n); }
std::string show(std::uint64_t n) { return std::to_string(n); }
std::string show(const Ok&) { return "ok"; }
std::string show(const Value& v) { return core::json_write(v).value(); }
// The prefix tells decoded bytes from a string that still holds hex digits.
std::string show(const core::Bytes& b) { return "hex:" + core::hex_encode(b); }
std::string show(const Balance& b) { return serialize_balance(b); }
std::string show(const std::vector<Peer>& p) { return serialize_peers(p); }
// A dash stands for an absent value: a waiting transaction with a fee of 3 shows as `conf=- fee=3
// txin=-`, a mined one as `conf=2 fee=3 txin=b/1`.
std::string show(const TxInfo& t) {
  return fmt::format("conf={} fee={} txin={}", t.confirmations ? std::to_string(*t.confirmations) : "-", t.fee_sats,
                     t.txin ? t.txin->block_hash + "/" + std::to_string(t.txin->idx) : "-");
}
// Only the sequence id and the signing key are printed, so a difference in another field of the
// record would not show in the tables.
std::string show(const BitNameData& d) {
  return "seq=" + d.seq_id + (d.data.signing_pubkey ? " sig=" + *d.data.signing_pubkey : "");
}
// The opening bracket makes the length 1, so a comma is put in front of an entry once something
// follows the bracket.
std::string show(const std::vector<std::string>& list) {
  std::string out = "[";
  for (const auto& s : list) out += (out.size() > 1 ? "," : "") + s;
  return out + "]";
}
// Each entry is the outpoint as JSON, an @ and the address, as in `7@B`. The content of the output
// is not shown.
std::string show(const std::vector<PointedOutput>& list) {
  std::string out = "[";
  for (const auto& o : list) out += (out.size() > 1 ? "," : "") + show(o.outpoint) + "@" + o.output.address;
  return out + "]";
}
// Only the count is compared, so the cases with spent outputs check that the list is accepted, not
// what each entry holds.
std::string show(const std::vector<SpentOutput>& list) { return std::to_string(list.size()) + " spent"; }
// Four digits of the hash are enough to recognise the entry: the test hash gives `0011:seq=1`.
std::string show(const std::vector<BitNameEntry>& list) {
  std::string out = "[";
  for (const auto& e : list) out += (out.size() > 1 ? "," : "") + core::hex_encode_32(e.hash).substr(0, 4) + ":" + show(e.data);
  return out + "]";
}
// Has to stay below the overloads it uses: for types such as std::string a template finds only the
// functions declared before it.
template <class T>
std::string show(const std::optional<T>& v) {
  return v ? show(*v) : std::string("none");
}

// The leading word keeps a value and an error apart even if their texts agree. A call that returns
// nothing shows as `ok ok`.
template <class T>
std::string outcome(const RpcResult<T>& r) {
  return r ? "ok " + show(*r) : "err " + r.error().display();
}

struct MethodCase {
  const char* method;                       // the method the fake is scripted for
  // Makes one typed call on the given client and returns its result as text, which hides the
  // differing result types from the table.
  std::function<std::string(RpcClient&)> run;
  Value answer;                             // the scripted result, or {"error": …} with `is_error`
  std::string params;                       // the params bytes the fake must receive
  std::string expected;                     // the outcome
  bool is_error = false;
};

TEST_F(FakeNodeTest, EveryMethodSendsItsParamsAndReadsItsAnswer) {
  // The lambda for `get_stxos` holds this by reference, so it must live until the loop is done.
  const std::vector<std::string> addresses = {"a1", "a2"};
  // Two outputs in the two accepted forms: the first as objects with named members, the second as
  // arrays in which the position tells the member.
  const std::string utxo = R"([{"outpoint":{"Regular":{"txid":"t","vout":0}},"output":{"address":"A","content":{"BitcoinSats":5}}},[7,["B",{"BitName":")" + kHex + R"("},null]]])";
  MutableBitNameData keys;
  keys.signing_pubkey = "bn-svk1k";
  // The rows pair good answers with near misses. The block count takes 4294967295 but refuses
  // 4294967296, one past 32 bits, while amounts go up to 18446744073709551615. Arguments are sent
  // unchanged, so " t " keeps its spaces. Null has its own error text where a value is required,
  // but means none for a transaction or a withdrawal bundle. "Missing BitName" becomes none only
  // when the message names the hash that was asked for; with a hash of 64 ones it remains an
  // error.
  const std::vector<MethodCase> cases = {
      // keys, messages and signatures
      {"encrypt_msg", [](RpcClient& c) { return outcome(encrypt_msg(c, " bn-enc1x ", "a\n\"b\"")); }, " 0xCT ",
       R"([" bn-enc1x ","a\n\"b\""])", R"(ok " 0xCT ")"},
      {"encrypt_msg", [](RpcClient& c) { return outcome(encrypt_msg(c, "k", "m")); }, nullptr, R"(["k","m"])",
       "err `encrypt_msg` returned null: invalid type: null, expected a string"},
      {"decrypt_msg", [](RpcClient& c) { return outcome(decrypt_msg(c, "k", "ct")); }, "0x6869", R"(["k","ct"])",
       "ok hex:6869"},
      {"decrypt_msg", [](RpcClient& c) { return outcome(decrypt_msg(c, "k", "ct")); }, "0X12", R"(["k","ct"])",
       "err `decrypt_msg` returned invalid hex: Invalid character 'X' at position 1"},
      {"decrypt_msg", [](RpcClient& c) { return outcome(decrypt_msg(c, "k", "ct")); }, 5, R"(["k","ct"])",
       "err `decrypt_msg` returned an unexpected shape: invalid type: integer `5`, expected a string"},
      {"sign_arbitrary_msg", [](RpcClient& c) { return outcome(sign_arbitrary_msg(c, "bn-svk1k", "hi")); }, "0xab",
       R"(["bn-svk1k","hi"])", R"(ok "0xab")"},
      {"verify_signature",
       [](RpcClient& c) { return outcome(verify_signature(c, "0xs", "bn-svk1k", SignatureKind::Arbitrary, "m")); },
       false, R"(["0xs","bn-svk1k","arbitrary","m"])", "ok false"},
      {"verify_signature",
       [](RpcClient& c) { return outcome(verify_signature(c, "s", "k", SignatureKind::Transaction, "m")); }, "true",
       R"(["s","k","transaction","m"])",
       "err `verify_signature` returned an unexpected shape: invalid type: string \"true\", expected a boolean"},
      {"get_new_address", [](RpcClient& c) { return outcome(get_new_address(c)); }, "addr", "[]", R"(ok "addr")"},
      {"get_new_verifying_key", [](RpcClient& c) { return outcome(get_new_verifying_key(c)); }, "bn-svk1n", "[]",
       R"(ok "bn-svk1n")"},
      {"get_new_encryption_key", [](RpcClient& c) { return outcome(get_new_encryption_key(c)); }, "bn-enc1n", "[]",
       R"(ok "bn-enc1n")"},
      {"get_wallet_master_xvk", [](RpcClient& c) { return outcome(get_wallet_master_xvk(c)); }, "", "[]", "ok true"},
      {"get_wallet_master_xvk", [](RpcClient& c) { return outcome(get_wallet_master_xvk(c)); },
       {{"code", -1}, {"message", "wallet does not have a seed"}}, "[]", "ok false", true},
      {"get_wallet_master_xvk", [](RpcClient& c) { return outcome(get_wallet_master_xvk(c)); },
       {{"code", -1}, {"message", "key does not exist"}}, "[]",
       "err `get_wallet_master_xvk` failed: key does not exist (code -1)", true},
      {"set_seed_from_mnemonic", [](RpcClient& c) { return outcome(set_seed_from_mnemonic(c, "w1 w2")); }, nullptr,
       R"(["w1 w2"])", "ok ok"},
      {"set_seed_from_mnemonic", [](RpcClient& c) { return outcome(set_seed_from_mnemonic(c, "p")); }, true,
       R"(["p"])", "err `set_seed_from_mnemonic` returned an unexpected shape: invalid type: boolean `true`, expected unit"},
      // name records
      {"bitname_data", [](RpcClient& c) { return outcome(bitname_data(c, hash_of(kHex))); },
       {{"seq_id", "9"}, {"signing_pubkey", "bn-svk1k"}}, "[\"" + kHex + "\"]", "ok seq=9 sig=bn-svk1k"},
      {"bitname_data", [](RpcClient& c) { return outcome(bitname_data(c, hash_of(kHex))); },
       {{"code", -32000}, {"message", "Missing BitName " + kHex}}, "[\"" + kHex + "\"]", "ok none", true},
      {"bitname_data", [](RpcClient& c) { return outcome(bitname_data(c, hash_of(kHex))); },
       {{"code", -32000}, {"message", "Missing BitName " + std::string(64, '1')}}, "[\"" + kHex + "\"]",
       "err `bitname_data` failed: Missing BitName " + std::string(64, '1') + " (code -32000)", true},
      {"bitname_data", [](RpcClient& c) { return outcome(bitname_data(c, hash_of(kHex))); }, nullptr,
       "[\"" + kHex + "\"]", "err `bitname_data` returned null: invalid type: null, expected struct BitNameData"},
      {"bitname_data", [](RpcClient& c) { return outcome(bitname_data(c, hash_of(kHex))); }, Value::array(),
       "[\"" + kHex + "\"]", "err `bitname_data` returned an unexpected shape: invalid type: sequence, expected struct BitNameData"},
      {"sign_transaction", [](RpcClient& c) { return outcome(sign_transaction(c, Value{{"b", 1}, {"a", 2}})); },
       nullptr, R"([{"a":2,"b":1},false])", "ok null"},
      {"submit_transaction", [](RpcClient& c) { return outcome(submit_transaction(c, Value(nullptr))); }, "txid",
       "[null]", R"(ok "txid")"},
      {"create_transfer", [](RpcClient& c) { return outcome(create_transfer(c, "dest", 1000, 10, std::nullopt)); },
       "tx", R"({"dest":"dest","fee_sats":10,"memo":null,"value_sats":1000})", R"(ok "tx")"},
      {"create_transfer",
       [](RpcClient& c) { return outcome(create_transfer(c, "d", 18446744073709551615ull, 0, "6869")); }, "tx",
       R"({"dest":"d","fee_sats":0,"memo":"6869","value_sats":18446744073709551615})", R"(ok "tx")"},
      // node status and chain inspection
      {"list_peers", [](RpcClient& c) { return outcome(list_peers(c)); },
       Value::parse(R"([{"address":"p:1","status":"Connected"},["q:2","Weird"]])"), "[]",
       R"(ok [{"address":"p:1","status":"Connected"},{"address":"q:2","status":"Unknown"}])"},
      {"list_peers", [](RpcClient& c) { return outcome(list_peers(c)); }, nullptr, "[]",
       "err `list_peers` returned null: invalid type: null, expected a sequence"},
      {"getblockcount", [](RpcClient& c) { return outcome(getblockcount(c)); }, 4294967295u, "[]", "ok 4294967295"},
      {"getblockcount", [](RpcClient& c) { return outcome(getblockcount(c)); }, 4294967296u, "[]",
       "err `getblockcount` returned an unexpected shape: invalid value: integer `4294967296`, expected u32"},
      {"getblockcount", [](RpcClient& c) { return outcome(getblockcount(c)); }, 12.5, "[]",
       "err `getblockcount` returned an unexpected shape: invalid type: floating point `12.5`, expected u32"},
      {"sidechain_wealth", [](RpcClient& c) { return outcome(sidechain_wealth(c)); }, 18446744073709551615ull, "[]",
       "ok 18446744073709551615"},
      {"sidechain_wealth", [](RpcClient& c) { return outcome(sidechain_wealth(c)); }, -5, "[]",
       "err `sidechain_wealth` returned an unexpected shape: invalid value: integer `-5`, expected u64"},
      {"pending_withdrawal_bundle", [](RpcClient& c) { return outcome(pending_withdrawal_bundle(c)); }, nullptr, "[]",
       "ok none"},
      {"pending_withdrawal_bundle", [](RpcClient& c) { return outcome(pending_withdrawal_bundle(c)); }, 0, "[]",
       "ok 0"},
      {"get_best_sidechain_block_hash", [](RpcClient& c) { return outcome(get_best_sidechain_block_hash(c)); },
       "not hex", "[]", R"(ok "not hex")"},
      {"get_best_mainchain_block_hash", [](RpcClient& c) { return outcome(get_best_mainchain_block_hash(c)); }, 5,
       "[]", "err `get_best_mainchain_block_hash` returned an unexpected shape: invalid type: integer `5`, expected a string"},
      {"get_transaction_info", [](RpcClient& c) { return outcome(get_transaction_info(c, " t ")); }, nullptr,
       R"([" t "])", "ok none"},
      {"get_transaction_info", [](RpcClient& c) { return outcome(get_transaction_info(c, "t")); },
       Value::parse(R"({"confirmations":2,"fee_sats":3,"txin":{"block_hash":"b","idx":1}})"), R"(["t"])",
       "ok conf=2 fee=3 txin=b/1"},
      // wallet, transactions and the other calls
      {"balance", [](RpcClient& c) { return outcome(balance(c)); },
       Value::parse(R"({"total_sats":5,"available_sats":4,"more":1})"), "[]",
       R"(ok {"total_sats":5,"available_sats":4})"},
      {"balance", [](RpcClient& c) { return outcome(balance(c)); }, Value::parse(R"({"total_sats":5})"), "[]",
       "err `balance` returned an unexpected shape: missing field `available_sats`"},
      {"bitnames", [](RpcClient& c) { return outcome(bitnames(c)); },
       Value::parse(R"([["0x)" + kHex + R"(",{"seq_id":"1"}]])"), "[]", "ok [0011:seq=1]"},
      {"bitnames", [](RpcClient& c) { return outcome(bitnames(c)); }, nullptr, "[]",
       "err `bitnames` returned null: invalid type: null, expected a sequence"},
      {"get_wallet_utxos", [](RpcClient& c) { return outcome(get_wallet_utxos(c)); }, Value::parse(utxo), "[]",
       R"(ok [{"Regular":{"txid":"t","vout":0}}@A,7@B])"},
      {"get_wallet_utxos", [](RpcClient& c) { return outcome(get_wallet_utxos(c)); }, Value::parse(R"([{"output":{"address":"A","content":1}}])"),
       "[]", "err `get_wallet_utxos` returned an unexpected shape: missing field `outpoint`"},
      {"list_utxos", [](RpcClient& c) { return outcome(list_utxos(c)); }, Value::array(), "[]", "ok []"},
      {"get_wallet_addresses", [](RpcClient& c) { return outcome(get_wallet_addresses(c)); },
       Value::parse(R"(["a",5])"), "[]",
       "err `get_wallet_addresses` returned an unexpected shape: invalid type: integer `5`, expected a string"},
      {"get_stxos", [&](RpcClient& c) { return outcome(get_stxos(c, addresses)); },
       Value::parse(R"([{"outpoint":1,"output":2}])"), R"([["a1","a2"]])", "ok 1 spent"},
      {"get_stxos", [](RpcClient& c) { return outcome(get_stxos(c, {})); }, Value::array(), "[[]]", "ok 0 spent"},
      {"get_bmm_inclusions", [](RpcClient& c) { return outcome(get_bmm_inclusions(c, "0xMH")); },
       Value::parse(R"(["b1","b2"])"), R"(["0xMH"])", "ok [b1,b2]"},
      {"reserve_bitname", [](RpcClient& c) { return outcome(reserve_bitname(c, "alice")); }, 5, R"(["alice"])",
       "err `reserve_bitname` returned an unexpected shape: invalid type: integer `5`, expected a string"},
      {"register_bitname", [](RpcClient& c) { return outcome(register_bitname(c, "alice", MutableBitNameData{})); },
       "tx", R"(["alice",{"commitment":null,"encryption_pubkey":null,"paymail_fee_sats":null,"signing_pubkey":null,"socket_addr_v4":null,"socket_addr_v6":null}])",
       R"(ok "tx")"},
      {"register_bitname", [&](RpcClient& c) { return outcome(register_bitname(c, "bob", keys)); },
       {{"code", -1}, {"message", "bitname `bob` is already registered"}},
       R"(["bob",{"commitment":null,"encryption_pubkey":null,"paymail_fee_sats":null,"signing_pubkey":"bn-svk1k","socket_addr_v4":null,"socket_addr_v6":null}])",
       "err `register_bitname` failed: bitname `bob` is already registered (code -1)", true},
      {"create_withdrawal", [](RpcClient& c) { return outcome(create_withdrawal(c, "bc1q", 1000, 10, 20)); }, "w",
       R"({"amount_sats":1000,"fee_sats":10,"mainchain_address":"bc1q","mainchain_fee_sats":20})", R"(ok "w")"},
      {"format_deposit_address", [](RpcClient& c) { return outcome(format_deposit_address(c, "addr")); }, "s2_addr",
       R"(["addr"])", R"(ok "s2_addr")"},
      {"generate_mnemonic", [](RpcClient& c) { return outcome(generate_mnemonic(c)); }, "w1 w2", "[]",
       R"(ok "w1 w2")"},
      {"mine", [](RpcClient& c) { return outcome(mine(c)); }, false, "[]", "ok false"},
      {"mine", [](RpcClient& c) { return outcome(mine(c)); }, nullptr, "[]", "ok null"},
      {"connect_peer", [](RpcClient& c) { return outcome(connect_peer(c, "1.2.3.4:1")); }, false, R"(["1.2.3.4:1"])",
       "ok false"},
  };
  // One client serves all rows, so its request ids go on rising; the comparison below is limited
  // to the params for that reason.
  auto c = client_at(url());
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} → {}", tc.method, tc.expected));
    // Clears the log and the rule of the row before, which the check for exactly one entry depends
    // on.
    control("fake_reset", Value::array());
    // The rule answers one call only.
    Value rule = {{"method", tc.method}, {"times", 1}};
    if (tc.is_error)
      rule["error"] = tc.answer;
    else
      rule["result"] = tc.answer;
    script(rule);
    EXPECT_EQ(tc.run(*c), tc.expected);
    const Value log = requests();
    // Exactly one node call per method is allowed. The control calls made by the test itself are
    // not in this log.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], tc.method);
    // The raw body is compared, not a parsed value, because parsing would hide the order of the
    // keys and the way numbers are written.
    const std::string body = log[0]["body"].get<std::string>();
    const std::string marker = "\"params\":";
    const auto at = body.find(marker);
    ASSERT_NE(at, std::string::npos);
    // The params are the last member of the request, so the text runs from the marker to just
    // before the closing brace. For `{"jsonrpc":"2.0","id":1,"method":"mine","params":[]}` the
    // length is 52 - 40 - 9 - 1 = 2, which leaves `[]`.
    EXPECT_EQ(body.substr(at + marker.size(), body.size() - at - marker.size() - 1), tc.params);
  }
}

// The wallet's listings and lookups are read straight from the reply's tree; they accept what the
// reading of a generic value accepts, with the same value and the same error texts: a key given
// twice keeps its last value, a negative zero counts as zero, the first bad member in byte order
// of the keys is the one named, and no error tells a position.
TEST_F(FakeNodeTest, ListingsReadFromTheReplyAsFromAGenericValue) {
  using Run = std::function<std::string(RpcClient&)>;
  const Run utxos = [](RpcClient& c) { return outcome(get_wallet_utxos(c)); };
  // The counterpart sends the same method and params but has each entry read from a generic value,
  // which gives the reading the typed call must match.
  const Run utxos_generic = [](RpcClient& c) {
    return outcome(call(c, "get_wallet_utxos", Value::array(), deserialize_pointed_output));
  };
  const Run listed = [](RpcClient& c) { return outcome(list_utxos(c)); };
  const Run listed_generic = [](RpcClient& c) {
    return outcome(call(c, "list_utxos", Value::array(), deserialize_pointed_output));
  };
  const std::vector<std::string> addresses = {"a1"};
  const Run spent = [&](RpcClient& c) { return outcome(get_stxos(c, addresses)); };
  const Run spent_generic = [](RpcClient& c) {
    // The literal spells out the same list as `addresses`, so both calls of the pair ask the same
    // question.
    return outcome(call(c, "get_stxos", Value::parse(R"([["a1"]])"), deserialize_spent_output));
  };
  const Run info = [](RpcClient& c) { return outcome(get_transaction_info(c, "t")); };
  const Run info_generic = [](RpcClient& c) {
    // Here the reader receives the whole result and not one entry, and it is the one that turns
    // null into none.
    return outcome(call(c, "get_transaction_info", Value::parse(R"(["t"])"), value_to_tx_info));
  };
  const Run owned = [](RpcClient& c) { return outcome(get_wallet_addresses(c)); };
  const Run owned_generic = [](RpcClient& c) {
    return outcome(call(c, "get_wallet_addresses", Value::array(), value_to_string_list));
  };
  // Several rows have two faults to pin down which is reported. With `memo` 5 and `address` 7 the
  // error names 7, because "address" sorts before "memo" although it comes later in the text;
  // likewise `confirmations` -1 is named before `fee_sats` 1.5. Where `address` is given as "A"
  // and then "B", the output shows B.
  const struct {
    const char* method;
    Run typed, generic;
    // Kept as text because a built value could not carry the same key twice to the client.
    std::string result;  // the result's text in the reply
    std::string expected;
  } cases[] = {
      {"get_wallet_utxos", utxos, utxos_generic,
       R"([{"outpoint":{"Regular":{"txid":"t","vout":0}},"output":{"address":"A","address":"B","content":{"BitcoinSats":5}}}])",
       R"(ok [{"Regular":{"txid":"t","vout":0}}@B])"},
      {"get_wallet_utxos", utxos, utxos_generic,
       R"([{"outpoint":{"Deposit":"x:1","Deposit":"y:2"},"output":{"address":"A","content":{"BitcoinSats":-0}}}])",
       R"(ok [{"Deposit":"y:2"}@A])"},
      {"get_wallet_utxos", utxos, utxos_generic, R"([{"outpoint":1,"output":{"memo":5,"address":7,"content":1}}])",
       "err `get_wallet_utxos` returned an unexpected shape: invalid type: integer `7`, expected a string"},
      {"get_wallet_utxos", utxos, utxos_generic, R"([{"output":{"address":"A","content":1}}])",
       "err `get_wallet_utxos` returned an unexpected shape: missing field `outpoint`"},
      {"get_wallet_utxos", utxos, utxos_generic, R"({"outpoint":1})",
       "err `get_wallet_utxos` returned an unexpected shape: invalid type: map, expected a sequence"},
      {"get_wallet_utxos", utxos, utxos_generic, "null",
       "err `get_wallet_utxos` returned null: invalid type: null, expected a sequence"},
      {"list_utxos", listed, listed_generic, R"([[7,["B",{"BitName":"x"},null,"extra"]]])",
       "err `list_utxos` returned an unexpected shape: invalid length 4, expected fewer elements in array"},
      {"list_utxos", listed, listed_generic, R"([[7,["B",1,"m"]],[8,{"content":2,"address":"C","memo":null}]])",
       "ok [7@B,8@C]"},
      {"get_stxos", spent, spent_generic, R"([{"outpoint":1,"output":2,"output":3}])", "ok 1 spent"},
      {"get_stxos", spent, spent_generic, R"([{"output":2}])",
       "err `get_stxos` returned an unexpected shape: missing field `outpoint`"},
      {"get_transaction_info", info, info_generic, R"({"confirmations":-0,"fee_sats":3})", "ok conf=0 fee=3 txin=-"},
      {"get_transaction_info", info, info_generic, R"({"confirmations":1,"fee_sats":3,"confirmations":2})",
       "ok conf=2 fee=3 txin=-"},
      {"get_transaction_info", info, info_generic, R"([4,5,{"block_hash":"h","idx":1}])", "ok conf=4 fee=5 txin=h/1"},
      {"get_transaction_info", info, info_generic, R"({"fee_sats":1.5,"confirmations":-1})",
       "err `get_transaction_info` returned an unexpected shape: invalid value: integer `-1`, expected u32"},
      {"get_transaction_info", info, info_generic, "null", "ok none"},
      {"get_wallet_addresses", owned, owned_generic, R"(["a","b","a"])", "ok [a,b,a]"},
      {"get_wallet_addresses", owned, owned_generic, R"(["a",-0])",
       "err `get_wallet_addresses` returned an unexpected shape: invalid type: integer `0`, expected a string"},
  };
  auto c = client_at(url());
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", tc.method, tc.result));
    control("fake_reset", Value::array());
    // The reply is put together by hand and sent as a plain HTTP body, so the bytes of the result
    // reach the client untouched. Its id is 1 in every row while the shared client's ids rise, so
    // the rows count on a reply being accepted whatever its id.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"result":)" + tc.result + "}";
    // Two uses: one for the typed call and one for the generic call after it.
    script({{"method", tc.method}, {"times", 2}, {"http", {{"status", 200}, {"body", body}}}});
    EXPECT_EQ(tc.typed(*c), tc.expected);
    // Both are held to the same fixed text, so a change that alters the two readings alike is
    // noticed as well.
    EXPECT_EQ(tc.generic(*c), tc.expected);
  }
}

TEST_F(FakeNodeTest, MissingNameIsNoneWhateverTheStatusButNeverForRefusedCredentials) {
  const auto hash = hash_of(kHex);
  auto c = client_at(url());
  script({{"method", "bitname_data"}, {"times", 1}, {"status", 500},
          {"error", {{"code", -32000}, {"message", "Missing BitName " + kHex}}}});
  // The error object in the body decides here and not the HTTP status 500, so the missing name is
  // still read as none.
  const auto none = bitname_data(*c, hash);
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_FALSE(none->has_value());
  script({{"method", "bitname_data"}, {"times", 1},
          {"http", {{"status", 401}, {"body", R"({"error":{"code":-32000,"message":"Missing BitName )" + kHex + R"("}})"}}}});
  // Status 401 wins over the body, although the body carries the very message that would otherwise
  // mean none.
  EXPECT_EQ(bitname_data(*c, hash).error().kind, RpcError::Kind::Unauthorized);
  // Upper-case digits are another text: the failure passes through.
  std::string upper = kHex;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values, which
  // a plain char may hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  script({{"method", "bitname_data"}, {"times", 1}, {"error", {{"code", -32000}, {"message", "Missing BitName " + upper}}}});
  EXPECT_EQ(bitname_data(*c, hash).error().kind, RpcError::Kind::Rpc);
  // The fake's own answer for a name nobody registered.
  EXPECT_FALSE(bitname_data(*c, core::blake3_hash("nobody")).value().has_value());
}

TEST_F(FakeNodeTest, BitNameUpdateSpendsTheFirstOutputHoldingTheName) {
  // The outputs carry the name as the hash of "alice" in hex, so the listing below is built from
  // these digits.
  const std::string name_hex = core::blake3_hex(core::as_bytes(std::string_view("alice")));
  std::string upper = name_hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Of the four outputs the first is a plain coin, and the second has only 63 hex digits and so is
  // no valid name hash. The third matches despite its 0x prefix and upper-case digits, and the
  // fourth matches too but comes later, so the third must be spent. Doubled braces stand for
  // single ones in the format string.
  const Value utxos = Value::parse(fmt::format(
      R"([{{"outpoint":{{"Regular":{{"txid":"coin","vout":0}}}},"output":{{"address":"C","content":{{"BitcoinSats":9}}}}}},
          {{"outpoint":{{"Regular":{{"txid":"bad","vout":1}}}},"output":{{"address":"X","content":{{"BitName":"{}"}}}}}},
          {{"outpoint":{{"Regular":{{"txid":"held","vout":2,"z":[1.5,-3]}}}},"output":{{"address":"H","content":{{"BitName":"0x{}"}},"memo":"m"}}}},
          {{"outpoint":"second","output":{{"address":"Y","content":{{"BitName":"{}"}}}}}}])",
      name_hex.substr(1), upper, name_hex));
  // A price of 0 is sent as a deletion and 5 as `{"Set":5}`; the fields that were not touched go
  // out as "Retain".
  const struct {
    std::uint64_t price;
    std::string fee_form;
  } cases[] = {{0, R"("Delete")"}, {5, R"({"Set":5})"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.price);
    // A fresh client starts its ids at 1, which the exact bodies with ids 1, 2 and 3 below depend
    // on.
    auto c = client_at(url());
    control("fake_reset", Value::array());
    script({{"method", "get_wallet_utxos"}, {"times", 1}, {"result", utxos}});
    script({{"method", "sign_transaction"}, {"times", 1}, {"result", {{"signed", true}}}});
    script({{"method", "submit_transaction"}, {"times", 1}, {"result", "txid-1"}});
    BitNameUpdate update;
    update.paymail_fee_sats =
        tc.price > 0 ? Update<std::uint64_t>::set(tc.price) : Update<std::uint64_t>::del();
    auto r = submit_bitname_update(*c, core::blake3_hash("alice"), update);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, "txid-1");
    const Value log = requests();
    // Listing, signing and submitting, one call each; the order is checked through the entries
    // that follow.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["body"], R"({"jsonrpc":"2.0","id":1,"method":"get_wallet_utxos","params":[]})");
    // The outpoint is passed on whole, with the member `z` and its numbers as the node wrote them.
    // The new output goes back to the address H that held the name, and the memo "m" of the old
    // output is not carried over.
    EXPECT_EQ(log[1]["body"],
              R"({"jsonrpc":"2.0","id":2,"method":"sign_transaction","params":[{"data":{"BitNameUpdate":{"commitment":"Retain","encryption_pubkey":"Retain","paymail_fee_sats":)" +
                  tc.fee_form +
                  R"(,"signing_pubkey":"Retain","socket_addr_v4":"Retain","socket_addr_v6":"Retain"}},"inputs":[{"Regular":{"txid":"held","vout":2,"z":[1.5,-3]}}],"memo":"","outputs":[{"address":"H","content":"BitName","memo":""}]},false]})");
    // Whatever the signing returned is submitted as it is, as the only parameter.
    EXPECT_EQ(log[2]["body"], R"({"jsonrpc":"2.0","id":3,"method":"submit_transaction","params":[{"signed":true}]})");
  }

  // No output holds the name: only the listing is asked for.
  auto c = client_at(url());
  // Removes the requests of the rounds above, so that the count below covers this call alone.
  control("fake_reset", Value::array());
  script({{"method", "get_wallet_utxos"}, {"times", 1}, {"result", utxos}});
  auto none = submit_bitname_update(*c, core::blake3_hash("bob"), BitNameUpdate{});
  ASSERT_TRUE(none.has_value());
  // The call itself succeeds; the empty optional says that there was nothing to spend.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(requests().size(), 1u);

  // A failed signing submits nothing; a null signature goes on as null.
  control("fake_reset", Value::array());
  // This rule has no limit on its uses, because the listing is asked for again by the second
  // update below.
  script({{"method", "get_wallet_utxos"}, {"result", utxos}});
  // Good for one call, so that the rule with the null answer can take over for the second update.
  script({{"method", "sign_transaction"}, {"times", 1}, {"error", {{"code", -1}, {"message", "locked"}}}});
  auto failed = submit_bitname_update(*c, core::blake3_hash("alice"), BitNameUpdate{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "`sign_transaction` failed: locked (code -1)");
  // One listing and one signing; a third entry would mean that something was submitted after the
  // failure.
  EXPECT_EQ(requests().size(), 2u);
  script({{"method", "sign_transaction"}, {"times", 1}, {"result", nullptr}});
  script({{"method", "submit_transaction"}, {"times", 1}, {"result", "t2"}});
  EXPECT_EQ(submit_bitname_update(*c, core::blake3_hash("alice"), BitNameUpdate{}).value(), "t2");
  // The null has to arrive as a parameter of its own, not as an empty list.
  EXPECT_EQ(requests().back()["params"], Value::parse("[null]"));
}

TEST_F(FakeNodeTest, StatusJoinKeepsEveryOutcomeInItsSlot) {
  // A stopped node: every slot fails, each call having been tried.
  auto stopped = client_at(fmt::format("http://127.0.0.1:{}/", test::unused_loopback_port()));
  const auto down = node_status_join(*stopped);
  for (bool failed : {!down.block_count, !down.has_seed, !down.balance, !down.peers}) EXPECT_TRUE(failed);
  // For the seed slot an unreachable node must stay an error; read as "no" it would look like a
  // wallet without a seed.
  EXPECT_EQ(down.has_seed.error().kind, RpcError::Kind::Unreachable);
  const auto chain_down = chain_inspection_join(*stopped);
  EXPECT_FALSE(chain_down.block_count || chain_down.best_sidechain_block_hash ||
               chain_down.best_mainchain_block_hash || chain_down.sidechain_wealth || chain_down.withdrawal_bundle);
  // Four status calls and five chain calls took the ids 1 to 9, whether or not they got through,
  // so the next one is 10.
  EXPECT_EQ(stopped->take_id(), 10u);  // nine ids used up

  // One method the node lacks: only its slot holds the failure.
  script({{"method", "list_peers"}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
  // The two settings give the slots values other than zero, so a slot that was left at its default
  // or mixed up would be noticed.
  control("fake_set_block_count", Value::array({12}));
  control("fake_fund", {{"path", "/"}, {"sats", 700}});
  auto c = client_at(url());
  const auto s = node_status_join(*c);
  EXPECT_EQ(s.block_count.value(), 12u);
  EXPECT_TRUE(s.has_seed.value());
  EXPECT_EQ(s.balance.value(), (Balance{700, 700}));
  ASSERT_FALSE(s.peers.has_value());
  EXPECT_EQ(rpc_error_kind(s.peers.error()), "unsupported");
  Value log = requests();
  // The failing method is counted as well: one failure does not keep the other three calls from
  // being made.
  ASSERT_EQ(log.size(), 4u);
  // The calls run at once, so they may arrive in any order; the ids follow the slots.
  const char* order[] = {"getblockcount", "get_wallet_master_xvk", "balance", "list_peers"};
  // Looking the ids up by method makes the check independent of the order in which the calls
  // arrived.
  std::map<std::string, std::uint64_t> ids;
  for (const auto& e : log) ids[e["method"].get<std::string>()] = e["id"].get<std::uint64_t>();
  ASSERT_EQ(ids.size(), 4u);
  // The ids are given out in slot order before the answers come in: `getblockcount` has 1 and
  // `list_peers` has 4.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(ids[order[i]], i + 1) << order[i];

  // A wallet without a seed answers "no" in its slot.
  control("fake_wallet", {{"path", "/noseed"}, {"seed", false}});
  auto noseed = client_at(url("/noseed"));
  EXPECT_FALSE(node_status_join(*noseed).has_seed.value());
}

TEST_F(FakeNodeTest, ChainJoinAsksForInclusionsOnlyWithAMainchainHash) {
  auto c = client_at(url());
  // No block yet: both best hashes are none, and no inclusion query follows.
  script({{"method", "pending_withdrawal_bundle"}, {"times", 1}, {"error", {{"code", -5}, {"message", "no bundle"}}}});
  // Only the withdrawal bundle is scripted to fail; the other slots have to hold the fake's own
  // values for an empty chain.
  const auto empty = chain_inspection_join(*c);
  EXPECT_EQ(empty.block_count.value(), 0u);
  // The call succeeded and the hash is none, which is different from a slot that holds an error.
  EXPECT_FALSE(empty.best_sidechain_block_hash.value().has_value());
  EXPECT_FALSE(empty.best_mainchain_block_hash.value().has_value());
  EXPECT_EQ(empty.sidechain_wealth.value(), 0u);
  EXPECT_EQ(empty.withdrawal_bundle.error().display(), "`pending_withdrawal_bundle` failed: no bundle (code -5)");
  // With no mainchain hash the result is an empty list and a success, reached without a request.
  EXPECT_TRUE(chain_bmm_inclusions(*c, empty).value().empty());
  // These slots come from a port without a node, so the hash is an error and not none. The
  // inclusions are asked of the working client `c`, where a query would have shown up in the log.
  ChainSlots failed_hash = chain_inspection_join(*client_at(fmt::format("http://127.0.0.1:{}/", test::unused_loopback_port())));
  EXPECT_TRUE(chain_bmm_inclusions(*c, failed_hash).value().empty());
  // The log reaches back to the start of the test, so this covers both the missing hash and the
  // failed one.
  for (const auto& e : requests()) EXPECT_NE(e["method"], "get_bmm_inclusions");

  // After a block the mainchain hash is passed on as the node gave it.
  control("fake_mine", Value::array());
  const auto mined = chain_inspection_join(*c);
  ASSERT_TRUE(mined.best_mainchain_block_hash.value().has_value());
  const auto inclusions = chain_bmm_inclusions(*c, mined);
  ASSERT_TRUE(inclusions.has_value()) << inclusions.error().display();
  // The one mined block is the only inclusion, so the list must hold exactly its sidechain hash.
  EXPECT_EQ(*inclusions, std::vector<std::string>{*mined.best_sidechain_block_hash.value()});
  // The inclusion query is the last call made, and its single parameter is the mainchain hash from
  // the join, unchanged.
  EXPECT_EQ(requests().back()["params"], Value::array({*mined.best_mainchain_block_hash.value()}));
}

}  // namespace
}  // namespace vumo::rpc
