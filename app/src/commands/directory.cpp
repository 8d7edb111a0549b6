// The lookup view: every registered name with what this installation knows of it, the name log's
// report of what changed, typed names turned into hashes, and who holds a name right now. The
// state's lock is held only around the merge and the copies, never across a node call.

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "commands/registry.hpp"
#include "vumo/app/error_conversions.hpp"
#include "vumo/app/name_log_pass.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/wallet_history.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/output_records.hpp"
#include "vumo/core/wallet_rules.hpp"
#include "vumo/rpc/methods.hpp"

namespace vumo::app::commands {

namespace {

template <class T>
core::Doc optional_doc(const std::optional<T>& v) {
  return v ? core::Doc(*v) : core::Doc(nullptr);
}

// A listing has one entry per registered name; each entry's keys are set once, in order, so they
// are appended without the ordered object's search for an equal key.
class EntryWriter {
 public:
  explicit EntryWriter(std::size_t keys) : doc_(core::Doc::object()) {
    members().reserve(keys);
  }
  EntryWriter& add(std::string_view key, core::Doc value) {
    members().Container::emplace_back(key, std::move(value));
    return *this;
  }
  core::Doc take() { return std::move(doc_); }

 private:
  core::Doc::object_t& members() { return doc_.get_ref<core::Doc::object_t&>(); }
  core::Doc doc_;
};

Result<std::vector<rpc::BitNameEntry>, CommandError> registered_names(rpc::RpcClient& client) {
  auto names = rpc::bitnames(client);
  if (!names) return Unexpected(command_error_from_rpc(std::move(names).error()));
  return std::move(*names);
}

CommandOutcome refresh_names(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  VUMO_TRY_ASSIGN(const std::vector<rpc::BitNameEntry> names, registered_names(*client));
  const NameLogPass pass = merge_name_log(*state, names, CopyEvents::No);
  std::uint64_t registered = 0;
  for (const auto& e : pass.added)
    if (e.change == NameChange::Registered) ++registered;
  core::Doc out = core::Doc::object();
  out["changes"] = static_cast<std::uint64_t>(pass.added.size()) - registered;
  out["registered"] = registered;
  out["total_names"] = static_cast<std::uint64_t>(names.size());
  out["watching"] = watching_doc(pass.watching);
  return out;
}

CommandOutcome directory(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  VUMO_TRY_ASSIGN(const std::vector<rpc::BitNameEntry> names, registered_names(*client));
  const NameLogPass pass = merge_name_log(*state, names, CopyEvents::Yes);

  std::unordered_map<core::Hash32, std::uint64_t, NameHashHasher> last_change;
  for (const auto& e : pass.events) last_change.insert_or_assign(e.hash, e.at_ms);

  // Without the wallet's outputs no name counts as held; the listing still answers.
  std::unordered_set<core::Hash32, NameHashHasher> held;
  if (auto outputs = rpc::get_wallet_utxos(*client))
    for (const auto& o : *outputs)
      if (auto hash = core::content_bitname(o.output.content)) held.insert(*hash);

  const core::AddressBook contacts = state->contacts_snapshot();
  std::vector<std::pair<core::Hash32, const std::string*>> contact_names;
  contact_names.reserve(contacts.contacts.size());
  for (const auto& [name, contact] : contacts.contacts) contact_names.emplace_back(core::blake3_hash(name), &name);

  // The own names by hash and the recent names, each hashed once for the whole listing.
  std::map<core::Hash32, std::string> own;
  std::vector<std::pair<core::Hash32, std::string>> recent;
  {
    auto inner = state->state_write();
    own = inner->names_store.own;
    recent.reserve(inner->names_store.recent.size());
    for (const auto& name : inner->names_store.recent) recent.emplace_back(core::Hash32{}, name);
  }
  for (auto& [hash, name] : recent) hash = core::blake3_hash(name);
  const auto known_name = [&](const core::Hash32& hash) -> std::optional<std::string> {
    if (auto it = own.find(hash); it != own.end()) return it->second;
    for (const auto& [h, name] : recent)
      if (h == hash) return name;
    for (const auto& [h, name] : contact_names)
      if (h == hash) return *name;
    return std::nullopt;
  };

  core::Doc entries = core::Doc::array();
  entries.get_ref<core::Doc::array_t&>().reserve(names.size());
  std::uint64_t named = 0;
  for (const auto& [hash, record] : names) {
    const rpc::MutableBitNameData& data = record.data;
    const std::optional<std::string> name = known_name(hash);
    std::optional<KeyStatus> contact;
    if (name) {
      ++named;
      // Against this entry's own record: the name is on chain, so never "gone".
      if (const core::Contact* saved = core::address_book_contact(contacts, *name))
        contact = compare_pinned_keys(*saved, core::NameRecord{record.seq_id, data.signing_pubkey, data.encryption_pubkey});
    }
    auto changed = last_change.find(hash);
    EntryWriter e(11);
    e.add("hash", core::hex_encode_32(hash))
        .add("name", optional_doc(name))
        .add("seq_id", record.seq_id)
        .add("signing_key", optional_doc(data.signing_pubkey))
        .add("encryption_key", optional_doc(data.encryption_pubkey))
        .add("socket_addr_v4", data.socket_addr_v4 ? core::Doc(data.socket_addr_v4->text()) : core::Doc(nullptr))
        .add("commitment", data.commitment ? core::Doc(core::hex_encode_32(*data.commitment)) : core::Doc(nullptr))
        .add("paymail_fee_sats", optional_doc(data.paymail_fee_sats))
        .add("is_mine", held.contains(hash))
        .add("contact", contact ? key_status_doc(*contact) : core::Doc(nullptr))
        .add("last_change_ms", changed != last_change.end() ? core::Doc(changed->second) : core::Doc(nullptr));
    entries.push_back(e.take());
  }
  core::Doc out = core::Doc::object();
  out["entries"] = std::move(entries);
  out["named"] = named;
  out["watching"] = watching_doc(pass.watching);
  return out;
}

CommandOutcome resolve_directory_name(const CommandContext& ctx, Text typed) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  // The node client comes first: without one, even an empty name gets the node's error.
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  auto checked = core::check_bitname_input(typed);
  if (!checked) return Unexpected(command_error_from_core(std::move(checked).error()));
  const std::string name(*checked);
  const core::Hash32 hash = core::blake3_hash(name);
  auto record = rpc::bitname_data(*client, hash);
  if (!record) return Unexpected(command_error_from_rpc(std::move(record).error()));
  if (!*record) return core::Doc(nullptr);
  {
    auto inner = state->state_write();
    push_recent_name(inner->names_store, name);
  }
  return core::Doc(core::hex_encode_32(hash));
}

CommandOutcome name_key_control(const CommandContext& ctx, Text typed) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  // The name exactly as typed: a blank at its end is part of what is looked up.
  auto address = find_name_utxo(*client, typed);
  if (!address) return Unexpected(command_error_from_paymail(std::move(address).error()));
  return core::Doc(std::move(*address));
}

}  // namespace

void add_directory_commands(CommandTable& t) {
  t.add<>("directory", {}, directory);
  t.add<Text>("name_key_control", {"name"}, name_key_control);
  t.add<>("refresh_names", {}, refresh_names);
  t.add<Text>("resolve_directory_name", {"name"}, resolve_directory_name);
}

}  // namespace vumo::app::commands
