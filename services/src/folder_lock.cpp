#include "vumo/services/folder_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vumo/core/blake3.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {

namespace fs = std::filesystem;

constexpr std::string_view kFolderLockTarget = "vumo_lib::storage";

std::string FolderLockError::display() const {
  if (kind == Kind::Held) return "another Vumo is using " + folder.string();
  return "cannot lock " + folder.string() + ": " + io_text(io);
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_fd_(std::exchange(other.path_fd_, -1)),
      folder_(std::move(other.folder_)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    if (path_fd_ >= 0) ::close(path_fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_fd_ = std::exchange(other.path_fd_, -1);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

// Closing the descriptors releases the locks.
FolderLock::~FolderLock() {
  if (path_fd_ >= 0) ::close(path_fd_);
  if (fd_ < 0) return;
  if (watched_data_folder() == folder_) unwatch_data_folder();
  ::close(fd_);
}

namespace {

// A name in the abstract socket namespace, bound while held: the kernel frees it when the
// process ends however it ends, and no file of it can be removed. Keyed by the user and by the
// folder's canonical path (hashed, as a path may be longer than a socket name), so every spelling
// of one path meets the same name.
Result<std::string, std::error_code> folder_path_name(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return Unexpected(ec);
  // BLAKE3 rather than OpenSSL's HMAC: this runs before anything else needs OpenSSL, whose
  // start (its configuration read) took longer than the rest of the lock.
  const core::Hash32 key = core::blake3_hash("vumo data folder\n" + canonical.native());
  return "vumo-data/" + std::to_string(::getuid()) + "/" + core::hex_encode_32(key);
}

// The inodes of the sockets bound to the abstract `name`, from the kernel's list; nothing when
// the list cannot be read.
std::optional<std::vector<std::string>> sockets_bound_to(const std::string& name) {
  std::ifstream in("/proc/net/unix");
  if (!in) return std::nullopt;
  std::vector<std::string> inodes;
  // Num RefCount Protocol Flags Type St Inode Path
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, st, inode, path;
    if (fields >> num >> refs >> protocol >> flags >> type >> st >> inode >> path && path == "@" + name)
      inodes.push_back(inode);
  }
  return inodes;
}

// Whether one of this user's processes holds one of the `inodes`: the only descriptor tables a
// process may read besides its own are its user's (or, for root, everyone's, so the owner of
// each process is checked too).
bool held_by_this_user(const std::vector<std::string>& inodes) {
  const uid_t me = ::getuid();
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(process.path().c_str(), &st) != 0 || st.st_uid != me) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      for (const auto& inode : inodes)
        if (!link_ec && target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

// The name for `folder`, bound; -1 when another user's program has bound it (any local user can
// bind any name, so a name alone would let them stop this user's Vumo from starting): then only
// the folder's own lock file guards it. address_in_use when one of this user's programs holds it.
Result<int, std::error_code> hold_folder_path(const fs::path& folder) {
  VUMO_TRY_ASSIGN(const std::string name, folder_path_name(folder));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  static_assert(sizeof(address.sun_path) >= 1 + 10 + 10 + 1 + 64, "the longest name fits");
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] stays 0: abstract
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(std::error_code(errno, std::generic_category()));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) {
      // Unless the holder is shown to be someone else's, it is taken as one of ours.
      const auto inodes = sockets_bound_to(name);
      if (inodes && !inodes->empty() && !held_by_this_user(*inodes)) {
        log_warn(kFolderLockTarget, "another user's program holds the name of this data folder",
                 {{"folder", folder.string()}});
        return -1;
      }
    }
    return Unexpected(std::error_code(err, std::generic_category()));
  }
  return fd;
}

}  // namespace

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
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Unexpected(FolderLockError{FolderLockError::Kind::Held, folder, {}});
    return io_error(err);
  }
  return FolderLock(fd, folder);
}

Result<FolderLock, FolderLockError> lock_data_dir(const fs::path& data_dir) {
  if (auto made = make_own_folder(data_dir); !made)
    return Unexpected(FolderLockError{FolderLockError::Kind::Io, data_dir, made.error()});
  // The path first: a lock that fails here must not end the watch of one this process holds.
  auto path_held = hold_folder_path(data_dir);
  if (!path_held) {
    if (path_held.error() == std::errc::address_in_use)
      return Unexpected(FolderLockError{FolderLockError::Kind::Held, data_dir, {}});
    return Unexpected(FolderLockError{FolderLockError::Kind::Io, data_dir, path_held.error()});
  }
  auto locked = lock_folder(data_dir, kInstanceLockName);
  if (!locked) {
    if (*path_held >= 0) ::close(*path_held);
    return locked;
  }
  locked->path_fd_ = *path_held;
  watch_data_folder(data_dir, locked->fd_, data_dir / kInstanceLockName);
  return locked;
}

}  // namespace vumo::app
