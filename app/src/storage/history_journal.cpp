/*
 * Stores the chat history as a sealed snapshot, chat.vault, plus a journal of sealed changes made
 * since. The journal's header names the BLAKE3 digest of the snapshot it extends, so a journal is
 * replayed only onto the snapshot it was started for. open() loads the snapshot, replays the
 * journal and records where the next record goes. Each save then appends one record, or rewrites
 * the snapshot when appending is impossible; a journal grown too long is folded into the snapshot
 * the same way. The digest, positions and journal state in HistoryStore must change together,
 * which close, open, start_journal, append_record and rewrite see to.
 */
#include "vumo/app/history_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vumo/app/files.hpp"
#include "vumo/app/log.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/json.hpp"

namespace vumo::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalLogTarget = "vumo_lib::history";
constexpr std::string_view kJournalMagic = "VUMOJNL1";
constexpr std::string_view kJournalDomain = "vumo chat.journal";
constexpr std::size_t kJournalIdSize = 16;
// 8 bytes of magic and 16 of id, so the header record starts at offset 24.
constexpr std::size_t kJournalPreamble = kJournalMagic.size() + kJournalIdSize;
constexpr std::size_t kJournalNonceSize = 24;
// The shortest length a record can have: a nonce and the tag of an empty text.
constexpr std::size_t kJournalFrameMin = kJournalNonceSize + core::kAeadTagSize;
// Far beyond any one message; a length past it is not one of ours.
constexpr std::uint32_t kJournalFrameMax = 512u * 1024 * 1024;

std::string journal_errno_text() { return io_text({errno, std::generic_category()}); }

// Binds a record to its journal and its place in it. A record copied from another journal, or
// moved to another position, does not open, because the id or the position differs. The position
// is written as 8 bytes, lowest first.
std::vector<std::uint8_t> journal_associated_data(const std::array<std::uint8_t, kJournalIdSize>& id, std::uint64_t position) {
  std::vector<std::uint8_t> ad(kJournalDomain.begin(), kJournalDomain.end());
  ad.insert(ad.end(), id.begin(), id.end());
  for (int i = 0; i < 8; ++i) ad.push_back(static_cast<std::uint8_t>(position >> (8 * i)));
  return ad;
}

// The bytes of one record: its length, nonce and sealed text.
std::optional<std::string> seal_journal_frame(const VaultKey& key, const std::array<std::uint8_t, kJournalIdSize>& id,
                                      std::uint64_t position, std::string_view plaintext) {
  const core::AeadNonce nonce = core::random_array<kJournalNonceSize>();
  auto sealed = core::aead_seal(key, nonce, core::as_bytes(plaintext), journal_associated_data(id, position));
  // A record over the limit is refused here because open() would not accept its length; the limit
  // also keeps the cast below from losing bits.
  if (!sealed || sealed->size() + kJournalNonceSize > kJournalFrameMax) return std::nullopt;
  // The length covers the nonce and the sealed text but not its own 4 bytes, so a record takes 4 +
  // length bytes in the file.
  const auto length = static_cast<std::uint32_t>(kJournalNonceSize + sealed->size());
  std::string frame;
  frame.reserve(4 + length);
  // Lowest byte first: a length of 300 is written as 44, 1, 0, 0.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(length >> (8 * i)));
  frame.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  frame.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  core::secure_zero(*sealed);
  return frame;
}

bool journal_rest_is_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

std::string journal_header_text(const core::Hash32& digest) {
  return fmt::format(R"({{"v":1,"extends":"{}"}})", core::blake3_hex(digest));
}

// The record of a change; fails as the history's writer does on a text that is not UTF-8.
core::JsonResult<std::string> journal_quoted(std::string_view text) { return core::json_write(core::Value(std::string(text))); }

core::JsonResult<std::string> journal_append_text(std::string_view peer, const core::Message& message) {
  VUMO_TRY_ASSIGN(const std::string name, journal_quoted(peer));
  std::string out = R"({"op":"append","peer":)" + name + R"(,"message":)";
  VUMO_TRY(core::message_serialize(message, out));
  out += '}';
  return out;
}

core::JsonResult<std::string> journal_read_text(std::string_view peer) {
  VUMO_TRY_ASSIGN(const std::string name, journal_quoted(peer));
  return R"({"op":"read","peer":)" + name + "}";
}

// One change of the history as it was made when it was recorded: the message was found new
// then, onto this same history, so it is appended again without looking for copies.
Result<Ok, std::string> replay_journal_record(core::History& history, std::string_view plaintext) {
  auto node = core::json_parse(plaintext);
  if (!node || !node->is_object()) return Unexpected(std::string("a record is not a change of the history"));
  const core::JsonNode* op = node->find("op");
  const core::JsonNode* peer = node->find("peer");
  if (!op || !op->is_string() || !peer || !peer->is_string())
    return Unexpected(std::string("a record is not a change of the history"));
  if (op->string() == "append") {
    const core::JsonNode* m = node->find("message");
    if (!m) return Unexpected(std::string("a record is not a change of the history"));
    auto message = core::deserialize_message(*m);
    if (!message) return Unexpected(message.error().display());
    auto it = history.conversations.find(peer->string());
    // The first message of a peer makes its conversation, as the record alone has to be enough to
    // repeat the change.
    if (it == history.conversations.end()) it = history.conversations.emplace(peer->string(), core::Conversation{}).first;
    if (!message->from_me) ++it->second.unread;  // wraps at 2^32, as when it was recorded
    it->second.messages.push_back(std::move(*message));
    return Ok{};
  }
  if (op->string() == "read") {
    core::history_mark_read(history, peer->string());
    return Ok{};
  }
  return Unexpected(std::string("a record is not a change of the history"));
}

}  // namespace

HistoryStore::HistoryStore(fs::path vault_path, fs::path journal_path)
    : vault_path_(std::move(vault_path)), journal_path_(std::move(journal_path)) {}

HistoryStore::~HistoryStore() { close_fd(); }

void HistoryStore::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Forgets the files as well as closing the journal. With known_ false, compact writes nothing and
// a save goes straight to a rewrite.
void HistoryStore::close() {
  close_fd();
  known_ = false;
  vault_digest_.reset();
  vault_size_ = 0;
  journal_ = Journal::None;
  behind_ = false;
}

// Returns the history, or an empty optional when there is no chat.vault. known_ turns true only on
// the successful returns, so after a failure compact does not replace files that could not be
// read.
Result<std::optional<core::History>, VaultError> HistoryStore::open(const VaultKey& key) {
  close();
  auto damaged = [](const fs::path& path, std::string reason) {
    return Unexpected(VaultError{VaultError::Kind::Damaged, path, std::move(reason)});
  };
  VUMO_TRY_ASSIGN(auto bytes, detail::read_sealed_file(vault_path_));
  std::optional<core::History> history;
  if (bytes) {
    VUMO_TRY_ASSIGN(std::string plaintext, detail::open_sealed_text(key, vault_path_, *bytes));
    auto node = core::json_parse(plaintext);
    // Wiped before the result is checked, so that a text that fails to parse is cleared as well.
    detail::wipe(plaintext);
    if (!node) return damaged(vault_path_, node.error().display());
    auto value = core::deserialize_history(*node);
    if (!value) return damaged(vault_path_, value.error().display());
    history = std::move(*value);
    // The digest is of the sealed bytes as they lie on disk, not of the plaintext; rewrite hashes
    // the same form, so the two agree.
    vault_digest_ = core::blake3_hash(*bytes);
    vault_size_ = bytes->size();
  }

  auto journal = read_own_file_text(journal_path_);
  if (!journal) {
    if (journal.error() != std::errc::no_such_file_or_directory)
      return Unexpected(VaultError{VaultError::Kind::Io, journal_path_, io_text(journal.error())});
    known_ = true;
    return history;
  }
  const std::string_view file = *journal;
  if (file.size() < kJournalPreamble || file.substr(0, kJournalMagic.size()) != kJournalMagic)
    return damaged(journal_path_, "it is not a chat journal");
  std::array<std::uint8_t, kJournalIdSize> id{};
  std::memcpy(id.data(), file.data() + kJournalMagic.size(), kJournalIdSize);

  // Walks the records; the header is record 0. A record that does not open is a torn end when
  // nothing but zeros follows it (or it runs past the end); anywhere else it is damage.
  std::size_t at = kJournalPreamble;
  std::uint64_t position = 0;
  bool extends = false;
  for (;;) {
    if (at == file.size()) break;
    const std::string_view rest = file.substr(at);
    if (rest.size() < 4) break;  // a torn length
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(rest[i])) << (8 * i);
    if (length > rest.size() - 4) {
      // A plausible length that runs past the end is what an interrupted append leaves. With 100
      // bytes after the length field and a stated length of 200, the walk ends here and the
      // records before it stand.
      if (length <= kJournalFrameMax && length >= kJournalFrameMin) break;  // a record cut short
      if (journal_rest_is_zero(rest)) break;
      return damaged(journal_path_, fmt::format("record {} has no valid length", position));
    }
    const bool last = 4 + static_cast<std::size_t>(length) == rest.size();
    std::optional<std::string> plain;
    // A zero-filled tail reads as length 0, fails this test and leaves plain empty; the check for
    // zeros below then ends the walk.
    if (length >= kJournalFrameMin) {
      core::AeadNonce nonce{};
      std::memcpy(nonce.data(), rest.data() + 4, kJournalNonceSize);
      const auto sealed = core::as_bytes(rest.substr(4 + kJournalNonceSize, length - kJournalNonceSize));
      if (auto opened = core::aead_open(key, nonce, sealed, journal_associated_data(id, position))) {
        plain = core::to_string(*opened);
        core::secure_zero(*opened);
      }
    }
    if (!plain) {
      // A last record may have its full size but not its data after a crash, so it counts as torn.
      // One with other data behind it was once complete, and its failure is reported as damage.
      if (last || journal_rest_is_zero(rest)) break;
      return damaged(journal_path_, position == 0 ? std::string("its header does not open")
                                                  : fmt::format("record {} does not open", position));
    }
    if (position == 0) {
      auto header = core::json_parse(*plain);
      const core::JsonNode* v = header ? header->find("v") : nullptr;
      const core::JsonNode* named = header ? header->find("extends") : nullptr;
      if (!v || v->u() != 1 || !named || !named->is_string())
        return damaged(journal_path_, "its header is not one this version reads");
      // Without a chat.vault there is no digest and this is false. Replay therefore runs only when
      // history holds a value, which the dereference below depends on.
      extends = vault_digest_ && named->string() == core::blake3_hex(*vault_digest_);
      if (!extends) break;
    } else {
      auto applied = replay_journal_record(*history, *plain);
      core::secure_zero(*plain);
      if (!applied) return damaged(journal_path_, fmt::format("record {}: {}", position, applied.error()));
    }
    at += 4 + length;
    ++position;
    // header_end_ marks where the changes begin; wants_compaction measures from there so that the
    // header does not count.
    if (position == 1) header_end_ = at;
  }

  if (!extends) {
    // Not the journal of this chat.vault (or one whose header never reached the disk): its
    // changes are in the chat.vault written after it, or belong to one that was replaced.
    if (auto moved = move_aside(journal_path_)) {
      log_warn(kJournalLogTarget, "a chat journal that does not extend chat.vault was set aside",
               {{"path", moved->string()}});
    } else {
      log_warn(kJournalLogTarget, "a chat journal that does not extend chat.vault is left to be replaced",
               {{"path", journal_path_.string()}, {"err", io_text(moved.error())}});
    }
    known_ = true;
    return history;
  }

  id_ = id;
  // The header holds position 0, so after a header and three changes the next record is number 4.
  // It must be sealed under exactly this number to open later.
  next_position_ = position;
  end_ = at;
  // May be larger than end_ when the walk stopped at a torn end. The file is left as it is here,
  // and append_record cuts the rest off before it writes.
  file_size_ = file.size();
  fd_ = ::open(journal_path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  // Broken does not spoil the history just read. It only stops appends, so the next save rewrites
  // chat.vault and tries a new journal.
  journal_ = fd_ >= 0 ? Journal::Open : Journal::Broken;
  if (fd_ < 0)
    log_warn(kJournalLogTarget, "the chat journal cannot take more changes",
             {{"path", journal_path_.string()}, {"err", journal_errno_text()}});
  known_ = true;
  return history;
}

// Replaces the journal on disk with one that holds just a header naming the current chat.vault. On
// failure the state stays None rather than Broken, so a later save may try again.
bool HistoryStore::start_journal(const VaultKey& key) {
  close_fd();
  journal_ = Journal::None;
  if (!vault_digest_) return false;
  // A fresh id for each journal keeps records of an earlier one from opening in this one, even at
  // the same position.
  const auto id = core::random_array<kJournalIdSize>();
  auto header = seal_journal_frame(key, id, 0, journal_header_text(*vault_digest_));
  if (!header) return false;
  std::string bytes(kJournalMagic);
  bytes.append(reinterpret_cast<const char*>(id.data()), id.size());
  bytes += *header;
  if (auto written = write_via_tmp(journal_path_, bytes, {.create_parent = true}); !written) {
    log_warn(kJournalLogTarget, "cannot start the chat journal",
             {{"path", journal_path_.string()}, {"err", io_text(written.error())}});
    return false;
  }
  // Opened only after the write, because the rename puts a new file under this name and an earlier
  // descriptor would still point at the old one.
  fd_ = ::open(journal_path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) {
    log_warn(kJournalLogTarget, "cannot start the chat journal",
             {{"path", journal_path_.string()}, {"err", journal_errno_text()}});
    return false;  // a journal with nothing but its header: the next start replaces it
  }
  id_ = id;
  next_position_ = 1;
  header_end_ = end_ = file_size_ = bytes.size();
  journal_ = Journal::Open;
  return true;
}

// Returns true only when the whole record has been flushed. Until then end_ and next_position_
// stay put, so a failed attempt is written over at the same offset and position. False sends
// save_change to a rewrite.
bool HistoryStore::append_record(const VaultKey& key, std::string_view plaintext) {
  if (journal_ != Journal::Open) return false;
  auto broken = [&](std::string_view what) {
    // The message takes its text from errno, so it is logged before close_fd can change it.
    log_warn(kJournalLogTarget, what, {{"path", journal_path_.string()}, {"err", journal_errno_text()}});
    close_fd();
    journal_ = Journal::Broken;
    return false;
  };
  if (file_size_ > end_) {
    // A record a crash cut short: removed, so the next one follows the last whole one.
    if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) return broken("cannot cut a torn record off the chat journal");
    file_size_ = end_;
  }
  auto frame = seal_journal_frame(key, id_, next_position_, plaintext);
  if (!frame) return false;
  std::size_t done = 0;
  while (done < frame->size()) {
    // Writes at an explicit offset, so a short write simply continues at end_ + done and the
    // descriptor's own file position plays no part.
    const ssize_t n = ::pwrite(fd_, frame->data() + done, frame->size() - done, static_cast<off_t>(end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // fdatasync also flushes the new file size, without which the added bytes could not be read
  // back.
  if (done == frame->size() && ::fdatasync(fd_) == 0) {
    end_ += frame->size();
    file_size_ = end_;
    ++next_position_;
    return true;
  }
  const int err = errno;
  // What reached the file is cut off again; where that fails too, the part left is a torn end
  // (the next open ignores it), but no record may follow it.
  if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0 || ::fdatasync(fd_) != 0) {
    return broken("cannot cut a failed record off the chat journal");
  }
  // The cut above may have changed errno; the log should name the failure of the append itself.
  errno = err;
  log_warn(kJournalLogTarget, "cannot append to the chat journal",
           {{"path", journal_path_.string()}, {"err", journal_errno_text()}});
  return false;
}

bool HistoryStore::wants_compaction() const {
  if (journal_ != Journal::Open) return false;
  const std::uint64_t records = end_ - header_end_;
  if (compact_after_fixed_) return records > *compact_after_fixed_;
  // The limit grows with the snapshot, so a large chat.vault is not rewritten for a few changes.
  // At 40,000,000 bytes the limit is 10,000,000, unless kCompactAfter is larger.
  return records > std::max<std::uint64_t>(kCompactAfter, vault_size_ / 4);
}

// The history in after must already contain the change, because a rewrite stores after and ignores
// the record. The record is taken by value so that it can be wiped on both paths.
Result<Ok, VaultError> HistoryStore::save_change(const VaultKey& key, std::string record,
                                                 const core::History& after) {
  const bool can_append = known_ && !behind_ && vault_digest_ && journal_ != Journal::Broken;
  // Evaluated left to right: an open journal is used as it is, otherwise one is started, and only
  // then is the record appended. Any false leads to the rewrite below.
  if (can_append && (journal_ == Journal::Open || start_journal(key)) && append_record(key, record)) {
    core::secure_zero(record);
    if (wants_compaction()) {
      // The change is on disk already: a fold that fails only leaves the journal longer.
      if (auto folded = rewrite(key, after); !folded)
        log_warn(kJournalLogTarget, "cannot fold the chat journal into chat.vault", {{"err", folded.error().display()}});
    }
    return Ok{};
  }
  core::secure_zero(record);
  return rewrite(key, after);
}

Result<Ok, VaultError> HistoryStore::save_appended(const VaultKey& key, std::string_view peer,
                                                   const core::Message& message, const core::History& after) {
  auto record = journal_append_text(peer, message);
  // A text that cannot be written as JSON ends the save here, before either file is touched.
  if (!record) return Unexpected(VaultError{VaultError::Kind::Io, vault_path_, record.error().display()});
  return save_change(key, std::move(*record), after);
}

Result<Ok, VaultError> HistoryStore::save_read(const VaultKey& key, std::string_view peer,
                                               const core::History& after) {
  auto record = journal_read_text(peer);
  if (!record) return Unexpected(VaultError{VaultError::Kind::Io, vault_path_, record.error().display()});
  return save_change(key, std::move(*record), after);
}

// Puts the full history into a new chat.vault and starts an empty journal for it. A crash between
// the two steps loses nothing and applies nothing twice: the old journal names the old digest, so
// the next open sets it aside instead of replaying it.
Result<Ok, VaultError> HistoryStore::rewrite(const VaultKey& key, const core::History& history) {
  std::string plaintext;
  if (auto serialized = core::history_serialize(history, plaintext); !serialized)
    return Unexpected(VaultError{VaultError::Kind::Io, vault_path_, serialized.error().display()});
  VUMO_TRY_ASSIGN(const std::string text, detail::sealed_file_text(key, vault_path_, plaintext));
  // Until chat.vault is replaced, the journal on disk still extends the old one.
  VUMO_TRY(detail::write_sealed_text(vault_path_, text));
  // The state changes only after the write has succeeded; an early return above leaves the current
  // journal in use.
  close_fd();
  journal_ = Journal::None;
  vault_digest_ = core::blake3_hash(text);
  vault_size_ = text.size();
  known_ = true;
  behind_ = false;
  // The old journal now names a chat.vault that is gone; a new one replaces it. When that cannot
  // be written the old one stays, is found not to extend chat.vault and is set aside.
  (void)start_journal(key);
  return Ok{};
}

Result<Ok, VaultError> HistoryStore::compact(const VaultKey& key, const core::History& history) {
  // Nothing has been read successfully since the last close, so there is no known state to fold,
  // and the files are left alone.
  if (!known_) return Ok{};
  // A rewrite is skipped when the journal holds nothing to fold. A Broken journal or a set behind_
  // forces one, since rewrite is what clears either state.
  if (!behind_ && journal_ != Journal::Broken && journal_bytes() == 0) return Ok{};
  return rewrite(key, history);
}

}  // namespace vumo::app
