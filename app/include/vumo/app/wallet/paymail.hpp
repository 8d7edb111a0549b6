#pragma once
// What a paid first message to a name costs and where the payment goes, and the memo that
// carries the message inside the payment.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vumo/core/json_record.hpp"
#include "vumo/core/result.hpp"
#include "vumo/core/wallet_rules.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::app {

struct PaymailQuote {
  std::string to;
  std::string address;           // holds the name on chain right now; the payment goes there
  std::uint64_t price_sats = 0;  // the name's price, 0 when it sets none
  std::uint64_t sats = 0;        // paid to `address`: the larger of the request and the price
  std::uint64_t fee_sats = 0;
  std::uint64_t total_sats = 0;  // saturates instead of wrapping
  bool operator==(const PaymailQuote&) const = default;
};
const core::JsonRecord<PaymailQuote>& json_record(core::JsonTag<PaymailQuote>);

// The price is read first (an unknown name is NotRegistered), then the output that holds the
// name (none: NotHeld). The name is looked up exactly as given.
Result<PaymailQuote, core::PaymailError> paymail_quote_for(rpc::RpcClient& client, std::string_view to,
                                                           std::uint64_t sats, std::uint64_t fee_sats);

// Lower-case hex of every byte of the armored block; MemoTooLong past core::kPaymailMemoLimit bytes.
Result<std::string, core::PaymailError> paymail_memo(std::string_view armored);

}  // namespace vumo::app
