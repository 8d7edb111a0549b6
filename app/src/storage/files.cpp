/*
 * Reads, writes and moves files so that a crash leaves either the old content or the new, and so
 * that files and folders made here are open to their owner alone. Writing goes through a temporary
 * sibling that is flushed and then renamed over the target. Damaged files are renamed to a free
 * backup name, never over an existing one. System call failures travel as errno values in the
 * generic category, which lets callers compare them with std::errc.
 */
#include "vumo/app/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vumo::app {

namespace fs = std::filesystem;

namespace {

std::error_code last_file_error() { return {errno, std::generic_category()}; }

// Owns one descriptor and closes it on every return path. Error codes are built from errno before
// the destructor runs, so its close cannot disturb them.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Flushes the folder itself, since a rename is durable only once the directory entry is on disk.
// An empty path, the parent of a bare file name, means the current folder.
std::error_code fsync_dir(const fs::path& dir) {
  Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return last_file_error();
  if (::fsync(d.get()) != 0) return last_file_error();
  return {};
}

}  // namespace

std::string io_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Swaps the extension, so "a.x" becomes "a.tmp". Siblings that differ only in extension share this
// name, so their writes must not overlap.
fs::path tmp_path_for(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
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
  // The root is its own parent; without this test the recursion would not end there.
  if (parent != dir) VUMO_TRY(create_private_dirs(parent));
  // EEXIST means that someone else made the folder after the stat above, which is as good as
  // making it here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Unexpected(last_file_error());
  return Ok{};
}

namespace {

std::error_code narrow_open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_file_error();
  // Drops group and other rights but keeps the owner's as they are: 0644 becomes 0600 and 0755
  // becomes 0700.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) return last_file_error();
  return {};
}

}  // namespace

Result<Ok, std::error_code> narrow_to_owner(const fs::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the open
  // from waiting on a FIFO.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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
  // lstat, unlike the stat in create_private_dirs, does not follow a link, so a link to a folder
  // is refused here.
  if (::lstat(folder.c_str(), &st) != 0) return Unexpected(last_file_error());
  if (!S_ISDIR(st.st_mode)) return Unexpected(std::make_error_code(std::errc::not_a_directory));
  return narrow_to_owner(folder);
}

Result<Ok, std::error_code> write_via_tmp(const fs::path& path, std::string_view bytes, const WriteOptions& options) {
  const fs::path parent = path.parent_path();
  if (options.create_parent) VUMO_TRY(create_private_dirs(parent));
  const fs::path tmp = tmp_path_for(path);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return Unexpected(last_file_error());
  // A temporary file left by an earlier run may carry wider rights.
  if (::fchmod(fd.get(), 0600) != 0) return Unexpected(last_file_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(last_file_error());
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return Unexpected(last_file_error());
  // release() comes first so that the destructor does not close the same number twice.
  if (::close(fd.release()) != 0) return Unexpected(last_file_error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Unexpected(last_file_error());
  // An error from here on means that durability is in doubt, although the new content already
  // stands under the final name.
  if (auto ec = fsync_dir(parent)) return Unexpected(ec);
  return Ok{};
}

namespace {

constexpr int kMaxBackups = 1000;

// Renames without replacing: where the file system cannot say "no replace", a hard link (which
// never replaces either) and the removal of the old name.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two codes mean that the call or its flag is unsupported. Others, such as EEXIST, go back
  // to move_aside, which then tries its next name; link reports a taken name with the same code.
  if (errno != EINVAL && errno != ENOSYS) return last_file_error();
  if (::link(from.c_str(), to.c_str()) != 0) return last_file_error();
  if (::unlink(from.c_str()) != 0) return last_file_error();
  return {};
}

}  // namespace

Result<fs::path, std::error_code> move_aside(const fs::path& path) {
  for (int n = 1; n <= kMaxBackups; ++n) {
    fs::path backup = path;
    // The names run ".corrupt", ".corrupt.2", ".corrupt.3" and so on up to ".corrupt.1000".
    backup += n == 1 ? std::string(".corrupt") : ".corrupt." + std::to_string(n);
    const std::error_code ec = rename_no_replace(path, backup);
    if (!ec) {
      // The move has happened; a folder that cannot be flushed does not undo it.
      (void)fsync_dir(path.parent_path());
      return backup;
    }
    if (ec != std::errc::file_exists) return Unexpected(ec);
  }
  return Unexpected(std::make_error_code(std::errc::file_exists));
}

namespace {

Result<std::string, std::error_code> read_whole(const fs::path& path, bool own) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Unexpected(last_file_error());
  if (own) {
    // Rights are narrowed on the open descriptor before reading, so the file narrowed is the very
    // file that is read.
    if (auto ec = narrow_open(fd.get())) return Unexpected(ec);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(last_file_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string, std::error_code> read_file_text(const fs::path& path) { return read_whole(path, false); }

Result<std::string, std::error_code> read_own_file_text(const fs::path& path) { return read_whole(path, true); }

std::uint64_t now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0; the unsigned cast would otherwise turn a negative count into
  // a huge one.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

}  // namespace vumo::app
