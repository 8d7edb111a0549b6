// PayMail: what a paid first message to a name costs, sending one inside a payment, and the
// price an own name asks of strangers. No state lock is held across a node call.

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "vumo/app/chat/chat_messages.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/wallet/paymail.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/history.hpp"
#include "vumo/core/text.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/services/clock.hpp"
#include "vumo/services/files.hpp"

namespace vumo::app::commands {

namespace {

using Sats = std::uint64_t;

Unexpected<CommandError> paymail_failed(core::PaymailError error) {
  return Unexpected(command_error_from_paymail(std::move(error)));
}

CommandOutcome paymail_quote(const CommandContext& ctx, Text to, Sats sats, Sats fee_sats) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  auto quote = paymail_quote_for(*client, to, sats, fee_sats);
  if (!quote) return paymail_failed(std::move(quote).error());
  return core::json_doc(*quote);
}

CommandOutcome paymail_send(const CommandContext& ctx, Text from, Text to, Text text, Sats sats, Sats fee_sats) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  VUMO_TRY(refuse_blocked(*state, to));
  if (core::trim(text).empty()) return paymail_failed({core::PaymailError::Other{"Write something first."}});

  // The price is read again here: a price raised since the page's quote is paid as it stands now.
  auto quote = paymail_quote_for(*client, to, sats, fee_sats);
  if (!quote) return paymail_failed(std::move(quote).error());
  auto sealed = encrypt_to_name(*client, to, text, from);
  if (!sealed) return paymail_failed({std::move(sealed).error()});
  auto memo = paymail_memo(sealed->armored);
  if (!memo) return paymail_failed(std::move(memo).error());

  auto txid = rpc::create_transfer(*client, quote->address, quote->sats, quote->fee_sats, *memo);
  if (!txid) return paymail_failed({core::NodeFailure::from(std::move(txid).error())});

  // Paid from here on: whatever follows, the command answers the message.
  (void)remember_own_name(*state, from);
  core::Message message;
  message.id = std::move(*txid);
  message.from_me = true;
  message.text = std::move(text);
  message.at_ms = now_ms();
  message.trust = core::Trust::verified();
  message.note = fmt::format("paid {} sats to reach them", quote->sats);
  message.sealed = false;
  (void)state->record_history(to, message);
  return core::json_doc(message);
}

CommandOutcome paymail_set_price(const CommandContext& ctx, Text name, Sats price_sats) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  rpc::BitNameUpdate update;  // every field kept but the price
  update.paymail_fee_sats =
      price_sats == 0 ? rpc::Update<std::uint64_t>::del() : rpc::Update<std::uint64_t>::set(price_sats);
  auto txid = rpc::submit_bitname_update(*client, core::blake3_hash(name), update);
  if (!txid) return paymail_failed({core::NodeFailure::from(std::move(txid).error())});
  if (!*txid)
    return paymail_failed({core::PaymailError::Other{
        fmt::format("Your wallet doesn't hold `{}`, so its price is not yours to set.", name)}});
  (void)remember_own_name(*state, name);
  return core::Doc(**txid);
}

}  // namespace

void add_paymail_commands(CommandTable& t) {
  t.add<Text, Sats, Sats>("paymail_quote", {"to", "sats", "feeSats"}, paymail_quote);
  t.add<Text, Text, Text, Sats, Sats>("paymail_send", {"from", "to", "text", "sats", "feeSats"}, paymail_send);
  t.add<Text, Sats>("paymail_set_price", {"name", "priceSats"}, paymail_set_price);
}

}  // namespace vumo::app::commands
