#pragma once
// The one application state every command body and background task shares: paths, settings,
// the node client, the vault contents, the names store and name log, the lock flags and the
// handles of the running chat endpoint, own hub and managed node.
//
// Readers copy what they need under the read lock and release it before any network call;
// writers that change a stored file write it while they hold the write lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vumo/app/dispatch/command_error.hpp"
#include "vumo/app/dispatch/command_names.hpp"
#include "vumo/app/names/name_log.hpp"
#include "vumo/app/names/names_store.hpp"
#include "vumo/app/state/rw_lock.hpp"
#include "vumo/app/state/settings.hpp"
#include "vumo/app/storage/credentials.hpp"
#include "vumo/app/storage/history_store.hpp"
#include "vumo/app/storage/lock_file.hpp"
#include "vumo/app/storage/vault.hpp"
#include "vumo/core/address_book.hpp"
#include "vumo/core/backup.hpp"
#include "vumo/core/helper_threads.hpp"
#include "vumo/core/chat_keys.hpp"
#include "vumo/core/endpoint.hpp"
#include "vumo/core/history.hpp"
#include "vumo/rpc/transport.hpp"
#include "vumo/services/chat_transport.hpp"
#include "vumo/services/thread_pool.hpp"

namespace vumo::app {

// The own hub while it runs; the own-hub commands fill it.
struct OwnHubRunning {
  std::filesystem::path data_dir;
  std::string socket_addr;            // "127.0.0.1:7777", "[::1]:7777"
  std::function<bool()> is_finished;  // the server task ended (on its own or aborted)
  std::function<void()> abort;
  // Where others reach it ("http://192.0.2.7:7777"); empty: the bound address. A wildcard bind is
  // reachable at the machine's addresses, loopback only when it has no other.
  std::string public_url;
  bool public_loopback_only = false;
};

// The managed node's child process; the managed-node commands fill the slot.
class ManagedNodeProcess {
 public:
  virtual ~ManagedNodeProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // Without waiting: true once the process has ended (a child that ended is reaped here).
  virtual Result<bool, std::error_code> has_ended() = 0;
  // Terminate, wait for the end, close the handles; failures are ignored.
  virtual void terminate_and_wait() = 0;
};
// The record stays after the process ended by itself: only a start replaces it, a stop removes it.
struct ManagedNodeRunning {
  std::unique_ptr<ManagedNodeProcess> process;
  std::string rpc_url;
  std::filesystem::path log_path;
};

// The answer to a change asked for before the start-up read of the credential store has settled.
inline constexpr std::string_view kKeychainWaitText =
    "Vumo is still waiting for access to your keychain; try again in a moment.";

inline constexpr std::string_view kUnlockBeforeImportText =
    "Unlock Vumo first, so the imported contacts and conversations can be saved.";

using NodeClientSlot = Result<rpc::RpcClientRef, CommandError>;

// A failure to seal a vault as a command reports it: the closed lock as "invalid_input" with
// kUnlockToSaveText, anything else as "internal" with the vault error's text.
CommandError command_error_from_vault(const VaultError& e);

// The longest a node call waits for the start-up read of the credential store (which is bounded
// by the store's own time-outs).
inline constexpr std::chrono::seconds kNodeSecretWait{30};

struct StateInner {
  Settings settings;
  NodeSecret node_secret;
  NodeClientSlot node_client = Unexpected(command_error_internal("no node client"));
  NamesStore names_store;
  NameLog name_log;
  std::optional<VaultKey> vault_key;
  bool keychain_in_use = true;
  bool loaded = true;
  bool is_locked = false;
  std::uint64_t last_activity_ms = 0;
  core::AddressBook contacts;
  std::optional<std::string> contacts_error;
  core::History history;
  // Set while chat.vault exists but does not open: its seals are refused, so the file is kept.
  std::optional<std::string> history_error;
  // What an opening of the history found damaged and set aside in this run (the history opened).
  std::optional<std::string> history_notice;
  // Set while settings.json is there but cannot be read: it is never replaced, so saves wait.
  std::optional<std::string> settings_error;
  std::optional<ChatEndpointRef> chat_node;
  std::optional<std::string> chat_error;
  std::optional<OwnHubRunning> own_hub;
  std::optional<ManagedNodeRunning> managed_node;
  // The peer-to-peer key made when there was nowhere to store it: one per run.
  std::optional<core::Key32> session_chat_key;
  // The newest sending time taken for each peer, so that sends still under way never share one.
  std::map<std::string, std::uint64_t, std::less<>> last_sent_at_ms;
  // When hub mail first failed to open for a passing reason in this run, by hub, name and item,
  // and how long it is retried there before it is kept here instead.
  std::map<std::string, std::uint64_t, std::less<>> mail_failing_since_ms;
  std::uint64_t mail_kept_aside_after_ms = 86'400'000;
};

enum class ContactsStorage { Loading, Encrypted, SessionOnly };
std::string_view contacts_storage_word(ContactsStorage s);

struct KeychainReadout {
  NodeSecret node_secret;
  std::optional<VaultKey> vault_key;
  bool keychain_in_use = true;
  Result<std::optional<core::AddressBook>, VaultError> contacts = std::optional<core::AddressBook>{};
  // A lock file is set: the state is locked from the moment the stores count as opened, so that
  // no change is taken in as if there were no credential store.
  bool locked = false;
};

struct SettingsSnapshot {
  Settings settings;
  bool has_secret = false;
  SecretStorage secret_storage = SecretStorage::Keychain;
};

struct ChatStatus {
  std::optional<std::string> endpoint_id;
  std::optional<std::string> error;
  // Why the history is not shown whole: chat.vault that does not open (`history_unreadable`),
  // or damage found and set aside when it was opened.
  std::optional<std::string> history;
  bool history_unreadable = false;
};

struct StartupInputs {
  bool node_secret_needed = false;
  std::filesystem::path contacts_path;
};

// Either the running endpoint or why it did not start.
using ChatStart = std::variant<ChatEndpointRef, std::string>;

// The per-peer locks: an entry lives only while someone holds or waits for it, so names that
// came once (any number, of any length) leave nothing behind.
class PeerLocks {
 public:
  struct Entry {
    std::mutex mutex;
    std::size_t users = 0;  // under the map's lock
  };
  std::shared_ptr<Entry> take(std::string_view peer);
  void give_back(const std::string& peer, const std::shared_ptr<Entry>& entry);
  std::size_t size();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

// The lock of one chat peer, held across a whole ratchet step.
class PeerSessionGuard {
 public:
  PeerSessionGuard(PeerLocks& locks, std::string peer);
  ~PeerSessionGuard();
  PeerSessionGuard(PeerSessionGuard&& other) noexcept
      : locks_(std::exchange(other.locks_, nullptr)), peer_(std::move(other.peer_)), entry_(std::move(other.entry_)) {}
  PeerSessionGuard(const PeerSessionGuard&) = delete;
  PeerSessionGuard& operator=(const PeerSessionGuard&) = delete;
  PeerSessionGuard& operator=(PeerSessionGuard&&) = delete;

 private:
  PeerLocks* locks_;
  std::string peer_;
  std::shared_ptr<PeerLocks::Entry> entry_;
};

class IncomingSpool;

// A change of the chat keys (the sender's sessions, a block remembered as filed) to store once
// the message that made it is filed.
struct SessionCommit {
  std::function<void(core::ChatKeys&)> change;
};

class AppState {
 public:
  // Never fails: settings, names store and name log fall back as their files allow.
  AppState(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir,
           std::shared_ptr<CredentialStore> store, std::string service, NodeSecret node_secret,
           std::optional<VaultKey> vault_key, bool keychain_in_use);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path& settings_path() const { return settings_path_; }
  const std::filesystem::path& contacts_path() const { return contacts_path_; }
  const std::filesystem::path& history_path() const { return history_path_; }
  const std::filesystem::path& history_journal_path() const { return history_store_.journal_path(); }
  const std::filesystem::path& chat_keys_path() const { return chat_keys_path_; }
  const std::filesystem::path& attachments_dir() const { return attachments_dir_; }
  const std::filesystem::path& chat_key_path() const { return chat_key_path_; }
  std::filesystem::path data_dir() const { return attachments_dir_.parent_path(); }
  CredentialStore& credential_store() { return *store_; }
  const std::string& service() const { return service_; }

  // --- Locks ---
  class ReadGuard {
   public:
    explicit ReadGuard(AppState& s) : s_(&s) { s_->lock_.lock_shared(); }
    ~ReadGuard() {
      if (s_) s_->lock_.unlock_shared();
    }
    ReadGuard(ReadGuard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    const StateInner& operator*() const { return s_->inner_; }
    const StateInner* operator->() const { return &s_->inner_; }

   private:
    AppState* s_;
  };
  class WriteGuard {
   public:
    explicit WriteGuard(AppState& s) : s_(&s) { s_->lock_.lock(); }
    ~WriteGuard() {
      if (s_) s_->lock_.unlock();
    }
    WriteGuard(WriteGuard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    StateInner& operator*() const { return s_->inner_; }
    StateInner* operator->() const { return &s_->inner_; }

   private:
    friend class AppState;
    struct Adopt {};
    WriteGuard(AppState& s, Adopt) : s_(&s) {}
    AppState* s_;
  };
  ReadGuard state_read() { return ReadGuard(*this); }
  WriteGuard state_write() { return WriteGuard(*this); }
  std::optional<WriteGuard> try_state_write();

  // The lock of one peer's session (exact text, case kept), held while the guard lives; its entry
  // is removed once nobody holds or waits for it.
  PeerSessionGuard peer_session_lock(std::string_view peer);
  // How many per-peer locks exist now (held or waited for).
  std::size_t peer_session_locks() { return session_locks_.size(); }

  // --- Start-up stage ---
  StartupInputs startup_inputs();
  void apply_keychain(KeychainReadout readout);
  void mark_locked();
  // The credential store's read at start has ended without a readout (it broke down, or the
  // program is stopping): node calls stop waiting for the stored secret.
  void keychain_read_ended();
  // Node calls that need the secret wait for the start-up read (set by create_app_state).
  void expect_keychain_read();
  // Opens the node secret's entry in the credential store on a thread of its own (once, at start,
  // under the write lock `guard` holds); nothing waits for it but what needs that entry.
  void open_node_secret_aside(WriteGuard& guard);

  // Waits while the history's open at start is under way; never called under the state's lock.
  void await_history();

  // Held by each command that sets, removes or opens the passphrase lock, from its look at the
  // lock's state to its last step: the key is taken out of the credential store and put back in
  // steps, and two such commands at once could leave it in neither place, or answer two
  // passphrases as set when only the later one opens the vault.
  std::mutex& lock_changes() { return lock_changes_; }

  // --- Reads: each copies under the read lock ---
  LockState lock_state();
  bool keychain_in_use();
  // When the node needs a secret and the credential store has not been read yet, waits for that
  // read (at most kNodeSecretWait), so that no call goes out without the stored secret.
  NodeClientSlot node_client();
  // The saved node URL and the remembered secret, after the same wait as node_client.
  std::pair<std::string, std::optional<std::string>> saved_node_url_and_secret();
  NodeSettings node_settings();
  ChatSettings chat_settings();
  ProfileSettings profile_settings();
  NetworkSettings network_settings();
  OwnHubSettings own_hub_settings();
  std::uint64_t lock_after_minutes();
  SettingsSnapshot settings_snapshot();
  std::optional<ChatEndpointRef> chat_node();
  ChatStatus chat_status();
  core::History history_snapshot();
  core::AddressBook contacts_snapshot();
  std::vector<std::string> followed_channels();
  std::pair<ContactsStorage, std::optional<std::string>> contacts_storage();
  std::vector<std::string> own_names();
  std::optional<VaultKey> current_vault_key();
  std::uint64_t last_activity();

  // --- Changes ---
  void unlock_state(const VaultKey& key);
  void lock_and_forget();
  void touch_activity();
  void load_chat_history(ChatStart outcome);
  // The endpoint (or why there is none) alone, the history left as it is.
  void set_chat_start(ChatStart outcome);
  std::optional<core::Key32> chat_secret_key();
  core::ChatKeys chat_keys();

  // The change runs on the stored chat keys, which are then sealed. Unlike the history, a
  // session that could not be stored must not be used (its nonces would repeat), so a file
  // that does not open or a failed seal comes back as the error.
  template <class F>
  auto update_chat_keys(F&& change) -> Result<std::invoke_result_t<F, core::ChatKeys&>, VaultError>;
  // For background filing: a seal that fails is logged and the change stays in memory; without
  // a vault key nothing is written. The history is written whole.
  template <class F>
  auto update_history(F&& change) -> std::invoke_result_t<F, core::History&>;
  // Records a message as history_record does and saves it the way update_history does, as one
  // journal record; whether it was new.
  bool record_history(std::string_view peer, core::Message message);
  // The peer's conversation, marked read (and the mark saved as update_history saves).
  std::vector<core::Message> open_conversation(std::string_view peer);
  // Folds the history journal into chat.vault, at the program's orderly end.
  void fold_history_journal();
  // Tests fold the journal after this many bytes of records (none: the usual share of chat.vault).
  void set_history_compact_after(std::optional<std::uint64_t> bytes);

  // Why received messages cannot be filed now (locked, no vault key, chat.vault or
  // chat-keys.vault not opening); none when they can. Collection and direct receipt stop while
  // there is one.
  std::optional<std::string> receipt_refusal();
  // Files a received message into the history and seals chat.vault, checked again under the
  // write lock; then stores `session`, if any, in chat-keys.vault. The error (the reason, with
  // nothing changed) when the state is locked, a store does not open or the seal failed.
  Result<Ok, std::string> file_received(std::string_view peer, core::Message message,
                                        std::optional<SessionCommit> session);
  // Stores a session whose message was dropped on purpose (blocked name, unpaid stranger).
  Result<Ok, std::string> commit_session(SessionCommit session);
  // The accepted envelopes kept on disk until they are filed.
  IncomingSpool& incoming_spool() { return *incoming_spool_; }
  // For commands: refused while the lock is closed, before the stores are open or while
  // chat.vault does not open; the change is made on a copy that replaces the held history only
  // once it is sealed (or, with no credential store at all, held for this session).
  template <class F>
  auto save_history(F&& change) -> Result<std::invoke_result_t<F, core::History&>, CommandError>;
  // An own message just sent, recorded as history_record does and saved as one journal record;
  // refused and failing as save_history does.
  Result<Ok, CommandError> save_sent(std::string_view peer, const core::Message& message);
  template <class F>
  auto update_contacts(F&& change) -> Result<std::invoke_result_t<F, core::AddressBook&>, CommandError>;
  template <class F>
  auto update_names(F&& change) -> std::invoke_result_t<F, NamesStore&>;

  // Why a command that seals `stores` cannot be carried out now, checked before it does anything:
  // the closed lock first, then stores not open yet, then a store that does not open.
  std::optional<CommandError> vault_write_refusal(VaultStores stores);

  // An imported backup joined to the held contacts and conversations in one hold of the write
  // lock, so no lock can fall between the two. Refused while locked, when nothing merged could
  // be saved; both stores are written before either is put in place, so a failure leaves both
  // as they were.
  Result<core::ImportCounts, CommandError> merge_imported_backup(core::Bundle bundle,
                                                                 std::span<const std::string> own_names);

  Result<std::vector<std::string>, CommandError> set_channel_followed(std::string_view name, bool follow);
  Result<Ok, CommandError> set_chat_settings(ChatSettings chat);
  Result<Ok, CommandError> set_profile_settings(ProfileSettings profiles);
  Result<Ok, CommandError> set_lock_after_minutes(std::uint64_t minutes);
  Result<Ok, CommandError> set_network_settings(NetworkSettings network);
  Result<Ok, CommandError> set_own_hub_settings(OwnHubSettings own_hub);
  Result<Ok, CommandError> set_node_settings(NodeSettings node, std::optional<std::string> secret);

  // Ends the managed node and aborts the own hub; run to completion at exit.
  void shutdown();

 private:
  std::optional<std::string> receipt_refusal_locked(const StateInner& inner);
  void seal_history_locked(StateInner& inner);
  // chat.vault and its journal under the key (nothing without one). At start it is read outside
  // the state's lock while everything that needs the history waits for it.
  Result<std::optional<core::History>, VaultError> open_history_store(const std::optional<VaultKey>& key);
  // A damaged journal found by the last open is told for the rest of the run.
  void note_history_damage(StateInner& inner);
  Result<std::optional<core::History>, VaultError> open_history_locked(StateInner& inner,
                                                                       const std::optional<VaultKey>& key);
  // The background save of one change already made to the held history: logged when it fails,
  // and the change then stays in memory (the next save writes the history whole).
  template <class Save>
  void save_change_in_background(StateInner& inner, Save&& save);
  void seal_chat_keys_failed(const VaultError& e);
  std::optional<CommandError> contacts_refusal(const StateInner& inner) const;
  // The refusal of vault_write_refusal, on state already held; chat-keys.vault is not opened here.
  std::optional<CommandError> write_refusal(const StateInner& inner, VaultStores stores) const;
  // Whether there is no credential store at all: changes are then held for this session only.
  static bool session_only(const StateInner& inner) { return inner.loaded && !inner.is_locked && !inner.vault_key; }
  Result<Ok, CommandError> seal_history_for_command(StateInner& inner, const core::History& history);
  Result<Ok, CommandError> replace_settings(std::function<void(Settings&)> put);
  // Reads settings.json again while it could not be read; its sentence while it still cannot.
  std::optional<CommandError> settings_refusal_locked(StateInner& inner);

  std::filesystem::path settings_path_, contacts_path_, history_path_, chat_keys_path_, attachments_dir_,
      chat_key_path_;
  std::shared_ptr<CredentialStore> store_;
  std::string service_;
  WriterPreferringRwLock lock_;
  StateInner inner_;
  // The node secret's entry is opened beside the start (a Secret Service store loads its library
  // and connects to the session bus first): what reads or changes where the secret is kept takes
  // it in first, under the write lock. The flag is true once nothing is pending.
  core::HelperJob node_secret_opening_;
  std::shared_ptr<std::optional<NodeSecret>> node_secret_opened_;  // once node_secret_opening_ has ended
  std::atomic<bool> node_secret_taken_{true};
  void take_opened_node_secret(StateInner& inner);
  // Whether the start-up read of the credential store is still to come.
  std::mutex keychain_mutex_;
  std::condition_variable keychain_settled_changed_;
  bool keychain_pending_ = false;
  void settle_keychain();
  // Waits (bounded) for the start-up read when the saved node settings use a secret.
  void await_node_secret();

  // The history's one open at start, made outside the state's lock: while it runs, whatever
  // touches the history waits for it (await_history), the rest does not.
  std::mutex history_mutex_;
  std::condition_variable history_settled_;
  bool history_pending_ = false;
  // Whether the held history was read from chat.vault at start or at unlock (write lock).
  bool history_opened_ = false;
  void open_history_once(const std::optional<VaultKey>& key);

  std::mutex lock_changes_;

  PeerLocks session_locks_;
  std::shared_ptr<IncomingSpool> incoming_spool_;
  // Guarded by the state's write lock.
  HistoryStore history_store_;
};

using AppStateRef = std::shared_ptr<AppState>;

// The state the set-up hook makes: nothing read from the credential store yet, not loaded.
AppStateRef create_app_state(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir,
                             std::shared_ptr<CredentialStore> store, std::string service);

// Blocking: reads the credential store and opens contacts.vault; runs on the blocking pool.
KeychainReadout read_keychain_at_start(CredentialStore& store, std::string_view service,
                                       const std::filesystem::path& contacts_path, bool node_secret_needed,
                                       bool lock_set);

// The whole start-up stage; true when the state is locked afterwards (the task announces it).
bool run_startup_stage(AppState& state, Runtime& runtime);

// --- Templates ---

template <class F>
auto AppState::update_chat_keys(F&& change) -> Result<std::invoke_result_t<F, core::ChatKeys&>, VaultError> {
  auto inner = state_write();
  // While locked the store reads as empty: a session or prekey put in it now would be lost.
  if (inner->is_locked) return Unexpected(VaultError{VaultError::Kind::Locked, chat_keys_path_, {}});
  auto opened = open_chat_keys_vault(inner->vault_key, chat_keys_path_);
  if (!opened) {
    seal_chat_keys_failed(opened.error());
    return Unexpected(std::move(opened).error());
  }
  core::ChatKeys keys = opened->has_value() ? std::move(**opened) : core::ChatKeys{};
  if constexpr (std::is_void_v<std::invoke_result_t<F, core::ChatKeys&>>) {
    change(keys);
    if (auto sealed = seal_chat_keys_vault(inner->vault_key, chat_keys_path_, keys); !sealed) {
      seal_chat_keys_failed(sealed.error());
      return Unexpected(std::move(sealed).error());
    }
    return {};
  } else {
    auto result = change(keys);
    if (auto sealed = seal_chat_keys_vault(inner->vault_key, chat_keys_path_, keys); !sealed) {
      seal_chat_keys_failed(sealed.error());
      return Unexpected(std::move(sealed).error());
    }
    return result;
  }
}

template <class F>
auto AppState::update_history(F&& change) -> std::invoke_result_t<F, core::History&> {
  await_history();
  auto inner = state_write();
  if constexpr (std::is_void_v<std::invoke_result_t<F, core::History&>>) {
    change(inner->history);
    seal_history_locked(*inner);
  } else {
    auto result = change(inner->history);
    seal_history_locked(*inner);
    return result;
  }
}

template <class F>
auto AppState::save_history(F&& change) -> Result<std::invoke_result_t<F, core::History&>, CommandError> {
  using R = std::invoke_result_t<F, core::History&>;
  await_history();
  auto inner = state_write();
  if (auto refusal = write_refusal(*inner, VaultStores::History)) return Unexpected(std::move(*refusal));
  core::History copy = inner->history;
  if constexpr (std::is_void_v<R>) {
    change(copy);
    VUMO_TRY(seal_history_for_command(*inner, copy));
    inner->history = std::move(copy);
    return {};
  } else {
    R result = change(copy);
    VUMO_TRY(seal_history_for_command(*inner, copy));
    inner->history = std::move(copy);
    return result;
  }
}

template <class F>
auto AppState::update_contacts(F&& change) -> Result<std::invoke_result_t<F, core::AddressBook&>, CommandError> {
  using R = std::invoke_result_t<F, core::AddressBook&>;
  auto inner = state_write();
  if (auto refusal = write_refusal(*inner, VaultStores::Contacts)) return Unexpected(std::move(*refusal));
  core::AddressBook copy = inner->contacts;
  // Without a vault key (no credential store) nothing can be saved, and a change that would be
  // gone at the next start is refused as every other vault write is.
  const auto seal = [&]() -> Result<Ok, CommandError> {
    if (auto sealed = seal_contacts_vault(inner->vault_key, contacts_path_, copy); !sealed)
      return Unexpected(command_error_from_vault(sealed.error()));
    return Ok{};
  };
  if constexpr (std::is_void_v<R>) {
    change(copy);
    VUMO_TRY(seal());
    inner->contacts = std::move(copy);
    return {};
  } else {
    R result = change(copy);
    VUMO_TRY(seal());
    inner->contacts = std::move(copy);
    return result;
  }
}

template <class F>
auto AppState::update_names(F&& change) -> std::invoke_result_t<F, NamesStore&> {
  auto inner = state_write();
  return change(inner->names_store);
}

}  // namespace vumo::app
