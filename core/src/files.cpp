#include "vumo/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vumo/core/aead.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/file_hash.hpp"
#include "vumo/core/helper_threads.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/text.hpp"
#include "vumo/core/unique_fd.hpp"

namespace vumo::core {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }


// Opens for reading without blocking on a FIFO or a device, and refuses what is not a regular file.
Result<UniqueFd, std::error_code> open_regular(const fs::path& path, struct stat& st) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Unexpected(last_error());
  if (::fstat(fd.get(), &st) != 0) return Unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return Unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return Unexpected(std::make_error_code(std::errc::invalid_argument));
  return fd;
}

// Reads up to `n` bytes, retrying on interruption; 0 at the end of the file.
ssize_t read_some(int fd, std::uint8_t* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

void sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

// The last real component of a path ("." components and trailing separators do not count);
// nothing for a root, an empty path or a path ending in "..".
std::optional<std::string> last_component(const fs::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path) {
    const std::string& s = part.native();
    if (s.empty() || s == "." || s == "/") continue;
    last = s;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// The path without trailing separators and "." components, so that its filename() is the last one.
fs::path strip_trailing(fs::path path) {
  while (path.has_relative_path() && (path.filename().empty() || path.filename() == "."))
    path = path.parent_path();
  return path;
}

// A path the file system cannot report on counts as free; the exclusive creation that follows
// is what guards an existing file.
bool path_is_taken(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Candidate n of an output path: the path itself for n = 1 when its name fits, else the fitted
// and numbered name in the same folder.
fs::path candidate(const fs::path& path, unsigned n) {
  const std::string name = path.filename().native();
  if (n <= 1 && name.size() <= kFileNameLimit) return path;
  return path.parent_path() / fit_file_name(lossy_utf8(name), n);
}

// The longest start of the text of at most `budget` bytes that ends between two characters (an
// invalid byte counts as one).
std::string_view cut_at_character(std::string_view text, std::size_t budget) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    utf8_next(text, next);
    if (next > budget) break;
    pos = next;
  }
  return text.substr(0, pos);
}

// Room kept after a shortened stem for the largest number, " (999)".
constexpr std::size_t kNumberRoom = 6;

bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F; }

}  // namespace

std::string FileError::display() const {
  switch (kind) {
    case Kind::Notepad: return notepad.display();
    case Kind::Other: return text;
    case Kind::Read: return fmt::format("cannot read {}: {}", path.string(), error.message());
    case Kind::Write: return fmt::format("cannot write {}: {}", path.string(), error.message());
    case Kind::TooLarge:
      return fmt::format("{} is {} bytes; Vumo handles files up to {} bytes", path.string(), size, kFileSizeLimit);
    case Kind::NotEncrypted: return "this file wasn't encrypted by Vumo";
    case Kind::Damaged: return fmt::format("the file is damaged: {}", text);
  }
  return text;
}

Result<PaddedFile, FileError> read_file_padded(const fs::path& path, std::size_t headroom, std::size_t tailroom,
                                               Blake3Hasher* hasher, std::uint64_t limit) {
  struct stat st{};
  auto fd = open_regular(path, st);
  if (!fd) return Unexpected(FileError::read(path, fd.error()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return Unexpected(FileError::too_large(path, size));
  if (hasher) ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Hashing what was just read while it is still in the cache.
  constexpr std::size_t kHashChunk = 1 << 20;
  // One byte more than the limit shows a file that grew past it while being read.
  std::size_t room = static_cast<std::size_t>(size) + 1;
  Bytes out = zeroed_bytes(headroom + room + tailroom);
  std::size_t got = 0;
  for (;;) {
    if (got == room) {
      if (room > limit) return Unexpected(FileError::too_large(path, got));
      room = std::min<std::size_t>(room * 2, limit + 1);
      out.resize(headroom + room + tailroom);
    }
    std::uint8_t* const next = out.data() + headroom + got;
    const std::size_t want = hasher ? std::min(room - got, kHashChunk) : room - got;
    const ssize_t r = read_some(fd->get(), next, want);
    if (r < 0) return Unexpected(FileError::read(path, last_error()));
    if (r == 0) break;
    if (hasher) hasher->update(ByteView(next, static_cast<std::size_t>(r)));
    got += static_cast<std::size_t>(r);
  }
  if (got > limit) return Unexpected(FileError::too_large(path, got));
  out.resize(headroom + got + tailroom);
  return PaddedFile{std::move(out), headroom, got};
}

Result<Bytes, FileError> read_file_capped(const fs::path& path, std::uint64_t limit) {
  VUMO_TRY_ASSIGN(PaddedFile file, read_file_padded(path, 0, 0, nullptr, limit));
  return std::move(file.buffer);
}

namespace {

// Pieces of this size keep each write short and let the flushing follow the writing.
constexpr std::size_t kWritePiece = 1 << 20;
// Written bytes are handed to the disk in the background once this much has gathered.
constexpr std::uint64_t kFlushStep = 8 << 20;

class FilesCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "vumo.files"; }
  std::string message(int) const override { return "the file changed while it was being read"; }
};

std::int64_t ns_of(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

SourceFile::Identity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

}  // namespace

std::error_code file_changed_error() {
  static const FilesCategory category;
  return {1, category};
}

SourceFile::SourceFile(fs::path path, int fd, Identity identity)
    : path_(std::move(path)), fd_(fd), size_(identity.size), identity_(identity) {}
SourceFile::SourceFile(SourceFile&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), size_(o.size_), identity_(o.identity_) {}
SourceFile& SourceFile::operator=(SourceFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    identity_ = o.identity_;
  }
  return *this;
}
SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SourceFile, FileError> SourceFile::open(const fs::path& path, std::uint64_t limit) {
  struct stat st{};
  auto fd = open_regular(path, st);
  if (!fd) return Unexpected(FileError::read(path, fd.error()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (limit != 0 && size > limit) return Unexpected(FileError::too_large(path, size));
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return SourceFile(path, fd->release(), identity_of(st));
}

Result<std::size_t, FileError> SourceFile::read(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = read_some(fd_, out.data() + got, out.size() - got);
    if (r < 0) return Unexpected(FileError::read(path_, last_error()));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

Result<std::size_t, FileError> SourceFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Unexpected(FileError::read(path_, last_error()));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

Result<SourceFile::Identity, FileError> SourceFile::identity_now() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return Unexpected(FileError::read(path_, last_error()));
  return identity_of(st);
}

StagedFile::StagedFile(fs::path folder, fs::path tmp, std::string base, int fd)
    : folder_(std::move(folder)), tmp_(std::move(tmp)), base_(std::move(base)), fd_(fd) {}
StagedFile::StagedFile(StagedFile&& o) noexcept
    : folder_(std::move(o.folder_)),
      tmp_(std::exchange(o.tmp_, fs::path())),
      base_(std::move(o.base_)),
      fd_(std::exchange(o.fd_, -1)),
      written_(o.written_),
      flushed_(o.flushed_),
      error_(o.error_),
      finished_(o.finished_) {}
StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    discard();
    folder_ = std::move(o.folder_);
    tmp_ = std::exchange(o.tmp_, fs::path());
    base_ = std::move(o.base_);
    fd_ = std::exchange(o.fd_, -1);
    written_ = o.written_;
    flushed_ = o.flushed_;
    error_ = o.error_;
    finished_ = o.finished_;
  }
  return *this;
}
StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  // A nameless file goes with its last descriptor.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

namespace {

// A name for a temporary beside the final file, short enough for any name limit.
fs::path temporary_name(const fs::path& folder, std::string_view base) {
  return folder / fmt::format(".{}.{}.tmp", truncate_chars(base, 32), hex_encode(random_bytes(6)));
}

}  // namespace

std::string descriptor_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

bool nameless_files_can_be_named() {
  static const bool yes = ::access("/proc/self/fd", X_OK) == 0;
  return yes;
}

Result<StagedFile, std::error_code> StagedFile::create(const fs::path& folder, std::string_view base, unsigned mode) {
  std::string name_base(base);
  if (nameless_files_can_be_named()) {
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    const int fd = ::open(where.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) return StagedFile(folder, fs::path(), std::move(name_base), fd);
    // Not every file system makes nameless files; a named one says what else is wrong.
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path tmp = temporary_name(folder, base);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Unexpected(last_error());
    }
    return StagedFile(folder, std::move(tmp), std::move(name_base), fd);
  }
  return Unexpected(std::make_error_code(std::errc::file_exists));
}

int StagedFile::open_again() const {
  if (fd_ < 0) return -1;
  if (tmp_.empty()) return ::open(descriptor_path(fd_).c_str(), O_RDONLY | O_CLOEXEC);
  return ::open(tmp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

int StagedFile::link_as(const fs::path& target) const {
  if (::linkat(AT_FDCWD, descriptor_path(fd_).c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// Once a nameless file has its name, the descriptor goes; closing reports a late write error.
Result<Ok, std::error_code> StagedFile::close_linked() {
  const int r = ::close(fd_);
  fd_ = -1;
  if (r != 0) return Unexpected(error_ = last_error());
  return Ok{};
}

Result<Ok, std::error_code> StagedFile::append(ByteView bytes) {
  if (error_) return Unexpected(error_);
  if (fd_ < 0 || finished_) return Unexpected(error_ = std::make_error_code(std::errc::bad_file_descriptor));
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kWritePiece);
    if (!write_all(fd_, bytes.first(n))) return Unexpected(error_ = last_error());
    bytes = bytes.subspan(n);
    written_ += n;
    if (written_ - flushed_ >= kFlushStep) {
      // Starts the write-back of what gathered without waiting for it; the final fsync waits.
      ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                        SYNC_FILE_RANGE_WRITE);
      flushed_ = written_;
    }
  }
  return Ok{};
}

Result<Ok, std::error_code> StagedFile::finish() {
  if (error_) return Unexpected(error_);
  if (fd_ < 0 || finished_) return Unexpected(error_ = std::make_error_code(std::errc::bad_file_descriptor));
  if (::fsync(fd_) != 0) return Unexpected(error_ = last_error());
  if (tmp_.empty()) {
    // The descriptor is what holds a nameless file; it goes once the file has its name.
    finished_ = true;
    return Ok{};
  }
  // Closing reports a late write error (NFS, quota).
  const int r = ::close(fd_);
  fd_ = -1;
  if (r != 0) return Unexpected(error_ = last_error());
  finished_ = true;
  return Ok{};
}

Result<Ok, FileError> StagedFile::replace(const fs::path& target) {
  if (!finished_) {
    if (auto f = finish(); !f) return Unexpected(FileError::write(target, f.error()));
  }
  if (tmp_.empty()) {
    // Only a rename replaces a file in one step: the finished file is named beside the target
    // first, for as long as the rename takes.
    if (fd_ < 0) return Unexpected(FileError::write(target, std::make_error_code(std::errc::bad_file_descriptor)));
    int e = EEXIST;
    for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
      fs::path tmp = temporary_name(folder_, base_);
      e = link_as(tmp);
      if (e == 0) tmp_ = std::move(tmp);
    }
    if (e != 0) return Unexpected(FileError::write(target, std::error_code(e, std::generic_category())));
    if (auto closed = close_linked(); !closed) return Unexpected(FileError::write(target, closed.error()));
  }
  if (::rename(tmp_.c_str(), target.c_str()) != 0) return Unexpected(FileError::write(target, last_error()));
  tmp_.clear();
  sync_folder(folder_);
  return Ok{};
}

Result<fs::path, FileError> StagedFile::place_new(const fs::path& path) {
  if (!finished_) {
    if (auto f = finish(); !f) return Unexpected(FileError::write(path, f.error()));
  }
  // The finished file is put in place only under a name that is free at that moment; a rename
  // that may not replace, like a link, is atomic, so a file that appears meanwhile is never
  // overwritten.
  if (tmp_.empty()) {
    if (fd_ < 0) return Unexpected(FileError::write(path, std::make_error_code(std::errc::bad_file_descriptor)));
    for (unsigned n = 1; n <= 999; ++n) {
      const fs::path target = candidate(path, n);
      const int e = link_as(target);
      if (e == EEXIST) continue;
      if (e != 0) return Unexpected(FileError::write(target, std::error_code(e, std::generic_category())));
      if (auto closed = close_linked(); !closed) {
        ::unlink(target.c_str());
        return Unexpected(FileError::write(target, closed.error()));
      }
      sync_folder(folder_);
      return target;
    }
    return Unexpected(FileError::write(path, std::make_error_code(std::errc::file_exists)));
  }
  for (unsigned n = 1; n <= 999; ++n) {
    const fs::path target = candidate(path, n);
    int r = ::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // File systems without the flag: a hard link also refuses an existing name.
      r = ::link(tmp_.c_str(), target.c_str());
      if (r == 0) ::unlink(tmp_.c_str());
    }
    if (r == 0) {
      tmp_.clear();
      sync_folder(folder_);
      return target;
    }
    if (errno != EEXIST) return Unexpected(FileError::write(target, last_error()));
  }
  return Unexpected(FileError::write(path, std::make_error_code(std::errc::file_exists)));
}

Result<Ok, FileError> write_file(const fs::path& path, ByteView bytes, unsigned mode) {
  // A file that is replaced keeps its owner's rights; what it now holds is nobody else's.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0700;
  auto staged = StagedFile::create(parent_or_dot(path), lossy_utf8(path.filename().native()), mode);
  if (!staged) return Unexpected(FileError::write(path, staged.error()));
  if (auto w = staged->append(bytes); !w) return Unexpected(FileError::write(path, w.error()));
  return staged->replace(path);
}

Result<fs::path, FileError> write_new_file(const fs::path& path, ByteView bytes, unsigned mode) {
  auto staged = StagedFile::create(parent_or_dot(path), lossy_utf8(path.filename().native()), mode);
  if (!staged) return Unexpected(FileError::write(path, staged.error()));
  if (auto w = staged->append(bytes); !w) return Unexpected(FileError::write(path, w.error()));
  return staged->place_new(path);
}

std::string file_name_of(const fs::path& path) {
  auto last = last_component(path);
  return last ? lossy_utf8(*last) : std::string();
}

fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
  auto last = last_component(path);
  if (!last) return path / fmt::format(".{}", suffix);
  return strip_trailing(path).parent_path() / fmt::format("{}.{}", *last, suffix);
}

Result<fs::path, FileError> unique_path(const fs::path& path) {
  for (unsigned n = 1; n <= 999; ++n) {
    fs::path free = candidate(path, n);
    if (!path_is_taken(free)) return free;
  }
  return Unexpected(FileError::write(path, std::make_error_code(std::errc::file_exists)));
}

std::string fit_file_name(std::string_view name, unsigned n) {
  if (n <= 1 && name.size() <= kFileNameLimit) return std::string(name);
  // Stem and extension as std::filesystem splits a file name: at the last dot, unless that dot
  // starts the name; "." and ".." have none.
  std::string_view stem = name, ext;
  const std::size_t dot = name.rfind('.');
  if (name != "." && name != ".." && dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  if (name.size() + kNumberRoom > kFileNameLimit) {
    std::size_t first = 0;
    if (!stem.empty()) utf8_next(stem, first);
    if (ext.size() + first + kNumberRoom <= kFileNameLimit) {
      stem = cut_at_character(stem, kFileNameLimit - kNumberRoom - ext.size());
    } else {
      stem = cut_at_character(name, kFileNameLimit - kNumberRoom);
      ext = {};
    }
  }
  if (n <= 1) return fmt::format("{}{}", stem, ext);
  return fmt::format("{} ({}){}", stem, n, ext);
}

std::string safe_file_name(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  const std::string_view trimmed = trim(name);
  std::string out;
  out.reserve(trimmed.size());
  for (const char c : trimmed) out.push_back(is_control(static_cast<unsigned char>(c)) ? '_' : c);
  if (out.empty() || out == "." || out == "..") return "decrypted";
  return out;
}

fs::path safe_join(const fs::path& folder, std::string_view name) { return folder / safe_file_name(name); }

Result<fs::path, FileError> write_new_file_in(const fs::path& folder, std::string_view name, ByteView bytes,
                                              unsigned mode) {
  return write_new_file(safe_join(folder, name), bytes, mode);
}

std::string signed_block_signature(std::string_view armored) {
  auto block = armor_parse(armored);
  if (!block) return {};
  if (const auto* signed_block = std::get_if<SignedBlock>(&*block)) return signed_block->signature;
  return {};
}

fs::path checksums_file_name(const fs::path& folder) {
  return folder / fmt::format("checksums.{}", kChecksumsExtension);
}

std::string_view check_outcome_word(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::Ok: return "ok";
    case CheckOutcome::Changed: return "changed";
    case CheckOutcome::Missing: return "missing";
    case CheckOutcome::Unreadable: return "unreadable";
  }
  return "unreadable";
}

namespace {

FileError file_changed(const fs::path& path) { return FileError::read(path, file_changed_error()); }

// The files of hash_files as the inputs of the piece hasher.
class FilesToHash final : public PieceInputs {
 public:
  using Outcome = std::optional<Result<FileDigest, FileError>>;
  FilesToHash(std::span<const fs::path> paths, std::uint64_t limit, bool stop_at_failure, const std::atomic<bool>* stop)
      : outcomes(paths.size()), paths_(paths), limit_(limit), stop_at_failure_(stop_at_failure), stop_(stop),
        files_(paths.size()), failures_(paths.size()), failure_mutex_(paths.size()) {}

  std::size_t count() const override { return paths_.size(); }

  std::optional<std::uint64_t> open(std::size_t i) override {
    auto file = SourceFile::open(paths_[i], limit_);
    if (!file) {
      outcomes[i] = Unexpected(std::move(file).error());
      return std::nullopt;
    }
    files_[i].emplace(std::move(*file));
    return files_[i]->size();
  }

  bool read(std::size_t i, std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (stopped(i)) return false;
    auto n = files_[i]->read_at(offset, out);
    if (n && *n == out.size()) return true;
    std::lock_guard lock(failure_mutex_[i]);
    if (!failures_[i]) failures_[i] = n ? file_changed(paths_[i]) : std::move(n).error();
    return false;
  }

  bool finish(std::size_t i, std::optional<Hash32> hash, std::span<std::uint8_t> scratch) override {
    if (hash)
      outcomes[i] = checked(*files_[i], *hash, scratch);
    else
      outcomes[i] = Unexpected(std::move(*failures_[i]));
    files_[i].reset();  // a long list never holds more descriptors than it has threads
    return !stop_at_failure_ || outcomes[i]->has_value();
  }

  std::vector<Outcome> outcomes;

 private:
  // Once the caller has no more use for the digests, every read gives up.
  bool stopped(std::size_t i) {
    if (stop_ == nullptr || !stop_->load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(failure_mutex_[i]);
    if (!failures_[i]) failures_[i] = FileError::read(paths_[i], std::make_error_code(std::errc::operation_canceled));
    return true;
  }

  // The digest of the bytes read, if the file is still the one that was opened.
  Result<FileDigest, FileError> checked(const SourceFile& file, const Hash32& hash, std::span<std::uint8_t> scratch) {
    // Bytes past the size it was opened with: it grew, past the limit or not.
    for (std::uint64_t total = file.size();;) {
      VUMO_TRY_ASSIGN(std::size_t n, file.read_at(total, scratch));
      if (n == 0 && total == file.size()) break;
      if (n == 0 || limit_ == 0) return Unexpected(file_changed(file.path()));
      total += n;
      if (total > limit_) return Unexpected(FileError::too_large(file.path(), total));
    }
    VUMO_TRY_ASSIGN(SourceFile::Identity now, file.identity_now());
    if (now != file.identity()) return Unexpected(file_changed(file.path()));
    return FileDigest{hash, now};
  }

  std::span<const fs::path> paths_;
  std::uint64_t limit_;
  bool stop_at_failure_;
  const std::atomic<bool>* stop_;
  std::vector<std::optional<SourceFile>> files_;
  std::vector<std::optional<FileError>> failures_;  // the first failed read of each file
  std::vector<std::mutex> failure_mutex_;
};

}  // namespace

std::vector<std::optional<Result<FileDigest, FileError>>> hash_files(std::span<const fs::path> paths,
                                                                     std::uint64_t limit, bool stop_at_failure,
                                                                     const std::atomic<bool>* stop) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  FilesToHash files(paths, limit, stop_at_failure, stop);
  blake3_hash_inputs(files, threads, kFileHashPiece);
  return std::move(files.outcomes);
}

Result<FileDigest, FileError> hash_file(const fs::path& path, std::uint64_t limit) {
  auto outcome = hash_files(std::span(&path, 1), limit);
  return std::move(*outcome.front());
}

FileHashTask::FileHashTask(fs::path path, std::uint64_t limit)
    : done_(run_on_helper([this, path = std::move(path), limit] {
        auto outcome = hash_files(std::span(&path, 1), limit, false, &stop_);
        result_.emplace(std::move(*outcome.front()));
      })) {}

FileHashTask::~FileHashTask() {
  stop_.store(true, std::memory_order_relaxed);
  if (done_.valid()) done_.wait();
}

Result<FileDigest, FileError> FileHashTask::take() {
  if (done_.valid()) done_.get();
  if (!result_) return Unexpected(FileError::read({}, std::make_error_code(std::errc::operation_canceled)));
  return std::move(*std::exchange(result_, std::nullopt));
}

Result<std::string, FileError> file_blake3_hex(const fs::path& path, std::uint64_t limit) {
  VUMO_TRY_ASSIGN(FileDigest digest, hash_file(path, limit));
  return hex_encode_32(digest.blake3);
}

std::string checksum_list_line(std::string_view blake3_hex, std::string_view name) {
  if (name.find_first_of("\\\n") == std::string_view::npos) return fmt::format("{}  {}\n", blake3_hex, name);
  std::string escaped;
  escaped.reserve(name.size() + 8);
  for (const char c : name) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return fmt::format("\\{}  {}\n", blake3_hex, escaped);
}

namespace {

// b3sum's two escapes, \\ and \n; it refuses any other, which is kept here as written.
std::string unescape_listed_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 1 < name.size() && (name[i + 1] == '\\' || name[i + 1] == 'n')) {
      out += name[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace

std::optional<ListedFile> read_checksum_list_line(std::string_view raw) {
  ListedFile out;
  std::string_view line = trim(raw);
  if (line.starts_with('\\')) {
    out.escaped = true;
    line.remove_prefix(1);
  }
  const std::size_t gap = line.find("  ");
  if (gap == std::string_view::npos) return std::nullopt;
  out.hash = std::string(trim(line.substr(0, gap)));
  for (char& c : out.hash)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The name as the line holds it runs to the line's end, white space included: a list written
  // for files whose names begin or end with a space names them so.
  const std::string_view exact = raw.substr(static_cast<std::size_t>(line.data() - raw.data()) + gap + 2);
  const std::string_view name = trim(exact);
  out.name = out.escaped ? unescape_listed_name(name) : std::string(name);
  if (exact.size() != name.size()) out.exact_name = out.escaped ? unescape_listed_name(exact) : std::string(exact);
  return out;
}

namespace {

// The file that a listed name stands for: its last component, beside the list, so that no line
// reaches outside the list's folder. In an escaped name a backslash is part of the name (b3sum
// escapes names as this system spells them, with "/" between folders), and nothing is trimmed
// after unescaping; nor is the name exactly as listed. Control characters are kept: the lookup
// only reads, and a name our own list holds must find its file. Nothing for a name that no file
// can have.
std::optional<fs::path> listed_file_path(const fs::path& folder, std::string_view name, bool escaped, bool exact) {
  const std::size_t cut = escaped ? name.rfind('/') : name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (!escaped && !exact) name = trim(name);
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.empty() || name == "." || name == "..") return folder / "decrypted";
  return folder / std::string(name);
}

// The file a line checks, and the name its report shows: the name exactly as listed when a file
// has it, else the name trimmed, as lists written by hand are read.
std::optional<fs::path> listed_file(const fs::path& folder, ListedFile& listed) {
  if (!listed.exact_name.empty()) {
    auto exact = listed_file_path(folder, listed.exact_name, listed.escaped, true);
    std::error_code ec;
    if (exact && fs::exists(*exact, ec)) {
      listed.name = std::move(listed.exact_name);
      return exact;
    }
  }
  return listed_file_path(folder, listed.name, listed.escaped, false);
}

// Lines hashed side by side at a time: what a batch holds goes before the next, so a list of
// millions of lines costs its text and its report, not the reading state of every file at once.
constexpr std::size_t kVerifyBatch = 4096;

// The lines of a list: LF-separated, a CR before the LF removed.
template <class Visit>
void visit_list_lines(std::string_view text, Visit visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!visit(line)) return;
  }
}

// Checks one batch of lines and adds them to the report, in order.
void check_listed(const fs::path& folder, std::vector<ListedFile>& listed, ChecksumReport& report) {
  // Names that no file can have are missing without a look.
  std::vector<fs::path> files;
  std::vector<std::size_t> file_of(listed.size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i)
    if (auto file = listed_file(folder, listed[i])) {
      file_of[i] = files.size();
      files.push_back(std::move(*file));
    }
  const auto hashes = hash_files(files, 0);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    CheckOutcome outcome = CheckOutcome::Missing;
    if (file_of[i] != listed.size()) {
      const auto& actual = *hashes[file_of[i]];
      if (actual)
        outcome = hex_encode_32(actual->blake3) == listed[i].hash ? CheckOutcome::Ok : CheckOutcome::Changed;
      else if (actual.error().error != std::errc::no_such_file_or_directory)
        outcome = CheckOutcome::Unreadable;
    }
    report.checked.push_back({std::move(listed[i].name), outcome});
    if (outcome == CheckOutcome::Ok)
      ++report.ok;
    else
      ++report.failed;
  }
  listed.clear();
}

}  // namespace

Result<ChecksumsCreated, FileError> checksums_create_text(const std::vector<fs::path>& files,
                                                          const fs::path& output_path) {
  auto hashes = hash_files(files, kFileSizeLimit, true);
  // The first failure in the order of the list is the one reported, as if read one by one; a
  // file left unhashed comes after one that failed.
  std::string text;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!*hashes[i]) return Unexpected(std::move(*hashes[i]).error());
    text += checksum_list_line(hex_encode_32((*hashes[i])->blake3), file_name_of(files[i]));
  }
  VUMO_TRY(write_file(output_path, text));
  return ChecksumsCreated{output_path, files.size()};
}

Result<ChecksumReport, FileError> checksums_verify_text(const fs::path& list_path) {
  VUMO_TRY_ASSIGN(Bytes raw, read_file_capped(list_path));
  const std::string_view text = as_chars(raw);
  if (!utf8_valid(text)) return Unexpected(FileError::damaged("the checksum file isn't text"));
  const fs::path folder = parent_or_dot(list_path);

  // Every line is read first: a line that is not a checksum line ends the check with no report.
  std::optional<FileError> damaged;
  std::size_t lines = 0;
  visit_list_lines(text, [&](std::string_view line) {
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) return true;
    if (!read_checksum_list_line(line)) {
      damaged = FileError::damaged(fmt::format("line `{}` is not `<hash>  <name>`", trimmed));
      return false;
    }
    ++lines;
    return true;
  });
  if (damaged) return Unexpected(std::move(*damaged));

  ChecksumReport report;
  report.checked.reserve(lines);
  std::vector<ListedFile> listed;
  listed.reserve(std::min(lines, kVerifyBatch));
  visit_list_lines(text, [&](std::string_view line) {
    if (trim(line).empty()) return true;
    listed.push_back(*read_checksum_list_line(line));
    if (listed.size() == kVerifyBatch) check_listed(folder, listed, report);
    return true;
  });
  check_listed(folder, listed, report);
  return report;
}

}  // namespace vumo::core
