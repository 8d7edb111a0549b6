/*
 * Works out which node build fits this platform, its download URL, and where the node's program,
 * log and data sit under the data folder. The platform comes from preprocessor tests, so it is
 * fixed when the code is compiled and compared with a table built on each call. The path functions
 * only join names, except the installed check, which looks at the disk.
 */
#include <sys/stat.h>

#include "vumo/app/node_setup/node_setup.hpp"

namespace vumo::app {
namespace {

// A row with no digest configured still appears in the table, marked with kUnknownDigest.
std::string digest_or_unknown(std::string_view configured) {
  return configured.empty() ? std::string(kUnknownDigest) : std::string(configured);
}

}  // namespace

std::vector<NodeRelease> node_releases() {
  const std::string base = VUMO_NODE_RELEASE_BASE;
  return {
      {"macos", "aarch64", "aarch64-apple-darwin", digest_or_unknown(VUMO_NODE_SHA256_AARCH64_APPLE_DARWIN), base},
      {"macos", "x86_64", "x86_64-apple-darwin", digest_or_unknown(VUMO_NODE_SHA256_X86_64_APPLE_DARWIN), base},
      {"linux", "x86_64", "x86_64-unknown-linux-gnu", digest_or_unknown(VUMO_NODE_SHA256_X86_64_UNKNOWN_LINUX_GNU),
       base},
      {"windows", "x86_64", "x86_64-pc-windows-gnu.exe", digest_or_unknown(VUMO_NODE_SHA256_X86_64_PC_WINDOWS_GNU),
       base},
  };
}

std::string_view build_os_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view build_arch_name() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#else
  return "unknown";
#endif
}

// Gives nullopt for a platform without a row, such as linux on aarch64, and also for a matching
// row whose base is empty, since no URL can be built from it.
std::optional<NodeRelease> release_for_platform() {
  for (auto& row : node_releases())
    if (row.os == build_os_name() && row.arch == build_arch_name()) {
      if (row.base.empty()) return std::nullopt;
      return row;
    }
  return std::nullopt;
}

// Trailing slashes are dropped first, so a base of "x//" still gives "x/v" and not "x///v" before
// the version.
std::string node_asset_url(const NodeRelease& release) {
  std::string_view base = release.base;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += "/v";
  url += kNodeVersion;
  url += "/bitnames-";
  url += kNodeVersion;
  url += "-";
  url += release.target;
  return url;
}

std::filesystem::path node_binary_path(const std::filesystem::path& data_dir) {
  return data_dir / "node" / "bitnames.exe";
}

std::filesystem::path node_part_path(const std::filesystem::path& data_dir) {
  // The extension is swapped in the same folder: bitnames.exe becomes bitnames.part.
  return std::filesystem::path(node_binary_path(data_dir)).replace_extension("part");
}

std::filesystem::path node_log_path(const std::filesystem::path& data_dir) { return data_dir / "node" / "node.log"; }

std::filesystem::path node_data_path(const std::filesystem::path& data_dir) { return data_dir / "node" / "data"; }

std::optional<std::filesystem::path> installed_node_path(const std::filesystem::path& data_dir) {
  auto path = node_binary_path(data_dir);
  struct stat st {};
  // stat follows links, so a link to a file counts as installed, while a dangling link or a folder
  // does not.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return path;
}

}  // namespace vumo::app
