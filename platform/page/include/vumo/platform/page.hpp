#pragma once
// The page's files as the program embeds them, and the rules they are served by: the router's
// fallbacks, the media types and the security policy of HTML responses.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vumo::platform {

// One page file as stored in the program: its path ("/index.html") and its bytes as one brotli
// stream.
struct EmbeddedFile {
  std::string_view path;
  std::span<const unsigned char> stored;
};

class AssetTable {
 public:
  // script_hashes: the "'sha256-…'" sources every page may use; page_hashes: the hashes of each
  // HTML page's own inline scripts.
  AssetTable(std::vector<EmbeddedFile> files, std::vector<std::string> script_hashes,
             std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes = {});

  // Exact lookup, decompressed into a fresh buffer on each call.
  std::optional<std::vector<unsigned char>> get(std::string_view path) const;
  // The script hashes an HTML page may use ("'sha256-…'").
  std::vector<std::string> script_hashes_for(std::string_view html_path) const;
  std::span<const EmbeddedFile> entries() const { return files_; }

  struct Resolved {
    std::string path;
    std::vector<unsigned char> bytes;
  };
  // A request path with the fallbacks of the page's router: trailing "/" dropped, "" is
  // "index.html", then path + ".html", path + "/index.html", and the page itself.
  std::optional<Resolved> resolve(std::string_view request_path) const;

 private:
  std::vector<EmbeddedFile> files_;
  std::vector<std::string> script_hashes_;
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes_;
};

// The files built into this program (generated at build time; in the vumo_page_files library).
AssetTable embedded_page_assets();

// The Content-Security-Policy source that admits exactly these script bytes: "'sha256-…'".
std::string script_hash_source(std::span<const unsigned char> script);

std::string_view mime_type_for(std::string_view path);
// The policy's four fixed directives, in order, before any script source is added.
std::span<const std::string_view> fixed_policy_directives();
// The page's security policy, completed with the admitted script hashes. extra_connect is
// added to connect-src (the loopback bridge of the headless runner names its own origin).
std::string content_security_policy(const std::vector<std::string>& script_hashes,
                                    std::string_view extra_connect = {});

}  // namespace vumo::platform
