#pragma once
// The managed node's release, download, digest and install: one pinned build of the node per
// platform, fetched over https, proved against the digest this program was built with and put
// under the data directory as "node/bitnames.exe".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/app/node_setup/node_setup_error.hpp"
#include "vumo/core/result.hpp"

namespace vumo::app {

inline constexpr std::string_view kNodeVersion = "0.17.2";

// One published build. `base` is where the releases lie; empty means this build knows none.
struct NodeRelease {
  std::string os;
  std::string arch;
  std::string target;
  std::string sha256;
  std::string base;
  bool operator==(const NodeRelease&) const = default;
};

// Stands for a digest this build was not given: it is no hexadecimal digest, so nothing matches it.
inline constexpr std::string_view kUnknownDigest = "unknown";

// The four rows, with the digests and the base location this build was configured with.
std::vector<NodeRelease> node_releases();
// The names of the platform this program was built for ("linux", "x86_64").
std::string_view build_os_name();
std::string_view build_arch_name();
// The row of this platform; none when no row matches or the build knows no base location.
std::optional<NodeRelease> release_for_platform();

// base + "/v" + version + "/bitnames-" + version + "-" + target.
std::string node_asset_url(const NodeRelease& release);

std::filesystem::path node_binary_path(const std::filesystem::path& data_dir);
std::filesystem::path node_part_path(const std::filesystem::path& data_dir);
std::filesystem::path node_log_path(const std::filesystem::path& data_dir);
std::filesystem::path node_data_path(const std::filesystem::path& data_dir);
// node_binary_path when it names an existing file that is not a directory (links followed).
std::optional<std::filesystem::path> installed_node_path(const std::filesystem::path& data_dir);

// SHA-256 as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
// The digest of a whole file, read in pieces; the I/O error when it cannot be read.
Result<std::string, std::error_code> file_sha256_hex(const std::filesystem::path& path);
// Same length and the same characters, ASCII case ignored.
bool digests_match(std::string_view expected, std::string_view got);

struct DownloadLimits {
  std::uint64_t max_bytes = 256ull << 20;
  std::chrono::seconds stall{60};
  long max_redirects = 5;
  // Plain http to a loopback address; only the test program's own override turns it on.
  bool allow_loopback_http = false;
};

// Bytes so far and the stated total, at most once per MiB and once at a stated end.
using DownloadProgress = std::function<void(std::uint64_t so_far, std::optional<std::uint64_t> total)>;

// GET of the whole body into memory; the error is the text the install's Download failure carries.
Result<std::string, std::string> download_to_memory(const std::string& url, const DownloadLimits& limits,
                                                    const DownloadProgress& progress);

// Download, digest, then the part file (mode 0700, flushed) renamed onto node_binary_path.
// Nothing is written unless the digest matches.
Result<Ok, NodeSetupError> install_node(const std::filesystem::path& data_dir, const NodeRelease& release,
                                        const DownloadLimits& limits, const DownloadProgress& progress);

}  // namespace vumo::app
