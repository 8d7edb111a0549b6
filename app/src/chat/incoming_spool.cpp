/*
 * Holds incoming messages on disk as sealed files, one for each, until they can be received. A
 * keeper stores an envelope and gets back its entry name; a later pass lists the entries, opens
 * each and hands it to the receive callback, and the file goes once no retry is asked for. Entry
 * sizes are mirrored in memory to enforce the limits without rereading the folder. Two locks are
 * in use: `mutex_` guards those counts, while the filing lock makes reading and receiving entries
 * take turns.
 */
#include "vumo/app/chat/incoming_spool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "vumo/core/json.hpp"
#include "vumo/services/clock.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {

namespace {

constexpr std::string_view kSpoolTarget = "vumo_lib::chat::incoming";
constexpr std::string_view kEntryExtension = ".msg";
constexpr std::chrono::seconds kRetryPassBudget{30};

std::string entry_text(const QueuedEnvelope& item) {
  core::Value v{{"from", item.envelope.from},
                {"armored", item.envelope.armored},
                {"sent_at_ms", item.envelope.sent_at_ms},
                {"source", item.sender_endpoint}};
  // Written only when present: the reader takes a missing field as no attachment and refuses one
  // that is not a string.
  if (item.envelope.attachment) v["attachment"] = *item.envelope.attachment;
  return v.dump();
}

Result<QueuedEnvelope, std::string> entry_from_text(const std::string& text) {
  auto v = core::json_parse_value(text);
  if (!v) return Unexpected(v.error().display());
  // The object test has to come first, since the lookups by name after it need an object.
  if (!v->is_object() || !(*v)["from"].is_string() || !(*v)["armored"].is_string() || !(*v)["source"].is_string() ||
      !(*v)["sent_at_ms"].is_number_unsigned())
    return Unexpected(std::string("the entry lacks a field"));
  QueuedEnvelope item;
  item.envelope.from = (*v)["from"].get<std::string>();
  item.envelope.armored = (*v)["armored"].get<std::string>();
  item.envelope.sent_at_ms = (*v)["sent_at_ms"].get<std::uint64_t>();
  if (v->contains("attachment")) {
    if (!(*v)["attachment"].is_string()) return Unexpected(std::string("the entry's attachment is not a text"));
    item.envelope.attachment = (*v)["attachment"].get<std::string>();
  }
  item.sender_endpoint = (*v)["source"].get<std::string>();
  return item;
}

// Made when missing, for its owner alone.
Result<Ok, std::string> spool_folder(const std::filesystem::path& folder) {
  if (auto made = make_own_folder(folder); !made) return Unexpected(io_text(made.error()));
  return Ok{};
}

}  // namespace

// Fills the counts from the folder at first use; later calls return at once. The caller must hold
// `mutex_`.
void IncomingSpool::scan_locked() {
  if (scanned_) return;
  scanned_ = true;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder_, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto& path = it->path();
    std::error_code size_ec;
    if (path.extension() == ".tmp") {
      // A write that a crash cut short was never answered "ok".
      std::filesystem::remove(path, size_ec);
      continue;
    }
    // Files set aside earlier end in ".msg.unreadable", whose extension is ".unreadable", so they
    // are neither listed nor counted.
    if (path.extension() != kEntryExtension || !it->is_regular_file(size_ec)) continue;
    const std::uint64_t size = it->file_size(size_ec);
    sizes_[path.filename().string()] = size_ec ? 0 : size;
    bytes_ += size_ec ? 0 : size;
  }
}

// Reserves room under the lock, writes the file without it, then turns the reservation into a real
// entry, so slow disk work does not block other callers. `until` limits only the wait for room; a
// time already reached means a single check.
Result<std::string, std::string> IncomingSpool::keep(const VaultKey& key, const QueuedEnvelope& item,
                                                     std::chrono::steady_clock::time_point until, std::stop_token stop) {
  std::string text = entry_text(item);
  // Base64 of the sealed text, in a small JSON frame.
  const std::uint64_t estimate = (text.size() + 16) / 3 * 4 + 128;
  std::string name;
  {
    std::unique_lock lock(mutex_);
    scan_locked();
    // Reservations count as if already written, so parallel calls cannot overshoot together. A
    // text of 1000 bytes is estimated at 1016 / 3 * 4 + 128 = 1480. An empty spool takes even a
    // message above the byte limit, which would otherwise find no room however long it waited.
    const auto room = [&] {
      return sizes_.size() + reserved_ < kMaxEntries &&
             (bytes_ + reserved_bytes_ + estimate <= kMaxBytes || sizes_.size() + reserved_ == 0);
    };
    if (!room_.wait_until(lock, stop, until, room)) {
      wipe_plaintext(text);
      return Unexpected(std::string(stop.stop_requested() ? "stopping" : "the incoming spool is full"));
    }
    ++reserved_;
    reserved_bytes_ += estimate;
    // Zero padding makes names sort by time as text: time 1700000000000 with counter 7 gives
    // "1700000000000-00000007.msg". The loop passes over names left by an earlier run, when the
    // counter may have had the same value.
    do {
      name = fmt::format("{:013}-{:08}{}", now_ms(), ++next_, kEntryExtension);
    } while (sizes_.contains(name));
  }
  // Ends the reservation on each path out. With a size the entry becomes visible to the other
  // methods; without one the room is given back and waiting callers are woken.
  const auto unreserve = [&](std::optional<std::uint64_t> written) {
    {
      std::lock_guard lock(mutex_);
      --reserved_;
      reserved_bytes_ -= estimate;
      if (written) {
        sizes_[name] = *written;
        bytes_ += *written;
      }
    }
    if (!written) room_.notify_all();
  };
  if (auto made = spool_folder(folder_); !made) {
    wipe_plaintext(text);
    unreserve(std::nullopt);
    return Unexpected(made.error());
  }
  if (auto sealed = seal_to_file(key, folder_ / name, text); !sealed) {
    unreserve(std::nullopt);
    return Unexpected(sealed.error().display());
  }
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(folder_ / name, ec);
  // The file is written by now, so a failed size query must not lose the entry; it is counted at
  // its estimate.
  unreserve(ec ? estimate : size);
  return name;
}

// Returns a copy, so a caller can work through it without the lock but must check with `holds`
// that an entry is still there.
std::vector<std::string> IncomingSpool::entries() {
  std::lock_guard lock(mutex_);
  scan_locked();
  std::vector<std::string> out;
  out.reserve(sizes_.size());
  for (const auto& [name, size] : sizes_) out.push_back(name);
  return out;
}

bool IncomingSpool::holds(const std::string& entry) {
  std::lock_guard lock(mutex_);
  scan_locked();
  return sizes_.contains(entry);
}

std::size_t IncomingSpool::size() {
  std::lock_guard lock(mutex_);
  scan_locked();
  return sizes_.size();
}

Result<QueuedEnvelope, IncomingSpool::ReadFailure> IncomingSpool::read(const VaultKey& key, const std::string& entry) {
  auto text = open_sealed_file(key, folder_ / entry);
  if (!text) {
    // Tells a failure that may pass, after which the entry stays for another try, from a lasting
    // one, after which the caller sets it aside.
    const bool passing = text.error().kind == VaultError::Kind::Io || text.error().kind == VaultError::Kind::Unreadable;
    return Unexpected(ReadFailure{text.error().display(), passing});
  }
  if (!*text) return Unexpected(ReadFailure{"the entry is gone", false});
  auto item = entry_from_text(**text);
  // The opened text is wiped before the parse result is looked at, so a malformed entry does not
  // leave it behind either.
  wipe_plaintext(**text);
  if (!item) return Unexpected(ReadFailure{item.error(), false});
  item->kept_as = entry;
  return std::move(*item);
}

void IncomingSpool::forget_locked(const std::string& entry) {
  if (auto it = sizes_.find(entry); it != sizes_.end()) {
    // The sizes are unsigned; the minimum keeps the total from wrapping round below zero.
    bytes_ -= std::min(bytes_, it->second);
    sizes_.erase(it);
  }
}

void IncomingSpool::remove(const std::string& entry) {
  {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    std::filesystem::remove(folder_ / entry, ec);
    if (ec) {
      log_warn(kSpoolTarget, "cannot remove a kept incoming message", {{"err", io_text(ec)}, {"entry", entry}});
      // The file is still on disk, so it stays counted and listed. A file already gone is no error
      // here and is forgotten as usual.
      return;
    }
    forget_locked(entry);
  }
  room_.notify_all();
}

void IncomingSpool::move_aside(const std::string& entry, const std::string& why) {
  log_warn(kSpoolTarget, "a kept incoming message cannot be read", {{"err", why}, {"entry", entry}});
  {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    // The new name keeps the content but takes it out of later passes and frees its share of the
    // limits. Deletion is the fallback if renaming fails.
    std::filesystem::rename(folder_ / entry, folder_ / (entry + ".unreadable"), ec);
    if (ec) std::filesystem::remove(folder_ / entry, ec);
    forget_locked(entry);
  }
  room_.notify_all();
}

Received file_kept_envelope(AppState& state, const QueuedEnvelope& item, const ReceiveEnvelope& receive) {
  IncomingSpool& spool = state.incoming_spool();
  std::lock_guard filing(spool.filing());
  // Another caller may have filed this entry while this one waited for the lock; receiving it
  // again would process one message twice.
  if (!spool.holds(item.kept_as)) return {};
  if (state.receipt_refusal()) return Received{.retry = true, .stopped = true};
  Received received = receive(state, item.envelope, item.sender_endpoint);
  // The file goes only after the message was handled, so a crash in between leads to another try
  // and not to a loss.
  if (!received.retry) spool.remove(item.kept_as);
  return received;
}

std::vector<std::string> retry_kept_envelopes(AppState& state, const ReceiveEnvelope& receive) {
  std::vector<std::string> senders;
  IncomingSpool& spool = state.incoming_spool();
  // A node that answers each call only at its time-out would hold a pass for hours: what is
  // left waits for the next one.
  const auto until = std::chrono::steady_clock::now() + kRetryPassBudget;
  for (const auto& entry : spool.entries()) {
    if (std::chrono::steady_clock::now() >= until) break;
    std::optional<QueuedEnvelope> item;
    {
      std::lock_guard filing(spool.filing());
      if (!spool.holds(entry)) continue;
      if (state.receipt_refusal()) break;
      auto key = state.current_vault_key();
      if (!key) break;
      auto read = spool.read(*key, entry);
      if (!read) {
        if (read.error().passing) {
          // Kept for the next pass: the listener answered "ok" for it.
          log_warn(kSpoolTarget, "a kept incoming message cannot be read now; it is tried again later",
                   {{"err", read.error().text}, {"entry", entry}});
          continue;
        }
        spool.move_aside(entry, read.error().text);
        continue;
      }
      // The block ends here to release the filing lock, which `file_kept_envelope` takes itself.
      // That call checks again that the entry is held, which covers the gap.
      item = std::move(*read);
    }
    const Received received = file_kept_envelope(state, *item, receive);
    if (received.sender && std::find(senders.begin(), senders.end(), *received.sender) == senders.end())
      senders.push_back(*received.sender);
    if (received.stopped) break;
  }
  return senders;
}

namespace {

// Lets the transport store envelopes without owning the application state. Once the state is gone
// or no vault key is available, `keep` returns nullopt, meaning nothing was stored.
class SpoolKeeper final : public EnvelopeKeeper {
 public:
  explicit SpoolKeeper(std::weak_ptr<AppState> state) : state_(std::move(state)) {}
  std::optional<std::string> keep(const QueuedEnvelope& item, std::chrono::steady_clock::time_point until,
                                  std::stop_token stop) override {
    auto state = state_.lock();
    if (!state) return std::nullopt;
    auto key = state->current_vault_key();
    if (!key) return std::nullopt;
    auto kept = state->incoming_spool().keep(*key, item, until, stop);
    core::secure_zero(*key);
    if (!kept) {
      log_warn(kSpoolTarget, "cannot keep an incoming message", {{"err", kept.error()}});
      return std::nullopt;
    }
    return std::move(*kept);
  }
  void discard(const std::string& entry) override {
    if (auto state = state_.lock()) state->incoming_spool().remove(entry);
  }

 private:
  std::weak_ptr<AppState> state_;
};

}  // namespace

std::shared_ptr<EnvelopeKeeper> spool_keeper(std::weak_ptr<AppState> state) {
  return std::make_shared<SpoolKeeper>(std::move(state));
}

}  // namespace vumo::app
