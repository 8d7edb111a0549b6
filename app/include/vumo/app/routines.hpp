#pragma once
// Routines several command bodies share: remembering own names, judging pinned keys, the lock,
// settings and own-hub replies, two lookups, and the log events of the chat, identity and
// profile commands. None of them hands a failure back: what goes wrong is logged or empty.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vumo/app/state/state.hpp"
#include "vumo/core/address_book.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/chat.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/node_access.hpp"

namespace vumo::app {

// How a saved contact's pinned keys compare with the name's current record.
struct KeyStatus {
  enum class Kind { Unchanged, KeysChanged, Gone };
  Kind kind = Kind::Unchanged;
  bool signing_changed = false;
  bool encryption_changed = false;
  bool operator==(const KeyStatus&) const = default;
};
// {"status":"unchanged"}, {"status":"keys_changed","signing_changed":…,"encryption_changed":…}, {"status":"gone"}
core::Doc key_status_doc(const KeyStatus& status);
core::Doc key_status_doc(const std::optional<KeyStatus>& status);  // null when absent

// `record` absent: the name has no record on chain.
KeyStatus compare_pinned_keys(const core::Contact& contact, const std::optional<core::NameRecord>& record);

// The node methods over the state's client; supplied by the node client.
using NodeAccessFactory = std::function<std::shared_ptr<core::NodeAccess>(const rpc::RpcClientRef&)>;

// None when the name is not a saved contact (no node call then), and for every failure.
std::optional<KeyStatus> check_name_keys(AppState& state, std::string_view name, const NodeAccessFactory& node);

// A signature check finished with the judgement of the signer.
struct SignatureVerdict {
  core::SignatureCheck outcome;
  bool trusted = false;
  std::vector<std::string> known_matches;
  std::optional<KeyStatus> contact;
};
SignatureVerdict signer_verdict(AppState& state, core::SignatureCheck outcome, const NodeAccessFactory& node);

struct FileVerifyOutcome {
  core::SignatureCheck outcome;
  std::string file_name;
  std::string signed_file_name;
  bool content_matches = false;
};
struct FileVerification {
  std::string file_name;
  std::string signed_file_name;
  bool content_matches = false;
  bool trusted = false;  // includes the content; the inner verdict's does not
  SignatureVerdict verification;
};
FileVerification file_signer_verdict(AppState& state, FileVerifyOutcome file, const NodeAccessFactory& node);

// Puts the name among the own names (names.json written only when it is new); a failed write
// is logged as "cannot save own name" and the name stays in memory. A names store that could not
// be read takes nothing: that is logged the same way and handed back, for the commands whose
// whole point is to record the name.
Result<Ok, std::string> remember_own_name(AppState& state, std::string_view name);
// The same for many names at once, with one write of "names.json" for all of them.
Result<Ok, std::string> remember_own_names(AppState& state, std::span<const std::string> names);

// After a publication of an own name's profile: records the name as own and keeps `job` as that
// name's one profile job in "names.json". A failed write is handed to `warn` (each command logs
// it under its own target); the job stays in memory either way.
void keep_profile_job(AppState& state, const ProfilePublish& job, void (*warn)(std::string_view err));

// Where a post or a message goes: the channel's or the peer's hubs in their order, then each own
// chat hub not already listed (exact bytes), without entries that are blank.
std::vector<std::string> merge_hub_lists(const std::vector<std::string>& listed, const std::vector<std::string>& own);

struct LockStatus {
  LockState state = LockState::Off;
  std::uint64_t after_minutes = 0;
};
LockStatus lock_status_view(AppState& state);
core::Doc lock_status_doc(const LockStatus& status);

inline constexpr std::string_view kDefaultNodeUrl = "http://127.0.0.1:6002";

struct SettingsView {
  NodeSettings node;
  ProfileSettings profiles;
  ChatSettings chat;
  bool has_secret = false;
  SecretStorage secret_storage = SecretStorage::Keychain;
  std::string default_url;
};
SettingsView settings_view(AppState& state);
core::Doc settings_view_doc(const SettingsView& view);
// The reply text (compact).
core::JsonResult<std::string> settings_view_to_json(const SettingsView& view);

struct OwnHubStatus {
  bool running = false;
  std::optional<std::string> url;
  std::optional<std::string> data_dir;
  bool in_use = false;
  OwnHubSettings settings;
  std::optional<std::string> public_url;  // where others reach it; null when no hub is recorded
  bool public_loopback_only = false;      // only from this computer: there is no other address
};
OwnHubStatus own_hub_status_view(AppState& state);
core::Doc own_hub_status_doc(const OwnHubStatus& status);
// The reply text (compact); the data folder is shown as the platform writes it.
core::JsonResult<std::string> own_hub_status_to_json(const OwnHubStatus& status);

// One pass of the idle lock: locks the state when a lock is set, it is open, and the last
// activity lies at least the set minutes before `now`. True when it locked (the caller
// announces "locked").
bool idle_lock_pass(AppState& state, std::uint64_t now);

// (payment kind, address) of a profile's `pay` map.
using PaymentEntry = std::pair<std::string, std::string>;
// The first entry whose kind is exactly "bitnames".
std::optional<PaymentEntry> find_bitnames_address(std::vector<PaymentEntry> entries);

// (name hash, name)
using KnownName = std::pair<core::Hash32, std::string>;
// The known pairs first, in order; then the saved contacts in name order, hashed one by one.
std::optional<std::string> name_for_hash(const core::Hash32& hash, const std::vector<KnownName>& known,
                                         const core::AddressBook& contacts);

// Shared log events.
void log_incoming_unreadable(std::string_view err, std::string_view from);
void log_dropped_blocked(std::string_view from);
void log_dropped_unpaid(std::string_view from, std::string_view to);
void log_chat_warn(std::string_view err);
void log_identity_warn(std::string_view err);
void log_profile_job_warn(std::string_view err);

}  // namespace vumo::app
