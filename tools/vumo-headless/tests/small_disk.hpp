#pragma once
// A small file system of the test's own, to fill: a tmpfs of a given size mounted on a fresh
// folder and removed again at the end. Mounting needs the right to (root, as the tests run
// here); where it is missing the test process first moves into a user and mount namespace of
// its own, where it has it. Children started afterwards share the namespace. A machine that
// allows neither skips the tests that need a full disk.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vumo::headless::testing {

namespace detail {
inline bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}
// A namespace where this process may mount; only while it has no other threads.
inline bool enter_mount_namespace() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  write_proc("/proc/self/setgroups", "deny");
  return write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}
}  // namespace detail

class SmallDisk {
 public:
  // A tmpfs of `kib` KiB on `folder` (made when missing).
  SmallDisk(const std::filesystem::path& folder, std::size_t kib) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::strerror(errno);
      if (!detail::enter_mount_namespace() ||
          ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return folder_; }

  // Takes all free space but `keep` bytes with a file of its own; returns that file's path.
  std::filesystem::path fill(std::size_t keep = 0) const {
    const std::filesystem::path filler = folder_ / "filler";
    std::ofstream out(filler, std::ios::binary | std::ios::trunc);
    const std::string block(4096, 'f');
    while (out.write(block.data(), block.size())) out.flush();
    out.close();
    const auto size = std::filesystem::file_size(filler);
    if (keep > 0) std::filesystem::resize_file(filler, size > keep ? size - keep : 0);
    return filler;
  }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string error_;
};

#define VUMO_SMALL_DISK_OR_SKIP(disk) \
  if (!(disk).mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << (disk).error()

}  // namespace vumo::headless::testing
