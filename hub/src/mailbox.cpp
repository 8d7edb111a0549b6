#include "vumo/hub/mailbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/hub.hpp"
#include "vumo/core/unique_fd.hpp"
#include "vumo/hub/item_files.hpp"
#include "vumo/hub/store.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::hub {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMailboxTarget = "vumo_hub::mailbox";
// An item file holds at most kMaxEnvelopeBytes of text, each byte written as up to six; a file
// far beyond that is not one of ours and is not read into memory.
constexpr std::uintmax_t kMaxItemFileBytes = 8 * 1024 * 1024;

std::optional<std::string> read_item_file(const fs::path& path) { return read_file_at_most(path, kMaxItemFileBytes); }

// Whether a file name's extension is exactly "json" (a name of only ".json" has none).
bool has_item_extension(std::string_view name) { return name.size() > 5 && name.ends_with(".json"); }

bool is_item_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A deposit's temporary file: the item id with the extension "tmp". Any other entry is not ours.
bool is_item_temp(std::string_view name) { return name.size() == 36 && name.ends_with(".tmp") && is_item_id(name.substr(0, 32)); }

// Visits every entry of the folder whose extension is exactly "json", read (none: unreadable),
// one at a time, and gives the names of the deposits' temporary files to `temp`; nothing when it
// cannot be listed.
template <class Visit, class Temp>
void visit_held_items(const fs::path& dir, Visit visit, Temp temp) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (is_item_temp(path.filename().native())) temp(path.filename().native());
    if (!has_item_extension(path.filename().native())) continue;
    const auto bytes = read_item_file(path);
    visit(path, bytes ? read_waiting_file(*bytes) : std::nullopt);
  }
}

// Bytes of a JSON string as the writer puts it, quotes included.
std::uint64_t written_string_bytes(std::string_view text) {
  std::uint64_t n = 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') {
      n += 1;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else {
      n += 6;
    }
  }
  return n;
}

std::uint64_t written_number_bytes(std::uint64_t v) { return fmt::formatted_size("{}", v); }

// Bytes of the item as a fetch answer writes it, with the comma before the next one.
std::uint64_t written_item_bytes(const core::Waiting& w) {
  static constexpr std::string_view kKeys = R"({"armored":,"from":,"id":,"sent_at_ms":,"stored_at_ms":})";
  static constexpr std::string_view kAttachmentKey = R"(,"attachment":)";
  std::uint64_t n = kKeys.size() + 1 + written_string_bytes(w.armored) + written_string_bytes(w.from) +
                    written_string_bytes(w.id) + written_number_bytes(w.sent_at_ms) +
                    written_number_bytes(w.stored_at_ms);
  if (w.attachment) n += kAttachmentKey.size() + written_string_bytes(*w.attachment);
  return n;
}

// An open folder, closed when it goes.
using FolderHandle = core::UniqueFd;

std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

// The folder opened, for listing and for flushing its entries.
Result<Ok, std::error_code> open_folder(const fs::path& dir, FolderHandle& folder) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected(errno_code(errno));
  folder.reset(fd);
  return Ok{};
}

struct Listed {
  bool folder_exists = false;
  std::vector<std::string> names;  // entries whose extension is exactly "json"
  std::vector<std::string> temps;  // deposits' temporary files
};

// The item names in a name's folder, without reading any; a folder not made yet holds none.
// A deposit lists its folder each time: the entries are read straight from the open folder,
// which stays open in `folder` so that the same descriptor later flushes the moved-in file.
Result<Listed, std::error_code> item_names(const fs::path& dir, FolderHandle& folder) {
  Listed out;
  if (auto opened = open_folder(dir, folder); !opened) {
    if (opened.error() == std::errc::no_such_file_or_directory) return out;
    return Unexpected(opened.error());
  }
  out.folder_exists = true;
  alignas(dirent64) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(folder.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(errno_code(errno));
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      const std::string_view name(entry->d_name);
      if (has_item_extension(name)) out.names.emplace_back(name);
      if (is_item_temp(name)) out.temps.emplace_back(name);
      at += entry->d_reclen;
    }
  }
  return out;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::mutex& folder_lock(const Mailbox& mailbox, const fs::path& dir) {
  return mailbox.stripes->for_key("mailbox/" + dir.filename().string());
}

// Under the folder's stripe every deposit writing its temporary file is pending, and one that
// fails removes its own; any other is left by a hub that was killed mid-write and nothing would
// ever read or remove it.
bool is_leftover_temp(std::string_view temp, const std::vector<std::string>& writing) {
  const std::string item = std::string(temp.substr(0, 32)) + ".json";
  return std::find(writing.begin(), writing.end(), item) == writing.end();
}

void log_leftover_removed(const fs::path& path) {
  app::log_info(kMailboxTarget, "removed a temporary file left by an unfinished deposit", {{"path", quoted_path(path)}});
}

}  // namespace

std::vector<std::string> PendingItems::in(const std::string& folder) const {
  std::lock_guard guard(mutex_);
  const auto it = by_folder_.find(folder);
  return it == by_folder_.end() ? std::vector<std::string>{} : it->second;
}

void PendingItems::add(const std::string& folder, const std::string& file) {
  std::lock_guard guard(mutex_);
  by_folder_[folder].push_back(file);
}

void PendingItems::remove(const std::string& folder, const std::string& file) {
  {
    std::lock_guard guard(mutex_);
    if (const auto it = by_folder_.find(folder); it != by_folder_.end()) {
      std::erase(it->second, file);
      if (it->second.empty()) by_folder_.erase(it);
    }
  }
  done_.notify_all();
}

std::error_code PendingItems::flush_folder(const std::string& folder,
                                          const std::function<std::error_code()>& flush) {
  std::unique_lock lock(mutex_);
  Flushes& f = flushes_[folder];  // stays while it has callers: no rehash moves a node
  ++f.callers;
  const std::uint64_t mine = f.begun + 1;  // the first flush to begin from now on
  while (f.finished < mine) {
    if (f.running) {
      flushed_.wait(lock);
      continue;
    }
    f.running = true;
    const std::uint64_t number = ++f.begun;
    lock.unlock();
    std::error_code ec;
    try {
      ec = flush();
    } catch (...) {
      ec = std::make_error_code(std::errc::io_error);
    }
    lock.lock();
    f.running = false;
    f.finished = number;
    if (ec) f.failed.emplace(number, ec);
    flushed_.notify_all();
  }
  std::error_code outcome;
  if (const auto it = f.failed.find(mine); it != f.failed.end()) outcome = it->second;
  if (--f.callers == 0) flushes_.erase(folder);
  return outcome;
}

std::string MailboxError::display() const {
  switch (kind) {
    case Kind::TooLarge: return fmt::format("the message is too large ({} bytes, limit {})", count, kMaxEnvelopeBytes);
    case Kind::Full:
      return fmt::format("{}'s mailbox here is full ({} envelopes); try again once they collect", text, count);
    case Kind::Io: return fmt::format("cannot store it: {}", text);
  }
  return text;
}

fs::path mailbox_dir_for(const fs::path& folder, std::string_view name) {
  auto hash = core::bitname_hash(name);
  return folder / core::hex_encode_32(hash ? *hash : core::blake3_hash(name));
}

bool is_expired(std::uint64_t stored_at_ms, std::uint64_t now_ms, std::uint64_t retention_days) {
  if (retention_days == 0 || retention_days > UINT64_MAX / kDayMs) return false;
  const std::uint64_t age = now_ms > stored_at_ms ? now_ms - stored_at_ms : 0;
  return age > retention_days * kDayMs;
}

Result<std::string, MailboxError> mailbox_deposit(const Mailbox& mailbox, std::string_view to, std::string_view from,
                                                  std::string_view armored, std::uint64_t sent_at_ms,
                                                  const std::optional<std::string>& attachment, std::uint64_t now_ms) {
  const std::uint64_t size = armored.size() + (attachment ? attachment->size() : 0);
  if (size > kMaxEnvelopeBytes) return Unexpected(MailboxError{MailboxError::Kind::TooLarge, {}, size});

  const fs::path dir = mailbox_dir_for(mailbox.folder, to);
  const std::string folder_key = dir.filename().string();
  const std::string id = core::mail_item_id(armored, sent_at_ms, attachment);
  const std::string file_name = id + ".json";
  const fs::path file = dir / file_name;
  PendingItems& pending = *mailbox.pending;
  auto io_error = [](std::string text) { return Unexpected(MailboxError{MailboxError::Kind::Io, std::move(text), 0}); };

  std::unique_lock lock(folder_lock(mailbox, dir));
  // The same envelope on its way in already: its outcome decides this one.
  std::vector<std::string> writing = pending.in(folder_key);
  while (std::find(writing.begin(), writing.end(), file_name) != writing.end()) {
    pending.wait(lock);
    writing = pending.in(folder_key);
  }
  FolderHandle folder;
  auto listed = item_names(dir, folder);
  if (!listed) return io_error(listed.error().message());
  const bool folder_exists = listed->folder_exists;
  std::vector<std::string> names = std::move(listed->names);
  for (const auto& temp : listed->temps) {
    if (is_leftover_temp(temp, writing) && ::unlinkat(folder.get(), temp.c_str(), 0) == 0) log_leftover_removed(dir / temp);
  }
  // A file being written again is counted once, as the envelope on its way in.
  std::erase_if(names, [&](const std::string& name) {
    return std::find(writing.begin(), writing.end(), name) != writing.end();
  });

  // A sound copy is already held: nothing to write. An expired or unreadable one is written again
  // and is not counted, or the next fetch would delete what was just accepted.
  if (const auto own = std::find(names.begin(), names.end(), file_name); own != names.end()) {
    names.erase(own);
    const auto bytes = read_item_file(file);
    const auto held = bytes ? read_waiting_file(*bytes) : std::nullopt;
    if (held && !is_expired(held->stored_at_ms, now_ms, mailbox.retention_days)) return id;
  }

  // Every held item is one name in the folder, so below the limit nothing needs reading. At the
  // limit the items are read: expired and unreadable ones go, and only sound ones count.
  std::size_t count = names.size() + writing.size();
  if (count >= kMaxEnvelopesPerName) {
    count = writing.size();
    for (const auto& name : names) {
      const fs::path path = dir / name;
      const auto bytes = read_item_file(path);
      const auto held = bytes ? read_waiting_file(*bytes) : std::nullopt;
      if (held && !is_expired(held->stored_at_ms, now_ms, mailbox.retention_days))
        ++count;
      else
        remove_quietly(path);
    }
  }
  if (count >= kMaxEnvelopesPerName)
    return Unexpected(MailboxError{MailboxError::Kind::Full, std::string(to), count});

  if (!folder_exists) {
    // The new folder's own entry must last as well as the file put in it.
    if (auto made = app::make_own_folder(dir); !made) return io_error(made.error().message());
    if (auto synced = sync_folder(dir.parent_path()); !synced) return io_error(synced.error());
    if (auto opened = open_folder(dir, folder); !opened) return io_error(opened.error().message());
  }

  // The place is taken; the writing and flushing need not hold up the folder's other work.
  pending.add(folder_key, file_name);
  lock.unlock();
  auto release = [&] {
    if (!lock.owns_lock()) lock.lock();
    pending.remove(folder_key, file_name);
  };

  core::Waiting item;
  item.id = id;
  item.from = std::string(from);
  item.armored = std::string(armored);
  item.sent_at_ms = sent_at_ms;
  item.stored_at_ms = now_ms;
  item.attachment = attachment;
  auto written = FlushedFile::write_in(folder.get(), file_name, waiting_file_text(item));
  if (!written) {
    release();
    return io_error(written.error());
  }
  // Placed under the lock: a fetch reading the folder never removes the fresh file in place of
  // the stale copy it read.
  lock.lock();
  auto moved = written->place_as(file_name);
  if (!moved) {
    release();
    return io_error(moved.error());
  }
  lock.unlock();
  // Deposits into this folder at the same moment share the flush.
  const std::error_code synced = pending.flush_folder(folder_key, [&] {
    return ::fsync(folder.get()) == 0 ? std::error_code() : errno_code(errno);
  });
  release();
  if (synced) return io_error(synced.message());
  return id;
}

std::vector<core::Waiting> mailbox_fetch(const Mailbox& mailbox, std::string_view name, std::uint64_t now_ms) {
  const fs::path dir = mailbox_dir_for(mailbox.folder, name);
  // The oldest items whose answer fits (at least one), chosen while the folder is read, so a
  // fetch never holds more than one answer's worth of items.
  struct Chosen {
    core::Waiting item;
    std::uint64_t bytes;
  };
  auto older = [](const Chosen& a, const Chosen& b) {
    if (a.item.stored_at_ms != b.item.stored_at_ms) return a.item.stored_at_ms < b.item.stored_at_ms;
    return a.item.id < b.item.id;
  };
  std::multiset<Chosen, decltype(older)> chosen(older);
  std::uint64_t total = 0;
  {
    std::lock_guard lock(folder_lock(mailbox, dir));
    const std::vector<std::string> writing = mailbox.pending->in(dir.filename().string());
    std::vector<std::string> leftovers;
    visit_held_items(dir, [&](const fs::path& path, std::optional<core::Waiting> item) {
      if (!item) {
        app::log_warn(kMailboxTarget, "removing an unreadable envelope", {{"path", quoted_path(path)}});
        remove_quietly(path);
        return;
      }
      if (is_expired(item->stored_at_ms, now_ms, mailbox.retention_days)) {
        remove_quietly(path);
        return;
      }
      const std::uint64_t bytes = written_item_bytes(*item);
      Chosen c{std::move(*item), bytes};
      // Newer than every chosen item and no room: it would be cut off at once.
      if (!chosen.empty() && total + bytes > kMaxFetchBytes && !older(c, *chosen.rbegin())) return;
      total += bytes;
      chosen.insert(std::move(c));
      while (chosen.size() > 1 && total > kMaxFetchBytes) {
        auto newest = std::prev(chosen.end());
        total -= newest->bytes;
        chosen.erase(newest);
      }
    }, [&](const std::string& temp) {
      if (is_leftover_temp(temp, writing)) leftovers.push_back(temp);
    });
    for (const auto& temp : leftovers) {
      std::error_code ec;
      if (fs::remove(dir / temp, ec)) log_leftover_removed(dir / temp);
    }
  }
  std::vector<core::Waiting> kept;
  kept.reserve(chosen.size());
  while (!chosen.empty()) kept.push_back(std::move(chosen.extract(chosen.begin()).value().item));
  return kept;
}

std::uint64_t mailbox_ack(const Mailbox& mailbox, std::string_view name, const std::vector<std::string>& ids) {
  const fs::path dir = mailbox_dir_for(mailbox.folder, name);
  std::uint64_t count = 0;
  std::lock_guard lock(folder_lock(mailbox, dir));
  for (const auto& id : ids) {
    if (!is_item_id(id)) continue;
    std::error_code ec;
    if (fs::remove(dir / (id + ".json"), ec)) ++count;
  }
  return count;
}

}  // namespace vumo::hub
