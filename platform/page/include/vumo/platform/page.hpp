#pragma once
// The page's files as the program embeds them, and the rules they are served by: the router's
// fallbacks, the media types and the security policy of HTML responses.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::platform {

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::span<const unsigned char> bytes;
};

class AssetTable {
 public:
  // page_script: the path of the page's script, admitted by its hash in the security policy.
  AssetTable(std::vector<EmbeddedFile> files, std::string_view page_script);

  // Exact lookup.
  std::optional<std::span<const unsigned char>> get(std::string_view path) const;
  // The script hashes an HTML page may use ("'sha256-…'").
  std::vector<std::string> script_hashes_for(std::string_view html_path) const;

  struct Resolved {
    std::string path;
    std::span<const unsigned char> bytes;
  };
  // A request path with the fallbacks of the page's router: trailing "/" dropped, "" is
  // "index.html", then path + ".html", path + "/index.html", and the page itself.
  std::optional<Resolved> resolve(std::string_view request_path) const;

 private:
  std::vector<EmbeddedFile> files_;
  std::vector<std::string> script_hashes_;
};

// The files built into this program (generated at build time; in the vumo_page_files library).
AssetTable embedded_page_assets();

std::string_view mime_type_for(std::string_view path);
// The page's security policy, completed with the admitted script hashes. extra_connect is
// added to connect-src (the loopback bridge of the headless runner names its own origin).
std::string content_security_policy(const std::vector<std::string>& script_hashes,
                                    std::string_view extra_connect = {});

}  // namespace vumo::platform
