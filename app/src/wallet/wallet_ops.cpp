/*
 * Checks the input and cost of a send or withdrawal, and finds the address and price for paying a
 * name. Input is tested first and the balance last, so bad input is refused without asking the
 * node. Nothing here spends: callers get back a quote, a trimmed request, an address or a price.
 */
#include "vumo/app/wallet/wallet_ops.hpp"

#include <limits>

#include "vumo/app/routines.hpp"
#include "vumo/app/wallet/wallet_history.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/profile.hpp"
#include "vumo/core/text.hpp"
#include "vumo/rpc/address.hpp"
#include "vumo/rpc/methods.hpp"

namespace vumo::app {

namespace {

core::SendError invalid(std::string text) { return core::SendError{core::SendError::Other{std::move(text)}}; }

// Wraps any error type that NodeFailure::from accepts, so a node failure stays distinct from the
// plain texts made by `invalid`.
template <class E>
core::SendError send_node_error(E error) {
  return core::SendError{core::NodeFailure::from(std::move(error))};
}

// The balance must cover the whole total; an equal one does.
Result<std::uint64_t, core::SendError> available_for(rpc::RpcClient& client, std::uint64_t total) {
  auto balance = rpc::balance(client);
  if (!balance) return Unexpected(send_node_error(std::move(balance).error()));
  if (total > balance->available_sats)
    return Unexpected(core::SendError{core::SendError::NotEnoughFunds{balance->available_sats, total}});
  return balance->available_sats;
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, since an unsigned sum would wrap to a small total that the balance
  // check could accept. With a maximum of 255, 250 + 10 would give 255, not 4.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

core::Doc send_quote_doc(const SendQuote& quote) {
  core::Doc d = core::Doc::object();
  d["to"] = quote.to;
  d["sats"] = quote.sats;
  d["fee_sats"] = quote.fee_sats;
  d["total_sats"] = quote.total_sats;
  d["available_sats"] = quote.available_sats;
  return d;
}

// The quote carries the parsed address rather than the typed text, and the total that was compared
// with the balance.
Result<SendQuote, core::SendError> validate_send(rpc::RpcClient& client, std::string_view to, std::uint64_t sats,
                                                 std::uint64_t fee_sats) {
  const std::string_view trimmed = core::trim(to);
  if (trimmed.empty()) return Unexpected(invalid("Enter an address to pay."));
  auto address = rpc::parse_bitnames_address(trimmed);
  if (!address) return Unexpected(core::SendError{core::SendError::NotAnAddress{}});
  if (sats == 0) return Unexpected(invalid("Enter an amount to send."));
  const std::uint64_t total = saturating_add(sats, fee_sats);
  VUMO_TRY_ASSIGN(std::uint64_t available, available_for(client, total));
  return SendQuote{std::move(*address), sats, fee_sats, total, available};
}

Result<WithdrawalRequest, core::SendError> validate_withdrawal(rpc::RpcClient& client, WithdrawalRequest request) {
  request.mainchain_address = std::string(core::trim(request.mainchain_address));
  if (request.mainchain_address.empty()) return Unexpected(invalid("Enter the Bitcoin address to withdraw to."));
  if (request.sats == 0) return Unexpected(invalid("Enter an amount to withdraw."));
  // Both fees count towards the balance check: 1000 sats with fees of 10 and 5 need 1015
  // available.
  const std::uint64_t total =
      saturating_add(saturating_add(request.sats, request.fee_sats), request.mainchain_fee_sats);
  // Only success matters here; the balance itself isn't part of the returned request.
  VUMO_TRY(available_for(client, total));
  return request;
}

core::Doc name_address_doc(const NameAddress& reply) {
  core::Doc d = core::Doc::object();
  d["name"] = reply.name;
  d["address"] = reply.address;
  d["from_profile"] = reply.from_profile;
  return d;
}

// Prefers the address in the name's verified profile and otherwise uses the one holding the name's
// output. Any gap on the first path, from a null resolver to an entry that doesn't parse, falls
// through to the second, and `from_profile` tells the caller which was used.
Result<NameAddress, core::SendError> name_payment_address(rpc::RpcClient& client, std::string_view name,
                                                          core::ProfileResolver* resolver) {
  if (resolver) {
    if (auto resolved = resolver->resolve_profile_doc(name))
      if (const core::Value* doc = resolved->verified_document())
        if (auto entry = find_bitnames_address(core::profile_pay_map(*doc)))
          if (auto address = rpc::parse_bitnames_address(entry->second))
            return NameAddress{std::string(name), std::move(*address), true};
  }
  auto held = find_name_utxo(client, name);
  if (!held) return Unexpected(invalid(core::paymail_error_display(held.error())));
  return NameAddress{std::string(name), std::move(*held), false};
}

// The price comes from the name's record, and a record that sets none means 0. The outer test
// catches a failed call; the inner one catches a good reply that holds no record, which means the
// name isn't registered.
Result<std::uint64_t, core::PaymailError> name_paymail_price(rpc::RpcClient& client, std::string_view name) {
  auto record = rpc::bitname_data(client, core::blake3_hash(name));
  if (!record) return Unexpected(core::PaymailError{core::NodeFailure::from(std::move(record).error())});
  if (!*record) return Unexpected(core::PaymailError{core::PaymailError::NotRegistered{std::string(name)}});
  return (*record)->data.paymail_fee_sats.value_or(0);
}

}  // namespace vumo::app
