/*
 * Makes sure that one holder at a time uses a folder, by means of an exclusive flock on a file
 * inside it. The lock lives as long as the descriptor inside FolderLock, which moves from owner to
 * owner and is closed by the last. For the data folder, the lock is also registered with a watch,
 * which the destructor ends before it closes the descriptor.
 */
#include "vumo/app/folder_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "vumo/app/files.hpp"

namespace vumo::app {

namespace fs = std::filesystem;

std::string FolderLockError::display() const {
  if (kind == Kind::Held) return "another Vumo is using " + folder.string();
  return "cannot lock " + folder.string() + ": " + io_text(io);
}

// The source is left with -1, so its destructor neither closes the descriptor nor ends the watch.
FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

// Closing the descriptor releases the lock.
FolderLock::~FolderLock() {
  if (fd_ < 0) return;
  if (watched_data_folder() == folder_) unwatch_data_folder();
  ::close(fd_);
}

Result<FolderLock, FolderLockError> lock_folder(const fs::path& folder, std::string_view file_name) {
  const fs::path path = folder / file_name;
  auto io_error = [&](int err) {
    return Unexpected(FolderLockError{FolderLockError::Kind::Io, folder, {err, std::generic_category()}});
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return io_error(errno);
  // One an earlier build made open to others is closed (it holds nothing, but is ours).
  if (struct stat st {}; ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  int rc;
  do {
    // LOCK_NB makes a taken lock fail at once with EWOULDBLOCK, reported below as Held. Since
    // flock belongs to the open file, a second call in this same process is refused too.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may change errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Unexpected(FolderLockError{FolderLockError::Kind::Held, folder, {}});
    return io_error(err);
  }
  return FolderLock(fd, folder);
}

Result<FolderLock, FolderLockError> lock_data_dir(const fs::path& data_dir) {
  // lock_folder creates the lock file but not its folder, so the folder has to exist first.
  if (auto made = make_own_folder(data_dir); !made)
    return Unexpected(FolderLockError{FolderLockError::Kind::Io, data_dir, made.error()});
  auto locked = lock_folder(data_dir, kInstanceLockName);
  if (locked) watch_data_folder(data_dir, locked->fd_, data_dir / kInstanceLockName);
  return locked;
}

}  // namespace vumo::app
