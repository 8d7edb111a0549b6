#pragma once
// One program at a time per folder: an exclusive lock on a file inside it, held while the program
// runs. Two programs that each keep a folder's stores in memory and rewrite them whole would
// otherwise erase each other's changes.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "vumo/core/result.hpp"

namespace vumo::app {

// The lock file of Vumo's data folder.
inline constexpr std::string_view kInstanceLockName = "instance.lock";

struct FolderLockError {
  enum class Kind { Held, Io };
  Kind kind = Kind::Io;
  std::filesystem::path folder;
  std::error_code io;  // Io only

  bool held() const { return kind == Kind::Held; }
  // "another Vumo is using {folder}" or "cannot lock {folder}: {error}"; a program of another
  // name words Held itself from `folder`.
  std::string display() const;
};

// Holds the lock until destroyed; the descriptors are not passed to child processes.
class FolderLock {
 public:
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend Result<FolderLock, FolderLockError> lock_folder(const std::filesystem::path&, std::string_view);
  friend Result<FolderLock, FolderLockError> lock_data_dir(const std::filesystem::path&);
  FolderLock(int fd, std::filesystem::path folder) : fd_(fd), folder_(std::move(folder)) {}
  int fd_ = -1;
  int path_fd_ = -1;  // lock_data_dir's hold on the folder's path, see there
  std::filesystem::path folder_;
};

// Takes the lock on `file_name` inside `folder` (created with mode 0600 when missing) without
// waiting; Held when another process holds it. The folder itself must exist.
Result<FolderLock, FolderLockError> lock_folder(const std::filesystem::path& folder, std::string_view file_name);

// Vumo's data folder: created when missing, then locked with kInstanceLockName and by its path.
// The file's lock goes with the folder when the folder is removed; the path's lock is held
// outside it, so a folder removed and made again under the same path is still Held.
Result<FolderLock, FolderLockError> lock_data_dir(const std::filesystem::path& data_dir);

}  // namespace vumo::app
