// Saved contacts with their pinned keys, the list edits, and looking a typed name up before it
// is saved. Node calls are made with no state lock held; every change of the address book goes
// through the state's update_contacts, which writes contacts.vault under the write lock.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/output_records.hpp"
#include "vumo/core/text.hpp"
#include "vumo/core/wallet_rules.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/services/clock.hpp"
#include "vumo/services/files.hpp"

namespace vumo::app::commands {

namespace {

core::Doc contact_text_doc(const std::optional<std::string>& text) {
  return text ? core::Doc(*text) : core::Doc(nullptr);
}

CommandError not_in_contacts(std::string_view name) {
  return command_error_new(CommandErrorKind::NotFound, fmt::format("`{}` is not in your contacts", name));
}

// An empty status means the node gave no answer to judge by. The current keys are empty then too,
// but also when the name has no record now, so the status is what tells the two cases apart.
struct ContactView {
  core::Contact contact;
  std::optional<KeyStatus> status;
  std::optional<std::string> current_signing_key;
  std::optional<std::string> current_encryption_key;
};

core::Doc contact_view_doc(const ContactView& view) {
  core::Doc out = core::Doc::object();
  out["name"] = view.contact.name;
  out["seq_id"] = view.contact.seq_id;
  out["signing_key"] = contact_text_doc(view.contact.signing_key);
  out["encryption_key"] = contact_text_doc(view.contact.encryption_key);
  out["note"] = view.contact.note;
  out["added_at_ms"] = view.contact.added_at_ms;
  out["status"] = key_status_doc(view.status);
  out["current_signing_key"] = contact_text_doc(view.current_signing_key);
  out["current_encryption_key"] = contact_text_doc(view.current_encryption_key);
  return out;
}

// The saved name as stored (no trimming) against its record now; a node that cannot be asked
// leaves the verdict and the current keys empty.
ContactView contact_view_of(core::Contact contact,
                            const rpc::RpcResult<std::optional<rpc::BitNameData>>& record) {
  // The contact has been moved into the view, so the comparisons below must read view.contact.
  ContactView view{std::move(contact), std::nullopt, std::nullopt, std::nullopt};
  // Two layers are told apart: a failed call gives no verdict, while an answer without a record
  // gets a verdict of its own, which compare_pinned_keys draws from the empty value.
  if (!record) return view;
  if (!*record) {
    view.status = compare_pinned_keys(view.contact, std::nullopt);
    return view;
  }
  const rpc::BitNameData& found = **record;
  view.status = compare_pinned_keys(
      view.contact, core::NameRecord{found.seq_id, found.data.signing_pubkey, found.data.encryption_pubkey});
  view.current_signing_key = found.data.signing_pubkey;
  view.current_encryption_key = found.data.encryption_pubkey;
  return view;
}

// No node failure here reaches the caller: without a client or an answer the view just has no
// status. Adding and trusting build their reply with this after the contact is saved, so an
// unreachable node does not make a completed save look failed.
ContactView check_contact_name(AppState& state, core::Contact contact) {
  auto client = state.node_client();
  if (!client) return ContactView{std::move(contact), std::nullopt, std::nullopt, std::nullopt};
  auto record = rpc::bitname_data(**client, core::blake3_hash(std::string_view(contact.name)));
  return contact_view_of(std::move(contact), record);
}

Result<NameLookup, CommandError> look_up(AppState& state, std::string_view typed) {
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  auto found = lookup_bitname(*client, typed);
  if (!found) return Unexpected(command_error_from_core(std::move(found).error()));
  return std::move(*found);
}

// The sequence id and both keys come from one lookup, so they belong to the same record. The name
// is the one the lookup returned, not the text typed.
core::Contact pinned_contact(const NameLookup& found, std::string_view note, std::uint64_t at_ms) {
  const rpc::MutableBitNameData& data = found.data.data;
  return core::contact_from_name({found.name, found.data.seq_id, data.signing_pubkey, data.encryption_pubkey}, note,
                                 at_ms);
}

// Still answers without a node client: the contacts are then listed from the book alone, with
// empty verdicts. The book is a snapshot, so edits made while the node is being asked do not show
// in this answer.
CommandOutcome contacts_overview(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  const auto [storage, error] = state->contacts_storage();
  const core::AddressBook book = state->contacts_snapshot();
  core::Doc contacts = core::Doc::array();
  if (auto client = state->node_client()) {
    // One lookup per contact, read back in the book's order: in batches while the node takes
    // them, else one call at a time with several under way.
    std::vector<core::Hash32> hashes;
    // The hashes, calls and answers run parallel to the book's contacts: entry i of each belongs
    // to the i-th contact.
    std::vector<rpc::RpcCallSpec> calls;
    hashes.reserve(book.contacts.size());
    calls.reserve(book.contacts.size());
    for (const auto& [name, contact] : book.contacts) {
      hashes.push_back(core::blake3_hash(std::string_view(contact.name)));
      calls.push_back(rpc::bitname_data_call(hashes.back()));
    }
    std::vector<rpc::RpcResult<rpc::Value>> answers;
    answers.reserve(calls.size());
    constexpr std::size_t kLookupBatch = 256;
    // For 600 contacts the parts are 256, 256 and 88; the min keeps the last one inside the list.
    for (std::size_t at = 0; at < calls.size(); at += kLookupBatch) {
      const auto part = std::span<const rpc::RpcCallSpec>(calls).subspan(at, std::min(kLookupBatch, calls.size() - at));
      // The client is asked again for each part, so a change in its answer counts from the next
      // part on. Both ways must return one answer per call, in call order, because answers are
      // matched by position below.
      auto got = (**client).batches_refused() ? rpc::call_values_in_flight(**client, part)
                                              : rpc::call_values_batch(**client, part, rpc::kCallsInFlight);
      for (auto& answer : got) answers.push_back(std::move(answer));
    }
    calls.clear();
    // The book is a local copy, so this second walk meets the contacts in the same order as the
    // first.
    std::size_t i = 0;
    for (const auto& [name, contact] : book.contacts) {
      contacts.push_back(
          contact_view_doc(contact_view_of(contact, rpc::bitname_data_answer(std::move(answers[i]), hashes[i]))));
      ++i;
    }
  } else {
    for (const auto& [name, contact] : book.contacts)
      contacts.push_back(contact_view_doc(ContactView{contact, std::nullopt, std::nullopt, std::nullopt}));
  }
  core::Doc out = core::Doc::object();
  out["storage"] = std::string(contacts_storage_word(storage));
  // The failure is only told once the stores have been opened.
  out["error"] = storage == ContactsStorage::Loading ? core::Doc(nullptr) : contact_text_doc(error);
  out["contacts"] = std::move(contacts);
  core::Doc blocked = core::Doc::array();
  for (const auto& name : book.blocked) blocked.push_back(name);
  out["blocked"] = std::move(blocked);
  return out;
}

// Nothing is saved unless the lookup succeeds, since the keys to pin come from it.
CommandOutcome contact_add(const CommandContext& ctx, Text typed, Text note) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(NameLookup found, look_up(*state, typed));
  core::Contact contact = pinned_contact(found, note, now_ms());
  {
    const core::AddressBook book = state->contacts_snapshot();
    if (const core::Contact* saved = core::address_book_contact(book, contact.name)) {
      // Adding a saved name again re-pins its keys; when it was first saved and what the user
      // wrote about it stay unless a new note is given.
      contact.added_at_ms = saved->added_at_ms;
      // An empty note therefore cannot clear a saved one here; contact_set_note passes on whatever
      // note it is given.
      if (contact.note.empty()) contact.note = saved->note;
    }
  }
  VUMO_TRY(state->update_contacts([&](core::AddressBook& book) { core::address_book_put_contact(book, contact); }));
  // The contact may be moved away only now, because the update's lambda reads it by reference. The
  // node is asked a second time, so the status in the reply comes from a lookup made after the
  // save.
  return contact_view_doc(check_contact_name(*state, std::move(contact)));
}

// Replaces the pinned sequence id and keys with the ones on chain now, for saved names only; an
// unknown name is refused before the node is asked.
CommandOutcome contact_trust_current_keys(const CommandContext& ctx, Text name) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  std::optional<core::Contact> saved;
  {
    const core::AddressBook book = state->contacts_snapshot();
    // Copied out because the pointer leads into the snapshot, which ends with this block.
    if (const core::Contact* c = core::address_book_contact(book, name)) saved = *c;
  }
  if (!saved) return Unexpected(not_in_contacts(name));
  VUMO_TRY_ASSIGN(NameLookup found, look_up(*state, name));
  // The empty note and the present time only fill the places; the next two lines put the saved
  // values back.
  core::Contact contact = pinned_contact(found, "", now_ms());
  contact.note = saved->note;
  contact.added_at_ms = saved->added_at_ms;
  VUMO_TRY(state->update_contacts([&](core::AddressBook& book) { core::address_book_put_contact(book, contact); }));
  return contact_view_doc(check_contact_name(*state, std::move(contact)));
}

// The lambda's result comes back through update_contacts, so whether the name was found is decided
// in the same step as the edit, with no earlier look at a snapshot.
CommandOutcome contact_set_note(const CommandContext& ctx, Text name, Text note) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(bool found,
                  state->update_contacts([&](core::AddressBook& book) { return core::address_book_set_note(book, name, note); }));
  if (!found) return Unexpected(not_in_contacts(name));
  return core::Doc(nullptr);
}

// Removing a name that is not saved succeeds too: the result that would tell is dropped, unlike in
// contact_set_note, which reports it.
CommandOutcome contact_remove(const CommandContext& ctx, Text name) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY(state->update_contacts([&](core::AddressBook& book) { (void)core::address_book_remove_contact(book, name); }));
  return core::Doc(nullptr);
}

// The input is checked but not looked up, so blocking needs no node client and does not depend on
// the name being registered.
CommandOutcome contact_block(const CommandContext& ctx, Text typed) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  auto checked = core::check_bitname_input(typed);
  if (!checked) return Unexpected(command_error_from_core(std::move(checked).error()));
  const std::string name(*checked);
  VUMO_TRY(state->update_contacts([&](core::AddressBook& book) { (void)core::address_book_block(book, name); }));
  return core::Doc(nullptr);
}

// The input is only trimmed, so an entry that check_bitname_input would refuse can still be taken
// off the list; " alice " unblocks "alice".
CommandOutcome contact_unblock(const CommandContext& ctx, Text typed) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  const std::string name(core::trim(typed));
  VUMO_TRY(state->update_contacts([&](core::AddressBook& book) { (void)core::address_book_unblock(book, name); }));
  return core::Doc(nullptr);
}

CommandOutcome lookup_name(const CommandContext& ctx, Text typed) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  auto looked_up = lookup_bitname(*client, typed);
  if (!looked_up) return Unexpected(command_error_from_core(std::move(looked_up).error()));
  const NameLookup& found = *looked_up;
  const rpc::MutableBitNameData& data = found.data.data;

  // A wallet that cannot be listed only means the name is not shown as held.
  bool is_mine = false;
  if (auto outputs = rpc::get_wallet_utxos(*client)) {
    // An output that carries no name gives an empty value here, which equals no hash.
    is_mine = std::any_of(outputs->begin(), outputs->end(), [&](const rpc::PointedOutput& o) {
      return core::content_bitname(o.output.content) == found.hash;
    });
  }
  // Stays empty for a name that is not saved; a saved one is compared with the record just
  // fetched, without another node call.
  std::optional<KeyStatus> contact;
  {
    const core::AddressBook book = state->contacts_snapshot();
    if (const core::Contact* saved = core::address_book_contact(book, found.name))
      contact = compare_pinned_keys(*saved, core::NameRecord{found.data.seq_id, data.signing_pubkey, data.encryption_pubkey});
  }
  // Reached only after a successful lookup, so a mistyped or failing name leaves no entry among
  // the recent ones.
  state->update_names([&](NamesStore& store) { push_recent_name(store, found.name); });

  core::Doc out = core::Doc::object();
  out["name"] = found.name;
  out["hash"] = core::hex_encode_32(found.hash);
  out["seq_id"] = found.data.seq_id;
  out["signing_key"] = contact_text_doc(data.signing_pubkey);
  out["encryption_key"] = contact_text_doc(data.encryption_pubkey);
  out["socket_addr_v4"] = data.socket_addr_v4 ? core::Doc(data.socket_addr_v4->text()) : core::Doc(nullptr);
  out["socket_addr_v6"] = data.socket_addr_v6 ? core::Doc(data.socket_addr_v6->text()) : core::Doc(nullptr);
  out["commitment"] = data.commitment ? core::Doc(core::hex_encode_32(*data.commitment)) : core::Doc(nullptr);
  // A fee of 0 is written as 0; null means the record sets none.
  out["paymail_fee_sats"] = data.paymail_fee_sats ? core::Doc(*data.paymail_fee_sats) : core::Doc(nullptr);
  out["is_mine"] = is_mine;
  out["contact"] = key_status_doc(contact);
  return out;
}

}  // namespace

void add_contacts_commands(CommandTable& t) {
  t.add<>("contacts_overview", {}, contacts_overview);
  t.add<Text, Text>("contact_add", {"name", "note"}, contact_add);
  t.add<Text>("contact_trust_current_keys", {"name"}, contact_trust_current_keys);
  t.add<Text, Text>("contact_set_note", {"name", "note"}, contact_set_note);
  t.add<Text>("contact_remove", {"name"}, contact_remove);
  t.add<Text>("contact_block", {"name"}, contact_block);
  t.add<Text>("contact_unblock", {"name"}, contact_unblock);
  t.add<Text>("lookup_name", {"name"}, lookup_name);
}

}  // namespace vumo::app::commands
