// Putting a proved download in place: the part file is made afresh (never through a link
// planted in its place), written whole and flushed while only the owner can read it, given the
// owner's execute right once it holds the proved bytes, and renamed over the program, so a
// program file is either the old build or the new one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vumo/app/files.hpp"
#include "vumo/app/node_setup.hpp"

namespace vumo::app {
namespace {

std::error_code last_install_error() { return {errno, std::generic_category()}; }

Result<Ok, std::error_code> write_program(const std::filesystem::path& part, std::string_view bytes) {
  // A leftover part file, or a link standing in its place, goes first; the new one is made
  // exclusively, so nothing but a file of our own is ever written.
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return Unexpected(last_install_error());
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(last_install_error());
  auto fail = [fd] {
    const auto ec = last_install_error();
    ::close(fd);
    return Unexpected(ec);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail();
  if (::fchmod(fd, 0700) != 0) return fail();
  if (::close(fd) != 0) return Unexpected(last_install_error());
  return Ok{};
}

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

NodeSetupError write_failed(std::error_code ec) { return {NodeSetupError::WriteFailed{ec}}; }

}  // namespace

Result<Ok, NodeSetupError> install_node(const std::filesystem::path& data_dir, const NodeRelease& release,
                                        const DownloadLimits& limits, const DownloadProgress& progress) {
  auto body = download_to_memory(node_asset_url(release), limits, progress);
  if (!body) return Unexpected(NodeSetupError{NodeSetupError::DownloadFailed{std::move(body).error()}});
  const std::string got = sha256_hex(*body);
  if (!digests_match(release.sha256, got))
    return Unexpected(NodeSetupError{NodeSetupError::WrongBuild{release.sha256, got}});

  const auto program = node_binary_path(data_dir);
  const auto part = node_part_path(data_dir);
  if (auto made = make_own_folder(program.parent_path()); !made) return Unexpected(write_failed(made.error()));
  if (auto written = write_program(part, *body); !written) return Unexpected(write_failed(written.error()));
  if (::rename(part.c_str(), program.c_str()) != 0) return Unexpected(write_failed(last_install_error()));
  sync_folder(program.parent_path());
  return Ok{};
}

}  // namespace vumo::app
