/*
 * Gathers answers from the app state, the pinned contacts and the node, and turns them into views
 * and JSON documents. A file's verdict builds on the signer's verdict, which looks up the signer's
 * current keys and compares them with the contact's pinned ones. The view functions read the
 * state, and the matching doc functions only format what they are given. Changes to the names
 * store go through update_names, and a failed save there is often logged without failing the
 * caller.
 */
#include "vumo/app/routines.hpp"

#include <algorithm>

#include "vumo/app/names/name_jobs.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/core/text.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {

// The two change flags are written only for "keys_changed"; the other states carry the status word
// alone.
core::Doc key_status_doc(const KeyStatus& status) {
  core::Doc out = core::Doc::object();
  switch (status.kind) {
    case KeyStatus::Kind::Unchanged: out["status"] = "unchanged"; break;
    case KeyStatus::Kind::KeysChanged:
      out["status"] = "keys_changed";
      out["signing_changed"] = status.signing_changed;
      out["encryption_changed"] = status.encryption_changed;
      break;
    case KeyStatus::Kind::Gone: out["status"] = "gone"; break;
  }
  return out;
}

// Null stands for a check that gave no answer, which differs from "gone".
core::Doc key_status_doc(const std::optional<KeyStatus>& status) {
  return status ? key_status_doc(*status) : core::Doc(nullptr);
}

// The sequence id counts as well as the keys. If both keys match but the id went from 3 to 7, the
// result is KeysChanged with both flags false.
KeyStatus compare_pinned_keys(const core::Contact& contact, const std::optional<core::NameRecord>& record) {
  if (!record) return {.kind = KeyStatus::Kind::Gone};
  const bool signing_same = contact.signing_key == record->signing_pubkey;
  const bool encryption_same = contact.encryption_key == record->encryption_pubkey;
  if (signing_same && encryption_same && contact.seq_id == record->seq_id) return {};
  return {.kind = KeyStatus::Kind::KeysChanged,
          .signing_changed = !signing_same,
          .encryption_changed = !encryption_same};
}

// Returns nullopt whenever nothing can be said: the name is not a contact, there is no client or
// node access, or the lookup failed. Gone is reported only when the node answered and had no
// record.
std::optional<KeyStatus> check_name_keys(AppState& state, std::string_view name, const NodeAccessFactory& node) {
  // The contact found below points into this snapshot, so the snapshot must outlive it.
  const core::AddressBook contacts = state.contacts_snapshot();
  const core::Contact* contact = core::address_book_contact(contacts, name);
  if (!contact) return std::nullopt;
  auto client = state.node_client();
  if (!client || !node) return std::nullopt;
  auto access = node(*client);
  if (!access) return std::nullopt;
  // The node is asked by the BLAKE3 hash of the name, not by its text.
  auto record = access->bitname_data(core::blake3_hash(name));
  if (!record) return std::nullopt;
  return compare_pinned_keys(*contact, *record);
}

// Decides which name the signature belongs to, then adds that contact's key status. A claimed
// signer brings its own name; for an unclaimed one the matching hashes are translated into names
// this user already knows.
SignatureVerdict signer_verdict(AppState& state, core::SignatureCheck outcome, const NodeAccessFactory& node) {
  using V = core::SignerVerdict::Kind;
  const core::AddressBook contacts = state.contacts_snapshot();
  std::optional<std::string> name;
  std::vector<std::string> known;
  if (outcome.signer.kind == V::Unclaimed) {
    // The own names and recent names are read under the write lock, as every names-store access.
    state.update_names([&](NamesStore& store) {
      for (const auto& hex : outcome.signer.matching_names) {
        auto hash = core::parse_hash_hex(hex);
        // A hash that does not parse is skipped, and the others are still tried.
        if (!hash) continue;
        // Own names come before contacts, so a name that is both is listed once.
        if (auto own = find_own_name(store, *hash)) {
          known.push_back(std::move(*own));
          continue;
        }
        // Contacts are kept by plain name, so each one is hashed until one matches.
        for (const auto& [contact_name, c] : contacts.contacts) {
          if (core::blake3_hash(std::string_view(contact_name)) == *hash) {
            known.push_back(contact_name);
            break;
          }
        }
      }
    });
    // All matches are reported, but only the first has its keys checked.
    if (!known.empty()) name = known.front();
  } else {
    name = outcome.signer.name;
  }
  SignatureVerdict out;
  out.contact = name ? check_name_keys(state, *name, node) : std::nullopt;
  // An unclaimed signer is not trusted even with a valid signature and a known match. This must be
  // read before outcome is moved into the result below.
  out.trusted = outcome.signer.kind == V::Verified && outcome.signature_valid;
  out.known_matches = std::move(known);
  out.outcome = std::move(outcome);
  return out;
}

// Trust in a file also needs its content to match: with a valid signature from a verified signer
// but different content, trusted is false here while the inner verification still says true. It is
// worked out first because file is moved from piece by piece afterwards.
FileVerification file_signer_verdict(AppState& state, FileVerifyOutcome file, const NodeAccessFactory& node) {
  FileVerification out;
  out.trusted = file.content_matches && file.outcome.signature_valid &&
                file.outcome.signer.kind == core::SignerVerdict::Kind::Verified;
  out.file_name = std::move(file.file_name);
  out.signed_file_name = std::move(file.signed_file_name);
  out.content_matches = file.content_matches;
  out.verification = signer_verdict(state, std::move(file.outcome), node);
  return out;
}

// A failed save is logged and still returns Ok, unless the store was already unusable before the
// attempt; only then does the caller get the error.
Result<Ok, std::string> remember_own_name(AppState& state, std::string_view name) {
  return state.update_names([&](NamesStore& store) -> Result<Ok, std::string> {
    // Read before the save, so that only the earlier state decides whether the error is returned.
    const bool unusable = store.unusable.has_value();
    auto saved = put_own_name(store, name);
    if (saved) return Ok{};
    log_warn("vumo_lib::commands", "cannot save own name", {{"err", saved.error()}});
    if (unusable) return Unexpected(std::move(saved).error());
    return Ok{};
  });
}

// Follows the same error rule as remember_own_name, but saves the whole list within one update of
// the store.
Result<Ok, std::string> remember_own_names(AppState& state, std::span<const std::string> names) {
  return state.update_names([&](NamesStore& store) -> Result<Ok, std::string> {
    const bool unusable = store.unusable.has_value();
    auto saved = put_own_names(store, names);
    if (saved) return Ok{};
    log_warn("vumo_lib::commands", "cannot save own name", {{"err", saved.error()}});
    if (unusable) return Unexpected(std::move(saved).error());
    return Ok{};
  });
}

LockStatus lock_status_view(AppState& state) {
  LockStatus out;
  out.state = state.lock_state();
  out.after_minutes = state.lock_after_minutes();
  return out;
}

core::Doc lock_status_doc(const LockStatus& status) {
  core::Doc out = core::Doc::object();
  out["state"] = std::string(lock_state_word(status.state));
  out["after_minutes"] = status.after_minutes;
  return out;
}

SettingsView settings_view(AppState& state) {
  // A snapshot of our own, so its parts can be moved into the view without touching the state.
  SettingsSnapshot snap = state.settings_snapshot();
  return {std::move(snap.settings.node), std::move(snap.settings.profiles), std::move(snap.settings.chat),
          snap.has_secret, snap.secret_storage, std::string(kDefaultNodeUrl)};
}

core::Doc settings_view_doc(const SettingsView& view) {
  core::Doc out = core::Doc::object();
  out["node"] = node_settings_doc(view.node);
  out["profiles"] = profile_settings_doc(view.profiles);
  out["chat"] = chat_settings_doc(view.chat);
  out["has_secret"] = view.has_secret;
  out["secret_storage"] = std::string(secret_storage_word(view.secret_storage));
  out["default_url"] = view.default_url;
  return out;
}

core::JsonResult<std::string> settings_view_to_json(const SettingsView& view) {
  return core::json_write(settings_view_doc(view));
}

// Returns true only when this call locked the app. With 5 minutes set the limit is 300000 ms: an
// idle time of 299999 does nothing, 300000 locks.
bool idle_lock_pass(AppState& state, std::uint64_t now) {
  const std::uint64_t minutes = state.lock_after_minutes();
  // Zero minutes turns the idle lock off.
  if (minutes == 0) return false;
  if (state.lock_state() != LockState::Unlocked) return false;
  const std::uint64_t last = state.last_activity();
  // Activity stamped later than now counts as no idle time; a plain subtraction would wrap to a
  // huge number and lock at once.
  const std::uint64_t idle = now > last ? now - last : 0;
  // Minutes large enough to overflow the product never fall due.
  if (minutes > UINT64_MAX / 60'000 || idle < minutes * 60'000) return false;
  state.lock_and_forget();
  return true;
}

OwnHubStatus own_hub_status_view(AppState& state) {
  OwnHubStatus out;
  {
    // The block ends the hold on the state before chat_settings and own_hub_settings are called on
    // it below.
    auto inner = state.state_write();
    if (inner->own_hub) {
      out.url = "http://" + inner->own_hub->socket_addr;
      // Without a public URL the local one is shown, so public_url is set whenever a hub exists.
      out.public_url = inner->own_hub->public_url.empty() ? *out.url : inner->own_hub->public_url;
      out.public_loopback_only = inner->own_hub->public_loopback_only;
      out.data_dir = inner->own_hub->data_dir.string();
      // A hub without an is_finished callback counts as running.
      out.running = !(inner->own_hub->is_finished && inner->own_hub->is_finished());
    }
  }
  if (out.public_url) {
    const auto hubs = state.chat_settings().hubs;
    // The comparison is by exact text, so the same address with a trailing slash would not count
    // as in use.
    out.in_use = std::find(hubs.begin(), hubs.end(), *out.public_url) != hubs.end();
  }
  out.settings = state.own_hub_settings();
  return out;
}

core::Doc own_hub_status_doc(const OwnHubStatus& status) {
  core::Doc out = core::Doc::object();
  out["running"] = status.running;
  out["url"] = status.url ? core::Doc(*status.url) : core::Doc(nullptr);
  out["data_dir"] = status.data_dir ? core::Doc(*status.data_dir) : core::Doc(nullptr);
  out["in_use"] = status.in_use;
  out["settings"] = own_hub_settings_doc(status.settings);
  out["public_url"] = status.public_url ? core::Doc(*status.public_url) : core::Doc(nullptr);
  out["public_loopback_only"] = status.public_loopback_only;
  return out;
}

core::JsonResult<std::string> own_hub_status_to_json(const OwnHubStatus& status) {
  return core::json_write(own_hub_status_doc(status));
}

// Takes the list by value, so the first matching entry can be moved out of it.
std::optional<PaymentEntry> find_bitnames_address(std::vector<PaymentEntry> entries) {
  for (auto& entry : entries)
    if (entry.first == "bitnames") return std::move(entry);
  return std::nullopt;
}

// Known names already carry their hashes and are tried first; contacts must be hashed one by one.
// If both hold the hash, the known name wins.
std::optional<std::string> name_for_hash(const core::Hash32& hash, const std::vector<KnownName>& known,
                                         const core::AddressBook& contacts) {
  for (const auto& [h, name] : known)
    if (h == hash) return name;
  for (const auto& [name, contact] : contacts.contacts)
    if (core::blake3_hash(std::string_view(name)) == hash) return name;
  return std::nullopt;
}

namespace {
constexpr std::string_view kChat = "vumo_lib::commands::chat";
}

void log_incoming_unreadable(std::string_view err, std::string_view from) {
  log_warn(kChat, "could not read an incoming message", {{"err", std::string(err)}, {"from", std::string(from)}});
}
void log_dropped_blocked(std::string_view from) {
  log_event(LogLevel::Debug, kChat, "dropped a message from a blocked name", {{"from", std::string(from)}});
}
void log_dropped_unpaid(std::string_view from, std::string_view to) {
  log_event(LogLevel::Debug, kChat, "dropped an unpaid message from a stranger",
            {{"from", std::string(from)}, {"to", std::string(to)}});
}
void log_chat_warn(std::string_view err) { log_warn(kChat, "cannot save profile job", {{"err", std::string(err)}}); }
void log_identity_warn(std::string_view err) {
  log_warn("vumo_lib::commands::identity", "cannot save key rotation", {{"err", std::string(err)}});
}
void log_profile_job_warn(std::string_view err) {
  log_warn("vumo_lib::commands::profiles", "cannot save profile job", {{"err", std::string(err)}});
}

// Keeps the listed order and appends own hubs not yet present: ["a", " "] with ["a", "b"] gives
// ["a", "b"]. Repeats within the listed hubs themselves stay.
std::vector<std::string> merge_hub_lists(const std::vector<std::string>& listed, const std::vector<std::string>& own) {
  std::vector<std::string> out = listed;
  for (const auto& hub : own)
    if (std::find(out.begin(), out.end(), hub) == out.end()) out.push_back(hub);
  // Blank entries from either list are dropped at the end; trimming serves only this test, and
  // kept entries retain their spaces.
  std::erase_if(out, [](const std::string& hub) { return core::trim(hub).empty(); });
  return out;
}

// Stores the job in place of the ones remove_profile_jobs matches to it. If saving fails, the job
// stays in the store in memory and the caller's warn function reports the error.
void keep_profile_job(AppState& state, const ProfilePublish& job, void (*warn)(std::string_view err)) {
  (void)remember_own_name(state, job.name);  // a failed write is logged there
  // Starts only after remember_own_name has finished its own update, so the two do not nest.
  state.update_names([&](NamesStore& store) {
    remove_profile_jobs(store.profiles, job);
    store.profiles.push_back(job);
    if (auto saved = save_names_store(store); !saved) warn(saved.error());
  });
}

}  // namespace vumo::app
