#pragma once
// The incoming spool: every envelope the direct listener accepts is sealed with the vault key
// into a file of its own before its sender hears "ok", and stays there until the message is
// filed in the history (or dropped on purpose). What failed for a passing reason is tried
// again at start, on every maintenance pass and after an unlock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vumo/app/chat/chat_messages.hpp"
#include "vumo/app/storage/vault.hpp"
#include "vumo/services/chat_transport.hpp"

namespace vumo::app {

inline constexpr std::string_view kIncomingSpoolFolder = "incoming";

class IncomingSpool {
 public:
  static constexpr std::size_t kMaxEntries = 1024;
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{64} << 20;

  explicit IncomingSpool(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

  // Seals the envelope into a new entry, flushed with its folder; waits for room until
  // `until` while the spool is full. The entry's name, or why it was not kept.
  Result<std::string, std::string> keep(const VaultKey& key, const QueuedEnvelope& item,
                                        std::chrono::steady_clock::time_point until, std::stop_token stop);
  // The entries, oldest first.
  std::vector<std::string> entries();
  bool holds(const std::string& entry);
  // Why an entry could not be read back: `passing` when the file could not be read at all (its
  // rights, the disk), so it is kept and tried again; otherwise it read but does not open.
  struct ReadFailure {
    std::string text;
    bool passing = false;
  };
  // The envelope an entry keeps (its `kept_as` set); the error when it cannot be read back.
  Result<QueuedEnvelope, ReadFailure> read(const VaultKey& key, const std::string& entry);
  void remove(const std::string& entry);
  // An entry that cannot be read back goes to "<entry>.unreadable", out of the count.
  void move_aside(const std::string& entry, const std::string& why);
  // Held while one entry is filed, so no entry is filed twice at once.
  std::mutex& filing() { return filing_; }
  std::size_t size();

 private:
  void scan_locked();
  void forget_locked(const std::string& entry);

  std::filesystem::path folder_;
  std::mutex mutex_;
  std::condition_variable_any room_;
  bool scanned_ = false;
  std::map<std::string, std::uint64_t> sizes_;  // entry → bytes on disk
  std::uint64_t bytes_ = 0;
  std::size_t reserved_ = 0;  // entries being written
  std::uint64_t reserved_bytes_ = 0;
  std::uint64_t next_ = 0;
  std::mutex filing_;
};

using ReceiveEnvelope = std::function<Received(AppState&, const Envelope&, const std::string&)>;

// Files one entry the listener kept: the entry leaves the spool once the message is filed or
// dropped on purpose; it stays after a passing failure. An entry already gone is skipped.
Received file_kept_envelope(AppState& state, const QueuedEnvelope& item, const ReceiveEnvelope& receive);
// Tries every kept entry again, oldest first, while receipt is possible; the senders of the
// messages stored, each once.
std::vector<std::string> retry_kept_envelopes(AppState& state, const ReceiveEnvelope& receive);
// The listener's keeper: it keeps only while the state holds the vault key.
std::shared_ptr<EnvelopeKeeper> spool_keeper(std::weak_ptr<AppState> state);

}  // namespace vumo::app
