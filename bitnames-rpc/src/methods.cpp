/*
 * Turns typed requests into RPC calls on a node and reads the answers back into typed results. A
 * wrapper builds its parameters, passes them on with the method name, and picks the reader that
 * checks the reply. Some calls are split into a function that builds the call and one that reads
 * its answer, so an answer is judged alike whether the call went out alone or with others. The
 * join functions send several calls at once and pick the answers by position. A name update chains
 * wallet listing, signing and submission.
 */
#include "vumo/rpc/methods.hpp"

#include <fmt/format.h>

#include "vumo/core/hex.hpp"
#include "vumo/core/output_records.hpp"
#include "vumo/rpc/conversions.hpp"

namespace vumo::rpc {
namespace {

// Builds a parameter array of strings; the node receives them by position, so the order of the
// items matters.
Value texts(std::initializer_list<std::string_view> items) {
  Value a = Value::array();
  for (auto t : items) a.push_back(std::string(t));
  return a;
}

template <class T>
JsonResult<T> read_value(Value v) {
  return core::json_from_value<T>(v);
}

// The large listings are read from the reply's tree, without a generic value between.
template <class T>
JsonResult<T> read_node(const core::JsonNode& node) {
  return core::json_read<T>(node);
}

// One answer of calls made together, read as the call alone reads it.
template <class Reader>
auto read_outcome(std::string_view method, RpcResult<Value>& outcome, Reader&& read)
    -> RpcResult<typename std::invoke_result_t<Reader, Value>::value_type> {
  // A failed call keeps its own error; only a value that arrived reaches the reader.
  if (!outcome) return Unexpected(std::move(outcome.error()));
  return read_result(method, std::move(*outcome), std::forward<Reader>(read));
}

// Takes the method name from the spec that was sent, so an error text names the right call when
// several answers are read in a row.
template <class Reader>
auto slot(const RpcCallSpec& spec, RpcResult<Value>& outcome, Reader&& read) {
  return read_outcome(spec.method, outcome, std::forward<Reader>(read));
}

// Only null becomes an empty optional; false or an empty array still counts as a value.
JsonResult<std::optional<Value>> optional_value(Value v) {
  if (v.is_null()) return std::optional<Value>{};
  return std::optional<Value>(std::move(v));
}

// Absence is not decided here: bitname_data_answer recognises it from the node's error, so a value
// that gets this far must read as a record.
JsonResult<std::optional<BitNameData>> bitname_data_result(Value v) {
  VUMO_TRY_ASSIGN(BitNameData d, deserialize_bitname_data(v));
  return std::optional<BitNameData>(std::move(d));
}

// Turns the answer to the master key call into whether the wallet has a seed. The node's no-seed
// error is the answer false, while any other error is passed on.
RpcResult<bool> seed_rule(RpcResult<Value> outcome) {
  if (!outcome) {
    if (is_no_seed_error(outcome.error())) return false;
    return Unexpected(std::move(outcome.error()));
  }
  // A success must still hold a string, or the reader's error is returned. The string itself is
  // dropped, so callers learn only yes or no.
  VUMO_TRY(read_result("get_wallet_master_xvk", std::move(*outcome), value_as_string));
  return true;
}

// Gives 0 to 15, or -1 for anything that is not a hex digit, which callers detect as a negative
// number.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte shown as the character it stands for, quoted and escaped where it is not printable.
std::string quoted_char(unsigned char c) {
  switch (c) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\r': return "'\\r'";
    case '\n': return "'\\n'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad) return fmt::format("'\\u{{{:x}}}'", c);
  std::string out = "'";
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    // Bytes from 0xa1 up stand for the code point of the same number and are written as two UTF-8
    // bytes: 0xe9 becomes 0xc3 0xa9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out + "'";
}

}  // namespace

// ---- keys, messages and signatures ----

std::string_view signature_kind_word(SignatureKind kind) {
  return kind == SignatureKind::Transaction ? "transaction" : "arbitrary";
}

RpcResult<std::string> encrypt_msg(RpcClient& client, std::string_view encryption_key, std::string_view message) {
  return call(client, "encrypt_msg", texts({encryption_key, message}), value_as_string);
}

// Decodes pairs of hex digits in either case into bytes: "0x4869" loses its prefix and gives 72
// and 105. Empty text, or the prefix alone, gives no bytes and no error.
Result<core::Bytes, std::string> decode_plaintext_hex(std::string_view text) {
  // Removed before anything is counted, so positions in errors start after the prefix: "0x4g" is
  // reported at position 1. Only a lower-case x is taken as a prefix.
  if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  // Must come before the loop, which reads two characters at each step. It also means that an odd
  // length is reported ahead of a bad character.
  if (text.size() % 2 != 0) return Unexpected(std::string("Odd number of digits"));
  core::Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto hi_c = static_cast<unsigned char>(text[i]);
    const auto lo_c = static_cast<unsigned char>(text[i + 1]);
    const int hi = hex_digit(hi_c);
    // The high digit is judged before the low one, so the error names the first bad character in
    // the text.
    if (hi < 0) return Unexpected(fmt::format("Invalid character {} at position {}", quoted_char(hi_c), i));
    const int lo = hex_digit(lo_c);
    if (lo < 0) return Unexpected(fmt::format("Invalid character {} at position {}", quoted_char(lo_c), i + 1));
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

RpcResult<core::Bytes> decrypt_msg(RpcClient& client, std::string_view encryption_key, std::string_view ciphertext) {
  VUMO_TRY_ASSIGN(std::string hex, call(client, "decrypt_msg", texts({encryption_key, ciphertext}), value_as_string));
  auto bytes = decode_plaintext_hex(hex);
  // The node did answer, but with text that cannot be used, so this is a protocol error; a failed
  // call keeps its own error through the line above.
  if (!bytes) return Unexpected(RpcError::protocol(fmt::format("`decrypt_msg` returned invalid hex: {}", bytes.error())));
  return std::move(*bytes);
}

RpcResult<std::string> sign_arbitrary_msg(RpcClient& client, std::string_view verifying_key, std::string_view message) {
  return call(client, "sign_arbitrary_msg", texts({verifying_key, message}), value_as_string);
}

// Runs the two halves below with a single call between them. A false result means the node judged
// the signature as not matching; failures of the call itself come back as errors.
RpcResult<bool> verify_signature(RpcClient& client, std::string_view signature, std::string_view verifying_key,
                                 SignatureKind kind, std::string_view message) {
  const auto spec = verify_signature_call(signature, verifying_key, kind, message);
  return verify_signature_answer(call_value(client, spec.method, spec.params));
}

RpcCallSpec verify_signature_call(std::string_view signature, std::string_view verifying_key, SignatureKind kind,
                                  std::string_view message) {
  // The kind travels as a word in third place, between the verifying key and the message.
  return {"verify_signature", texts({signature, verifying_key, signature_kind_word(kind), message})};
}

// Takes the raw outcome, so it also serves an answer that came from a group of calls.
RpcResult<bool> verify_signature_answer(RpcResult<Value> answer) {
  return read_outcome("verify_signature", answer, value_as_bool);
}

RpcResult<std::string> get_new_address(RpcClient& client) {
  return call(client, "get_new_address", Value::array(), value_as_string);
}
RpcResult<std::string> get_new_verifying_key(RpcClient& client) {
  return call(client, "get_new_verifying_key", Value::array(), value_as_string);
}
RpcResult<std::string> get_new_encryption_key(RpcClient& client) {
  return call(client, "get_new_encryption_key", Value::array(), value_as_string);
}

// Despite its name, this returns whether the wallet has a seed, not the key; see seed_rule.
RpcResult<bool> get_wallet_master_xvk(RpcClient& client) {
  return seed_rule(call_value(client, "get_wallet_master_xvk", Value::array()));
}

// Success is a null reply; any other value is reported as an unexpected one by value_as_unit.
RpcResult<Ok> set_seed_from_mnemonic(RpcClient& client, std::string_view phrase) {
  return call(client, "set_seed_from_mnemonic", texts({phrase}), value_as_unit);
}

// ---- name records and name updates ----

RpcResult<std::optional<BitNameData>> bitname_data(RpcClient& client, const core::Hash32& name_hash) {
  const auto spec = bitname_data_call(name_hash);
  // The hash is passed again because the answer can be recognised as a missing name only by
  // comparing the error with it.
  return bitname_data_answer(call_value(client, spec.method, spec.params), name_hash);
}

RpcCallSpec bitname_data_call(const core::Hash32& name_hash) {
  return {"bitname_data", Value::array({hash_hex_to_value(name_hash)})};
}

RpcResult<std::optional<BitNameData>> bitname_data_answer(RpcResult<Value> answer, const core::Hash32& name_hash) {
  // A missing name is a normal outcome, returned as an empty optional. The check must precede
  // read_outcome, which would pass the node's error on as a failure.
  if (!answer && is_missing_bitname(answer.error(), name_hash)) return std::optional<BitNameData>{};
  return read_outcome("bitname_data", answer, bitname_data_result);
}

// Builds the unsigned transaction for a name update: it spends the output that holds the name and
// creates one new output with the name at the same address, so the holder stays the same.
Value bitname_update_transaction(const PointedOutput& holder, const BitNameUpdate& update) {
  // Value keeps keys in byte order: data, inputs, memo, outputs.
  Value tx = Value::object();
  tx["data"] = Value{{"BitNameUpdate", serialize_bitname_update(update)}};
  // The holder's output is the only input; no other coin is added here.
  tx["inputs"] = Value::array({holder.outpoint});
  tx["memo"] = "";
  Value output = Value::object();
  output["address"] = string_to_value(holder.output.address);
  output["content"] = "BitName";
  output["memo"] = "";
  tx["outputs"] = Value::array({std::move(output)});
  return tx;
}

RpcResult<Value> sign_transaction(RpcClient& client, const Value& transaction) {
  // The signed transaction is kept as the node sent it, so submit_transaction can hand it back
  // without a typed form between.
  return call(client, "sign_transaction", Value::array({transaction, false}), value_as_call_result);
}

RpcResult<std::string> submit_transaction(RpcClient& client, const Value& signed_transaction) {
  return call(client, "submit_transaction", Value::array({signed_transaction}), value_as_string);
}

// Finds the wallet output that holds the name, then has the node sign and submit the update. The
// result is the transaction id, or an empty optional when no wallet output holds the name. Each
// step returns early on an error, so nothing is submitted unless signing succeeded.
RpcResult<std::optional<std::string>> submit_bitname_update(RpcClient& client, const core::Hash32& name_hash,
                                                            const BitNameUpdate& update) {
  VUMO_TRY_ASSIGN(auto outputs, get_wallet_utxos(client));
  // Points into outputs, which must stay alive and unchanged until the transaction has been built.
  const PointedOutput* holder = nullptr;
  for (const auto& o : outputs) {
    auto held = core::content_bitname(o.output.content);
    // Outputs with no name in them give an empty value and are passed over; the first match ends
    // the search.
    if (held && *held == name_hash) {
      holder = &o;
      break;
    }
  }
  // Not holding the name is told apart from a failure: the caller gets an empty result and no
  // transaction is signed.
  if (!holder) return std::optional<std::string>{};
  VUMO_TRY_ASSIGN(Value signed_tx, sign_transaction(client, bitname_update_transaction(*holder, update)));
  VUMO_TRY_ASSIGN(std::string txid, submit_transaction(client, signed_tx));
  return std::optional<std::string>(std::move(txid));
}

RpcResult<std::string> create_transfer(RpcClient& client, std::string_view dest, std::uint64_t value_sats,
                                       std::uint64_t fee_sats, std::optional<std::string_view> memo) {
  // These parameters go as an object with names, so the keys must match the ones the node expects,
  // unlike the positional arrays used by most calls here.
  Value params = Value::object();
  params["dest"] = std::string(dest);
  params["fee_sats"] = fee_sats;
  // The key is present even without a memo, with null as its value.
  params["memo"] = memo ? Value(std::string(*memo)) : Value(nullptr);
  params["value_sats"] = value_sats;
  return call(client, "create_transfer", params, value_as_string);
}

// ---- node status and chain inspection ----

RpcResult<std::vector<Peer>> list_peers(RpcClient& client) {
  return call(client, "list_peers", Value::array(), deserialize_peer);
}
RpcResult<std::uint32_t> getblockcount(RpcClient& client) {
  return call(client, "getblockcount", Value::array(), value_as_u32);
}
RpcResult<std::uint64_t> sidechain_wealth(RpcClient& client) {
  return call(client, "sidechain_wealth", Value::array(), value_as_u64);
}
RpcResult<std::optional<Value>> pending_withdrawal_bundle(RpcClient& client) {
  // An empty optional means the node answered null; a bundle is handed on unread as a generic
  // value.
  return call(client, "pending_withdrawal_bundle", Value::array(), optional_value);
}
RpcResult<std::optional<std::string>> get_best_sidechain_block_hash(RpcClient& client) {
  return call(client, "get_best_sidechain_block_hash", Value::array(), value_as_opt_string);
}
RpcResult<std::optional<std::string>> get_best_mainchain_block_hash(RpcClient& client) {
  return call(client, "get_best_mainchain_block_hash", Value::array(), value_as_opt_string);
}
RpcResult<std::optional<TxInfo>> get_transaction_info(RpcClient& client, std::string_view txid) {
  // Two readers are given for the same result: one works on the reply's tree, the other on a
  // generic value. A change to the record's shape has to reach both.
  return call_read(client, "get_transaction_info", texts({txid}), read_node<std::optional<TxInfo>>, value_to_tx_info);
}

// Sends the four status calls together and gives each its own result, so one failed call leaves
// the other slots usable.
NodeStatusSlots node_status_join(RpcClient& client) {
  const RpcCallSpec calls[] = {{"getblockcount", Value::array()},
                               {"get_wallet_master_xvk", Value::array()},
                               {"balance", Value::array()},
                               {"list_peers", Value::array()}};
  auto out = call_values_together(client, calls);
  // Answers are matched to calls by index, so adding or moving a call means changing these indexes
  // too. The second answer goes through seed_rule, which makes a wallet without a seed a plain
  // false.
  return NodeStatusSlots{slot(calls[0], out[0], value_as_u32), seed_rule(std::move(out[1])),
                         slot(calls[2], out[2], deserialize_balance), slot(calls[3], out[3], deserialize_peer)};
}

// Works like node_status_join for the five chain calls. The inclusions are not among them because
// they need the mainchain hash from this answer; chain_bmm_inclusions asks for them afterwards.
ChainSlots chain_inspection_join(RpcClient& client) {
  const RpcCallSpec calls[] = {{"getblockcount", Value::array()},
                               {"get_best_sidechain_block_hash", Value::array()},
                               {"get_best_mainchain_block_hash", Value::array()},
                               {"sidechain_wealth", Value::array()},
                               {"pending_withdrawal_bundle", Value::array()}};
  auto out = call_values_together(client, calls);
  return ChainSlots{slot(calls[0], out[0], value_as_u32), slot(calls[1], out[1], value_as_opt_string),
                    slot(calls[2], out[2], value_as_opt_string), slot(calls[3], out[3], value_as_u64),
                    slot(calls[4], out[4], optional_value)};
}

RpcResult<std::vector<std::string>> chain_bmm_inclusions(RpcClient& client, const ChainSlots& slots) {
  // Two things can be absent: the call may have failed, or the node may have answered null. Either
  // way the list is empty and no call is made, while the cause of a failure remains in the slot.
  if (!slots.best_mainchain_block_hash || !*slots.best_mainchain_block_hash) return std::vector<std::string>{};
  // The first star opens the call's result, the second the optional hash inside it.
  return get_bmm_inclusions(client, **slots.best_mainchain_block_hash);
}

// ---- wallet, transactions and the other calls ----

RpcResult<Balance> balance(RpcClient& client) { return call(client, "balance", Value::array(), deserialize_balance); }

RpcResult<std::vector<BitNameEntry>> bitnames(RpcClient& client) {
  // Every registered name: read from the reply's tree, without a generic value between.
  return call_read(client, "bitnames", Value::array(), read_bitname_entries,
                   [](Value v) { return value_to_bitname_entry(v); });
}

RpcResult<std::vector<PointedOutput>> get_wallet_utxos(RpcClient& client) {
  return call_read(client, "get_wallet_utxos", Value::array(), read_node<std::vector<PointedOutput>>,
                   deserialize_pointed_output);
}
RpcResult<std::vector<PointedOutput>> list_utxos(RpcClient& client) {
  return call_read(client, "list_utxos", Value::array(), read_node<std::vector<PointedOutput>>,
                   deserialize_pointed_output);
}
RpcResult<std::vector<std::string>> get_wallet_addresses(RpcClient& client) {
  return call_read(client, "get_wallet_addresses", Value::array(), read_node<std::vector<std::string>>,
                   value_to_string_list);
}

// With no addresses the node is still asked, with an empty list.
RpcResult<std::vector<SpentOutput>> get_stxos(RpcClient& client, std::span<const std::string> addresses) {
  Value list = Value::array();
  for (const auto& a : addresses) list.push_back(a);
  // The list is wrapped in another array because it is a single parameter: addresses a and b go
  // out as [["a","b"]].
  return call_read(client, "get_stxos", Value::array({std::move(list)}), read_node<std::vector<SpentOutput>>,
                   deserialize_spent_output);
}

RpcResult<std::vector<std::string>> get_bmm_inclusions(RpcClient& client, std::string_view mainchain_block_hash) {
  return call(client, "get_bmm_inclusions", texts({mainchain_block_hash}), value_to_string_list);
}

RpcResult<std::string> reserve_bitname(RpcClient& client, std::string_view name) {
  return call(client, "reserve_bitname", texts({name}), value_as_string);
}

RpcResult<std::string> register_bitname(RpcClient& client, std::string_view name,
                                        const std::optional<MutableBitNameData>& data) {
  // The second position is filled even when there is no data, as the serialiser is given the empty
  // optional too.
  Value params = Value::array({string_to_value(name), serialize_bitname_data(data)});
  return call(client, "register_bitname", params, value_as_string);
}

// Both fees and the amount are plain integers in sats under separate names; the two fee arguments
// have the same type, so swapping them would compile.
RpcResult<std::string> create_withdrawal(RpcClient& client, std::string_view mainchain_address,
                                         std::uint64_t amount_sats, std::uint64_t fee_sats,
                                         std::uint64_t mainchain_fee_sats) {
  Value params = Value::object();
  params["amount_sats"] = amount_sats;
  params["fee_sats"] = fee_sats;
  params["mainchain_address"] = std::string(mainchain_address);
  params["mainchain_fee_sats"] = mainchain_fee_sats;
  return call(client, "create_withdrawal", params, value_as_string);
}

RpcResult<std::string> format_deposit_address(RpcClient& client, std::string_view address) {
  return call(client, "format_deposit_address", texts({address}), value_as_string);
}

RpcResult<std::string> generate_mnemonic(RpcClient& client) {
  return call(client, "generate_mnemonic", Value::array(), value_as_string);
}

// The reply is returned as it came, so callers must not count on any particular shape, null
// included.
RpcResult<Value> mine(RpcClient& client) { return call(client, "mine", Value::array(), value_as_call_result); }

RpcResult<Value> connect_peer(RpcClient& client, std::string_view address) {
  return call(client, "connect_peer", texts({address}), value_as_call_result);
}

}  // namespace vumo::rpc
