// The lookup view: every registered name with what this installation knows of it, the name log's
// report of what changed, typed names turned into hashes, and who holds a name right now. The
// state's lock is held only around the merge and the copies, never across a node call.

#include <charconv>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "commands/registry.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/names/name_log_pass.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/wallet/wallet_history.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/output_records.hpp"
#include "vumo/core/text.hpp"
#include "vumo/core/wallet_rules.hpp"
#include "vumo/rpc/methods.hpp"

namespace vumo::app::commands {

namespace {

// The listing is written straight to text as it is built, one entry after the other: with every
// registered name in it, a document tree of it would cost several times the text. The text is
// the one the document writer gives: compact, keys in order, the same escapes; a text that is
// not valid UTF-8 fails the answer as it fails there.
class ListingWriter {
  static constexpr std::string_view kInvalidText = "a text to write is not valid UTF-8";

 public:
  explicit ListingWriter(std::size_t entries) { out_.reserve(64 + entries * 400); }

  void raw(std::string_view text) { out_ += text; }
  void key(std::string_view k) {
    out_ += '"';
    out_ += k;
    out_ += "\":";
  }
  void text(std::string_view v) {
    if (!core::utf8_valid(v)) invalid_ = true;
    core::json_append_string(out_, v);
  }
  void optional_text(const std::optional<std::string>& v) {
    if (v) text(*v);
    else out_ += "null";
  }
  void number(std::uint64_t v) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    out_.append(digits, end);
  }
  void number(const std::optional<std::uint64_t>& v) {
    if (v) number(*v);
    else out_ += "null";
  }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void doc(const core::Doc& d) {
    auto written = core::json_write(d);
    if (!written) invalid_ = true;
    else out_ += *written;
  }

  TextOutcome take() {
    if (invalid_) return JsonText{{}, std::string(kInvalidText)};
    return JsonText{std::move(out_), std::nullopt};
  }

 private:
  std::string out_;
  bool invalid_ = false;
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

TextOutcome directory(const CommandContext& ctx) {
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

  // The saved contacts by the hash of their name, each hashed once for the whole listing; the
  // first in the book's order stays, as a search in that order would find it.
  const core::AddressBook contacts = state->contacts_snapshot();
  std::unordered_map<core::Hash32, const std::string*, NameHashHasher> contact_by_hash;
  contact_by_hash.reserve(contacts.contacts.size());
  for (const auto& [name, contact] : contacts.contacts) contact_by_hash.try_emplace(core::blake3_hash(name), &name);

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
  const auto known_name = [&](const core::Hash32& hash) -> const std::string* {
    if (auto it = own.find(hash); it != own.end()) return &it->second;
    for (const auto& [h, name] : recent)
      if (h == hash) return &name;
    if (auto it = contact_by_hash.find(hash); it != contact_by_hash.end()) return it->second;
    return nullptr;
  };

  ListingWriter w(names.size());
  w.raw("{\"entries\":[");
  std::uint64_t named = 0;
  bool first = true;
  for (const auto& [hash, record] : names) {
    const rpc::MutableBitNameData& data = record.data;
    const std::string* name = known_name(hash);
    std::optional<KeyStatus> contact;
    if (name) {
      ++named;
      // Against this entry's own record: the name is on chain, so never "gone".
      if (const core::Contact* saved = core::address_book_contact(contacts, *name))
        contact = compare_pinned_keys(*saved, core::NameRecord{record.seq_id, data.signing_pubkey, data.encryption_pubkey});
    }
    if (!first) w.raw(",");
    first = false;
    w.raw("{\"hash\":\"");
    w.raw(core::hex_encode_32(hash));
    w.raw("\",");
    w.key("name");
    if (name) w.text(*name);
    else w.raw("null");
    w.raw(",");
    w.key("seq_id");
    w.text(record.seq_id);
    w.raw(",");
    w.key("signing_key");
    w.optional_text(data.signing_pubkey);
    w.raw(",");
    w.key("encryption_key");
    w.optional_text(data.encryption_pubkey);
    w.raw(",");
    w.key("socket_addr_v4");
    if (data.socket_addr_v4) w.text(data.socket_addr_v4->text());
    else w.raw("null");
    w.raw(",");
    w.key("commitment");
    if (data.commitment) {
      w.raw("\"");
      w.raw(core::hex_encode_32(*data.commitment));
      w.raw("\"");
    } else {
      w.raw("null");
    }
    w.raw(",");
    w.key("paymail_fee_sats");
    w.number(data.paymail_fee_sats);
    w.raw(",");
    w.key("is_mine");
    w.boolean(held.contains(hash));
    w.raw(",");
    w.key("contact");
    if (contact) w.doc(key_status_doc(*contact));
    else w.raw("null");
    w.raw(",");
    w.key("last_change_ms");
    auto changed = last_change.find(hash);
    if (changed != last_change.end()) w.number(changed->second);
    else w.raw("null");
    w.raw("}");
  }
  w.raw("],");
  w.key("named");
  w.number(named);
  w.raw(",");
  w.key("watching");
  w.doc(watching_doc(pass.watching));
  w.raw("}");
  return w.take();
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
