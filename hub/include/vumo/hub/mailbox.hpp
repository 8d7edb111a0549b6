#pragma once
// Sealed mail held for BitNames: one folder per name (the hex of the name's hash) below the
// hub's "mailbox" folder, one compact JSON file per item, nothing in memory but the envelopes
// being written. Work on one name folder runs one at a time under its lock stripe, so the
// per-name limit is exact and a fetch never deletes what a deposit has just answered for; a
// deposit holds the stripe only to count and claim its place and to move its file in, not
// while the disk flushes.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "vumo/core/mail_item.hpp"
#include "vumo/core/result.hpp"
#include "vumo/hub/stripes.hpp"

namespace vumo::hub {

inline constexpr std::uint64_t kMaxEnvelopeBytes = 262'144;
inline constexpr std::size_t kMaxEnvelopesPerName = 256;
// A fetch answers the oldest items up to this many bytes of the items as written in the answer
// (escapes included; always at least one), so a full mailbox drains over several fetches and
// no answer grows past it.
inline constexpr std::uint64_t kMaxFetchBytes = 16'777'216;
inline constexpr std::uint64_t kDayMs = 86'400'000;

struct MailboxError {
  enum class Kind { TooLarge, Full, Io };
  Kind kind = Kind::Io;
  std::string text;        // Full: the recipient as given; Io: the system's text
  std::uint64_t count = 0;  // TooLarge: the size; Full: the items held

  std::string display() const;
};

// Envelopes already counted against their name's limit whose files are still being written
// and flushed outside the folder's lock. A folder's entries change only under its stripe, so a
// count taken under the stripe sees every envelope accepted before it.
class PendingItems {
 public:
  std::vector<std::string> in(const std::string& folder) const;
  void add(const std::string& folder, const std::string& file);
  // Also wakes the deposits waiting for an envelope of the same id.
  void remove(const std::string& folder, const std::string& file);
  // Gives up the held stripe until some envelope is no longer pending, then takes it again.
  void wait(std::unique_lock<std::mutex>& stripe) { done_.wait(stripe); }

  // Makes every entry moved into `folder` before the call last, by `flush` (an fsync of the
  // folder), and gives its error. Deposits flushing one folder at once share flushes: a call
  // waits for the first flush of that folder begun after it came, begins it when none is
  // running, and gives that flush's outcome, so a flush that began before its move never
  // answers for it.
  std::error_code flush_folder(const std::string& folder, const std::function<std::error_code()>& flush);

 private:
  struct Flushes {
    unsigned callers = 0;
    bool running = false;
    std::uint64_t begun = 0;     // flushes begun, numbered from 1
    std::uint64_t finished = 0;  // the last one ended (they end in order, one at a time)
    std::unordered_map<std::uint64_t, std::error_code> failed;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::string>> by_folder_;
  std::condition_variable_any done_;
  std::unordered_map<std::string, Flushes> flushes_;
  std::condition_variable flushed_;
};

struct Mailbox {
  std::filesystem::path folder;
  std::uint64_t retention_days = 0;  // 0: kept until acknowledged
  LockStripes* stripes = nullptr;
  PendingItems* pending = nullptr;
};

// The name's folder: the hash a "hash:" text names, else BLAKE3 of the text as given.
std::filesystem::path mailbox_dir_for(const std::filesystem::path& folder, std::string_view name);

// Whether an item stored at `stored_at_ms` is past the retention at `now_ms`.
bool is_expired(std::uint64_t stored_at_ms, std::uint64_t now_ms, std::uint64_t retention_days);

// Stores an envelope for `to` and gives its id. The same envelope again gives the same id and
// leaves a sound held copy as it is.
Result<std::string, MailboxError> mailbox_deposit(const Mailbox& mailbox, std::string_view to, std::string_view from,
                                                  std::string_view armored, std::uint64_t sent_at_ms,
                                                  const std::optional<std::string>& attachment, std::uint64_t now_ms);
// The oldest items held for `name` (by stored_at_ms, then id) up to kMaxFetchBytes; expired and
// unreadable files, and temporary files of deposits cut off by a crash, are removed on the way
// (a deposit removes those of its folder too).
std::vector<core::Waiting> mailbox_fetch(const Mailbox& mailbox, std::string_view name, std::uint64_t now_ms);
// Removes the named items; ids that are not 32 hex digits are skipped untouched.
std::uint64_t mailbox_ack(const Mailbox& mailbox, std::string_view name, const std::vector<std::string>& ids);

}  // namespace vumo::hub
