#include "vumo/app/storage/history_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vumo/core/aead.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/json.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalLogTarget = "vumo_lib::history";
constexpr std::string_view kJournalMagic = "VUMOJNL1";
constexpr std::string_view kJournalDomain = "vumo chat.journal";
constexpr std::size_t kJournalIdSize = 16;
constexpr std::size_t kJournalPreamble = kJournalMagic.size() + kJournalIdSize;
constexpr std::size_t kJournalNonceSize = 24;
constexpr std::size_t kJournalFrameMin = kJournalNonceSize + core::kAeadTagSize;
// Far beyond any one message; a length past it is not one of ours.
constexpr std::uint32_t kJournalFrameMax = 512u * 1024 * 1024;

std::string journal_errno_text() { return io_text({errno, std::generic_category()}); }

std::vector<std::uint8_t> journal_associated_data(const std::array<std::uint8_t, kJournalIdSize>& id, std::uint64_t position) {
  // Sized once and filled in place (GCC 12 misreads a growing insert here as out of bounds).
  std::vector<std::uint8_t> ad(kJournalDomain.size() + id.size() + 8);
  auto at = std::copy(kJournalDomain.begin(), kJournalDomain.end(), ad.begin());
  at = std::copy(id.begin(), id.end(), at);
  for (int i = 0; i < 8; ++i) *at++ = static_cast<std::uint8_t>(position >> (8 * i));
  return ad;
}

// The bytes of one record: its length, nonce and sealed text.
std::optional<std::string> seal_journal_frame(const VaultKey& key, const std::array<std::uint8_t, kJournalIdSize>& id,
                                      std::uint64_t position, std::string_view plaintext) {
  const core::AeadNonce nonce = core::random_array<kJournalNonceSize>();
  auto sealed = core::aead_seal(key, nonce, core::as_bytes(plaintext), journal_associated_data(id, position));
  if (!sealed || sealed->size() + kJournalNonceSize > kJournalFrameMax) return std::nullopt;
  const auto length = static_cast<std::uint32_t>(kJournalNonceSize + sealed->size());
  std::string frame;
  frame.reserve(4 + length);
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(length >> (8 * i)));
  frame.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  frame.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  core::secure_zero(*sealed);
  return frame;
}

enum class JournalStep { Go, Stop };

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

void HistoryStore::close() {
  close_fd();
  known_ = false;
  vault_digest_.reset();
  vault_size_ = 0;
  journal_ = Journal::None;
  behind_ = false;
  damage_.reset();
}

namespace {

std::uint32_t journal_length_at(std::string_view bytes) {
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return length;
}

std::optional<std::string> open_journal_frame(const VaultKey& key, const std::array<std::uint8_t, kJournalIdSize>& id,
                                              std::uint64_t position, std::string_view frame) {
  if (frame.size() < kJournalFrameMin) return std::nullopt;
  core::AeadNonce nonce{};
  std::memcpy(nonce.data(), frame.data(), kJournalNonceSize);
  const auto sealed = core::as_bytes(frame.substr(kJournalNonceSize));
  auto opened = core::aead_open(key, nonce, sealed, journal_associated_data(id, position));
  if (!opened) return std::nullopt;
  std::string plain = core::to_string(*opened);
  core::secure_zero(*opened);
  return plain;
}

// Whether a whole record of `position` starts anywhere in `rest` after its first byte: then the
// bytes before it are no torn end but a record whose length was damaged.
bool journal_record_follows(const VaultKey& key, const std::array<std::uint8_t, kJournalIdSize>& id,
                            std::uint64_t position, std::string_view rest) {
  for (std::size_t k = 1; k + 4 + kJournalFrameMin <= rest.size(); ++k) {
    const std::uint32_t length = journal_length_at(rest.substr(k));
    if (length < kJournalFrameMin || length > rest.size() - k - 4) continue;
    if (auto plain = open_journal_frame(key, id, position, rest.substr(k + 4, length))) {
      core::secure_zero(*plain);
      return true;
    }
  }
  return false;
}

struct JournalWalk {
  std::size_t end = 0;          // where the whole records end
  std::uint64_t records = 0;    // the header included
  std::optional<std::string> damage;
};

// Walks the records of a journal whose preamble has been checked, handing each opened one to
// `take` (the header is record 0). Only a torn end is passed over in silence: fewer bytes than
// the last length says with nothing whole after them, a torn length, or a tail the disk never
// received (zeros). A record that is whole but does not open, or a length that runs past the
// end while records follow, is damage; `take` may call a record damage too.
template <class Take>
JournalWalk walk_journal(const VaultKey& key, const std::array<std::uint8_t, kJournalIdSize>& id, std::string_view file,
                         Take&& take) {
  JournalWalk walk;
  std::size_t at = kJournalPreamble;
  std::uint64_t position = 0;
  const auto damaged = [&](std::string reason) {
    walk.damage = std::move(reason);
    return walk;
  };
  for (;;) {
    walk.end = at;
    walk.records = position;
    if (at == file.size()) return walk;
    const std::string_view rest = file.substr(at);
    if (rest.size() < 4 || journal_rest_is_zero(rest)) return walk;  // torn
    const std::uint32_t length = journal_length_at(rest);
    if (length < kJournalFrameMin || length > kJournalFrameMax)
      return damaged(fmt::format("record {} has no valid length", position));
    if (length > rest.size() - 4) {
      if (journal_record_follows(key, id, position + 1, rest)) return damaged(fmt::format("record {} has no valid length", position));
      return walk;  // the last record, cut short
    }
    const std::string_view frame = rest.substr(4, length);
    auto plain = open_journal_frame(key, id, position, frame);
    if (!plain) {
      // The last record's tag that never reached the disk is a torn write; any other is damage.
      const bool last = 4 + static_cast<std::size_t>(length) == rest.size();
      if (last && journal_rest_is_zero(frame.substr(frame.size() - core::kAeadTagSize))) return walk;
      return damaged(position == 0 ? std::string("its header does not open")
                                   : fmt::format("record {} does not open", position));
    }
    auto taken = take(position, *plain);
    core::secure_zero(*plain);
    if (!taken) return damaged(std::move(taken).error());
    if (*taken == JournalStep::Stop) {
      walk.end = at + 4 + length;
      walk.records = position + 1;
      return walk;
    }
    at += 4 + length;
    ++position;
  }
}

// The header's chat.vault digest, or why it is not one this version reads.
Result<std::string, std::string> journal_header_extends(std::string_view plain) {
  auto header = core::json_parse(plain);
  const core::JsonNode* v = header ? header->find("v") : nullptr;
  const core::JsonNode* named = header ? header->find("extends") : nullptr;
  if (!v || v->u() != 1 || !named || !named->is_string())
    return Unexpected(std::string("its header is not one this version reads"));
  return named->string();
}

// Whether every message the journal appended is in `history` already: the journal of a fold
// that was cut short after chat.vault was replaced, before its new journal was begun.
bool journal_contained_in(const VaultKey& key, const std::array<std::uint8_t, kJournalIdSize>& id, std::string_view file,
                          const core::History& history) {
  core::History scratch;
  bool contained = true;
  const JournalWalk walk = walk_journal(key, id, file, [&](std::uint64_t position, std::string_view plain)
                                                            -> Result<JournalStep, std::string> {
    if (position == 0) {
      VUMO_TRY(journal_header_extends(plain));
      return JournalStep::Go;
    }
    scratch.conversations.clear();
    VUMO_TRY(replay_journal_record(scratch, plain));
    for (auto& [peer, conversation] : scratch.conversations) {
      auto it = history.conversations.find(peer);
      for (const auto& m : conversation.messages) {
        if (it == history.conversations.end() ||
            std::find(it->second.messages.begin(), it->second.messages.end(), m) == it->second.messages.end())
          contained = false;
      }
    }
    return contained ? JournalStep::Go : JournalStep::Stop;
  });
  return contained && !walk.damage && walk.end == file.size();
}

}  // namespace

Result<std::optional<core::History>, VaultError> HistoryStore::open(const VaultKey& key) {
  close();
  auto damaged = [](const fs::path& path, std::string reason) {
    return Unexpected(VaultError{VaultError::Kind::Damaged, path, std::move(reason)});
  };
  VUMO_TRY_ASSIGN(auto bytes, read_sealed_file(vault_path_));
  std::optional<core::History> history;
  if (bytes) {
    VUMO_TRY_ASSIGN(std::string plaintext, open_sealed_text(key, vault_path_, *bytes));
    auto node = core::json_parse(plaintext);
    wipe_plaintext(plaintext);
    if (!node) return damaged(vault_path_, node.error().display());
    auto value = core::deserialize_history(*node);
    if (!value) return damaged(vault_path_, value.error().display());
    history = std::move(*value);
    vault_digest_ = core::blake3_hash(*bytes);
    vault_size_ = bytes->size();
  }

  auto journal = read_own_file_text(journal_path_, kLargeStoreLimit);
  if (!journal) {
    if (journal.error() != std::errc::no_such_file_or_directory)
      return Unexpected(VaultError{VaultError::Kind::Unreadable, journal_path_, io_text(journal.error())});
    known_ = true;
    return history;
  }
  const std::string_view file = *journal;
  if (file.size() < kJournalPreamble || file.substr(0, kJournalMagic.size()) != kJournalMagic) {
    set_damaged_journal_aside(key, history, "it is not a chat journal");
    return history;
  }
  std::array<std::uint8_t, kJournalIdSize> id{};
  std::memcpy(id.data(), file.data() + kJournalMagic.size(), kJournalIdSize);

  // Replayed onto a copy, so that what is kept of a damaged journal is every record before the
  // damage, whole.
  bool extends = false;
  core::History replayed = history ? *history : core::History{};
  const JournalWalk walk = walk_journal(key, id, file, [&](std::uint64_t position, std::string_view plain)
                                                            -> Result<JournalStep, std::string> {
    if (position == 0) {
      VUMO_TRY_ASSIGN(const std::string named, journal_header_extends(plain));
      extends = vault_digest_ && named == core::blake3_hex(*vault_digest_);
      return extends ? JournalStep::Go : JournalStep::Stop;
    }
    auto applied = replay_journal_record(replayed, plain);
    if (!applied) return Unexpected(fmt::format("record {}: {}", position, applied.error()));
    return JournalStep::Go;
  });
  if (walk.damage) {
    if (history) *history = std::move(replayed);
    set_damaged_journal_aside(key, history, *walk.damage);
    return history;
  }

  if (!extends) {
    // Not the journal of this chat.vault (or one whose header never reached the disk): its
    // changes are in the chat.vault written after it, or belong to one that was replaced.
    if (history && journal_contained_in(key, id, file, *history)) {
      // A fold cut short after chat.vault was replaced: everything it holds is there.
      if (::unlink(journal_path_.c_str()) != 0)
        log_warn(kJournalLogTarget, "cannot remove a chat journal that chat.vault already holds",
                 {{"path", journal_path_.string()}, {"err", journal_errno_text()}});
      known_ = true;
      return history;
    }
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

  *history = std::move(replayed);
  id_ = id;
  next_position_ = walk.records;
  end_ = walk.end;
  file_size_ = file.size();
  header_end_ = kJournalPreamble + 4 + journal_length_at(file.substr(kJournalPreamble));
  fd_ = ::open(journal_path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  journal_ = fd_ >= 0 ? Journal::Open : Journal::Broken;
  if (fd_ < 0)
    log_warn(kJournalLogTarget, "the chat journal cannot take more changes",
             {{"path", journal_path_.string()}, {"err", journal_errno_text()}});
  known_ = true;
  return history;
}

void HistoryStore::set_damaged_journal_aside(const VaultKey& key, const std::optional<core::History>& history,
                                             const std::string& reason) {
  known_ = true;
  // What the journal held before the damage goes into chat.vault first, so it never lives only
  // in the file set aside; the damaged file itself is kept whole for whoever wants its bytes.
  bool folded = !history;
  if (history) {
    std::string plaintext;
    if (core::history_serialize(*history, plaintext)) {
      if (auto text = sealed_file_text(key, vault_path_, plaintext)) {
        if (auto written = write_sealed_text(vault_path_, *text)) {
          vault_digest_ = core::blake3_hash(*text);
          vault_size_ = text->size();
          folded = true;
        } else {
          log_warn(kJournalLogTarget, "cannot save what a damaged chat journal held", {{"err", written.error().display()}});
        }
      }
    }
    wipe_plaintext(plaintext);
  }
  std::string where;
  if (auto moved = move_aside(journal_path_)) {
    where = moved->string();
    log_warn(kJournalLogTarget, "a damaged chat journal was set aside; the messages before the damage are kept",
             {{"path", where}, {"err", reason}});
  } else {
    where = journal_path_.string();
    log_warn(kJournalLogTarget, "the chat journal is damaged and cannot be set aside",
             {{"path", where}, {"err", reason}, {"move_err", io_text(moved.error())}});
  }
  damage_ = VaultError{VaultError::Kind::Damaged, journal_path_,
                       reason + "; the messages before it are kept, and the file was set aside as " + where};
  // A chat.vault that could not take them is written whole with the next change.
  behind_ = !folded;
  if (folded && history) (void)start_journal(key);
}

bool HistoryStore::start_journal(const VaultKey& key) {
  close_fd();
  journal_ = Journal::None;
  if (!vault_digest_) return false;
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

bool HistoryStore::append_record(const VaultKey& key, std::string_view plaintext) {
  if (journal_ != Journal::Open) return false;
  auto broken = [&](std::string_view what) {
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
    const ssize_t n = ::pwrite(fd_, frame->data() + done, frame->size() - done, static_cast<off_t>(end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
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
  errno = err;
  log_warn(kJournalLogTarget, "cannot append to the chat journal",
           {{"path", journal_path_.string()}, {"err", journal_errno_text()}});
  return false;
}

bool HistoryStore::wants_compaction() const {
  if (journal_ != Journal::Open) return false;
  const std::uint64_t records = end_ - header_end_;
  if (compact_after_fixed_) return records > *compact_after_fixed_;
  return records > std::max<std::uint64_t>(kCompactAfter, vault_size_ / 4);
}

Result<Ok, VaultError> HistoryStore::save_change(const VaultKey& key, std::string record,
                                                 const core::History& after) {
  // The open journal of a folder that was removed still takes appends, which no one will read.
  if (auto gone = data_folder_gone(journal_path_)) {
    core::secure_zero(record);
    return Unexpected(VaultError{VaultError::Kind::Io, journal_path_, io_text(*gone)});
  }
  const bool can_append = known_ && !behind_ && vault_digest_ && journal_ != Journal::Broken;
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
  if (!record) return Unexpected(VaultError{VaultError::Kind::Io, vault_path_, record.error().display()});
  return save_change(key, std::move(*record), after);
}

Result<Ok, VaultError> HistoryStore::save_read(const VaultKey& key, std::string_view peer,
                                               const core::History& after) {
  auto record = journal_read_text(peer);
  if (!record) return Unexpected(VaultError{VaultError::Kind::Io, vault_path_, record.error().display()});
  return save_change(key, std::move(*record), after);
}

Result<PreparedFile, VaultError> HistoryStore::prepare_rewrite(const VaultKey& key, const core::History& history) {
  std::string plaintext;
  if (auto serialized = core::history_serialize(history, plaintext); !serialized)
    return Unexpected(VaultError{VaultError::Kind::Io, vault_path_, serialized.error().display()});
  VUMO_TRY_ASSIGN(const std::string text, sealed_file_text(key, vault_path_, plaintext));
  prepared_digest_ = core::blake3_hash(text);
  prepared_size_ = text.size();
  return prepare_sealed_text(vault_path_, text);
}

Result<Ok, VaultError> HistoryStore::commit_rewrite(const VaultKey& key, PreparedFile& prepared) {
  // Until chat.vault is replaced, the journal on disk still extends the old one.
  VUMO_TRY(commit_sealed_file(prepared));
  close_fd();
  journal_ = Journal::None;
  vault_digest_ = prepared_digest_;
  vault_size_ = prepared_size_;
  known_ = true;
  behind_ = false;
  // The old journal now names a chat.vault that is gone; a new one replaces it. When that cannot
  // be written the old one stays and is found to be held by chat.vault already.
  (void)start_journal(key);
  return Ok{};
}

Result<Ok, VaultError> HistoryStore::rewrite(const VaultKey& key, const core::History& history) {
  VUMO_TRY_ASSIGN(PreparedFile prepared, prepare_rewrite(key, history));
  return commit_rewrite(key, prepared);
}

Result<Ok, VaultError> HistoryStore::compact(const VaultKey& key, const core::History& history) {
  if (!known_) return Ok{};
  if (!behind_ && journal_ != Journal::Broken && journal_bytes() == 0) return Ok{};
  return rewrite(key, history);
}

}  // namespace vumo::app
