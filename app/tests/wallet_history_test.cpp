// The wallet history read from the fake node as a process: outputs laid down with the outpoints
// and contents under test, and a real transfer that spends a deposit and is mined.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "fake_node_fixture.hpp"
#include "vumo/app/wallet/wallet_history.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/rpc/methods.hpp"

namespace {

using namespace vumo;
using app::WalletHistoryEntry;
using HistoryKind = app::WalletHistoryKind;
using core::Value;

class WalletHistory : public rpc::test_fixture::FakeNodeTest {};

// One JSON line for each entry, so a single string comparison covers the fields and the order, and
// a failure prints both histories readably.
std::string text(const std::vector<WalletHistoryEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += core::json_write(app::wallet_history_entry_doc(e)).value() + "\n";
  return out;
}

// Lays down outputs of each kind, then compares the history at several limits with one worked out
// by hand, and counts the lookups each limit costs.
TEST_F(WalletHistory, FoldsOutputsPerTransactionAndLooksUpTheFirstInTxidOrder) {
  auto client = client_at(url("/w"));
  const std::string address = rpc::get_wallet_addresses(*client).value()[0];
  const std::size_t empty_from = log_size();
  auto empty = app::build_wallet_history(*client, 50);
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_TRUE(empty->empty());
  // The comparison is of the whole call log: an empty wallet costs three listings and not one
  // get_transaction_info.
  EXPECT_EQ(calls_since(empty_from),
            (std::vector<Value>{logged_call("get_wallet_addresses"), logged_call("get_wallet_utxos"),
                                logged_call("get_stxos", Value::array({Value::array({address})}))}));

  // A deposit spent by a mined transfer of 100 sats with a fee of 1: 899 come back as change.
  // The spent deposit keeps its entry.
  const std::string deposit = control("fake_fund", {{"path", "/w"}, {"sats", 1000}}).get<std::string>();
  // The receiver is a separate wallet; paid to /w itself, the 100 sats would come back and the net
  // would not be -101.
  const std::string other = control("fake_wallet", {{"path", "/other"}})[0].get<std::string>();
  const std::string transfer = rpc::create_transfer(*client, other, 100, 1, std::nullopt).value();
  control("fake_mine", Value::array());

  // Places an output at the wallet's own address with a chosen outpoint and content. No
  // transaction is made for it, which is why these entries are expected without fee and
  // confirmations.
  const auto lay = [&](Value outpoint, Value content) {
    control("fake_output", {{"address", address}, {"content", std::move(content)}, {"outpoint", std::move(outpoint)}});
  };
  const auto regular = [](const char* txid, int vout) { return Value{{"Regular", {{"txid", txid}, {"vout", vout}}}}; };
  lay(regular("aa", 0), {{"BitcoinSats", 5}});
  lay(regular("aa", 1), {{"BitcoinSats", 7}});  // one transaction, one entry
  // A deposit outpoint is one string; the part before the colon is the txid, so this entry is
  // "dd".
  lay(Value{{"Deposit", "dd:3"}}, {{"BitcoinSats", 4}});
  // An output that holds a name or a reservation gives an entry of kind Name with a net of 0.
  lay(regular("bb", 0), {{"BitName", core::hex_encode_32(core::blake3_hash("alice"))}});
  lay(regular("cc", 0), {{"BitNameReservation", Value::array({"cc", "x"})}});
  // A negative or fractional amount counts as 0, but the transaction still gets its entry.
  lay(regular("ee", 0), {{"BitcoinSats", -1}});   // no amount
  lay(regular("ff", 0), {{"BitcoinSats", 1.5}});  // no amount
  lay(Value{{"Elsewhere", 1}}, {{"BitcoinSats", 9}});  // no txid: left out

  // Fields are txid, kind, net, fee and confirmations. "aa" adds up to 5 + 7 = 12. The transfer
  // takes in 899 of change and spends 1000, so its net is -101, fee included. The map keeps its
  // keys in byte order, which the limit loop below relies on; the two real txids fall wherever
  // their text puts them.
  const std::map<std::string, WalletHistoryEntry> all = {
      {"aa", {"aa", HistoryKind::Received, 12, 0, std::nullopt}},   {"bb", {"bb", HistoryKind::Name, 0, 0, std::nullopt}},
      {"cc", {"cc", HistoryKind::Name, 0, 0, std::nullopt}},        {"dd", {"dd", HistoryKind::Deposit, 4, 0, std::nullopt}},
      {"ee", {"ee", HistoryKind::Received, 0, 0, std::nullopt}},    {"ff", {"ff", HistoryKind::Received, 0, 0, std::nullopt}},
      {transfer, {transfer, HistoryKind::Sent, -101, 1, 1u}},       {deposit, {deposit, HistoryKind::Deposit, 1000, 0, 1u}},
  };
  // There are eight transactions: 7 leaves one out, 8 fits exactly and 50 is more than there are.
  for (std::size_t limit : {0u, 1u, 3u, 7u, 8u, 50u}) {
    // The first `limit` txids in byte order (0 counts as 1), then fewest confirmations first.
    std::vector<WalletHistoryEntry> expected;
    for (const auto& [txid, entry] : all)
      if (expected.size() < std::max<std::size_t>(limit, 1)) expected.push_back(entry);
    // The cut by txid comes first and the sort second; the other way round, a small limit would
    // choose different entries. The stable sort leaves entries that compare equal in txid order.
    std::stable_sort(expected.begin(), expected.end(), vumo::core::wallet_entry_less<WalletHistoryEntry>);

    const std::size_t before = log_size();
    auto history = app::build_wallet_history(*client, limit);
    ASSERT_TRUE(history.has_value()) << history.error().display();
    EXPECT_EQ(text(*history), text(expected)) << "limit " << limit;
    const auto calls = calls_since(before);
    const auto lookups = std::count_if(calls.begin(), calls.end(), [](const Value& c) { return c[0] == "get_transaction_info"; });
    // One lookup for each entry returned: the limit is applied before the lookups, so a limit of 3
    // costs three calls, not eight.
    EXPECT_EQ(static_cast<std::size_t>(lookups), expected.size()) << "limit " << limit;
  }
  // Writes the JSON out literally, because the comparisons above use the same writer on both sides
  // and would not notice a renamed or reordered field.
  EXPECT_EQ(text({all.at(transfer)}),
            R"({"txid":")" + transfer + R"(","kind":"sent","net_sats":-101,"fee_sats":1,"confirmations":1})" "\n");
}

// The listings decide which entries exist, so a failure there fails the build. A lookup adds only
// fee and confirmations, so its failure costs no more than those.
TEST_F(WalletHistory, FailsOnlyWhenAListingFails) {
  auto client = client_at(url("/w"));
  const std::string deposit = control("fake_fund", {{"path", "/w"}, {"sats", 1000}}).get<std::string>();
  const std::string other = control("fake_wallet", {{"path", "/other"}})[0].get<std::string>();
  const std::string transfer = rpc::create_transfer(*client, other, 100, 1, std::nullopt).value();
  control("fake_mine", Value::array());
  for (const char* method : {"get_wallet_addresses", "get_wallet_utxos", "get_stxos"}) {
    // The error is scripted for one call, so each round fails at its own method and the earlier
    // listings answer normally.
    script({{"method", method}, {"times", 1}, {"error", {{"code", -32000}, {"message", "busy"}}}});
    auto history = app::build_wallet_history(*client, 50);
    ASSERT_FALSE(history.has_value()) << method;
    EXPECT_EQ(history.error().display(), rpc::RpcError::rpc(method, "busy", {}, -32000).display());
  }
  script({{"method", "get_transaction_info"}, {"times", 1}, {"error", {{"code", -32000}, {"message", "busy"}}}});
  auto history = app::build_wallet_history(*client, 50);
  ASSERT_TRUE(history.has_value());
  // The failed lookup is the first txid's; it leaves that entry without fee and confirmations,
  // and a second build has both.
  const WalletHistoryEntry spent_deposit{deposit, HistoryKind::Deposit, 1000, 0, 1u};
  const WalletHistoryEntry looked_up{transfer, HistoryKind::Sent, -101, 1, 1u};
  WalletHistoryEntry first_failed = looked_up;
  WalletHistoryEntry deposit_seen = spent_deposit;
  // The txids are not known in advance, so the test works out which one is looked up first. The
  // entry that failed keeps its kind and net, which come from the listings.
  if (transfer < deposit) first_failed = {transfer, HistoryKind::Sent, -101, 0, std::nullopt};
  else deposit_seen = {deposit, HistoryKind::Deposit, 1000, 0, std::nullopt};
  // Takes the list by value and returns it sorted. A missing confirmation count can change an
  // entry's place, so each expectation is sorted anew.
  auto in_order = [](std::vector<WalletHistoryEntry> v) {
    std::stable_sort(v.begin(), v.end(), vumo::core::wallet_entry_less<WalletHistoryEntry>);
    return v;
  };
  EXPECT_EQ(text(*history), text(in_order({deposit_seen, first_failed})));
  EXPECT_EQ(text(app::build_wallet_history(*client, 50).value()), text(in_order({spent_deposit, looked_up})));

  // A lookup that runs out the time-out ends the lookups: the other entry is not looked up, and
  // the history comes after one time-out, not one for each transaction.
  auto ep = rpc::rpc_endpoint(url("/w")).value();
  ep.timeout = std::chrono::seconds(1);
  auto impatient = rpc::build_rpc_client(std::move(ep)).value();
  // The reply is held for 3 seconds against a time-out of 1, so the client gives up before it
  // arrives.
  script({{"method", "get_transaction_info"}, {"times", 1}, {"delay_ms", 3000}, {"result", nullptr}});
  const std::size_t before = log_size();
  const auto start = std::chrono::steady_clock::now();
  auto stalled = app::build_wallet_history(*impatient, 50);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(stalled.has_value()) << stalled.error().display();
  EXPECT_EQ(text(*stalled), text(in_order({{deposit, HistoryKind::Deposit, 1000, 0, std::nullopt},
                                           {transfer, HistoryKind::Sent, -101, 0, std::nullopt}})));
  // Two time-outs in a row would need at least 2 seconds, so 1.9 allows for one plus the other
  // calls.
  EXPECT_LT(elapsed, std::chrono::milliseconds(1900));
  const auto calls = calls_since(before);
  // Only one call is delayed, and a second lookup might answer quickly enough to pass the time
  // check. The count shows that it was not made.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const Value& c) { return c[0] == "get_transaction_info"; }), 1);
}

}  // namespace
