#pragma once
// One typed call per node method. Each makes exactly one JSON-RPC call (submit_bitname_update
// and the joins make several) and hands the node's failures back unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/bytes.hpp"
#include "vumo/rpc/name_records.hpp"
#include "vumo/rpc/node_records.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::rpc {

// ---- keys, messages and signatures ----

enum class SignatureKind { Transaction, Arbitrary };
std::string_view signature_kind_word(SignatureKind kind);

RpcResult<std::string> encrypt_msg(RpcClient& client, std::string_view encryption_key, std::string_view message);
// The plaintext bytes of the node's hexadecimal answer (with or without a leading "0x").
RpcResult<core::Bytes> decrypt_msg(RpcClient& client, std::string_view encryption_key, std::string_view ciphertext);
RpcResult<std::string> sign_arbitrary_msg(RpcClient& client, std::string_view verifying_key, std::string_view message);
RpcResult<bool> verify_signature(RpcClient& client, std::string_view signature, std::string_view verifying_key,
                                 SignatureKind kind, std::string_view message);
RpcResult<std::string> get_new_address(RpcClient& client);
RpcResult<std::string> get_new_verifying_key(RpcClient& client);
RpcResult<std::string> get_new_encryption_key(RpcClient& client);
// Whether the wallet has a seed: any text is yes, the node's no-seed error is no.
RpcResult<bool> get_wallet_master_xvk(RpcClient& client);
RpcResult<Ok> set_seed_from_mnemonic(RpcClient& client, std::string_view phrase);

// The hex rule of decrypt_msg's result; the fault text ("Odd number of digits", …) on failure.
Result<core::Bytes, std::string> decode_plaintext_hex(std::string_view text);

// ---- name records and name updates ----

// Nothing when the node reports this name missing.
RpcResult<std::optional<BitNameData>> bitname_data(RpcClient& client, const core::Hash32& name_hash);

// The same calls made together with others (call_values_batch): each one's request, and its
// answer read as the call alone reads it.
RpcCallSpec bitname_data_call(const core::Hash32& name_hash);
RpcResult<std::optional<BitNameData>> bitname_data_answer(RpcResult<Value> answer, const core::Hash32& name_hash);
RpcCallSpec verify_signature_call(std::string_view signature, std::string_view verifying_key, SignatureKind kind,
                                  std::string_view message);
RpcResult<bool> verify_signature_answer(RpcResult<Value> answer);
// The transaction id, or nothing when no output of the wallet holds the name.
RpcResult<std::optional<std::string>> submit_bitname_update(RpcClient& client, const core::Hash32& name_hash,
                                                            const BitNameUpdate& update);
// The name-update transaction that sends the name back to the address that holds it.
Value bitname_update_transaction(const PointedOutput& holder, const BitNameUpdate& update);
RpcResult<Value> sign_transaction(RpcClient& client, const Value& transaction);
RpcResult<std::string> submit_transaction(RpcClient& client, const Value& signed_transaction);
RpcResult<std::string> create_transfer(RpcClient& client, std::string_view dest, std::uint64_t value_sats,
                                       std::uint64_t fee_sats, std::optional<std::string_view> memo);

// ---- node status and chain inspection ----

RpcResult<std::vector<Peer>> list_peers(RpcClient& client);
RpcResult<std::uint32_t> getblockcount(RpcClient& client);
RpcResult<std::uint64_t> sidechain_wealth(RpcClient& client);
RpcResult<std::optional<Value>> pending_withdrawal_bundle(RpcClient& client);
RpcResult<std::optional<std::string>> get_best_sidechain_block_hash(RpcClient& client);
RpcResult<std::optional<std::string>> get_best_mainchain_block_hash(RpcClient& client);
RpcResult<std::optional<TxInfo>> get_transaction_info(RpcClient& client, std::string_view txid);

struct NodeStatusSlots {
  RpcResult<std::uint32_t> block_count;
  RpcResult<bool> has_seed;
  RpcResult<Balance> balance;
  RpcResult<std::vector<Peer>> peers;
};
// The four calls issued together; every outcome stays in its slot.
NodeStatusSlots node_status_join(RpcClient& client);

struct ChainSlots {
  RpcResult<std::uint32_t> block_count;
  RpcResult<std::optional<std::string>> best_sidechain_block_hash;
  RpcResult<std::optional<std::string>> best_mainchain_block_hash;
  RpcResult<std::uint64_t> sidechain_wealth;
  RpcResult<std::optional<Value>> withdrawal_bundle;
};
ChainSlots chain_inspection_join(RpcClient& client);
// The BMM inclusions of the joined best mainchain block; empty, without a call, when the
// join has no such hash.
RpcResult<std::vector<std::string>> chain_bmm_inclusions(RpcClient& client, const ChainSlots& slots);

// ---- wallet, transactions and the other calls ----

RpcResult<Balance> balance(RpcClient& client);
RpcResult<std::vector<BitNameEntry>> bitnames(RpcClient& client);
RpcResult<std::vector<PointedOutput>> get_wallet_utxos(RpcClient& client);
RpcResult<std::vector<PointedOutput>> list_utxos(RpcClient& client);
RpcResult<std::vector<std::string>> get_wallet_addresses(RpcClient& client);
RpcResult<std::vector<SpentOutput>> get_stxos(RpcClient& client, std::span<const std::string> addresses);
RpcResult<std::vector<std::string>> get_bmm_inclusions(RpcClient& client, std::string_view mainchain_block_hash);
RpcResult<std::string> reserve_bitname(RpcClient& client, std::string_view name);
RpcResult<std::string> register_bitname(RpcClient& client, std::string_view name,
                                        const std::optional<MutableBitNameData>& data);
RpcResult<std::string> create_withdrawal(RpcClient& client, std::string_view mainchain_address,
                                         std::uint64_t amount_sats, std::uint64_t fee_sats,
                                         std::uint64_t mainchain_fee_sats);
RpcResult<std::string> format_deposit_address(RpcClient& client, std::string_view address);
RpcResult<std::string> generate_mnemonic(RpcClient& client);
RpcResult<Value> mine(RpcClient& client);
RpcResult<Value> connect_peer(RpcClient& client, std::string_view address);

}  // namespace vumo::rpc
