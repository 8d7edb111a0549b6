// The feed takes the state's write lock three times, each briefly (the known names, the name-log
// merge with its copies, the jobs), and makes every node call outside them. Each chain-wide
// source is walked once and bounded; the names it shows are hashed once per call.

#include "vumo/app/names/activity_feed.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/names/list_orders.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/wallet/wallet_history.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/output_records.hpp"
#include "vumo/core/wallet_rules.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/rpc/node_records.hpp"

namespace vumo::app {

namespace {

using HashSet = std::unordered_set<core::Hash32, NameHashHasher>;

// An empty optional becomes an explicit null, so the key is still present in the document.
template <class T>
core::Doc optional_doc(const std::optional<T>& v) {
  return v ? core::Doc(*v) : core::Doc(nullptr);
}

// Expects a label that can open a sentence. For a fee change, a present to_sats gives the new
// price and an absent one means that charging ended. Registered yields the bare label, but the
// feed skips those events before calling this.
std::string change_sentence(const NameEvent& e, std::string_view label) {
  switch (e.change) {
    case NameChange::SigningKey: return fmt::format("{} published a different signing key", label);
    case NameChange::EncryptionKey: return fmt::format("{} published a different encryption key", label);
    case NameChange::Profile: return fmt::format("{} published a new profile", label);
    case NameChange::Address: return fmt::format("{} changed where it can be reached", label);
    case NameChange::Fee:
      if (e.to_sats) return fmt::format("{} now asks {} sats to be written to", label, *e.to_sats);
      return fmt::format("{} stopped charging to be written to", label);
    case NameChange::Registered: break;
  }
  return std::string(label);
}

std::string_view wallet_sentence(WalletHistoryKind kind) {
  switch (kind) {
    case WalletHistoryKind::Deposit: return "You deposited from the parent chain";
    case WalletHistoryKind::Withdrawal: return "You started a withdrawal to the parent chain";
    case WalletHistoryKind::Received: return "You received coins";
    case WalletHistoryKind::Sent: return "You sent coins";
    case WalletHistoryKind::Name: return "You paid for a name";
  }
  return "You received coins";
}

std::string_view stage_word(const Stage& stage) {
  if (std::holds_alternative<StageReserving>(stage)) return "reserving";
  if (std::holds_alternative<StageRegistering>(stage)) return "registering";
  if (std::holds_alternative<StageDone>(stage)) return "done";
  // Any alternative not tested above counts as failed, so a new stage needs its own line here.
  return "failed";
}

std::string_view stage_word(const UpdateStage& stage) {
  switch (stage.kind) {
    case UpdateStage::Kind::Pending: return "pending";
    case UpdateStage::Kind::Done: return "done";
    case UpdateStage::Kind::Failed: return "failed";
  }
  return "failed";
}

// The time is when the job started, not when it reached its present stage. Jobs come from this
// app's own store, so they are marked as the user's.
ActivityEvent job_event(std::string name, std::string detail, std::optional<std::string> txid,
                        std::uint64_t started_at_ms) {
  ActivityEvent e;
  e.kind = ActivityKind::Job;
  e.detail = std::move(detail);
  e.name = std::move(name);
  e.txid = std::move(txid);
  e.at_ms = started_at_ms;
  e.mine = true;
  return e;
}

}  // namespace

std::string_view activity_kind_word(ActivityKind kind) {
  switch (kind) {
    case ActivityKind::NameRegistered: return "name_registered";
    case ActivityKind::PaidMessage: return "paid_message";
    case ActivityKind::Wallet: return "wallet";
    case ActivityKind::Job: return "job";
    case ActivityKind::NameChanged: return "name_changed";
  }
  return "job";
}

core::Doc activity_event_doc(const ActivityEvent& e) {
  core::Doc d = core::Doc::object();
  d["kind"] = std::string(activity_kind_word(e.kind));
  d["detail"] = e.detail;
  d["name"] = optional_doc(e.name);
  d["hash"] = e.hash ? core::Doc(core::hex_encode_32(*e.hash)) : core::Doc(nullptr);
  d["txid"] = optional_doc(e.txid);
  d["seq_id"] = optional_doc(e.seq_id);
  d["sats"] = optional_doc(e.sats);
  d["at_ms"] = optional_doc(e.at_ms);
  // Written only when true, unlike the optional fields, which appear as null when empty. Readers
  // have to take a missing key as false.
  if (e.seen) d["seen"] = true;
  d["position"] = optional_doc(e.position);
  d["mine"] = e.mine;
  return d;
}

core::Doc activity_feed_doc(const ActivityFeed& feed) {
  core::Doc events = core::Doc::array();
  for (const auto& e : feed.events) events.push_back(activity_event_doc(e));
  core::Doc d = core::Doc::object();
  d["events"] = std::move(events);
  d["total_names"] = feed.total_names;
  d["truncated"] = feed.truncated;
  d["watching"] = watching_doc(feed.watching);
  return d;
}

std::optional<std::uint64_t> seq_id_position(std::string_view seq_id) { return seq_id_number(seq_id); }

// Gathers five sources into one list and sorts it at the end: name-log changes, registered names,
// paid messages, wallet history and the user's own jobs. Only a missing node client or a failed
// name list fails the whole call. If the outputs, the block count or the wallet history cannot be
// fetched, the feed is built without what they would add.
Result<ActivityFeed, CommandError> build_activity_feed(AppState& state) {
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  ActivityFeed feed;
  const core::AddressBook contacts = state.contacts_snapshot();

  std::vector<KnownName> known;
  std::size_t own_count = 0;
  {
    auto inner = state.state_write();
    const NamesStore& store = inner->names_store;
    known.reserve(store.own.size() + store.recent.size());
    for (const auto& [hash, name] : store.own) known.emplace_back(hash, name);
    // Marks where names with a stored hash end; entries from here on hold a placeholder hash until
    // the loop after the lock fills it in.
    own_count = known.size();
    for (const auto& name : store.recent) {
      // Skips a recent name that is already present, whether as an own name or as an earlier
      // recent one, so each is hashed and looked up once.
      const bool collected = std::any_of(known.begin(), known.end(), [&](const KnownName& k) { return k.second == name; });
      if (!collected) known.emplace_back(core::Hash32{}, name);
    }
  }
  // The recent names are hashed once here, outside the lock; the own names came with theirs.
  for (std::size_t i = own_count; i < known.size(); ++i) known[i].first = core::blake3_hash(known[i].second);
  HashSet own_hashes;
  for (const auto& name : state.own_names()) own_hashes.insert(core::blake3_hash(name));
  // The three lambdas and sets here are shared by the sources below, so a name is labelled and
  // marked as the user's by the same rule in each.
  const auto is_mine = [&](const core::Hash32& h) { return own_hashes.contains(h); };
  const auto lookup = [&](const core::Hash32& h) { return name_for_hash(h, known, contacts); };

  auto names = rpc::bitnames(*client);
  if (!names) return Unexpected(command_error_from_rpc(std::move(names).error()));
  // Counts the node's full list, before the ordering step below deals with truncation.
  feed.total_names = names->size();

  // Needs the fresh list from the node, and asks for copies of the events so that the loops below
  // can read them without the state lock.
  NameLogPass pass = merge_name_log(state, *names, CopyEvents::Yes);
  feed.watching = pass.watching;

  // Maps a name's hash to the time its registration was logged. If a hash was registered more than
  // once in the log, try_emplace keeps the first entry.
  std::unordered_map<core::Hash32, std::uint64_t, NameHashHasher> registered_at;
  for (const auto& e : pass.events)
    if (e.change == NameChange::Registered) registered_at.try_emplace(e.hash, e.at_ms);

  // The newest log events; registrations use up their share and are shown from the node's list.
  std::size_t looked_at = 0;
  // Walks from the end of the log, and looked_at also advances for skipped registrations. With a
  // bound of 3 and two registrations among the newest three events, only one change is shown.
  for (auto it = pass.events.rbegin(); it != pass.events.rend() && looked_at < kActivitySourceMax; ++it, ++looked_at) {
    if (it->change == NameChange::Registered) continue;
    ActivityEvent e;
    e.kind = ActivityKind::NameChanged;
    e.name = lookup(it->hash);
    e.detail = change_sentence(*it, e.name ? std::string_view(*e.name) : std::string_view("A name"));
    e.hash = it->hash;
    e.at_ms = it->at_ms;
    e.seen = true;
    e.mine = is_mine(it->hash);
    feed.events.push_back(std::move(e));
  }

  // Holds a pointer into the node's list, so sorting moves small handles and not whole entries.
  // The list must stay alive and unchanged until the loop over registered is done.
  struct Registered {
    const rpc::BitNameEntry* entry;
  };
  std::vector<Registered> registered;
  registered.reserve(names->size());
  for (const auto& entry : *names) registered.push_back({&entry});
  // Ordered by the sequence id, which the accessor returns as a view into the entry; the result
  // tells the reader whether the list was cut.
  feed.truncated =
      order_registered_names(registered, [](const Registered& r) -> std::string_view { return r.entry->data.seq_id; });
  for (const auto& r : registered) {
    const rpc::BitNameEntry& entry = *r.entry;
    ActivityEvent e;
    e.kind = ActivityKind::NameRegistered;
    e.name = lookup(entry.hash);
    e.detail = e.name ? fmt::format("{} was registered", *e.name) : std::string("A name was registered");
    e.hash = entry.hash;
    e.seq_id = entry.data.seq_id;
    // Only a registration found in the log has a time. The others carry just the position derived
    // from their sequence id, which the final ordering also takes into account.
    if (auto at = registered_at.find(entry.hash); at != registered_at.end()) {
      e.at_ms = at->second;
      e.seen = true;
    }
    e.position = seq_id_position(entry.data.seq_id);
    e.mine = is_mine(entry.hash);
    feed.events.push_back(std::move(e));
  }

  // A first pass over all outputs finds which name sits at which address; the second can then
  // label a payment even when the name's output comes later in the list.
  if (auto outputs = rpc::list_utxos(*client)) {
    // The first output that holds a name speaks for its address.
    std::unordered_map<std::string, core::Hash32> holders;
    for (const auto& o : *outputs)
      if (auto held = rpc::bitname_output(o.output)) holders.try_emplace(std::move(held->first), held->second);
    std::size_t paid = 0;
    for (const auto& o : *outputs) {
      // The bound counts outputs that carry a memo, not outputs looked at, so plain payments do
      // not use it up.
      if (paid == kActivitySourceMax) break;
      if (!o.output.memo || o.output.memo->empty()) continue;
      ++paid;
      ActivityEvent e;
      e.kind = ActivityKind::PaidMessage;
      // With no name at the address, the event keeps its general sentence and has neither hash nor
      // name.
      if (auto h = holders.find(o.output.address); h != holders.end()) {
        e.hash = h->second;
        e.name = lookup(h->second);
        e.mine = is_mine(h->second);
      }
      e.detail = e.name ? fmt::format("A paid message reached {}", *e.name) : std::string("A paid message went by");
      e.txid = core::outpoint_txid(o.outpoint);
      // Content without a bitcoin amount is shown as 0 sats.
      e.sats = static_cast<std::int64_t>(core::content_bitcoin_sats(o.output.content).value_or(0));
      feed.events.push_back(std::move(e));
    }
  }

  // Fetched apart from the history and allowed to fail: wallet events then appear without a
  // position.
  std::optional<std::uint32_t> block_count;
  if (auto count = rpc::getblockcount(*client)) block_count = *count;

  if (auto history = build_wallet_history(*client, kActivitySourceMax)) {
    for (auto& entry : *history) {
      ActivityEvent e;
      e.kind = ActivityKind::Wallet;
      e.detail = std::string(wallet_sentence(entry.kind));
      e.txid = std::move(entry.txid);
      e.sats = entry.net_sats;
      // Turns confirmations into a height comparable with other positions: a count of 100 and 3
      // confirmations give 97. The two numbers come from separate calls and may disagree, so a
      // count of 2 with 5 confirmations gives 0 instead of wrapping around.
      if (block_count && entry.confirmations)
        e.position = *block_count > *entry.confirmations ? *block_count - *entry.confirmations : 0;
      e.mine = true;
      feed.events.push_back(std::move(e));
    }
  }

  std::vector<Registration> registrations;
  std::vector<KeyRotation> rotations;
  std::vector<ProfilePublish> profiles;
  {
    // Copies the job lists and releases the lock before any text is built. The loops below may
    // move strings out of these copies without touching the store.
    auto inner = state.state_write();
    registrations = inner->names_store.registrations;
    rotations = inner->names_store.rotations;
    profiles = inner->names_store.profiles;
  }
  for (auto& j : registrations) {
    // Built before the next statement moves the name away; merging the two would make the text
    // depend on argument evaluation order.
    std::string detail = fmt::format("You registered {} ({})", j.name, stage_word(j.stage));
    // A registration is passed on without a transaction id, unlike key changes and profiles, which
    // hand over their own.
    feed.events.push_back(job_event(std::move(j.name), std::move(detail), std::nullopt, j.started_at_ms));
  }
  for (auto& j : rotations) {
    std::string detail = fmt::format("You changed {}'s keys ({})", j.name, stage_word(j.stage));
    feed.events.push_back(job_event(std::move(j.name), std::move(detail), std::move(j.txid), j.started_at_ms));
  }
  for (auto& j : profiles) {
    std::string detail = fmt::format("You published {}'s profile ({})", j.name, stage_word(j.stage));
    feed.events.push_back(job_event(std::move(j.name), std::move(detail), std::move(j.txid), j.started_at_ms));
  }

  // Has to run after the last source is added, since events arrive grouped by source. Both time
  // and position are passed because many events have only one of them: a logged change has a time,
  // a wallet entry at most a position.
  order_activity_events(
      feed.events, [](const ActivityEvent& e) { return e.at_ms; }, [](const ActivityEvent& e) { return e.position; });
  return feed;
}

}  // namespace vumo::app
