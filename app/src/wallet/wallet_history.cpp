// The wallet history folds the wallet's outputs into one running total per transaction; the
// totals live in a map ordered by txid text, so the lookups (bounded by `limit`) take the
// transactions in that order whatever their age.

#include "vumo/app/wallet/wallet_history.hpp"

#include <algorithm>
#include <map>

#include "vumo/core/blake3.hpp"
#include "vumo/core/output_records.hpp"
#include "vumo/rpc/methods.hpp"

namespace vumo::app {

namespace {

struct TxTotals {
  std::uint64_t received_sats = 0;
  std::uint64_t spent_sats = 0;
  bool is_deposit = false;
  bool is_withdrawal = false;
  bool has_name_output = false;
};

WalletHistoryKind classify(const TxTotals& t, std::int64_t net) {
  if (t.is_withdrawal) return WalletHistoryKind::Withdrawal;
  if (t.is_deposit) return WalletHistoryKind::Deposit;
  if (net <= 0 && t.has_name_output) return WalletHistoryKind::Name;
  if (net >= 0) return WalletHistoryKind::Received;
  return WalletHistoryKind::Sent;
}

bool has_key(const core::Value& v, const char* key) { return v.is_object() && v.contains(key); }

}  // namespace

std::string_view wallet_history_kind_word(WalletHistoryKind kind) {
  switch (kind) {
    case WalletHistoryKind::Deposit: return "deposit";
    case WalletHistoryKind::Withdrawal: return "withdrawal";
    case WalletHistoryKind::Received: return "received";
    case WalletHistoryKind::Sent: return "sent";
    case WalletHistoryKind::Name: return "name";
  }
  return "received";
}

core::Doc wallet_history_entry_doc(const WalletHistoryEntry& entry) {
  core::Doc d = core::Doc::object();
  d["txid"] = entry.txid;
  d["kind"] = std::string(wallet_history_kind_word(entry.kind));
  d["net_sats"] = entry.net_sats;
  d["fee_sats"] = entry.fee_sats;
  d["confirmations"] = entry.confirmations ? core::Doc(*entry.confirmations) : core::Doc(nullptr);
  return d;
}

rpc::RpcResult<std::vector<WalletHistoryEntry>> build_wallet_history(rpc::RpcClient& client, std::size_t limit) {
  if (limit == 0) limit = 1;
  auto addresses = rpc::get_wallet_addresses(client);
  if (!addresses) return Unexpected(std::move(addresses).error());
  auto unspent = rpc::get_wallet_utxos(client);
  if (!unspent) return Unexpected(std::move(unspent).error());
  auto spent = rpc::get_stxos(client, *addresses);
  if (!spent) return Unexpected(std::move(spent).error());

  std::map<std::string, TxTotals> totals;  // txid text in byte order
  // Every wallet output counts for the transaction that created it, spent or not, so an entry
  // reads the same before and after a later transaction spends its outputs.
  const auto credit = [&](const core::Value& outpoint, const core::Value& content) {
    auto txid = core::outpoint_txid(outpoint);
    if (!txid) return;
    TxTotals& t = totals[*txid];
    if (has_key(outpoint, "Deposit")) t.is_deposit = true;
    // The transaction that makes a withdrawal output is the user's withdrawal, not a payment.
    if (has_key(content, "Withdrawal")) t.is_withdrawal = true;
    if (auto sats = core::content_bitcoin_sats(content))
      t.received_sats += *sats;  // wraps at 64 bits
    else if (core::content_bitname(content) || core::content_reservation(content))
      t.has_name_output = true;
  };
  for (const auto& o : *unspent) credit(o.outpoint, o.output.content);
  for (const auto& s : *spent) {
    if (const core::Value* out = s.output.is_object() && s.output.contains("output") ? &s.output["output"] : nullptr;
        out && out->is_object() && out->contains("content"))
      credit(s.outpoint, (*out)["content"]);
    auto txid = core::inpoint_regular_txid(s.output);
    if (!txid) continue;
    TxTotals& t = totals[*txid];
    if (auto sats = core::utxo_bitcoin_sats(s.output)) t.spent_sats += *sats;
    if (core::is_withdrawal_output(s.output)) t.is_withdrawal = true;
  }

  std::vector<WalletHistoryEntry> entries;
  entries.reserve(std::min(limit, totals.size()));
  // A node that let one lookup run out its time-out is asked no more: the entries after it go
  // without fee and confirmations, as a failed lookup's does, instead of a time-out each.
  bool timed_out = false;
  for (const auto& [txid, t] : totals) {
    if (entries.size() == limit) break;
    std::optional<rpc::TxInfo> tx;
    if (!timed_out) {
      auto info = rpc::get_transaction_info(client, txid);
      if (info)
        tx = *info;
      else
        timed_out = info.error().kind == rpc::RpcError::Kind::Timeout;
    }
    const auto net = static_cast<std::int64_t>(t.received_sats - t.spent_sats);
    entries.push_back({txid, classify(t, net), net, tx ? tx->fee_sats : 0,
                       tx ? tx->confirmations : std::nullopt});
  }
  std::stable_sort(entries.begin(), entries.end(), core::wallet_entry_less<WalletHistoryEntry>);
  return entries;
}

Result<std::string, core::PaymailError> find_name_utxo(rpc::RpcClient& client, std::string_view name) {
  const core::Hash32 hash = core::blake3_hash(name);
  auto record = rpc::bitname_data(client, hash);
  if (!record) return Unexpected(core::PaymailError{core::NodeFailure::from(std::move(record).error())});
  if (!*record) return Unexpected(core::PaymailError{core::PaymailError::NotRegistered{std::string(name)}});
  auto outputs = rpc::list_utxos(client);
  if (!outputs) return Unexpected(core::PaymailError{core::NodeFailure::from(std::move(outputs).error())});
  for (const auto& o : *outputs)
    if (core::content_bitname(o.output.content) == hash) return o.output.address;
  return Unexpected(core::PaymailError{core::PaymailError::NotHeld{std::string(name)}});
}

}  // namespace vumo::app
