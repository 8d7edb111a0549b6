#include "vumo/services/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "vumo/core/aead.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/unique_fd.hpp"

namespace vumo::app {

namespace fs = std::filesystem;

namespace {

std::error_code last_file_error() { return {errno, std::generic_category()}; }


}  // namespace

std::error_code flush_folder(const fs::path& folder) {
  core::UniqueFd d(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return last_file_error();
  if (::fsync(d.get()) != 0) return last_file_error();
  return {};
}

std::error_code write_all_flushed(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_file_error();
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return last_file_error();
  return {};
}

std::error_code rename_flushed(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_file_error();
  return flush_folder(to.parent_path());
}

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string io_text(const std::error_code& ec) {
  if (ec.category() == file_kind_category()) return ec.message();
  if (ec.category() == data_folder_category()) {
    const auto folder = watched_data_folder();
    return "the data folder " + (folder ? folder->string() : std::string()) +
           " was removed or replaced while Vumo was running; nothing more is saved until Vumo is started again";
  }
  std::string text = os_error_text(ec);
  // The one failure most users can mend themselves, said in their words first.
  if (ec.category() == std::generic_category() && (ec.value() == ENOSPC || ec.value() == EDQUOT))
    return "the disk is full: " + text;
  return text;
}

fs::path tmp_path_for(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
}

PreparedFile::PreparedFile(fs::path path, fs::path tmp) : path_(std::move(path)), tmp_(std::move(tmp)) {}
PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : path_(std::move(other.path_)), tmp_(std::exchange(other.tmp_, fs::path())) {}
PreparedFile& PreparedFile::operator=(PreparedFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    tmp_ = std::exchange(other.tmp_, fs::path());
  }
  return *this;
}
PreparedFile::~PreparedFile() { discard(); }

void PreparedFile::discard() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

Result<Ok, std::error_code> PreparedFile::commit() {
  if (tmp_.empty()) return Unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (auto gone = data_folder_gone(path_)) {
    discard();
    return Unexpected(*gone);
  }
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    const auto ec = last_file_error();
    discard();
    return Unexpected(ec);
  }
  tmp_.clear();
  if (auto ec = flush_folder(path_.parent_path())) return Unexpected(ec);
  return Ok{};
}

Result<Ok, std::error_code> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return Ok{};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Unexpected(std::make_error_code(std::errc::not_a_directory));
    return Ok{};
  }
  if (errno != ENOENT) return Unexpected(last_file_error());
  const fs::path parent = dir.parent_path();
  if (parent != dir) VUMO_TRY(create_private_dirs(parent));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Unexpected(last_file_error());
  return Ok{};
}

namespace {

std::error_code narrow_open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_file_error();
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) return last_file_error();
  return {};
}

}  // namespace

Result<Ok, std::error_code> narrow_to_owner(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Ok{};
    return Unexpected(last_file_error());
  }
  if (auto ec = narrow_open(fd.get())) return Unexpected(ec);
  return Ok{};
}

Result<Ok, std::error_code> make_own_folder(const fs::path& folder) {
  VUMO_TRY(create_private_dirs(folder.parent_path()));
  if (::mkdir(folder.c_str(), 0700) == 0) return Ok{};
  if (errno != EEXIST) return Unexpected(last_file_error());
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Unexpected(last_file_error());
  if (!S_ISDIR(st.st_mode)) return Unexpected(std::make_error_code(std::errc::not_a_directory));
  return narrow_to_owner(folder);
}

Result<PreparedFile, std::error_code> prepare_via_tmp(const fs::path& path, std::string_view bytes,
                                                      const WriteOptions& options) {
  if (auto gone = data_folder_gone(path)) return Unexpected(*gone);
  const fs::path parent = path.parent_path();
  if (options.create_parent) VUMO_TRY(create_private_dirs(parent));
  const fs::path tmp = tmp_path_for(path);
  core::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return Unexpected(last_file_error());
  // From here a failure removes what it wrote: it would hold the disk's free space (and a
  // secret's bytes) until the next write of the same file.
  PreparedFile prepared(path, tmp);
  // A temporary file left by an earlier run may carry wider rights.
  if (::fchmod(fd.get(), 0600) != 0) return Unexpected(last_file_error());
  if (auto ec = write_all_flushed(fd.get(), bytes)) return Unexpected(ec);
  if (fd.close_checked() != 0) return Unexpected(last_file_error());
  return prepared;
}

Result<Ok, std::error_code> write_via_tmp(const fs::path& path, std::string_view bytes, const WriteOptions& options) {
  VUMO_TRY_ASSIGN(PreparedFile prepared, prepare_via_tmp(path, bytes, options));
  return prepared.commit();
}

namespace {

constexpr int kUserFileTries = 100;

// A hidden name of the program's own beside the target, free at the moment it is taken.
fs::path hidden_name_beside(const fs::path& target) {
  const fs::path folder = target.parent_path();
  const auto tag = core::random_bytes(8);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".vumo-";
  for (std::uint8_t b : tag) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  name += ".tmp";
  return folder.empty() ? fs::path(name) : folder / name;
}

}  // namespace

Result<Ok, std::error_code> write_user_file(const fs::path& target, std::string_view bytes, unsigned mode) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // First a file with no name at all, so that neither a failure nor a kill leaves anything
  // behind; it gets a name only once it is whole on disk.
  core::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (fd.get() >= 0) {
    if (::fchmod(fd.get(), mode) != 0) return Unexpected(last_file_error());
    if (auto ec = write_all_flushed(fd.get(), bytes)) return Unexpected(ec);
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    for (int attempt = 0; attempt < kUserFileTries; ++attempt) {
      const fs::path hidden = hidden_name_beside(target);
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST) continue;
        break;  // no /proc: named the other way below
      }
      if (::rename(hidden.c_str(), target.c_str()) != 0) {
        const auto ec = last_file_error();
        ::unlink(hidden.c_str());
        return Unexpected(ec);
      }
      if (auto ec = flush_folder(folder)) return Unexpected(ec);
      return Ok{};
    }
    fd.reset();
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return Unexpected(last_file_error());
  }
  // A file system without unnamed files: a hidden name taken exclusively, removed on failure.
  for (int attempt = 0; attempt < kUserFileTries; ++attempt) {
    const fs::path hidden = hidden_name_beside(target);
    core::UniqueFd named(::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (named.get() < 0) {
      if (errno == EEXIST) continue;
      return Unexpected(last_file_error());
    }
    auto fail = [&](std::error_code ec) -> Result<Ok, std::error_code> {
      named.reset();
      ::unlink(hidden.c_str());
      return Unexpected(ec);
    };
    if (::fchmod(named.get(), mode) != 0) return fail(last_file_error());
    if (auto ec = write_all_flushed(named.get(), bytes)) return fail(ec);
    if (named.close_checked() != 0) return fail(last_file_error());
    if (::rename(hidden.c_str(), target.c_str()) != 0) return fail(last_file_error());
    if (auto ec = flush_folder(folder)) return Unexpected(ec);
    return Ok{};
  }
  return Unexpected(std::make_error_code(std::errc::file_exists));
}

// ---- the data folder's watch ----

namespace {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

struct DataFolderWatch {
  fs::path folder;
  FileIdentity folder_id, lock_id;
  fs::path lock_path;
};

std::mutex& watch_mutex() {
  static std::mutex m;
  return m;
}
std::optional<DataFolderWatch>& watch_slot() {
  static std::optional<DataFolderWatch> w;
  return w;
}

std::optional<FileIdentity> identity_at(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

bool inside(const fs::path& folder, const fs::path& path) {
  const auto f = folder.lexically_normal();
  const auto p = path.lexically_normal();
  auto fi = f.begin();
  auto pi = p.begin();
  for (; fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *fi != *pi) return false;
  }
  return true;
}

}  // namespace

void watch_data_folder(const fs::path& folder, int lock_fd, const fs::path& lock_path) {
  struct stat lock_st{};
  auto folder_id = identity_at(folder);
  if (!folder_id || ::fstat(lock_fd, &lock_st) != 0) return;
  std::lock_guard lock(watch_mutex());
  watch_slot() = DataFolderWatch{folder, *folder_id, {lock_st.st_dev, lock_st.st_ino}, lock_path};
}

void unwatch_data_folder() {
  std::lock_guard lock(watch_mutex());
  watch_slot().reset();
}

std::optional<std::error_code> data_folder_gone(const fs::path& path) {
  std::optional<DataFolderWatch> watch;
  {
    std::lock_guard lock(watch_mutex());
    watch = watch_slot();
  }
  if (!watch || !inside(watch->folder, path)) return std::nullopt;
  const auto folder_now = identity_at(watch->folder);
  const auto lock_now = identity_at(watch->lock_path);
  const auto same = [](const std::optional<FileIdentity>& a, const FileIdentity& b) {
    return a && a->dev == b.dev && a->ino == b.ino;
  };
  if (same(folder_now, watch->folder_id) && same(lock_now, watch->lock_id)) return std::nullopt;
  return data_folder_gone_error();
}

const std::error_category& data_folder_category() {
  class Category : public std::error_category {
   public:
    const char* name() const noexcept override { return "vumo data folder"; }
    std::string message(int) const override { return "the data folder was removed or replaced while Vumo ran"; }
  };
  static const Category c;
  return c;
}

std::error_code data_folder_gone_error() { return {1, data_folder_category()}; }

std::optional<fs::path> watched_data_folder() {
  std::lock_guard lock(watch_mutex());
  if (!watch_slot()) return std::nullopt;
  return watch_slot()->folder;
}

namespace {

constexpr int kMaxBackups = 1000;

// Renames without replacing: where the file system cannot say "no replace", a hard link (which
// never replaces either) and the removal of the old name.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_file_error();
  if (::link(from.c_str(), to.c_str()) != 0) return last_file_error();
  if (::unlink(from.c_str()) != 0) return last_file_error();
  return {};
}

}  // namespace

Result<fs::path, std::error_code> move_aside(const fs::path& path) {
  for (int n = 1; n <= kMaxBackups; ++n) {
    fs::path backup = path;
    backup += n == 1 ? std::string(".corrupt") : ".corrupt." + std::to_string(n);
    const std::error_code ec = rename_no_replace(path, backup);
    if (!ec) {
      // The move has happened; a folder that cannot be flushed does not undo it.
      (void)flush_folder(path.parent_path());
      return backup;
    }
    if (ec != std::errc::file_exists) return Unexpected(ec);
  }
  return Unexpected(std::make_error_code(std::errc::file_exists));
}

namespace {

// The size of the regular file open at `fd` (an open that failed gives its error); a folder or
// anything else that is not a regular file is refused.
Result<std::uint64_t, std::error_code> regular_file_size(int fd) {
  if (fd < 0) return Unexpected(last_file_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Unexpected(last_file_error());
  if (S_ISDIR(st.st_mode)) return Unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return Unexpected(not_a_regular_file_error());
  return static_cast<std::uint64_t>(st.st_size);
}

// A regular file of at most `limit` bytes, read whole. Opening never waits (a pipe without a
// writer), and anything but a regular file is refused before a byte is read: a device or a pipe
// has no end, and a file larger than its store can ever be written is damage, not data to hold
// in memory. A file of the program's own is narrowed to its owner; one that is a link is read
// where it points and the file there is left as it is.
Result<std::string, std::error_code> read_whole(const fs::path& path, bool own, std::uint64_t limit) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  core::UniqueFd fd(::open(path.c_str(), kFlags | (own ? O_NOFOLLOW : 0)));
  bool through_link = false;
  if (fd.get() < 0 && own && errno == ELOOP) {
    fd = core::UniqueFd(::open(path.c_str(), kFlags));
    through_link = true;
  }
  VUMO_TRY_ASSIGN(const std::uint64_t size, regular_file_size(fd.get()));
  if (size > limit) return Unexpected(std::make_error_code(std::errc::file_too_large));
  if (own && !through_link) {
    if (auto ec = narrow_open(fd.get())) return Unexpected(ec);
  }
  std::string out;
  try {
    out.reserve(static_cast<std::size_t>(size));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Unexpected(last_file_error());
      }
      if (n == 0) break;
      // A file still growing is read no further than its store allows.
      if (out.size() + static_cast<std::size_t>(n) > limit)
        return Unexpected(std::make_error_code(std::errc::file_too_large));
      out.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return Unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  return out;
}

}  // namespace

const std::error_category& file_kind_category() {
  class Category : public std::error_category {
   public:
    const char* name() const noexcept override { return "vumo file kind"; }
    std::string message(int) const override {
      return "not a regular file (a device, a pipe or a socket is never read as one)";
    }
  };
  static const Category c;
  return c;
}

std::error_code not_a_regular_file_error() { return {1, file_kind_category()}; }

Result<std::string, std::error_code> read_file_text(const fs::path& path, std::uint64_t limit) {
  return read_whole(path, false, limit);
}

Result<std::string, std::error_code> read_own_file_text(const fs::path& path, std::uint64_t limit) {
  return read_whole(path, true, limit);
}

Result<std::string, std::error_code> read_file_tail(const fs::path& path, std::uint64_t most, bool* whole) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  VUMO_TRY_ASSIGN(const std::uint64_t size, regular_file_size(fd.get()));
  const std::uint64_t from = size > most ? size - most : 0;
  if (whole) *whole = from == 0;
  std::string out(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(last_file_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace vumo::app
