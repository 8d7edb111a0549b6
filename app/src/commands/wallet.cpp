// The wallet view's commands: every one takes the node client before it looks at its arguments,
// and checks the arguments before its first node call.

#include <memory>

#include "commands/registry.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/profiles/profiles.hpp"
#include "vumo/app/wallet/paid_messages.hpp"
#include "vumo/app/wallet/wallet_history.hpp"
#include "vumo/app/wallet/wallet_ops.hpp"
#include "vumo/rpc/address.hpp"
#include "vumo/rpc/methods.hpp"

namespace vumo::app::commands {

namespace {

// Shared by wallet_overview and wallet_history, so both ask for the same stretch of history.
constexpr std::size_t kWalletHistoryLimit = 50;

using Sats = std::uint64_t;

// Wraps a node error as a SendError, so it takes the same conversion as a refused payment and the
// page sees one family of wallet errors. The error is taken by value and moved on.
template <class E>
Unexpected<CommandError> node_failed(E error) {
  return Unexpected(command_error_from_wallet(core::SendError{core::NodeFailure::from(std::move(error))}));
}

// Keeps the order of the entries. With no entries the result is an empty array, not null, because
// the document starts as an array.
core::Doc history_doc(const std::vector<WalletHistoryEntry>& entries) {
  core::Doc list = core::Doc::array();
  for (const auto& e : entries) list.push_back(wallet_history_entry_doc(e));
  return list;
}

// The resolver of names' profiles that paying a name consults, with the user's profile settings.
std::unique_ptr<core::ProfileResolver> payment_profile_resolver(AppState& state, const rpc::RpcClientRef& client) {
  // The caller owns the resolver and must keep it alive for as long as the raw pointer from get()
  // is in use.
  return std::make_unique<RpcProfileResolver>(client, state.profile_settings());
}

// Gathers the whole wallet page in one reply. Only a failed balance fails the command; the three
// later questions fall back to a neutral value, so one failing part does not hide the balance.
CommandOutcome wallet_overview(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  auto balance = rpc::balance(*client);
  if (!balance) return node_failed(std::move(balance).error());
  auto address = rpc::get_new_address(*client);
  auto bundle = rpc::pending_withdrawal_bundle(*client);
  auto history = build_wallet_history(*client, kWalletHistoryLimit);

  core::Doc d = core::Doc::object();
  d["balance"] = {{"total_sats", balance->total_sats}, {"available_sats", balance->available_sats}};
  // Null tells the page that no address could be had.
  d["receive_address"] = address ? core::Doc(*address) : core::Doc(nullptr);
  // True only if the question succeeded and a bundle exists. A failed question reads as false, the
  // same as no pending withdrawal.
  d["withdrawal_pending"] = bundle && bundle->has_value();
  // A failed history looks like an empty one here. wallet_history is the command that reports the
  // failure itself.
  d["history"] = history ? history_doc(*history) : core::Doc::array();
  return d;
}

// Builds the same list as the overview's history member, but here a node failure becomes the
// command's error.
CommandOutcome wallet_history(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  auto history = build_wallet_history(*client, kWalletHistoryLimit);
  if (!history) return node_failed(std::move(history).error());
  return history_doc(*history);
}

// Runs the checks of a payment and returns their result without creating a transfer. wallet_send
// does not take this quote back; it validates again.
CommandOutcome wallet_quote(const CommandContext& ctx, Text to, Sats sats, Sats fee_sats) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  auto quote = validate_send(*client, to, sats, fee_sats);
  if (!quote) return Unexpected(command_error_from_wallet(std::move(quote).error()));
  return send_quote_doc(*quote);
}

// Validates afresh instead of relying on an earlier wallet_quote, since balance and arguments may
// differ by now. From there on the destination, amount and fee come from the quote, not from the
// raw arguments.
CommandOutcome wallet_send(const CommandContext& ctx, Text to, Sats sats, Sats fee_sats) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  auto quote = validate_send(*client, to, sats, fee_sats);
  if (!quote) return Unexpected(command_error_from_wallet(std::move(quote).error()));
  // create_transfer wants a parsed address while the quote carries text, so the text is parsed
  // before anything is sent.
  auto dest = rpc::parse_bitnames_address(quote->to);
  if (!dest) return Unexpected(command_error_from_wallet(core::SendError{core::SendError::NotAnAddress{}}));
  // The last argument is the memo: a plain payment carries none, whereas paymail_send puts its
  // sealed text there.
  auto txid = rpc::create_transfer(*client, *dest, quote->sats, quote->fee_sats, std::nullopt);
  if (!txid) return node_failed(std::move(txid).error());
  return core::Doc(*txid);
}

// The resolver lends itself to the lookup through a raw pointer. It must stay a named local, so
// that it lives until name_payment_address has returned.
CommandOutcome wallet_address_for_name(const CommandContext& ctx, Text name) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  auto resolver = payment_profile_resolver(*state, client);
  auto reply = name_payment_address(*client, name, resolver.get());
  if (!reply) return Unexpected(command_error_from_wallet(std::move(reply).error()));
  return name_address_doc(*reply);
}

// Takes two node calls in order: a new address, then its deposit form. Either failure fails the
// command, so the two members of the reply belong to the same address.
CommandOutcome wallet_deposit_address(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  auto address = rpc::get_new_address(*client);
  if (!address) return node_failed(std::move(address).error());
  auto deposit = rpc::format_deposit_address(*client, *address);
  if (!deposit) return node_failed(std::move(deposit).error());
  core::Doc d = core::Doc::object();
  d["address"] = *address;
  d["deposit_address"] = *deposit;
  return d;
}

// Follows the pattern of wallet_send: validate first, then build the transaction from the
// validated request alone. The address argument is moved into the request and must not be read
// afterwards.
CommandOutcome wallet_withdraw(const CommandContext& ctx, Text mainchain_address, Sats sats, Sats fee_sats,
                               Sats mainchain_fee_sats) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  // The braces fill the request by position and the three amounts share one type, so a swapped
  // pair would still compile.
  auto request = validate_withdrawal(*client, {std::move(mainchain_address), sats, fee_sats, mainchain_fee_sats});
  if (!request) return Unexpected(command_error_from_wallet(std::move(request).error()));
  auto txid = rpc::create_withdrawal(*client, request->mainchain_address, request->sats, request->fee_sats,
                                     request->mainchain_fee_sats);
  if (!txid) return node_failed(std::move(txid).error());
  return core::Doc(*txid);
}

// Takes no node client here, unlike the payment commands: the inbox is built from the state, and
// an error from building it is passed on unchanged.
CommandOutcome paymail_inbox(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(PaymailInbox inbox, build_paymail_inbox(*state));
  return paymail_inbox_doc(inbox);
}

// Answers with what take_paid_messages returns. It has no error path of its own beyond a missing
// state.
CommandOutcome paymail_collect(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  return core::Doc(take_paid_messages(*state));
}

}  // namespace

// The keys are matched to parameters by position. sats and feeSats have the same type, so
// exchanging them compiles and would send the fee as the amount. wallet_quote and wallet_send also
// share a signature, so the compiler cannot catch a mix-up of the two bodies either.
void add_wallet_commands(CommandTable& t) {
  t.add<>("wallet_overview", {}, wallet_overview);
  t.add<>("wallet_history", {}, wallet_history);
  t.add<Text, Sats, Sats>("wallet_quote", {"to", "sats", "feeSats"}, wallet_quote);
  t.add<Text, Sats, Sats>("wallet_send", {"to", "sats", "feeSats"}, wallet_send);
  t.add<Text>("wallet_address_for_name", {"name"}, wallet_address_for_name);
  t.add<>("wallet_deposit_address", {}, wallet_deposit_address);
  t.add<Text, Sats, Sats, Sats>("wallet_withdraw", {"mainchainAddress", "sats", "feeSats", "mainchainFeeSats"},
                                wallet_withdraw);
  t.add<>("paymail_inbox", {}, paymail_inbox);
  t.add<>("paymail_collect", {}, paymail_collect);
}

}  // namespace vumo::app::commands
