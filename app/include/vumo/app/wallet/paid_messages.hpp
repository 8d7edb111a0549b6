#pragma once
// Paid messages: payments to one of the wallet's names whose memo carries an encrypted message.
// The wallet is their store until they are taken into the chat history; the inbox lists both.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vumo/app/routines.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/core/history.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/result.hpp"
#include "vumo/core/wallet_rules.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::app {

struct WalletPaidMessage {
  std::string txid;
  std::string from;  // empty when no sender can be named
  std::string text;
  core::Trust trust;
  std::uint64_t sats = 0;
  bool operator==(const WalletPaidMessage&) const = default;
};

// One message per wallet output whose memo opens, in the node's order. Only the listing can
// fail; an output whose memo is not hex of UTF-8 text, or does not open, is passed over.
Result<std::vector<WalletPaidMessage>, core::PaymailError> read_paid_messages(rpc::RpcClient& client);

// Files each named, unblocked sender's paid message into the conversation with that sender
// (once per txid) and answers the senders whose conversations grew, each once. Nothing is done
// while the state is locked or its stores are not open (the wallet keeps the messages until the
// next pass after unlock), nor while no own name is known.
std::vector<std::string> take_paid_messages(AppState& state);

struct PaidMessage {
  WalletPaidMessage message;
  std::optional<std::uint64_t> at_ms;
  bool unspent = false;
  std::optional<KeyStatus> contact;
};

struct PaymailInbox {
  std::vector<PaidMessage> messages;
  std::vector<std::pair<std::string, std::uint64_t>> prices;
};
// {"messages":[{"txid","from","text","trust"[,"reason"],"sats","at_ms","unspent","contact"}…],
//  "prices":[[name, sats]…]}
core::Doc paymail_inbox_doc(const PaymailInbox& inbox);

// Takes paid messages in first, then lists the wallet's and the history's, newest first. Fails
// only without a usable node client.
Result<PaymailInbox, CommandError> build_paymail_inbox(AppState& state);

}  // namespace vumo::app
