// The name fields' helpers: suggestions while typing, labelling and listing the wallet's own
// names, and looking a name up on chain against the saved contacts. The state's lock is held
// only around copying or changing state, never across a node call.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/output_records.hpp"
#include "vumo/core/wallet_rules.hpp"
#include "vumo/rpc/methods.hpp"

namespace vumo::app::commands {

namespace {

// A missing value becomes an explicit null, so the key is still present in the reply.
core::Doc identity_text_doc(const std::optional<std::string>& text) {
  return text ? core::Doc(*text) : core::Doc(nullptr);
}

// A wallet without a seed has its own sentence; every other failure is the node's.
CommandError wallet_outputs_error(rpc::RpcError error) {
  if (rpc::is_no_seed_error(error)) return command_error_from_core(core::NotepadError::no_seed());
  return command_error_from_rpc(std::move(error));
}

// Gathers own names, then contacts, then recently used names, and a name found in more than one
// place keeps its first position. With own "alice", contacts "alice" and "bob", and recent "bob"
// and "carol", the reply is alice, bob, carol.
CommandOutcome name_suggestions(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  const core::AddressBook contacts = state.contacts_snapshot();
  std::vector<std::string> names;
  auto add = [&names](const std::string& name) {
    // A linear search instead of a set, because the order of insertion is the order of the reply.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  {
    auto inner = state.state_write();
    for (const auto& [hash, name] : inner->names_store.own) add(name);
    for (const auto& [name, contact] : contacts.contacts) add(name);
    for (const auto& name : inner->names_store.recent) add(name);
  }
  return core::Doc(names);
}

// Ties a typed name to a hash the wallet holds: the name is hashed and compared with the wallet's
// outputs, and it is remembered only on a match. Success replies null.
CommandOutcome label_identity(const CommandContext& ctx, Text typed) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  auto checked = core::check_bitname_input(typed);
  if (!checked) return Unexpected(command_error_from_core(std::move(checked).error()));
  const std::string name(*checked);
  const core::Hash32 hash = core::blake3_hash(name);
  auto outputs = rpc::get_wallet_utxos(*client);
  if (!outputs) return Unexpected(wallet_outputs_error(std::move(outputs).error()));
  const bool held = std::any_of(outputs->begin(), outputs->end(), [&](const rpc::PointedOutput& o) {
    // An output whose content has no BitName yields an empty optional, which never equals a hash,
    // so such outputs need no separate test.
    return core::content_bitname(o.output.content) == hash;
  });
  if (!held)
    return Unexpected(command_error_new(
        CommandErrorKind::NotYourKey,
        fmt::format("`{}` is not a BitName held by this wallet. Names are case-sensitive.", name)));
  if (auto remembered = remember_own_name(state, name); !remembered)
    return Unexpected(command_error_new(CommandErrorKind::FileIo, remembered.error()));
  return core::Doc(nullptr);
}

// Collects the distinct BitName hashes among the wallet's outputs, then asks the node for each
// one's record and the names store for its text. One failed record lookup fails the whole listing,
// so a partial list is never returned.
CommandOutcome my_identities(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  // The listing names the wallet's names from the store; without it every name would look unknown.
  if (auto unusable = state.state_read()->names_store.unusable)
    return Unexpected(command_error_new(CommandErrorKind::FileIo, *unusable));
  auto outputs = rpc::get_wallet_utxos(*client);
  if (!outputs) return Unexpected(wallet_outputs_error(std::move(outputs).error()));
  std::set<core::Hash32> hashes;  // ascending bytes, each once
  for (const auto& o : *outputs)
    if (auto hash = core::content_bitname(o.output.content)) hashes.insert(*hash);

  struct Entry {
    core::Hash32 hash;
    std::optional<std::string> name{};
    bool can_sign = false;
    bool can_receive = false;
  };
  std::vector<Entry> entries;
  for (const auto& hash : hashes) {
    // Two layers: the outer result says whether the call worked, the inner optional whether there
    // is a record. A hash without a record stays in the list with both flags false.
    auto record = rpc::bitname_data(*client, hash);
    if (!record) return Unexpected(command_error_from_rpc(std::move(record).error()));
    Entry entry{.hash = hash};
    {
      // The inner block releases the state before the loop reaches the next node call.
      auto inner = state.state_write();
      entry.name = find_own_name(inner->names_store, hash);
    }
    if (*record) {
      entry.can_sign = (*record)->data.signing_pubkey.has_value();
      entry.can_receive = (*record)->data.encryption_pubkey.has_value();
    }
    entries.push_back(std::move(entry));
  }
  // Entries with a known name come first, by name; those without one compare as equal, so the
  // stable sort leaves them in the ascending hash order of the set. Hashes 01 (unknown), 02 "zed",
  // 03 (unknown), 04 "amy" come out as amy, zed, 01, 03.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.name && b.name) return *a.name < *b.name;
    return a.name.has_value() && !b.name.has_value();
  });

  core::Doc out = core::Doc::array();
  for (const auto& e : entries) {
    core::Doc item = core::Doc::object();
    item["hash"] = core::hex_encode_32(e.hash);
    item["name"] = identity_text_doc(e.name);
    item["can_sign"] = e.can_sign;
    item["can_receive"] = e.can_receive;
    out.push_back(std::move(item));
  }
  return out;
}

// Looks the typed name up through the node, compares its keys with a saved contact of that name,
// and notes it as recent. A failed lookup returns early, so it leaves the recent list alone.
CommandOutcome resolve_name(const CommandContext& ctx, Text typed) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  auto found = lookup_bitname(*client, typed);
  if (!found) return Unexpected(command_error_from_core(std::move(found).error()));
  // A reference into found, which therefore must not be moved from before the reply is built.
  const rpc::MutableBitNameData& data = found->data.data;

  // Stays empty when the name is not among the contacts, which is different from a contact whose
  // keys were compared.
  std::optional<KeyStatus> contact;
  const core::AddressBook contacts = state.contacts_snapshot();
  if (const core::Contact* saved = core::address_book_contact(contacts, found->name))
    contact = compare_pinned_keys(*saved, core::NameRecord{found->data.seq_id, data.signing_pubkey, data.encryption_pubkey});
  {
    auto inner = state.state_write();
    push_recent_name(inner->names_store, found->name);
  }

  core::Doc out = core::Doc::object();
  out["name"] = found->name;
  out["hash"] = core::hex_encode_32(found->hash);
  out["seq_id"] = found->data.seq_id;
  out["signing_key"] = identity_text_doc(data.signing_pubkey);
  out["encryption_key"] = identity_text_doc(data.encryption_pubkey);
  out["contact"] = key_status_doc(contact);
  return out;
}

}  // namespace

void add_identity_commands(CommandTable& t) {
  // The strings in braces name the arguments in the order of the template types, so both lists
  // must change together with the handler's parameters.
  t.add<Text>("label_identity", {"name"}, label_identity);
  t.add<>("my_identities", {}, my_identities);
  t.add<>("name_suggestions", {}, name_suggestions);
  t.add<Text>("resolve_name", {"name"}, resolve_name);
  // Name jobs: register_name, rotate_keys, dismiss_name_job.
  add_name_job_commands(t);
}

}  // namespace vumo::app::commands
