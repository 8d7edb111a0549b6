// Reading costs one decryption through the node per memo that decodes to text; the state's
// write lock is taken once per filed message and never across a node call.

#include "vumo/app/wallet/paid_messages.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "vumo/app/wallet/wallet_ops.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/output_records.hpp"
#include "vumo/core/text.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/services/clock.hpp"

namespace vumo::app {

namespace {

using core::Trust;
using V = core::SignerVerdict::Kind;

// The memo's text when it is hex of UTF-8.
std::optional<std::string> memo_text(const std::optional<std::string>& memo) {
  // An absent or empty memo gives no text. Otherwise the hex "6869" gives "hi", while hex of bytes
  // that aren't UTF-8 gives nothing.
  if (!memo || memo->empty()) return std::nullopt;
  auto bytes = core::hex_decode(*memo);  // refuses odd lengths and other characters
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!core::utf8_valid(text)) return std::nullopt;
  return text;
}

// Sender, text and trust from how the opened plaintext's signature checks out.
void judge_signature(const DecryptedText& opened, WalletPaidMessage& m) {
  // `from` stays empty here and in the next branch, so take_paid_messages and build_paymail_inbox
  // both pass the payment over: there is no sender to file it under.
  if (!opened.verification) {
    m.text = opened.plaintext;
    m.trust = Trust::unverified("it isn't signed, so there's no proof of who sent it");
    return;
  }
  const core::SignatureCheck& check = *opened.verification;
  // Tested before the signer's verdict, which verify_signed_block works out from the name and key
  // alone and which can read Verified even when the signature doesn't fit the text.
  if (!check.signature_valid) {
    m.text = opened.plaintext;
    m.trust = Trust::unverified("the signature doesn't match the message");
    return;
  }
  // From here on the signed body is shown instead of the armored block that wraps it.
  m.text = check.message;
  switch (check.signer.kind) {
    case V::Verified:
      m.from = check.signer.name;
      m.trust = Trust::verified();
      break;
    // A claimed name is kept here and for UnknownName, so the message goes under that name but is
    // marked unverified with the reason.
    case V::KeyMismatch:
      m.from = check.signer.name;
      m.trust = Trust::unverified(fmt::format("it isn't signed with the key {} publishes now", check.signer.name));
      break;
    case V::UnknownName:
      m.from = check.signer.name;
      m.trust = Trust::unverified(fmt::format("no BitName called `{}` is registered", check.signer.name));
      break;
    // No name was claimed, so `from` stays empty although the signature itself is valid.
    case V::Unclaimed:
      m.trust = Trust::unverified("it doesn't say who signed it");
      break;
  }
}

// While locked the held history is empty and is replaced at unlock, so nothing filed now would last.
bool history_may_take(AppState& state) {
  state.await_history();
  auto inner = state.state_read();
  // As for mail: without the vault key nothing filed could be kept, and the next pass would
  // file and announce the same payments again.
  return inner->loaded && inner->vault_key.has_value() && !inner->is_locked && !inner->history_error;
}

// The reason is present only for an unverified message, while `at_ms` is always present and is
// null when no stored time is known.
core::Doc paid_message_doc(const PaidMessage& p) {
  core::Doc d = core::Doc::object();
  d["txid"] = p.message.txid;
  d["from"] = p.message.from;
  d["text"] = p.message.text;
  d["trust"] = p.message.trust.is_verified() ? "verified" : "unverified";
  if (!p.message.trust.is_verified()) d["reason"] = p.message.trust.reason;
  d["sats"] = p.message.sats;
  d["at_ms"] = p.at_ms ? core::Doc(*p.at_ms) : core::Doc(nullptr);
  d["unspent"] = p.unspent;
  d["contact"] = key_status_doc(p.contact);
  return d;
}

}  // namespace

// Goes through the wallet's unspent outputs and keeps those whose memo opens as a message. Failure
// to list the outputs is the only error returned; an output whose memo isn't text, whose outpoint
// has no txid or whose text won't decrypt is skipped, so one such output can't hide the others.
Result<std::vector<WalletPaidMessage>, core::PaymailError> read_paid_messages(rpc::RpcClient& client) {
  auto outputs = rpc::get_wallet_utxos(client);
  if (!outputs) return Unexpected(core::PaymailError{core::NodeFailure::from(std::move(outputs).error())});
  std::vector<WalletPaidMessage> out;
  for (const auto& o : *outputs) {
    auto text = memo_text(o.output.memo);
    if (!text) continue;
    auto txid = core::outpoint_txid(o.outpoint);
    if (!txid) continue;
    auto opened = decrypt_text(client, *text);
    if (!opened) continue;
    WalletPaidMessage m;
    m.txid = std::move(*txid);
    judge_signature(*opened, m);
    // An output without a bitcoin amount counts as 0 sats.
    m.sats = core::content_bitcoin_sats(o.output.content).value_or(0);
    out.push_back(std::move(m));
  }
  return out;
}

// Files payments in their sender's conversation and returns each sender whose history grew, once,
// in the order met. An empty result also covers a history that can't take messages, a missing
// client and a failed read, so callers can't tell these from a pass with no news.
std::vector<std::string> take_paid_messages(AppState& state) {
  if (!history_may_take(state)) return {};
  // Whatever names.json lists: a wallet restored on another machine holds its payments before
  // it has learnt any own name.
  auto client = state.node_client();
  if (!client) return {};
  auto paid = read_paid_messages(**client);
  if (!paid) return {};
  const core::AddressBook book = state.contacts_snapshot();
  std::vector<std::string> senders;
  for (auto& m : *paid) {
    if (m.from.empty() || core::address_book_is_blocked(book, m.from)) continue;
    core::Message message;
    // An unspent output comes round on every pass; its txid gives the message the same id each
    // time, and build_paymail_inbox matches stored messages to outputs by it.
    message.id = m.txid;
    message.from_me = false;
    message.text = std::move(m.text);
    // The time of filing, not the time of the payment.
    message.at_ms = system_clock()->unix_ms();
    message.trust = std::move(m.trust);
    // build_paymail_inbox parses the amount back out of this note when the payment is known only
    // from the history.
    message.note = core::paid_memo(m.sats);
    const bool grew = state.record_history(m.from, std::move(message));
    if (grew && std::find(senders.begin(), senders.end(), m.from) == senders.end()) senders.push_back(m.from);
  }
  return senders;
}

core::Doc paymail_inbox_doc(const PaymailInbox& inbox) {
  core::Doc d = core::Doc::object();
  d["messages"] = core::Doc::array();
  for (const auto& m : inbox.messages) d["messages"].push_back(paid_message_doc(m));
  d["prices"] = core::Doc::array();
  for (const auto& [name, sats] : inbox.prices) d["prices"].push_back(core::Doc::array({name, sats}));
  return d;
}

// Joins two sources: first the payments read from unspent outputs, then those found only in the
// stored history.
Result<PaymailInbox, CommandError> build_paymail_inbox(AppState& state) {
  // Runs before the history snapshot below is taken, so a payment filed just now already has a
  // time for stored_at to find.
  take_paid_messages(state);
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  const core::History history = state.history_snapshot();
  const NodeAccessFactory node = rpc_node_access_factory();
  const auto stored_at = [&](const std::string& peer, const std::string& id) -> std::optional<std::uint64_t> {
    for (const auto& m : core::conversation_messages(history, peer))
      if (m.id == id) return m.at_ms;
    return std::nullopt;
  };

  PaymailInbox inbox;
  auto paid = read_paid_messages(*client);
  // A failed read isn't returned as an error; the history alone then fills the list.
  if (paid) {
    for (auto& m : *paid) {
      if (m.from.empty()) continue;
      PaidMessage entry;
      entry.at_ms = stored_at(m.from, m.txid);
      entry.contact = check_name_keys(state, m.from, node);
      entry.unspent = true;
      // Moved last, because the lines above still read the sender and txid from `m`.
      entry.message = std::move(m);
      inbox.messages.push_back(std::move(entry));
    }
  }
  const auto listed = [&](const std::string& txid) {
    return std::any_of(inbox.messages.begin(), inbox.messages.end(),
                       [&](const PaidMessage& p) { return p.message.txid == txid; });
  };
  for (const auto& [peer, conversation] : history.conversations) {
    for (const auto& m : conversation.messages) {
      // Only received messages whose note parses as a paid memo stand for payments, and one
      // already listed under the same txid isn't listed twice.
      if (m.from_me || !m.note) continue;
      auto sats = core::parse_paid_memo(*m.note);
      if (!sats || listed(m.id)) continue;
      PaidMessage entry;
      entry.message = {m.id, peer, m.text, m.trust, *sats};
      entry.at_ms = m.at_ms;
      entry.unspent = false;
      entry.contact = check_name_keys(state, peer, node);
      inbox.messages.push_back(std::move(entry));
    }
  }
  // Newest first, undated last: times 5, none and 9 come out as 9, 5, none.
  std::stable_sort(inbox.messages.begin(), inbox.messages.end(), [](const PaidMessage& a, const PaidMessage& b) {
    if (!b.at_ms) return a.at_ms.has_value();
    return a.at_ms && *a.at_ms > *b.at_ms;
  });

  // A name whose price can't be fetched is left out, while a price of 0 is listed.
  for (const auto& name : state.own_names())
    if (auto price = name_paymail_price(*client, name)) inbox.prices.emplace_back(name, *price);
  std::sort(inbox.prices.begin(), inbox.prices.end());
  return inbox;
}

}  // namespace vumo::app
