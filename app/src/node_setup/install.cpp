// Putting a proved download in place: the part file is made afresh (never through a link
// planted in its place), written whole and flushed while only the owner can read it, given the
// owner's execute right once it holds the proved bytes, and renamed over the program, so a
// program file is either the old build or the new one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vumo/app/node_setup/node_setup.hpp"
#include "vumo/core/unique_fd.hpp"
#include "vumo/services/files.hpp"

namespace vumo::app {
namespace {

std::error_code last_install_error() { return {errno, std::generic_category()}; }

Result<Ok, std::error_code> write_program(const std::filesystem::path& part, std::string_view bytes) {
  // A leftover part file, or a link standing in its place, goes first; the new one is made
  // exclusively, so nothing but a file of our own is ever written.
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return Unexpected(last_install_error());
  core::UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Unexpected(last_install_error());
  if (auto ec = write_all_flushed(fd.get(), bytes)) return Unexpected(ec);
  if (::fchmod(fd.get(), 0700) != 0) return Unexpected(last_install_error());
  if (fd.close_checked() != 0) return Unexpected(last_install_error());
  return Ok{};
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
  // The new program is in place; a folder that cannot be flushed does not undo that.
  (void)flush_folder(program.parent_path());
  return Ok{};
}

}  // namespace vumo::app
