/*
 * Holds the running app's shared state behind one reader-writer lock and ties it to its files and
 * the credential store. create_app_state makes a state that is not loaded yet, run_startup_stage
 * reads the credential store without holding the lock, apply_keychain puts the result in place,
 * and open_history_once opens the conversations last. Code that needs the conversations must wait
 * in await_history before it takes the state lock, because the opener needs that lock to finish.
 * Changes are checked for a refusal first, so that a store that did not open is not overwritten
 * from memory.
 */
#include "vumo/app/state/state.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "vumo/app/chat/incoming_spool.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/node/node_client.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/helper_threads.hpp"
#include "vumo/core/text.hpp"
#include "vumo/services/clock.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {

namespace {
constexpr std::string_view kStateLogTarget = "vumo_lib::state";

void log_state_error(std::string_view message, std::string err) {
  log_event(LogLevel::Error, kStateLogTarget, message, {{"err", std::move(err)}});
}

// Hands out the secret only when the node's settings use authentication, so a secret still held
// after a switch to no authentication does not reach the client.
std::optional<std::string> client_secret(const NodeSettings& node, const NodeSecret& holder) {
  if (node_uses_auth(node) && holder.secret) return holder.secret;
  return std::nullopt;
}

// Relies on random_bytes returning exactly as many bytes as the key holds. The temporary buffer is
// wiped after the copy, so the returned array is the copy that remains.
core::Key32 new_secret_key() {
  core::Key32 key{};
  auto bytes = core::random_bytes(key.size());
  std::copy(bytes.begin(), bytes.end(), key.begin());
  core::secure_zero(bytes);
  return key;
}
}  // namespace

// Locked is something the user can resolve, so it becomes an input error with the unlock text;
// every other kind is reported as an internal error with its own description.
CommandError command_error_from_vault(const VaultError& e) {
  if (e.kind == VaultError::Kind::Locked) return command_error_new(CommandErrorKind::InvalidInput, kUnlockToSaveText);
  return command_error_internal(e.display());
}

// The switch has no default label, which lets a compiler warn when an enumerator is added without
// a word.
std::string_view contacts_storage_word(ContactsStorage s) {
  switch (s) {
    case ContactsStorage::Loading: return "loading";
    case ContactsStorage::Encrypted: return "encrypted";
    case ContactsStorage::SessionOnly: return "session_only";
  }
  return "loading";
}

// Loads the settings, contacts and name files, but does not open the chat history: that waits for
// apply_keychain, an unlock or load_chat_history. A file that fails to open is recorded as an
// error in the state, and construction goes on.
AppState::AppState(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir,
                   std::shared_ptr<CredentialStore> store, std::string service, NodeSecret node_secret,
                   std::optional<VaultKey> vault_key, bool keychain_in_use)
    : settings_path_(config_dir / "settings.json"),
      contacts_path_(data_dir / kContactsVault),
      history_path_(data_dir / kHistoryVault),
      chat_keys_path_(data_dir / kChatKeysVault),
      attachments_dir_(data_dir / "attachments"),
      chat_key_path_(data_dir / kChatKeyVault),
      store_(std::move(store)),
      service_(std::move(service)),
      incoming_spool_(std::make_shared<IncomingSpool>(data_dir / kIncomingSpoolFolder)),
      history_store_(data_dir / kHistoryVault, data_dir / kHistoryJournal) {
  // Folders an earlier build made open to others are closed before anything in them is read.
  for (const auto& own : {config_dir, data_dir}) {
    // A failure is only logged; start-up continues with the folder as it is.
    if (auto narrowed = narrow_to_owner(own); !narrowed)
      log_warn(kStateLogTarget, "cannot close a folder to others", {{"path", own.string()}, {"err", io_text(narrowed.error())}});
  }
  StateInner& s = inner_;
  SettingsLoad loaded = load_settings_file(settings_path_);
  s.settings = std::move(loaded.settings);
  // Kept so that settings_refusal_locked can hold back saves until the file has been read.
  s.settings_error = std::move(loaded.unreadable);
  // Must come before the next line, which moves node_secret away.
  s.node_client = build_node_client(s.settings, client_secret(s.settings.node, node_secret));
  s.node_secret = std::move(node_secret);
  // There are three outcomes: an error, which is kept and later blocks contact changes; no stored
  // book, which leaves the empty one; and a book to take over.
  auto contacts = open_contacts_vault(vault_key, contacts_path_);
  if (!contacts) {
    log_state_error("cannot read contacts", contacts.error().display());
    s.contacts_error = fmt_vault_error(contacts.error());
  } else if (*contacts) {
    s.contacts = std::move(**contacts);
  }
  s.names_store = load_names_store(data_dir / "names.json");
  s.name_log = load_name_log(data_dir / "namelog.json");
  s.vault_key = vault_key;
  s.keychain_in_use = keychain_in_use;
}

// Builds the state without a key or a secret and marks it as not loaded, so contacts_storage
// reports Loading until the credential store has been read. The secret's entry is opened on a
// helper thread meanwhile. Callers that need the secret wait from here on, so apply_keychain or
// keychain_read_ended has to follow.
AppStateRef create_app_state(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir,
                             std::shared_ptr<CredentialStore> store, std::string service) {
  auto state = std::make_shared<AppState>(config_dir, data_dir, std::move(store), std::move(service),
                                          NodeSecret{}, std::nullopt, true);
  auto guard = state->try_state_write();
  // Nobody else can hold the lock of a state that was just made, so failing to get it means the
  // process is broken.
  if (!guard) {
    log_event(LogLevel::Error, kStateLogTarget, "fresh lock");
    std::abort();
  }
  (*guard)->loaded = false;
  state->open_node_secret_aside(*guard);
  state->expect_keychain_read();
  return state;
}

// The unused parameter makes the caller show that it holds the write lock, which guards the fields
// set here.
void AppState::open_node_secret_aside(WriteGuard&) {
  node_secret_taken_ = false;
  // On a helper thread: one made now could wait for the libraries the node client has begun to
  // open.
  node_secret_opened_ = std::make_shared<std::optional<NodeSecret>>();
  // The lambda captures copies of the shared pointers and the service name, not this, so the
  // helper does not depend on the AppState's lifetime.
  node_secret_opening_ = core::run_on_helper([opened = node_secret_opened_, store = store_, service = service_] {
    *opened = open_node_secret(*store, service);
  });
}

// Waits for the helper and takes over its entry. Only the entry is moved, so a secret already in
// the state stays. Later calls return at the first test; this relies on valid() being false after
// get(), as with std::future, because the result pointer is null by then.
void AppState::take_opened_node_secret(StateInner& inner) {
  if (!node_secret_opening_.valid()) return;
  node_secret_opening_.get();
  inner.node_secret.entry = (*std::exchange(node_secret_opened_, nullptr))->entry;
  node_secret_taken_ = true;
}

std::optional<AppState::WriteGuard> AppState::try_state_write() {
  if (!lock_.try_lock()) return std::nullopt;
  // Adopt tells the guard that the lock is already held; locking it again here would deadlock.
  return WriteGuard(*this, WriteGuard::Adopt{});
}

// Counts the caller as a user before it waits for the peer's own mutex. The entry therefore stays
// in the map while anyone holds or awaits it, and all of them share one mutex.
std::shared_ptr<PeerLocks::Entry> PeerLocks::take(std::string_view peer) {
  std::lock_guard lock(mutex_);
  auto& slot = entries_[std::string(peer)];
  if (!slot) slot = std::make_shared<Entry>();
  ++slot->users;
  return slot;
}

// Drops the entry when its last user leaves. With two users of one peer the first return makes the
// count 1 and keeps it, and the second makes it 0 and erases it, so the map does not grow with
// every peer ever seen.
void PeerLocks::give_back(const std::string& peer, const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  if (--entry->users != 0) return;
  // Erases only if the map still holds this very entry, so another entry under the same peer is
  // left alone.
  if (auto it = entries_.find(peer); it != entries_.end() && it->second == entry) entries_.erase(it);
}

std::size_t PeerLocks::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// take reads peer_, so peer_ must be declared before entry_ in the class. The wait for the peer's
// mutex happens after take has released the map's mutex, so a busy peer does not hold up the
// others.
PeerSessionGuard::PeerSessionGuard(PeerLocks& locks, std::string peer)
    : locks_(&locks), peer_(std::move(peer)), entry_(locks.take(peer_)) {
  entry_->mutex.lock();
}

PeerSessionGuard::~PeerSessionGuard() {
  // A guard without locks_ holds nothing and has nothing to release.
  if (!locks_) return;
  // Unlocked before it is given back; entry_ still keeps the mutex alive if give_back removes it
  // from the map.
  entry_->mutex.unlock();
  locks_->give_back(peer_, entry_);
}

PeerSessionGuard AppState::peer_session_lock(std::string_view peer) {
  return PeerSessionGuard(session_locks_, std::string(peer));
}

// --- Start-up stage ---

StartupInputs AppState::startup_inputs() {
  bool needed;
  {
    auto inner = state_read();
    needed = node_uses_auth(inner->settings.node);
  }
  return {needed, contacts_path_};
}

// Works only on its arguments and a fresh result, so it can run on another thread with no state
// lock held. With a lock set it stops before the vault key and the contacts: those wait for
// unlock_state.
KeychainReadout read_keychain_at_start(CredentialStore& store, std::string_view service,
                                       const std::filesystem::path& contacts_path, bool node_secret_needed,
                                       bool lock_set) {
  KeychainReadout out;
  // The state's set-up opened this store before and has said whether it is there.
  out.node_secret = open_node_secret(store, service, UnavailableStore::AlreadyReported);
  if (node_secret_needed) load_node_secret(out.node_secret);
  out.locked = lock_set;
  if (lock_set) return out;
  out.vault_key = load_or_create_vault_key(store, service);
  out.keychain_in_use = true;
  out.contacts = open_contacts_vault(out.vault_key, contacts_path);
  return out;
}

// Puts everything read at start in place under one write lock, so readers see either the unloaded
// state or the complete one. Waiters for the node secret are released next, and the history is
// opened last, after the state lock is gone.
void AppState::apply_keychain(KeychainReadout readout) {
  std::optional<VaultKey> key;
  {
    auto inner = state_write();
    // Finishes the helper's work first, so nothing is still opening when the entry is replaced
    // below.
    take_opened_node_secret(*inner);
    // A secret saved through the node settings while the store was being read wins.
    if (inner->node_secret.secret) store_node_secret(readout.node_secret, *inner->node_secret.secret);
    // After the step above, so that a newer secret has already been carried into the readout that
    // replaces it.
    inner->node_secret = std::move(readout.node_secret);
    if (node_uses_auth(inner->settings.node))
      inner->node_client = build_node_client(inner->settings, inner->node_secret.secret);
    inner->vault_key = readout.vault_key;
    inner->keychain_in_use = readout.keychain_in_use;
    if (!readout.contacts) {
      log_state_error("cannot read contacts", readout.contacts.error().display());
      inner->contacts_error = fmt_vault_error(readout.contacts.error());
    } else {
      inner->contacts = *readout.contacts ? std::move(**readout.contacts) : core::AddressBook{};
    }
    inner->loaded = true;
    if (readout.locked) inner->is_locked = true;
    key = inner->vault_key;
    // Marked as pending while the state lock is still held and before settle_keychain wakes
    // anyone, so a thread that sees loaded state and then asks for the history waits for the
    // opening instead of finding it empty.
    std::lock_guard lock(history_mutex_);
    history_pending_ = true;
  }
  settle_keychain();
  open_history_once(key);
}

void AppState::open_history_once(const std::optional<VaultKey>& key) {
  // Read and decrypted outside the state's lock: what needs no history goes on meanwhile, and
  // everything that touches the history (or its store) waits for this open alone.
  struct Settle {
    // Settle is created before the write guard below and so destroyed after it: the state lock is
    // released first, then the waiters wake. Being a destructor, it also runs when the opening
    // throws, so nobody waits forever.
    AppState& state;
    ~Settle() {
      {
        std::lock_guard lock(state.history_mutex_);
        state.history_pending_ = false;
      }
      state.history_settled_.notify_all();
    }
  } settle{*this};
  auto history = open_history_store(key);
  // Taken only after the slow read. A thread that called await_history with the state lock held
  // would block this line while waiting for it.
  auto inner = state_write();
  note_history_damage(*inner);
  if (!history) {
    log_state_error("cannot read chat history", history.error().display());
    inner->history_error = history.error().display();
  } else if (*history) {
    inner->history = std::move(**history);
  }
  // Set after a failure too, so load_chat_history does not repeat the attempt; an unlock still
  // opens the history again.
  history_opened_ = true;
}

// Call it without the state lock, since the opener needs the write lock before it can clear the
// flag.
void AppState::await_history() {
  std::unique_lock lock(history_mutex_);
  history_settled_.wait(lock, [this] { return !history_pending_; });
}

// The flag changes under the mutex, so a waiter cannot test it and then miss the wake-up;
// notifying after the release lets the waiter take the mutex at once.
void AppState::settle_keychain() {
  {
    std::lock_guard lock(keychain_mutex_);
    keychain_pending_ = false;
  }
  keychain_settled_changed_.notify_all();
}

// Ends the wait without applying a readout, so callers go on with whatever the state holds.
void AppState::keychain_read_ended() { settle_keychain(); }

void AppState::expect_keychain_read() {
  std::lock_guard lock(keychain_mutex_);
  keychain_pending_ = true;
}

// Counts as loaded even though no key is present: loading has finished and only the unlock is
// still to come, so callers are told to unlock instead of to wait.
void AppState::mark_locked() {
  auto inner = state_write();
  inner->vault_key.reset();
  inner->keychain_in_use = true;
  inner->loaded = true;
  inner->is_locked = true;
}

// Reads whether a lock is set once and uses that answer throughout, so the readout and the final
// state agree even if the file changes in between.
bool run_startup_stage(AppState& state, Runtime& runtime) {
  const StartupInputs inputs = state.startup_inputs();
  const bool lock_set = lock_file_exists(state.data_dir());
  // The lambda refers to locals of this function, which is sound only because get() waits for it
  // to finish before they go out of scope.
  auto readout = runtime.blocking()
                     .submit([&state, &inputs, lock_set] {
                       return read_keychain_at_start(state.credential_store(), state.service(),
                                                     inputs.contacts_path, inputs.node_secret_needed, lock_set);
                     })
                     .get();
  state.apply_keychain(std::move(readout));
  if (lock_set) state.mark_locked();
  return lock_set;
}

// --- Reads ---

LockState AppState::lock_state() {
  // The file decides whether there is a lock at all; the state in memory only tells locked from
  // unlocked.
  if (!lock_file_exists(data_dir())) return LockState::Off;
  return state_read()->is_locked ? LockState::Locked : LockState::Unlocked;
}

bool AppState::keychain_in_use() { return state_read()->keychain_in_use; }
void AppState::await_node_secret() {
  bool pending;
  {
    std::lock_guard lock(keychain_mutex_);
    // Copied out and the mutex released before node_settings takes the state lock, so the two are
    // not held together here.
    pending = keychain_pending_;
  }
  if (pending && node_uses_auth(node_settings())) {
    std::unique_lock lock(keychain_mutex_);
    // The wait is bounded: after kNodeSecretWait the caller goes on without the secret instead of
    // hanging on a credential store that does not answer. Nodes without authentication skip the
    // wait.
    keychain_settled_changed_.wait_for(lock, kNodeSecretWait, [this] { return !keychain_pending_; });
  }
}

NodeClientSlot AppState::node_client() {
  await_node_secret();
  return state_read()->node_client;
}

std::pair<std::string, std::optional<std::string>> AppState::saved_node_url_and_secret() {
  await_node_secret();
  // The address and secret are read under one guard, so they belong to the same saved settings.
  auto inner = state_read();
  return {inner->settings.node.url, inner->node_secret.secret};
}
NodeSettings AppState::node_settings() { return state_read()->settings.node; }
ChatSettings AppState::chat_settings() { return state_read()->settings.chat; }
ProfileSettings AppState::profile_settings() { return state_read()->settings.profiles; }
NetworkSettings AppState::network_settings() { return state_read()->settings.network; }
OwnHubSettings AppState::own_hub_settings() { return state_read()->settings.own_hub; }
std::uint64_t AppState::lock_after_minutes() { return state_read()->settings.lock.after_minutes; }

SettingsSnapshot AppState::settings_snapshot() {
  // The storage word depends on the opened entry, so it is taken first. The temporary write guard
  // ends with this statement, before the read lock is requested; overlapping the two would
  // deadlock.
  if (!node_secret_taken_) take_opened_node_secret(*state_write());
  auto inner = state_read();
  return {inner->settings, inner->node_secret.secret.has_value(), secret_storage(inner->node_secret)};
}

std::optional<ChatEndpointRef> AppState::chat_node() { return state_read()->chat_node; }

ChatStatus AppState::chat_status() {
  auto inner = state_read();
  ChatStatus out;
  // The slot can be empty or can hold a null reference, and both mean that there is no endpoint to
  // name.
  if (inner->chat_node && *inner->chat_node) out.endpoint_id = (*inner->chat_node)->own_endpoint_id();
  out.error = inner->chat_error;
  out.history_unreadable = inner->history_error.has_value();
  // An error hides a damage notice. The notice alone leaves history_unreadable false, because the
  // history did open.
  out.history = inner->history_error ? inner->history_error : inner->history_notice;
  return out;
}

core::History AppState::history_snapshot() {
  await_history();
  return state_read()->history;
}
core::AddressBook AppState::contacts_snapshot() { return state_read()->contacts; }
std::vector<std::string> AppState::followed_channels() { return core::address_book_followed(state_read()->contacts); }

std::pair<ContactsStorage, std::optional<std::string>> AppState::contacts_storage() {
  auto inner = state_read();
  // loaded is tested first: before loading the key is missing too, and the answer would otherwise
  // be SessionOnly.
  ContactsStorage storage = !inner->loaded        ? ContactsStorage::Loading
                            : inner->vault_key    ? ContactsStorage::Encrypted
                                                  : ContactsStorage::SessionOnly;
  return {storage, inner->contacts_error};
}

std::vector<std::string> AppState::own_names() {
  auto inner = state_read();
  std::vector<std::string> out;
  out.reserve(inner->names_store.own.size());
  for (const auto& [hash, name] : inner->names_store.own) out.push_back(name);
  return out;
}

std::optional<VaultKey> AppState::current_vault_key() { return state_read()->vault_key; }
std::uint64_t AppState::last_activity() { return state_read()->last_activity_ms; }

// --- Changes ---

void AppState::unlock_state(const VaultKey& key) {
  // Without this wait the start-up opening could finish later and put its result over the one made
  // here.
  await_history();
  auto inner = state_write();
  const std::optional<VaultKey> k = key;
  auto contacts = open_contacts_vault(k, contacts_path_);
  // A failed contacts read does not stop the unlock. The book is emptied, and the stored error
  // makes contacts_refusal reject changes, so the unreadable file is not written over.
  if (!contacts) {
    inner->contacts = {};
    log_state_error("cannot read contacts", contacts.error().display());
    inner->contacts_error = fmt_vault_error(contacts.error());
  } else {
    inner->contacts = *contacts ? std::move(**contacts) : core::AddressBook{};
    inner->contacts_error.reset();
  }
  // Unlike at start, this runs under the write lock, so readers get no view in which only one of
  // the two stores is open.
  auto history = open_history_locked(*inner, k);
  if (history && *history) {
    inner->history = std::move(**history);
    inner->history_error.reset();
  } else {
    inner->history = {};
    // No stored history is a normal case that clears an earlier error; only a failed opening
    // records one.
    if (history) inner->history_error.reset();
    else inner->history_error = history.error().display();
  }
  history_opened_ = true;
  inner->vault_key = key;
  inner->loaded = true;
  inner->is_locked = false;
  inner->last_activity_ms = now_ms();
}

void AppState::lock_and_forget() {
  // Waits so that an opening still under way cannot put conversations back after they were
  // dropped.
  await_history();
  auto inner = state_write();
  inner->vault_key.reset();
  inner->contacts = {};
  inner->history = {};
  // The store was opened with the key and has to be closed along with it; unlock_state opens it
  // again.
  history_store_.close();
  inner->is_locked = true;
}

void AppState::touch_activity() {
  // Taken before waiting for the lock, so the stamp is the time of the activity and not the time
  // the lock came free.
  const std::uint64_t now = now_ms();
  state_write()->last_activity_ms = now;
}

namespace {

// A failed start records its text and leaves any endpoint already in place; a successful one
// replaces the endpoint and clears the old error.
void apply_chat_start(StateInner& inner, ChatStart outcome) {
  if (auto* error = std::get_if<std::string>(&outcome)) {
    inner.chat_error = std::move(*error);
  } else {
    inner.chat_node = std::get<ChatEndpointRef>(std::move(outcome));
    inner.chat_error.reset();
  }
}

}  // namespace

void AppState::set_chat_start(ChatStart outcome) { apply_chat_start(*state_write(), std::move(outcome)); }

void AppState::load_chat_history(ChatStart outcome) {
  await_history();
  auto inner = state_write();
  apply_chat_start(*inner, std::move(outcome));
  // Opened once at start (or at unlock) already: read again, it would only cost the wait.
  if (history_opened_) return;
  auto history = open_history_locked(*inner, inner->vault_key);
  if (!history) {
    log_state_error("cannot read chat history", history.error().display());
    inner->history_error = history.error().display();
  } else if (*history) {
    inner->history = std::move(**history);
    inner->history_error.reset();
  }
}

// Looks first under the read lock, which is enough once a key is stored. A vault that cannot be
// read returns nothing instead of a new key, because storing a new one would replace the identity
// that others already know.
std::optional<core::Key32> AppState::chat_secret_key() {
  {
    auto inner = state_read();
    auto opened = open_chat_key_vault(inner->vault_key, chat_key_path_);
    if (!opened) {
      log_state_error("cannot read the chat key", opened.error().display());
      return std::nullopt;
    }
    if (*opened) return **opened;
  }
  // None stored: make one under the write lock, so two first calls agree on one key, and keep
  // a key that cannot be stored for the rest of the run, so the endpoint and every published
  // record name the same key.
  auto inner = state_write();
  // Looked up again because another thread may have stored a key between the release of the read
  // lock and this write lock.
  auto opened = open_chat_key_vault(inner->vault_key, chat_key_path_);
  if (!opened) {
    log_state_error("cannot read the chat key", opened.error().display());
    return std::nullopt;
  }
  if (*opened) return **opened;
  // A key made while no vault key was there is reused: if a first call creates key A for the
  // session and a later call finds the vault key present and nothing stored, A is what gets
  // sealed.
  const core::Key32 key = inner->session_chat_key ? *inner->session_chat_key : new_secret_key();
  if (!inner->vault_key) {
    inner->session_chat_key = key;
    return key;
  }
  if (auto sealed = seal_chat_key_vault(inner->vault_key, chat_key_path_, key); !sealed) {
    log_state_error("cannot store the chat key", sealed.error().display());
    return std::nullopt;
  }
  // Cleared only after the seal succeeded; from now on the stored copy is the one that is read.
  inner->session_chat_key.reset();
  return key;
}

// An absent and an unreadable vault both give an empty set. Code that has to tell them apart opens
// the vault itself, as receipt_refusal_locked does.
core::ChatKeys AppState::chat_keys() {
  auto inner = state_read();
  auto opened = open_chat_keys_vault(inner->vault_key, chat_keys_path_);
  if (opened && *opened) return std::move(**opened);
  return {};
}

void AppState::seal_chat_keys_failed(const VaultError& e) { log_state_error("cannot save chat keys", e.display()); }

// Rewrites the whole history; the caller holds the write lock and learns of a failure only through
// the log.
void AppState::seal_history_locked(StateInner& inner) {
  // Sealing over a chat.vault that did not open would erase every stored conversation.
  if (inner.history_error) {
    log_state_error("cannot save chat history", *inner.history_error);
    return;
  }
  // Without the key (locked, or no credential store) nothing can be written; that is no error here.
  if (!inner.vault_key) return;
  if (auto sealed = history_store_.rewrite(*inner.vault_key, inner.history); !sealed)
    log_state_error("cannot save chat history", sealed.error().display());
}

// Does not touch StateInner, which is what lets open_history_once call it without the state lock.
// Having no key is not an error: the store is closed and an empty result is returned.
Result<std::optional<core::History>, VaultError> AppState::open_history_store(const std::optional<VaultKey>& key) {
  if (!key) {
    history_store_.close();
    return std::optional<core::History>{};
  }
  return history_store_.open(*key);
}

// Damage found once is told for the rest of the run: the next opening finds it set aside.
void AppState::note_history_damage(StateInner& inner) {
  if (const auto& damage = history_store_.damage()) inner.history_notice = damage->display();
}

// For callers that already hold the write lock; it adds the damage notice to the opening.
Result<std::optional<core::History>, VaultError> AppState::open_history_locked(StateInner& inner,
                                                                                const std::optional<VaultKey>& key) {
  auto opened = open_history_store(key);
  note_history_damage(inner);
  return opened;
}

namespace {
// Where a conversation stood before a change, to take the change back when it cannot be saved.
struct ConversationMark {
  // Distinguishes a conversation that was missing from one that was present but empty; the first
  // has to be erased on undo, the second kept.
  bool existed = false;
  std::size_t count = 0;
  std::uint32_t unread = 0;
};

// Must be taken before the change, under the same write guard, or the counts would describe
// another moment.
ConversationMark conversation_mark(const core::History& history, std::string_view peer) {
  auto it = history.conversations.find(peer);
  if (it == history.conversations.end()) return {};
  return {true, it->second.messages.size(), it->second.unread};
}

// The message the change appended, if it appended one.
const core::Message* appended_since(const core::History& history, std::string_view peer, const ConversationMark& mark) {
  // Compares lengths: with a mark of 3, a length of 4 gives the last message and a length of 3
  // gives null. It relies on new messages going to the end, and the pointer is valid only until
  // the list changes again.
  auto it = history.conversations.find(peer);
  if (it == history.conversations.end() || it->second.messages.size() <= mark.count) return nullptr;
  return &it->second.messages.back();
}

// Undoes an append, not an edit. With a mark of 3 messages and 1 unread, a list of 4 is cut back
// to 3 and unread returns to 1.
void restore_conversation(core::History& history, std::string_view peer, const ConversationMark& mark) {
  auto it = history.conversations.find(peer);
  if (it == history.conversations.end()) return;
  if (!mark.existed) {
    // The change created this conversation, so it goes altogether; an empty one would otherwise
    // stay in the list.
    history.conversations.erase(it);
    return;
  }
  it->second.messages.resize(mark.count);
  it->second.unread = mark.unread;
}
}  // namespace

// The history is saved in two orders on purpose; neither is the other's mistake. A change made
// in the background (a filed message, a read mark) stays in memory when it cannot be saved: no
// caller is told, the next save writes chat.vault whole from memory (mark_behind), and dropping it
// would lose a message that was shown. A change someone waits for (save_sent, file_received) is
// taken back in memory when it cannot be saved, so the page or the sender learns that it was not
// kept and may try again, and memory never holds what the file does not.
template <class Save>
void AppState::save_change_in_background(StateInner& inner, Save&& save) {
  if (inner.history_error) {
    log_state_error("cannot save chat history", *inner.history_error);
    return;
  }
  if (!inner.vault_key) return;
  if (auto saved = save(*inner.vault_key); !saved) {
    log_state_error("cannot save chat history", saved.error().display());
    history_store_.mark_behind();
  }
}

// Returns whether the message was added to memory, not whether it reached the disk. False means
// that history_record left the list no longer than before, and then nothing is saved.
bool AppState::record_history(std::string_view peer, core::Message message) {
  await_history();
  auto inner = state_write();
  const ConversationMark mark = conversation_mark(inner->history, peer);
  core::history_record(inner->history, peer, std::move(message));
  const core::Message* added = appended_since(inner->history, peer, mark);
  if (!added) return false;
  save_change_in_background(*inner, [&](const VaultKey& key) {
    return history_store_.save_appended(key, peer, *added, inner->history);
  });
  return true;
}

std::vector<core::Message> AppState::open_conversation(std::string_view peer) {
  await_history();
  auto inner = state_write();
  auto it = inner->history.conversations.find(peer);
  if (it == inner->history.conversations.end()) return {};
  const bool was_unread = it->second.unread != 0;
  it->second.unread = 0;
  // Also saves when the store is behind, so opening a read conversation gives an earlier failed
  // save another chance.
  if (was_unread || history_store_.behind()) {
    save_change_in_background(*inner, [&](const VaultKey& key) {
      return history_store_.save_read(key, peer, inner->history);
    });
  }
  // Returned as a copy, since the caller uses it after the lock is released.
  return it->second.messages;
}

// Does nothing while locked, without a key or after a failed opening, because in those cases
// memory is not a full picture of what is stored.
void AppState::fold_history_journal() {
  await_history();
  auto inner = state_write();
  if (inner->is_locked || !inner->vault_key || inner->history_error) return;
  if (auto folded = history_store_.compact(*inner->vault_key, inner->history); !folded)
    log_state_error("cannot save chat history", folded.error().display());
}

void AppState::set_history_compact_after(std::optional<std::uint64_t> bytes) {
  await_history();
  // history_store_ has no lock of its own here; the state's write lock keeps this change apart
  // from a save.
  auto inner = state_write();
  history_store_.set_compact_after(bytes);
}

// The refusal comes before the change, so a refused message leaves no trace in memory.
Result<Ok, CommandError> AppState::save_sent(std::string_view peer, const core::Message& message) {
  await_history();
  auto inner = state_write();
  if (auto refusal = write_refusal(*inner, VaultStores::History)) return Unexpected(std::move(*refusal));
  const ConversationMark mark = conversation_mark(inner->history, peer);
  core::history_record(inner->history, peer, message);
  const core::Message* added = appended_since(inner->history, peer, mark);
  // A session without storage keeps the message in memory and counts as success. The save below
  // dereferences vault_key, so a session without a key has to leave here.
  if (!added || session_only(*inner)) return Ok{};
  if (auto saved = history_store_.save_appended(*inner->vault_key, peer, *added, inner->history); !saved) {
    log_state_error("cannot save chat history", saved.error().display());
    restore_conversation(inner->history, peer, mark);
    return Unexpected(command_error_from_vault(saved.error()));
  }
  return Ok{};
}

// Checks every store a received message needs before anything is changed. It is stricter than
// write_refusal: without a vault key it refuses, where save_sent can accept a message for the
// session only.
std::optional<std::string> AppState::receipt_refusal_locked(const StateInner& inner) {
  if (inner.is_locked || !inner.vault_key) return std::string("the vault is locked");
  if (auto gone = data_folder_gone(chat_keys_path_)) return io_text(*gone);
  if (inner.history_error) return *inner.history_error;
  // Opened only to learn whether it can be read; the keys themselves are discarded.
  if (auto keys = open_chat_keys_vault(inner.vault_key, chat_keys_path_); !keys) return keys.error().display();
  return std::nullopt;
}

// The answer can be out of date once the lock is released, so file_received checks again under its
// own write lock.
std::optional<std::string> AppState::receipt_refusal() {
  await_history();
  auto inner = state_read();
  return receipt_refusal_locked(*inner);
}

// Stores the message first and the session's advance second. Only the first can make the call
// fail, so a sender that gets an error can deliver again, and one that gets Ok has its message
// kept.
Result<Ok, std::string> AppState::file_received(std::string_view peer, core::Message message,
                                                std::optional<SessionCommit> session) {
  await_history();
  auto inner = state_write();
  if (auto refusal = receipt_refusal_locked(*inner)) return Unexpected(std::move(*refusal));
  // Undone in memory when it cannot be saved, so a later try files it again.
  const ConversationMark mark = conversation_mark(inner->history, peer);
  core::history_record_received(inner->history, peer, std::move(message));
  // A message that added nothing skips the save but still goes on to the session step and ends in
  // Ok.
  if (const core::Message* added = appended_since(inner->history, peer, mark)) {
    if (auto saved = history_store_.save_appended(*inner->vault_key, peer, *added, inner->history); !saved) {
      std::string text = saved.error().display();
      log_state_error("cannot save chat history", text);
      restore_conversation(inner->history, peer, mark);
      return Unexpected(std::move(text));
    }
  }
  if (!session) return Ok{};
  // The message is stored: a failure from here on only costs the session's advance.
  auto opened = open_chat_keys_vault(inner->vault_key, chat_keys_path_);
  if (!opened) {
    seal_chat_keys_failed(opened.error());
    return Ok{};
  }
  // With no keys stored yet the change starts from an empty set.
  core::ChatKeys keys = opened->has_value() ? std::move(**opened) : core::ChatKeys{};
  session->change(keys);
  if (auto sealed = seal_chat_keys_vault(inner->vault_key, chat_keys_path_, keys); !sealed)
    seal_chat_keys_failed(sealed.error());
  return Ok{};
}

// Has no message to protect, so a failed save is reported to the caller, whereas file_received
// only logs it.
Result<Ok, std::string> AppState::commit_session(SessionCommit session) {
  auto stored = update_chat_keys([&](core::ChatKeys& keys) { session.change(keys); });
  if (!stored) return Unexpected(stored.error().display());
  return Ok{};
}

// Takes the history separately from the state, so a caller can write a changed copy and put it in
// memory only after Ok.
Result<Ok, CommandError> AppState::seal_history_for_command(StateInner& inner, const core::History& history) {
  if (session_only(inner)) return Ok{};
  if (!inner.vault_key) return Unexpected(command_error_from_vault(VaultError{VaultError::Kind::NoKey, history_path_, {}}));
  if (auto sealed = history_store_.rewrite(*inner.vault_key, history); !sealed) {
    log_state_error("cannot save chat history", sealed.error().display());
    return Unexpected(command_error_from_vault(sealed.error()));
  }
  return Ok{};
}

// The order decides which message is shown: a locked vault is reported before anything else, then
// a start that has not finished, then a store that did not open. The caller holds the state lock.
std::optional<CommandError> AppState::write_refusal(const StateInner& inner, VaultStores stores) const {
  if (inner.is_locked) return command_error_new(CommandErrorKind::InvalidInput, kUnlockToSaveText);
  if (has_store(stores, VaultStores::Contacts)) {
    if (auto refusal = contacts_refusal(inner)) return refusal;
  }
  if (!inner.loaded) return command_error_internal(std::string(kKeychainWaitText));
  if (has_store(stores, VaultStores::History) && inner.history_error)
    return command_error_internal(*inner.history_error);
  return std::nullopt;
}

// Adds the chat keys to write_refusal's checks; they are opened here because the state keeps no
// record of whether they can be read.
std::optional<CommandError> AppState::vault_write_refusal(VaultStores stores) {
  await_history();
  auto inner = state_read();
  if (auto refusal = write_refusal(*inner, stores)) return refusal;
  if (has_store(stores, VaultStores::ChatKeys) && !session_only(*inner)) {
    if (auto opened = open_chat_keys_vault(inner->vault_key, chat_keys_path_); !opened)
      return command_error_from_vault(opened.error());
  }
  return std::nullopt;
}

// Does not test is_locked, so callers check that first.
std::optional<CommandError> AppState::contacts_refusal(const StateInner& inner) const {
  if (!inner.loaded) return command_error_internal(std::string(kKeychainWaitText));
  if (inner.contacts_error)
    return command_error_internal("Your saved contacts couldn't be opened, so changes are not saved: " +
                                  *inner.contacts_error);
  return std::nullopt;
}

Result<core::ImportCounts, CommandError> AppState::merge_imported_backup(core::Bundle bundle,
                                                                         std::span<const std::string> own_names) {
  // The history has to be open, or the merge would start from an empty one and write that out.
  await_history();
  auto inner = state_write();
  if (inner->is_locked)
    return Unexpected(command_error_new(CommandErrorKind::InvalidInput, kUnlockBeforeImportText));
  if (auto refusal = contacts_refusal(*inner)) return Unexpected(std::move(*refusal));
  // The conversations could not be saved: nothing is merged, the contacts neither.
  if (inner->history_error) return Unexpected(command_error_internal(*inner->history_error));
  // Both halves are merged into copies, and both stores are written out before either is put
  // in place: the import is saved whole or not at all.
  const core::Bundle contacts_part{bundle.exported_at_ms, std::move(bundle.own_names), std::move(bundle.contacts), {}};
  core::AddressBook book = inner->contacts;
  core::History no_history;
  core::ImportCounts counts = core::merge_bundle(contacts_part, book, no_history, own_names);
  const core::Bundle history_part{bundle.exported_at_ms, {}, {}, std::move(bundle.history)};
  core::AddressBook no_book;
  core::History merged = inner->history;
  const core::ImportCounts talked = core::merge_bundle(history_part, no_book, merged, {});
  counts.conversations = talked.conversations;
  counts.messages_added = talked.messages_added;

  // The prepare steps do the work that can fail on content, before either stored file is replaced.
  auto contacts_file = prepare_contacts_vault(inner->vault_key, contacts_path_, book);
  if (!contacts_file) return Unexpected(command_error_from_vault(contacts_file.error()));
  auto history_file = history_store_.prepare_rewrite(*inner->vault_key, merged);
  if (!history_file) {
    log_state_error("cannot save chat history", history_file.error().display());
    return Unexpected(command_error_from_vault(history_file.error()));
  }
  if (auto placed = history_store_.commit_rewrite(*inner->vault_key, *history_file); !placed) {
    log_state_error("cannot save chat history", placed.error().display());
    return Unexpected(command_error_from_vault(placed.error()));
  }
  inner->history = std::move(merged);
  if (auto placed = commit_sealed_file(*contacts_file); !placed)
    return Unexpected(command_error_from_vault(placed.error()));
  inner->contacts = std::move(book);
  return counts;
}

Result<std::vector<std::string>, CommandError> AppState::set_channel_followed(std::string_view name, bool follow) {
  return update_contacts([&](core::AddressBook& book) {
    return core::address_book_set_followed(book, name, follow ? core::Follow::Yes : core::Follow::No);
  });
}

// More than a check: if the earlier read failed, it reads the file again and, on success, replaces
// the settings in memory and rebuilds the node client. Callers must therefore copy or change the
// settings only after it returns.
std::optional<CommandError> AppState::settings_refusal_locked(StateInner& inner) {
  if (!inner.settings_error) return std::nullopt;
  SettingsLoad again = load_settings_file(settings_path_);
  if (again.unreadable) {
    inner.settings_error = std::move(again.unreadable);
    return command_error_internal("cannot save settings: " + *inner.settings_error +
                                  " (the file is kept as it is until it can be read)");
  }
  // Readable again: the changes go onto what the user had, not onto the defaults.
  inner.settings = std::move(again.settings);
  inner.settings_error.reset();
  inner.node_client = build_node_client(inner.settings, client_secret(inner.settings.node, inner.node_secret));
  return std::nullopt;
}

// Changes a copy, writes it, and only then puts it in memory, so a failed save leaves both as they
// were. put runs with the write lock held and must not call methods that take that lock.
Result<Ok, CommandError> AppState::replace_settings(std::function<void(Settings&)> put) {
  auto inner = state_write();
  if (auto refusal = settings_refusal_locked(*inner)) return Unexpected(std::move(*refusal));
  Settings copy = inner->settings;
  put(copy);
  if (auto written = write_settings_file(copy, settings_path_); !written)
    return Unexpected(command_error_internal("cannot save settings: " + io_text(written.error())));
  inner->settings = std::move(copy);
  return Ok{};
}

Result<Ok, CommandError> AppState::set_chat_settings(ChatSettings chat) {
  // Every address is checked before the lock is taken, and one bad entry refuses the whole change.
  // Blank entries are skipped by the check but saved as given.
  for (const auto& hub : chat.hubs) {
    if (core::trim(hub).empty()) continue;
    if (auto url = rpc::parse_endpoint_url(hub); !url) return Unexpected(command_error_from_rpc(url.error()));
  }
  // Moving out of the captured argument is sound because put runs at most once, before this call
  // returns.
  return replace_settings([&](Settings& s) { s.chat = std::move(chat); });
}

Result<Ok, CommandError> AppState::set_profile_settings(ProfileSettings profiles) {
  return replace_settings([&](Settings& s) { s.profiles = std::move(profiles); });
}

Result<Ok, CommandError> AppState::set_lock_after_minutes(std::uint64_t minutes) {
  return replace_settings([&](Settings& s) { s.lock.after_minutes = minutes; });
}

Result<Ok, CommandError> AppState::set_network_settings(NetworkSettings network) {
  auto inner = state_write();
  if (auto refusal = settings_refusal_locked(*inner)) return Unexpected(std::move(*refusal));
  inner->settings.network = std::move(network);
  if (auto written = write_settings_file(inner->settings, settings_path_); !written)
    return Unexpected(command_error_from_io(written.error()));
  return Ok{};
}

Result<Ok, CommandError> AppState::set_own_hub_settings(OwnHubSettings own_hub) {
  auto inner = state_write();
  if (auto refusal = settings_refusal_locked(*inner)) return Unexpected(std::move(*refusal));
  inner->settings.own_hub = std::move(own_hub);
  if (auto written = write_settings_file(inner->settings, settings_path_); !written)
    return Unexpected(command_error_from_io(written.error()));
  return Ok{};
}

Result<Ok, CommandError> AppState::set_node_settings(NodeSettings node, std::optional<std::string> secret) {
  // Checked with no lock held: a bad address or an unsendable secret is turned away without
  // delaying other users of the state.
  auto endpoint = node_endpoint(node, secret);
  if (!endpoint) return Unexpected(command_error_from_rpc(std::move(endpoint).error()));
  // Credentials inside the address are never sent (the client sends only its authentication's),
  // and kept there they would sit in settings.json in the clear.
  if (endpoint->url.has_credentials())
    return Unexpected(command_error_from_rpc(rpc::RpcError::invalid_endpoint(
        fmt::format("{}: a user name or password in the address is never sent; give them as the node's "
                    "authentication instead",
                    endpoint->url.redacted()))));
  // A secret no request can carry is not stored.
  if (auto refused = rpc::unsendable_credentials(endpoint->auth)) return Unexpected(command_error_from_rpc(std::move(*refused)));
  auto inner = state_write();
  if (auto refusal = settings_refusal_locked(*inner)) return Unexpected(std::move(*refusal));
  // Storing or deleting below works on the opened entry, so the helper's result has to be in place
  // first.
  take_opened_node_secret(*inner);
  Settings copy = inner->settings;
  copy.node = std::move(node);
  // The secret changes only once the settings are on disk: a save that fails must not have
  // deleted or replaced the stored password already.
  if (auto written = write_settings_file(copy, settings_path_); !written)
    return Unexpected(command_error_internal("cannot save settings: " + io_text(written.error())));
  // Without authentication the stored secret is deleted whatever was passed. With it, a missing
  // secret keeps the stored one, an empty one deletes it and any other replaces it.
  if (!node_uses_auth(copy.node)) {
    delete_node_secret(inner->node_secret);
  } else if (secret) {
    if (secret->empty()) delete_node_secret(inner->node_secret);
    else store_node_secret(inner->node_secret, *secret);
  }
  // Built after the secret was settled and before copy is moved away on the next line.
  inner->node_client = build_node_client(copy, client_secret(copy.node, inner->node_secret));
  inner->settings = std::move(copy);
  return Ok{};
}

void AppState::shutdown() {
  // Exchanging each slot for nullopt means that a second call finds nothing to stop. The write
  // lock is held while the node process ends, so other users of the state wait until then.
  auto inner = state_write();
  if (auto node = std::exchange(inner->managed_node, std::nullopt); node && node->process)
    node->process->terminate_and_wait();
  if (auto hub = std::exchange(inner->own_hub, std::nullopt); hub && hub->abort) hub->abort();
}

}  // namespace vumo::app
