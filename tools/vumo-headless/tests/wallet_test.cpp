// The wallet commands end to end: vumo-headless as a process against the fake node as a process,
// with the wallet's outputs either made by real transfers or laid down raw in the node's forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "answer_texts.hpp"
#include "fake_node_fixture.hpp"
#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/bech32.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/json.hpp"
#include "vumo/rpc/methods.hpp"
#include <fmt/format.h>

namespace vumo::headless {
namespace {

namespace fs = std::filesystem;
using core::Value;
using testing::error_json;
using testing::hash_hex;
using testing::HeadlessSession;
using Answer = HeadlessSession::Answer;

// Serves both as the place an output was made and as the input that spent one.
Value regular(const std::string& txid, int vout) { return {{"Regular", {{"txid", txid}, {"vout", vout}}}}; }
// Takes any JSON value, not an integer, so that a test can also lay down amounts such as -5 or
// 1.5.
Value sats(Value amount) { return {{"BitcoinSats", std::move(amount)}}; }
// An unspent output as an object, or as the node's pair [outpoint, [address, content, memo]].
Value utxo(Value outpoint, Value content, bool as_pair = false) {
  // Both forms may stand in one list of outputs, and the history test mixes them to show that they
  // are read alike.
  if (as_pair) return Value::array({outpoint, Value::array({"addr", content, nullptr})});
  return {{"outpoint", std::move(outpoint)}, {"output", {{"address", "addr"}, {"content", std::move(content)}, {"memo", nullptr}}}};
}
// An output the wallet spent: where it was made, and the input that spent it.
Value stxo(Value outpoint, Value inpoint, Value content) {
  // The spent form wraps the output once more, with the spending input beside it, so address and
  // content lie one level deeper than in utxo.
  return {{"outpoint", std::move(outpoint)},
          {"output", {{"output", {{"address", "addr"}, {"content", std::move(content)}, {"memo", nullptr}}},
                      {"inpoint", std::move(inpoint)}}}};
}
// The count is a JSON value because a transaction that is not yet in a block has null there.
Value info(Value confirmations, std::uint64_t fee) {
  return {{"confirmations", std::move(confirmations)}, {"fee_sats", fee}, {"txin", nullptr}};
}
// The expected entry as text, so that comparing it fixes the order of the keys as well as their
// values. The count is given as JSON text: "null" or "5".
std::string entry(const std::string& txid, const std::string& kind, std::int64_t net, std::uint64_t fee,
                  const std::string& confirmations) {
  return R"({"txid":")" + txid + R"(","kind":")" + kind + R"(","net_sats":)" + std::to_string(net) +
         R"(,"fee_sats":)" + std::to_string(fee) + R"(,"confirmations":)" + confirmations + "}";
}
// A comma is added once something follows the opening bracket, so {"a","b"} gives [a,b] and an
// empty vector gives [].
std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& i : items) out += (out.size() > 1 ? "," : "") + i;
  return out + "]";
}

// Tests prepare the fake node through control and script, launch the program with start, and then
// use call. session_ is null until start has run, so call and methods_of need it first. Node calls
// are told apart by taking log_size before an action and reading the log from there.
class WalletHeadless : public rpc::test_fixture::FakeNodeTest {
 protected:
  static constexpr const char* kWallet = "/w";

  HeadlessSession& start(const std::vector<std::string>& env = {}) {
    // The settings must be on disk before the process is launched, as they tell it which node and
    // wallet path to use.
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config/settings.json") << Value{{"node", {{"url", url(kWallet)}, {"timeout_secs", 10}}}}.dump(2);
    session_ = std::make_unique<HeadlessSession>(dir_.path(), env);
    return *session_;
  }
  // The counter gives each request of a test its own id, beginning with 1.
  Answer call(const std::string& cmd, const std::string& args = "{}") { return session_->call(++id_, cmd, args); }
  // The node methods the call made, in order.
  std::vector<std::string> methods_of(const std::string& cmd, const std::string& args, Answer& answer) {
    // Taken just before the call, so that the test's own earlier node calls are left out.
    const std::size_t from = log_size();
    answer = call(cmd, args);
    std::vector<std::string> out;
    for (const auto& c : calls_since(from)) out.push_back(c[0].get<std::string>());
    return out;
  }
  // The question goes to the node directly and is logged there, so tests ask it before they note
  // the log position. An error from the node throws out of value().
  static std::string address_of(const char* path) {
    // Asked of the node, since fake_wallet would give the wallet a fresh seed and forget its keys.
    return rpc::call_value(*client_at(url(path)), "get_wallet_addresses", Value::array()).value()[0].get<std::string>();
  }

  // Members are destroyed in reverse order, so the session ends before the folder it runs in is
  // given up.
  test::TempDir dir_;
  std::unique_ptr<HeadlessSession> session_;
  int id_ = 0;
};

TEST_F(WalletHeadless, HistoryKindsOrderAndLookupsFromRawOutputs) {
  // The expected get_stxos call below must carry this address. It is asked for before the log
  // position is noted.
  const std::string address = address_of(kWallet);
  const Value name_hash = hash_hex("alice");
  // Outputs a transaction made count up and outputs it spent count down. s1 made 300 and spent the
  // 1000 of d2, so its net is -700; r0 made 400 and spent 400, so it is 0. A positive net outranks
  // a name, which is why p1 is "received" while n2, at -10 with a reservation, is "name".
  Value utxos = Value::array({
      utxo(Value{{"Deposit", "d1:0"}}, sats(500)),              // deposit, filed before the ":"
      utxo(Value{{"Deposit", "w1:1"}}, sats(50), true),         // a deposit mark …
      utxo(regular("s1", 1), sats(300)),                         // change of a send
      utxo(regular("r0", 0), sats(400), true),                   // back what it spent
      utxo(regular("n1", 0), {{"BitName", name_hash}}),          // a name, nothing moved
      utxo(regular("n2", 0), {{"BitNameReservation", Value::array({"x", "y"})}}),
      utxo(regular("p1", 0), sats(20)),                          // positive with a name: received
      utxo(regular("p1", 1), {{"BitName", name_hash}}),
      utxo(regular("g1", 0), sats(-5)),                          // not amounts
      utxo(regular("g2", 0), sats(1.5)),
      utxo(Value{{"Coinbase", "c1"}}, sats(9)),                  // no txid: left out
  });
  // Spent outputs count for the transaction that made them as well as the one that spent them.
  Value stxos = Value::array({
      stxo(regular("w0", 0), regular("w1", 0), {{"Withdrawal", {{"value", 1}}}}),  // … loses to the withdrawal
      stxo(Value{{"Deposit", "d2:0"}}, regular("s1", 0), sats(1000)),  // a spent deposit stays one
      stxo(regular("q0", 0), regular("r0", 0), sats(400)),
      stxo(regular("n3", 0), regular("n2", 0), sats(10)),
      stxo(regular("n4", 0), regular("n5", 0), {{"BitName", name_hash}}),  // a name passed on
      stxo(regular("m1", 0), Value{{"Deposit", "zz:0"}}, sats(70)),  // not a regular input: no spend
  });
  // d1 is given 5 confirmations here, but its scripted failure comes first, so null is expected
  // for it. Transactions without an entry, such as g1, also end with fee 0 and null.
  control("fake_outputs", {{"path", kWallet},
                           {"utxos", utxos},
                           {"stxos", stxos},
                           {"tx_info",
                            {{"d1", info(5, 0)}, {"w1", info(5, 2)}, {"s1", info(2, 7)}, {"n1", info(nullptr, 3)},
                             {"n2", info(0, 1)}, {"p1", info(9, 4)}}}});
  // The first lookup, in txid order "d1", fails: that entry keeps fee 0 and no count.
  script({{"method", "get_transaction_info"}, {"times", 1}, {"error", {{"code", -32000}, {"message", "gone"}}}});
  start();

  const std::size_t from = log_size();
  const Answer history = call("wallet_history");
  ASSERT_TRUE(history.ok) << history.json;
  // Entries run from the fewest confirmations to the most, with null and 0 ranked together and
  // ties in txid order. So n2 with 0 stands between n1 and n3, and s1, w1 and p1 follow with 2, 5
  // and 9.
  EXPECT_EQ(history.json, list({
                              entry("d1", "deposit", 500, 0, "null"),
                              entry("d2", "deposit", 1000, 0, "null"),
                              entry("g1", "received", 0, 0, "null"),
                              entry("g2", "received", 0, 0, "null"),
                              entry("m1", "received", 70, 0, "null"),
                              entry("n1", "name", 0, 3, "null"),
                              entry("n2", "name", -10, 1, "0"),
                              entry("n3", "received", 10, 0, "null"),
                              entry("n4", "name", 0, 0, "null"),
                              entry("n5", "received", 0, 0, "null"),
                              entry("q0", "received", 400, 0, "null"),
                              entry("r0", "received", 0, 0, "null"),
                              entry("w0", "withdrawal", 0, 0, "null"),
                              entry("s1", "sent", -700, 7, "2"),
                              entry("w1", "withdrawal", 50, 2, "5"),
                              entry("p1", "received", 20, 4, "9"),
                          }));
  // The address list comes first because get_stxos takes it as its argument.
  std::vector<Value> expected = {logged_call("get_wallet_addresses"), logged_call("get_wallet_utxos"),
                                 logged_call("get_stxos", Value::array({Value::array({address})}))};
  // One lookup for each transaction in txid order, whatever the order of the entries. "c1" and
  // "zz" are missing, since neither the coinbase nor the deposit inpoint makes an entry.
  for (const char* txid : {"d1", "d2", "g1", "g2", "m1", "n1", "n2", "n3", "n4", "n5", "p1", "q0", "r0", "s1", "w0", "w1"})
    expected.push_back(logged_call("get_transaction_info", Value::array({txid})));
  EXPECT_EQ(calls_since(from), expected);
}

TEST_F(WalletHeadless, HistoryEntriesKeepTheirAmountsWhenLaterTransactionsSpendTheirOutputs) {
  const std::string other = address_of("/other");
  start();
  const Value deposit = control("fake_fund", {{"path", kWallet}, {"sats", 2000000}});
  std::map<std::string, std::pair<std::string, std::int64_t>> seen;  // txid → kind, net_sats
  // Each transaction seen before must still be listed with the same kind and net amount. The new
  // list then replaces the old one, so every later round also guards what this round added.
  const auto check_history = [&](const std::string& after) {
    SCOPED_TRACE("after " + after);
    const Answer a = call("wallet_history");
    ASSERT_TRUE(a.ok) << a.json;
    const Value history = Value::parse(a.json);
    std::map<std::string, std::pair<std::string, std::int64_t>> now;
    for (const auto& e : history) now[e["txid"].get<std::string>()] = {e["kind"], e["net_sats"].get<std::int64_t>()};
    for (const auto& [txid, was] : seen) {
      ASSERT_TRUE(now.contains(txid)) << txid << " left the history: " << history.dump();
      EXPECT_EQ(now[txid], was) << txid;
    }
    seen = now;
  };
  // With nothing seen yet this compares nothing and only fills the map for the rounds below.
  check_history("the deposit");
  EXPECT_EQ(seen.at(deposit.get<std::string>()), std::make_pair(std::string("deposit"), std::int64_t{2000000}));

  // Each send spends the change of the one before it.
  struct Send {
    std::uint64_t sats, fee;
  };
  // The first send lowers the wallet by 100000 + 1000, so its net is -101000, and the next two
  // give -50500 and -1010. Spending its change in the following round must not alter that figure.
  for (const Send s : {Send{100000, 1000}, Send{50000, 500}, Send{1000, 10}}) {
    const Answer sent = call("wallet_send", R"({"to":")" + other + R"(","sats":)" + std::to_string(s.sats) +
                                                R"(,"feeSats":)" + std::to_string(s.fee) + "}");
    ASSERT_TRUE(sent.ok) << sent.json;
    control("fake_mine", Value::array());
    check_history("sending " + std::to_string(s.sats));
    // The unsigned sum is made signed before the minus; negating it as unsigned would wrap to a
    // huge number.
    EXPECT_EQ(seen.at(Value::parse(sent.json).get<std::string>()),
              std::make_pair(std::string("sent"), -static_cast<std::int64_t>(s.sats + s.fee)));
  }
  // The deposit and three sends, so change outputs have not become entries of their own.
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(WalletHeadless, HistoryLooksUpTheSmallestTxidsOnlyAndAnEmptyWalletNone) {
  start();
  Answer empty;
  // With no outputs there is no transaction to look up, so the three listing calls are all that is
  // made.
  EXPECT_EQ(methods_of("wallet_history", "{}", empty),
            (std::vector<std::string>{"get_wallet_addresses", "get_wallet_utxos", "get_stxos"}));
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.json, "[]");

  std::vector<std::string> txids;
  // Two digits make text order equal number order; without the zero "t10" would sort before "t2".
  for (int i = 0; i < 60; ++i) txids.push_back(fmt::format("t{:02}", i));
  std::vector<std::string> shuffled = txids;
  // The node's order must not be the expected one, or the test could pass without any sorting. The
  // fixed seed makes the run repeatable.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  Value utxos = Value::array();
  for (const auto& t : shuffled) utxos.push_back(utxo(regular(t, 0), sats(1)));
  control("fake_outputs", {{"path", kWallet}, {"utxos", utxos}, {"stxos", Value::array()}});

  const std::size_t from = log_size();
  const Answer history = call("wallet_history");
  ASSERT_TRUE(history.ok) << history.json;
  std::vector<std::string> entries, looked_up;
  // No transaction info was laid down, so all counts are null and the order falls back to the
  // txid. That leaves t00 to t49, and t50 to t59 are dropped.
  for (int i = 0; i < 50; ++i) entries.push_back(entry(txids[static_cast<std::size_t>(i)], "received", 1, 0, "null"));
  EXPECT_EQ(history.json, list(entries));
  // Other node calls are skipped, and the order is compared as well, so the limit is shown to hold
  // for lookups and not just for the entries returned.
  for (const auto& c : calls_since(from))
    if (c[0] == "get_transaction_info") looked_up.push_back(c[1][0].get<std::string>());
  EXPECT_EQ(looked_up, std::vector<std::string>(txids.begin(), txids.begin() + 50));
}

TEST_F(WalletHeadless, OverviewReportsEachAnswerByItselfButNeedsTheBalance) {
  const Value error = {{"code", -32000}, {"message", "down"}};
  struct Case {
    std::string label;
    std::vector<Value> scripts;
    std::string address, pending;  // JSON texts; address "*" for the node's new one
    std::string history;           // "[]" or "[1]": the number of entries
  };
  // Any bundle answer other than null counts as pending, even false, 0 or an empty array, whereas
  // a failed call counts as not pending. A failed get_stxos empties the whole history but leaves
  // the rest of the overview standing.
  const std::vector<Case> cases = {
      {"all answered", {}, "*", "false", "[1]"},
      {"no new address", {{{"method", "get_new_address"}, {"error", error}}}, "null", "false", "[1]"},
      {"bundle false", {{{"method", "pending_withdrawal_bundle"}, {"result", false}}}, "*", "true", "[1]"},
      {"bundle 0", {{{"method", "pending_withdrawal_bundle"}, {"result", 0}}}, "*", "true", "[1]"},
      {"bundle []", {{{"method", "pending_withdrawal_bundle"}, {"result", Value::array()}}}, "*", "true", "[1]"},
      {"bundle failed", {{{"method", "pending_withdrawal_bundle"}, {"error", error}}}, "*", "false", "[1]"},
      {"no spent outputs", {{{"method", "get_stxos"}, {"error", error}}}, "*", "false", "[]"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case begins with a reset node, so the balance is 1234 again and not the sum of the
    // rounds before.
    control("fake_reset", Value::array());
    control("fake_fund", {{"path", kWallet}, {"sats", 1234}});
    for (const auto& s : c.scripts) script(s);
    const std::size_t from = log_size();
    const Answer a = call("wallet_overview");
    ASSERT_TRUE(a.ok) << a.json;
    const Value got = Value::parse(a.json);
    EXPECT_EQ(got["receive_address"].is_string(), c.address == "*") << a.json;
    if (c.address != "*") {
      EXPECT_EQ(got["receive_address"].dump(), c.address);
    }
    // Searched for in the raw text, since a parsed object would not show the order of the keys.
    EXPECT_NE(a.json.find(R"({"balance":{"total_sats":1234,"available_sats":1234},"receive_address":)"), std::string::npos);
    EXPECT_EQ(got["withdrawal_pending"].dump(), c.pending);
    EXPECT_EQ(got["history"].size(), c.history == "[]" ? 0u : 1u);
    const auto calls = calls_since(from);
    // Guards the three indexed reads below; with fewer calls they would go past the end.
    ASSERT_GE(calls.size(), 3u);
    // Only the first three calls are compared, because those for the history that follow differ
    // between cases.
    EXPECT_EQ((std::vector<Value>{calls[0][0], calls[1][0], calls[2][0]}),
              (std::vector<Value>{"balance", "get_new_address", "pending_withdrawal_bundle"}));
  }
  // The keys in their order, and a history entry as the history command writes it.
  control("fake_reset", Value::array());
  const std::string again = control("fake_fund", {{"path", kWallet}, {"sats", 1234}}).get<std::string>();
  const Answer whole = call("wallet_overview");
  const Value got = Value::parse(whole.json);
  // The receive address is taken from the answer itself, as it is new for each call and cannot be
  // known beforehand. Nothing has been mined, so the deposit has a null count.
  EXPECT_EQ(whole.json, R"({"balance":{"total_sats":1234,"available_sats":1234},"receive_address":)" +
                            got["receive_address"].dump() + R"(,"withdrawal_pending":false,"history":)" +
                            list({entry(again, "deposit", 1234, 0, "null")}) + "}");
  EXPECT_NE(Value::parse(call("wallet_overview").json)["receive_address"], got["receive_address"]);

  script({{"method", "balance"}, {"error", error}});
  Answer failed;
  // The balance is asked for first and its failure ends the command, so no new address is used up
  // for an overview that cannot be given.
  EXPECT_EQ(methods_of("wallet_overview", "{}", failed), std::vector<std::string>{"balance"});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(Value::parse(failed.json)["kind"], "rpc");
}

TEST_F(WalletHeadless, InputChecksComeBeforeAnyNodeCall) {
  const std::string good = address_of("/other");
  const auto swap_first = [&](char c) { return c + good.substr(1); };
  // Well-formed base58 of a chosen length, so that the length alone can be at fault; 19 and 21 lie
  // one byte either side of 20.
  const auto of_bytes = [](std::size_t n) { return core::base58_encode(core::Bytes(n, 7)); };
  struct Case {
    std::string cmd, args, message;
  };
  // Several inputs are wrong twice over, which fixes the order of the checks: a blank address with
  // 0 sats is told about the address. The padded good address reaches the amount check, so
  // surrounding blanks are removed first.
  std::vector<Case> cases = {
      {"wallet_quote", R"({"to":"   ","sats":0,"feeSats":1})", "Enter an address to pay."},
      {"wallet_send", R"({"to":"","sats":5,"feeSats":1})", "Enter an address to pay."},
      {"wallet_send", R"({"to":)" + testing::json_text(" " + good + "\n") + R"(,"sats":0,"feeSats":1})",
       "Enter an amount to send."},
      {"wallet_withdraw", R"({"mainchainAddress":" \n","sats":0,"feeSats":1,"mainchainFeeSats":1})",
       "Enter the Bitcoin address to withdraw to."},
      {"wallet_withdraw", R"({"mainchainAddress":"bc1qxyz","sats":0,"feeSats":1,"mainchainFeeSats":1})",
       "Enter an amount to withdraw."},
  };
  // The amount is 0 here too, so a malformed address must be reported ahead of the missing amount.
  for (const std::string& bad : {swap_first('0'), swap_first('O'), swap_first('I'), swap_first('l'), of_bytes(19),
                                 of_bytes(21)})
    for (const char* cmd : {"wallet_quote", "wallet_send"})
      cases.push_back({cmd, R"({"to":)" + testing::json_text(bad) + R"(,"sats":0,"feeSats":1})",
                       "that is not a BitNames address"});
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args);
    Answer a;
    // Not even the balance may be asked for before the input has passed.
    EXPECT_TRUE(methods_of(c.cmd, c.args, a).empty());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, error_json("invalid_input", c.message));
  }
}


// The raw request text of the last logged call of `method`: its params as they went on the wire.
std::string wire_params(const Value& log, const std::string& method) {
  // Searches from the end, so that an earlier call of the same method is not taken. With no such
  // call the result is an empty string.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if ((*it)["method"] != method) continue;
    const std::string body = (*it)["body"].get<std::string>();
    // The label is 9 characters long, so the text starts at at + 9, and a length of end - at - 8
    // includes the closing brace. The first brace ends it, so this suits flat params only. A body
    // without either mark is returned whole, to be seen in the failure.
    const auto at = body.find("\"params\":");
    const auto end = body.find('}', at);
    return at == std::string::npos || end == std::string::npos ? body : body.substr(at + 9, end - at - 8);
  }
  return {};
}

TEST_F(WalletHeadless, QuotesAndSendsSumAmountAndFeeWithoutWrapping) {
  const std::string to = address_of("/other");
  control("fake_fund", {{"path", kWallet}, {"sats", 26000}});
  start();
  // Amounts are passed as text so that the largest 64-bit value reaches the JSON digit for digit.
  // The address is padded with blanks, and the answer must show it without them.
  const auto quote = [&](const std::string& amount, const std::string& fee) {
    return call("wallet_quote", R"({"to":)" + testing::json_text("  " + to + "\n") + R"(,"sats":)" + amount +
                                    R"(,"feeSats":)" + fee + "}");
  };
  const auto short_of = [](const std::string& total) {
    return error_json("not_enough_funds",
                      "you have 26000 sats available, and that would spend " + total + " (the amount plus the fee)");
  };
  struct Case {
    std::string amount, fee;
    bool ok;
    std::string json;
  };
  // Spending exactly what is available passes: 25000 + 1000 = 26000, while a fee of 1001 is one
  // too many. In the last case a wrapped sum would be 4 and look affordable; the total stays at
  // the largest value instead.
  const std::vector<Case> cases = {
      {"25000", "1000", true,
       R"({"to":")" + to + R"(","sats":25000,"fee_sats":1000,"total_sats":26000,"available_sats":26000})"},
      {"26000", "0", true,
       R"({"to":")" + to + R"(","sats":26000,"fee_sats":0,"total_sats":26000,"available_sats":26000})"},
      {"25000", "1001", false, short_of("26001")},
      {"18446744073709551615", "5", false, short_of("18446744073709551615")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount + " + " + c.fee);
    const Answer a = quote(c.amount, c.fee);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.json, c.json);
  }
  // A fraction or a negative amount is refused by the argument reading, naming the key.
  const Answer fraction = call("wallet_quote", R"({"to":"x","sats":1.5,"feeSats":1})");
  EXPECT_FALSE(fraction.ok);
  // Only the name of the key is looked for, so the rest of the wording is free to change.
  EXPECT_NE(fraction.json.find("sats"), std::string::npos);

  Answer sent;
  // The funds are checked with a fresh balance before the transfer is made.
  EXPECT_EQ(methods_of("wallet_send", R"({"to":)" + testing::json_text(" " + to + "\n") + R"(,"sats":25000,"feeSats":1000})", sent),
            (std::vector<std::string>{"balance", "create_transfer"}));
  ASSERT_TRUE(sent.ok) << sent.json;
  // Compared as sent, which shows the trimmed address and the memo present as an explicit null.
  EXPECT_EQ(wire_params(requests(), "create_transfer"),
            R"({"dest":")" + to + R"(","fee_sats":1000,"memo":null,"value_sats":25000})");
  control("fake_mine", Value::array());
  const Value history = Value::parse(call("wallet_history").json);
  // The answer is a JSON string with its quotes, so it is matched against the dumped txid. The net
  // is -26000, the 25000 sent plus the fee of 1000.
  EXPECT_NE(std::find_if(history.begin(), history.end(),
                         [&](const Value& e) { return e["txid"].dump() == sent.json && e["kind"] == "sent" &&
                                                      e["net_sats"] == -26000 && e["fee_sats"] == 1000; }),
            history.end())
      << history.dump();

  // Connections are not kept, so the close meets the call itself, not a kept connection first.
  control("fake_keep_alive", {{"close_after", 1}});
  script({{"method", "balance"}, {"close", true}});
  Answer down;
  // One balance call and nothing after it: the call is not repeated, and no transfer is tried when
  // the funds are unknown.
  EXPECT_EQ(methods_of("wallet_send", R"({"to":")" + to + R"(","sats":1,"feeSats":1})", down),
            std::vector<std::string>{"balance"});
  EXPECT_EQ(Value::parse(down.json)["kind"], "unreachable") << down.json;
}

TEST_F(WalletHeadless, WithdrawalsCountBothFeesAndShowAsPendingUntilTheBundlePays) {
  control("fake_fund", {{"path", kWallet}, {"sats", 100000}});
  start();
  // The wallet's own fee is fixed at 1000, so the cases vary just the amount and the mainchain
  // fee.
  const auto withdraw = [&](const std::string& amount, const std::string& main_fee) {
    return call("wallet_withdraw", R"({"mainchainAddress":" bc1qdest\n","sats":)" + amount +
                                       R"(,"feeSats":1000,"mainchainFeeSats":)" + main_fee + "}");
  };
  const auto short_of = [](const std::string& total) {
    return error_json("not_enough_funds",
                      "you have 100000 sats available, and that would spend " + total + " (the amount plus the fee)");
  };
  // 80000 + 1000 + 19001 is 100001, one more than the wallet holds; with 19000 below it comes to
  // exactly 100000 and is accepted. The largest amount is held at the limit, where a wrapped sum
  // would be 1000.
  EXPECT_EQ(withdraw("80000", "19001").json, short_of("100001"));
  EXPECT_EQ(withdraw("18446744073709551615", "1").json, short_of("18446744073709551615"));
  const Answer made = withdraw("80000", "19000");
  ASSERT_TRUE(made.ok) << made.json;
  // The two fees travel separately, although the check of the funds adds them together.
  EXPECT_EQ(wire_params(requests(), "create_withdrawal"),
            R"({"amount_sats":80000,"fee_sats":1000,"mainchain_address":"bc1qdest","mainchain_fee_sats":19000})");

  control("fake_mine", Value::array());
  EXPECT_EQ(Value::parse(call("wallet_overview").json)["withdrawal_pending"], true);
  // The answer is the txid of the payout, which must then be found in the history as a withdrawal
  // of its own.
  const std::string bundle = control("fake_pay_bundle", Value::array()).get<std::string>();
  control("fake_mine", Value::array());
  const Value overview = Value::parse(call("wallet_overview").json);
  EXPECT_EQ(overview["withdrawal_pending"], false);
  const Value& history = overview["history"];
  EXPECT_NE(std::find_if(history.begin(), history.end(),
                         [&](const Value& e) { return e["txid"] == bundle && e["kind"] == "withdrawal"; }),
            history.end())
      << history.dump();
}

// The transaction that makes the withdrawal output is the user's withdrawal, in the history and in
// the activity feed alike, once in a block and after the bundle has paid it out.
TEST_F(WalletHeadless, AWithdrawalReadsAsOneInTheHistoryAndTheFeed) {
  control("fake_fund", {{"path", kWallet}, {"sats", 100000}});
  control("fake_mine", Value::array());
  start();
  const Answer made = call("wallet_withdraw", R"({"mainchainAddress":"bc1qdest","sats":30000,"feeSats":1000,"mainchainFeeSats":2000})");
  ASSERT_TRUE(made.ok) << made.json;
  const std::string txid = Value::parse(made.json).get<std::string>();
  // Kind and net amount are joined into one text, so a single comparison covers both. The last
  // return is an explicit std::string because all returns of the lambda must have the same type.
  const auto kind_of = [&](const Value& history) {
    for (const auto& e : history)
      if (e["txid"] == txid) return e["kind"].get<std::string>() + " " + e["net_sats"].dump();
    return std::string("missing");
  };
  const auto feed_line = [&] {
    const Value feed = Value::parse(call("activity_feed").json);
    for (const auto& e : feed["events"])
      if (e["txid"] == txid) return e["detail"].get<std::string>() + " " + e["sats"].dump();
    // The whole feed is put in the text, so a failed comparison shows what was there instead.
    return "missing from " + feed.dump();
  };
  // The mainchain fee leaves the wallet as well, so the net is -33000 and not -31000.
  const std::string spent = std::to_string(-(30000 + 2000 + 1000));
  control("fake_mine", Value::array());
  EXPECT_EQ(kind_of(Value::parse(call("wallet_history").json)), "withdrawal " + spent);
  EXPECT_EQ(kind_of(Value::parse(call("wallet_overview").json)["history"]), "withdrawal " + spent);
  EXPECT_EQ(feed_line(), "You started a withdrawal to the parent chain " + spent);
  control("fake_pay_bundle", Value::array());
  control("fake_mine", Value::array());
  // Paying the bundle spends the withdrawal output, which must change neither the kind nor the
  // amount of the transaction that made it.
  EXPECT_EQ(kind_of(Value::parse(call("wallet_history").json)), "withdrawal " + spent);
  EXPECT_EQ(feed_line(), "You started a withdrawal to the parent chain " + spent);
}

// A deposit is confirmed by the block after it, like any transaction.
TEST_F(WalletHeadless, ADepositCountsConfirmationsFromTheBlockThatTookIt) {
  const std::string txid = control("fake_fund", {{"path", kWallet}, {"sats", 5000}}).get<std::string>();
  start();
  // Reads the history afresh on every call, so the same expression follows the count as blocks are
  // mined.
  const auto confirmations = [&] {
    for (const auto& e : Value::parse(call("wallet_history").json))
      if (e["txid"] == txid) return e["kind"].get<std::string>() + " " + e["confirmations"].dump();
    return std::string("missing");
  };
  // No block has been mined since the deposit, so there is no count yet. The next block makes it
  // 1, and two more make it 3.
  EXPECT_EQ(confirmations(), "deposit null");
  control("fake_mine", Value::array());
  EXPECT_EQ(confirmations(), "deposit 1");
  control("fake_mine", Value{{"blocks", 2}});
  EXPECT_EQ(confirmations(), "deposit 3");
}

TEST_F(WalletHeadless, DepositAddressesAreNewEachTime) {
  start();
  const Value first = Value::parse(call("wallet_deposit_address").json);
  const Value second = Value::parse(call("wallet_deposit_address").json);
  for (const Value* d : {&first, &second}) {
    ASSERT_TRUE((*d)["address"].is_string()) << d->dump();
    const std::string address = (*d)["address"].get<std::string>();
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // the address is left open.
    EXPECT_EQ((*d)["deposit_address"].get<std::string>().rfind("s2_" + address + "_", 0), 0u) << d->dump();
  }
  EXPECT_NE(first["address"], second["address"]);
  EXPECT_NE(first["deposit_address"], second["deposit_address"]);
}

TEST_F(WalletHeadless, PayingANameGoesToTheOutputThatHoldsIt) {
  // Asked for up front, as the answer for "alice" must carry exactly this address.
  const std::string holder = address_of("/holder");
  control("fake_name", {{"name", "alice"}, {"path", "/holder"}});
  // Registered without a wallet path, so no output holds the name.
  control("fake_name", {{"name", "ghost"}});
  start();
  struct Case {
    std::string name;
    bool ok;
    std::string json;
  };
  // Names are matched exactly: another case or a leading blank makes a different name, and the
  // message repeats it as typed. Blanks around addresses are dropped, but not here.
  const std::vector<Case> cases = {
      {"alice", true, R"({"name":"alice","address":")" + holder + R"(","from_profile":false})"},
      {"nobody", false, error_json("invalid_input", "no BitName called `nobody` is registered")},
      {"Alice", false, error_json("invalid_input", "no BitName called `Alice` is registered")},
      {" alice", false, error_json("invalid_input", "no BitName called ` alice` is registered")},
      {"ghost", false, error_json("invalid_input", "`ghost` is registered but nothing on-chain holds it right now")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = call("wallet_address_for_name", R"({"name":)" + testing::json_text(c.name) + "}");
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.json, c.json);
  }
  // -32601 is the JSON-RPC code for an unknown method. It is reported as invalid_input here, not
  // under the "rpc" kind that a failed balance gives.
  script({{"method", "list_utxos"}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
  const Answer down = call("wallet_address_for_name", R"({"name":"alice"})");
  EXPECT_FALSE(down.ok);
  EXPECT_EQ(Value::parse(down.json)["kind"], "invalid_input") << down.json;
}

TEST_F(WalletHeadless, PaidMessagesAreCollectedOnceAndListedInTheInbox) {
  // The key is made in the wallet that will collect, so that this wallet holds the secret half
  // needed to open the message.
  const std::string enc =
      rpc::call_value(*client_at(url(kWallet)), "get_new_encryption_key", Value::array()).value().get<std::string>();
  control("fake_name", {{"name", "alice"}, {"record", {{"encryption_pubkey", enc}}}, {"path", kWallet}});
  // Likewise the signing key comes from the sender's wallet and is put in bob's record, which is
  // what lets the message be reported as "verified".
  const std::string key = rpc::call_value(*client_at(url("/s")), "get_new_verifying_key", Value::array()).value().get<std::string>();
  control("fake_name", {{"name", "bob"}, {"record", {{"signing_pubkey", key}}}, {"path", "/s"}});
  control("fake_fund", {{"path", "/s"}, {"sats", 10000}});
  auto sender = client_at(url("/s"));
  // Both names must be registered with their keys before this, since the message is encrypted to
  // alice's and signed as bob.
  const std::string block = app::encrypt_to_name(*sender, "alice", "hello alice", std::string("bob")).value().armored;
  // The armored text travels hex-encoded as the memo of an ordinary transfer of 900 sats with a
  // fee of 1.
  const std::string txid =
      rpc::create_transfer(*sender, address_of(kWallet), 900, 1, core::hex_encode(core::as_bytes(block))).value();
  control("fake_mine", Value::array());

  fs::create_directories(dir_ / "data");
  // Written before the process starts, so that it knows from the beginning that "alice" is one of
  // its own names.
  std::ofstream(dir_ / "data/names.json") << R"({"own":["alice"]})";
  // Paid messages are filed only where the history can be kept: with a vault key.
  start({"VUMO_HEADLESS_KEYCHAIN=file:" + (dir_ / "keychain.json").string()});
  // Nothing is taken before the stores are open.
  session_->wait_for_line(R"({"event":"keychain-ready")");
  // The process's own maintenance pass may take the message first; then it announces it instead.
  const std::string first = call("paymail_collect").json;
  // Either path shows one delivery: an empty answer must be matched by an announcement within five
  // seconds, otherwise the command itself names the sender.
  if (first == "[]") {
    EXPECT_TRUE(session_->take_line(R"({"event":"chat-message")", std::chrono::seconds(5)).has_value());
  } else {
    EXPECT_EQ(first, R"(["bob"])");
  }
  // Whoever took the message first, a second collection finds nothing new.
  EXPECT_EQ(call("paymail_collect").json, "[]");
  const Answer inbox = call("paymail_inbox");
  ASSERT_TRUE(inbox.ok) << inbox.json;
  const Value got = Value::parse(inbox.json);
  ASSERT_EQ(got["messages"].size(), 1u) << inbox.json;
  const Value& m = got["messages"][0];
  // The time comes from the clock, so only its type is checked, and the value is then copied into
  // the expected text.
  EXPECT_TRUE(m["at_ms"].is_number_unsigned());
  EXPECT_EQ(inbox.json, R"({"messages":[{"txid":")" + txid +
                            R"(","from":"bob","text":"hello alice","trust":"verified","sats":900,"at_ms":)" +
                            m["at_ms"].dump() + R"(,"unspent":true,"contact":null}],"prices":[["alice",0]]})");
}
}  // namespace
}  // namespace vumo::headless
