/*
 * Works out what a paid message to a name costs and where it is paid, and encodes the message as a
 * memo.
 */
#include "vumo/app/wallet/paymail.hpp"

#include <algorithm>
#include <limits>

#include "vumo/app/wallet/wallet_history.hpp"
#include "vumo/app/wallet/wallet_ops.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/hex.hpp"

namespace vumo::app {

const core::JsonRecord<PaymailQuote>& json_record(core::JsonTag<PaymailQuote>) {
  static const auto r = core::JsonRecord<PaymailQuote>("struct PaymailQuote")
                            .field("to", &PaymailQuote::to)
                            .field("address", &PaymailQuote::address)
                            .field("price_sats", &PaymailQuote::price_sats)
                            .field("sats", &PaymailQuote::sats)
                            .field("fee_sats", &PaymailQuote::fee_sats)
                            .field("total_sats", &PaymailQuote::total_sats);
  return r;
}

Result<PaymailQuote, core::PaymailError> paymail_quote_for(rpc::RpcClient& client, std::string_view to,
                                                           std::uint64_t sats, std::uint64_t fee_sats) {
  VUMO_TRY_ASSIGN(const std::uint64_t price, name_paymail_price(client, to));
  // The name's price is a floor: with a price of 500, an offer of 200 and a fee of 10, the amount
  // is 500 and the total 510.
  const std::uint64_t amount = std::max(sats, price);
  VUMO_TRY_ASSIGN(std::string address, find_name_utxo(client, to));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Subtracting the fee from the maximum can't underflow, so the test spots an overflow before
  // adding and the total then stays at the maximum.
  const std::uint64_t total = amount > kMax - fee_sats ? kMax : amount + fee_sats;
  return PaymailQuote{std::string(to), std::move(address), price, amount, fee_sats, total};
}

// The limit applies to the armored text before encoding, which doubles its length; a text of
// exactly the limit passes.
Result<std::string, core::PaymailError> paymail_memo(std::string_view armored) {
  if (armored.size() > core::kPaymailMemoLimit)
    return Unexpected(core::PaymailError{core::PaymailError::MemoTooLong{armored.size()}});
  return core::hex_encode(core::as_bytes(armored));
}

}  // namespace vumo::app
