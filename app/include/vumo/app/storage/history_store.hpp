#pragma once
// The chat history on disk: chat.vault, written whole now and then, and "chat.journal" beside it,
// an append-only file of the changes made since. Recording one message appends one sealed record
// to the journal and flushes it, so the cost of a save no longer grows with the history.
//
// The journal's form:
//   "VUMOJNL1", 16 random bytes naming this journal, then records, each a little-endian u32
//   length followed by a 24-byte nonce and the XChaCha20-Poly1305 text under the vault key. The
//   associated data of record n is "vumo chat.journal", the journal's 16 bytes and n as a
//   little-endian u64, so records cannot be reordered, dropped from the middle or spliced in from
//   another journal. Record 0 is the header, {"v":1,"extends":"<BLAKE3 of chat.vault's bytes>"};
//   every later record is one change: {"op":"append","peer":…,"message":{…}} or
//   {"op":"read","peer":…}.
// A journal is replayed only onto the chat.vault its header names. Every whole write of chat.vault
// starts a new journal; one that names another chat.vault is never replayed, so that forgotten
// conversations cannot come back and no message is counted twice: when chat.vault holds all it
// appended (a fold cut short between the two writes) it is removed, otherwise (a build that knows
// no journal wrote chat.vault) set aside. A last record cut short by a crash is ignored; damage
// anywhere (a whole record that does not open, a length that runs over records that follow)
// keeps every record before it, which is written into chat.vault, and sets the file aside whole.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/app/storage/vault.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/history.hpp"

namespace vumo::app {

inline constexpr std::string_view kHistoryJournal = "chat.journal";

class HistoryStore {
 public:
  HistoryStore(std::filesystem::path vault_path, std::filesystem::path journal_path);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // chat.vault with the journal that extends it replayed; nothing when there is no chat.vault.
  // A chat.vault that does not open is the error, and the journal is left as it is. A journal
  // that does not open (other than a torn last record) is the error too.
  Result<std::optional<core::History>, VaultError> open(const VaultKey& key);
  // Forgets what is known of the files (the vault is locked): the next save writes chat.vault
  // whole, after the files have been opened again.
  void close();

  // Saves one change already made to `after` (the held history): the message now last in
  // `peer`'s conversation, or the conversation's read mark. Appended to the journal when it can
  // be; otherwise, and when the journal has grown past its share of chat.vault, chat.vault is
  // written whole from `after`. The error means nothing of the change is on disk.
  Result<Ok, VaultError> save_appended(const VaultKey& key, std::string_view peer, const core::Message& message,
                                       const core::History& after);
  Result<Ok, VaultError> save_read(const VaultKey& key, std::string_view peer, const core::History& after);
  // Writes chat.vault whole and starts a new journal beside it.
  Result<Ok, VaultError> rewrite(const VaultKey& key, const core::History& history);
  // The same in two steps, so that another store can be prepared in between and both are put in
  // place only once both are written.
  Result<PreparedFile, VaultError> prepare_rewrite(const VaultKey& key, const core::History& history);
  Result<Ok, VaultError> commit_rewrite(const VaultKey& key, PreparedFile& prepared);
  // Folds a journal that holds changes into chat.vault (orderly exit).
  Result<Ok, VaultError> compact(const VaultKey& key, const core::History& history);
  // The held history has a change the files lack (a save that failed in the background): the
  // next save writes chat.vault whole.
  void mark_behind() { behind_ = true; }
  bool behind() const { return behind_; }
  // The damage the last open found in the journal (it was set aside, the records before it
  // kept); nothing when it opened whole.
  const std::optional<VaultError>& damage() const { return damage_; }

  // The journal's records past its header are folded into chat.vault once they pass
  // kCompactAfter bytes, or a quarter of chat.vault's size when that is more; a fixed bound
  // replaces both (tests fold often).
  static constexpr std::uint64_t kCompactAfter = 256 * 1024;
  void set_compact_after(std::optional<std::uint64_t> bytes) { compact_after_fixed_ = bytes; }

  const std::filesystem::path& vault_path() const { return vault_path_; }
  const std::filesystem::path& journal_path() const { return journal_path_; }
  // The bytes of whole records past the header in the open journal (0 when none is open).
  std::uint64_t journal_bytes() const { return journal_ == Journal::Open ? end_ - header_end_ : 0; }

 private:
  enum class Journal {
    None,    // no journal extends chat.vault: a new one can be started
    Open,    // the journal extends chat.vault and takes appends
    Broken,  // the journal holds changes chat.vault lacks but takes no more: write whole next
  };
  Result<Ok, VaultError> save_change(const VaultKey& key, std::string record, const core::History& after);
  // Appends one sealed record and flushes it; false (with the journal Broken or cut back) when
  // it could not be.
  bool append_record(const VaultKey& key, std::string_view plaintext);
  bool start_journal(const VaultKey& key);
  void set_damaged_journal_aside(const VaultKey& key, const std::optional<core::History>& history,
                                 const std::string& reason);
  void close_fd();
  bool wants_compaction() const;

  std::filesystem::path vault_path_, journal_path_;
  bool known_ = false;                          // the files were opened or written since the last close
  std::optional<core::Hash32> vault_digest_;    // chat.vault's bytes; none when there is no chat.vault
  std::uint64_t vault_size_ = 0;
  Journal journal_ = Journal::None;
  int fd_ = -1;
  std::array<std::uint8_t, 16> id_{};
  std::uint64_t next_position_ = 0;
  std::uint64_t header_end_ = 0;
  std::uint64_t end_ = 0;        // where the whole records end
  std::uint64_t file_size_ = 0;  // past end_: a torn record, cut before the next append
  bool behind_ = false;
  std::optional<VaultError> damage_;
  std::optional<core::Hash32> prepared_digest_;
  std::uint64_t prepared_size_ = 0;
  std::optional<std::uint64_t> compact_after_fixed_;
};

}  // namespace vumo::app
