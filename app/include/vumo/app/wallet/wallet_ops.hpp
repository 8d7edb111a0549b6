#pragma once
// Payments, withdrawals and the address that pays a name: the checks run on the caller's
// arguments before any node call, and the sums of an amount and its fees saturate instead of
// wrapping. Nothing here is stored or locked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/core/json.hpp"
#include "vumo/core/node_access.hpp"
#include "vumo/core/result.hpp"
#include "vumo/core/wallet_rules.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::app {

// a + b, held at 2^64 - 1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

struct SendQuote {
  std::string to;  // trimmed
  std::uint64_t sats = 0;
  std::uint64_t fee_sats = 0;
  std::uint64_t total_sats = 0;
  std::uint64_t available_sats = 0;
  bool operator==(const SendQuote&) const = default;
};
// {"to","sats","fee_sats","total_sats","available_sats"}
core::Doc send_quote_doc(const SendQuote& quote);

// The address, then the amount, then the balance (one `balance` call).
Result<SendQuote, core::SendError> validate_send(rpc::RpcClient& client, std::string_view to, std::uint64_t sats,
                                                 std::uint64_t fee_sats);

struct WithdrawalRequest {
  std::string mainchain_address;
  std::uint64_t sats = 0;
  std::uint64_t fee_sats = 0;
  std::uint64_t mainchain_fee_sats = 0;
};
// The request with its address trimmed, once the wallet can pay the amount and both fees. The
// Bitcoin address itself is left to the node.
Result<WithdrawalRequest, core::SendError> validate_withdrawal(rpc::RpcClient& client, WithdrawalRequest request);

struct NameAddress {
  std::string name;
  std::string address;
  bool from_profile = false;
};
// {"name","address","from_profile"}
core::Doc name_address_doc(const NameAddress& reply);

// The "bitnames" address of the name's verified profile when it is a BitNames address; else the
// address of the output holding the name, whose every failure is Other with its text. A missing
// resolver, or one that fails, sends the payment to the holder.
Result<NameAddress, core::SendError> name_payment_address(rpc::RpcClient& client, std::string_view name,
                                                          core::ProfileResolver* resolver);

// The name's `paymail_fee_sats`, 0 when its record has none.
Result<std::uint64_t, core::PaymailError> name_paymail_price(rpc::RpcClient& client, std::string_view name);

}  // namespace vumo::app
