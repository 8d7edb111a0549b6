#pragma once
// What the node knows of the wallet, turned into the wallet's history and into the address that
// holds a name. Nothing here is stored: each call asks the node afresh, one call after another,
// and takes no lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/json.hpp"
#include "vumo/core/result.hpp"
#include "vumo/core/wallet_rules.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::app {

enum class WalletHistoryKind { Deposit, Withdrawal, Received, Sent, Name };
std::string_view wallet_history_kind_word(WalletHistoryKind kind);

struct WalletHistoryEntry {
  std::string txid;
  WalletHistoryKind kind = WalletHistoryKind::Received;
  std::int64_t net_sats = 0;
  std::uint64_t fee_sats = 0;
  std::optional<std::uint32_t> confirmations;
  bool operator==(const WalletHistoryEntry&) const = default;
};
// {"txid","kind","net_sats","fee_sats","confirmations"}, confirmations null when absent.
core::Doc wallet_history_entry_doc(const WalletHistoryEntry& entry);

// The wallet's transactions from its unspent and spent outputs, at most `limit` of them (0 counts
// as 1), fewest confirmations first. Fails only when one of the three listings fails; a failed
// transaction lookup leaves its entry with fee 0 and no confirmations.
rpc::RpcResult<std::vector<WalletHistoryEntry>> build_wallet_history(rpc::RpcClient& client, std::size_t limit);

// The address of the first unspent output, in the node's order, that holds the name. The name is
// hashed exactly as given. NotRegistered when the node has no record of it, NotHeld when no
// output holds it, Node for a failed call.
Result<std::string, core::PaymailError> find_name_utxo(rpc::RpcClient& client, std::string_view name);

}  // namespace vumo::app
