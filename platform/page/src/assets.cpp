#include <openssl/evp.h>

#include <fmt/format.h>

#include "vumo/app/log.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/platform/page.hpp"

namespace vumo::platform {

namespace {

constexpr std::string_view kTarget = "vumo_lib::assets";

std::string sha256_source(std::span<const unsigned char> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return fmt::format("'sha256-{}'", core::base64_encode(core::ByteView(digest, len)));
}

}  // namespace

AssetTable::AssetTable(std::vector<EmbeddedFile> files, std::string_view page_script) : files_(std::move(files)) {
  if (auto script = get(page_script)) script_hashes_.push_back(sha256_source(*script));
}

std::optional<std::span<const unsigned char>> AssetTable::get(std::string_view path) const {
  for (const auto& f : files_) {
    if (f.path == path) return f.bytes;
  }
  return std::nullopt;
}

std::vector<std::string> AssetTable::script_hashes_for(std::string_view html_path) const {
  // The page has no inline scripts, so every HTML file gets the page script's hash only.
  (void)html_path;
  return script_hashes_;
}

std::optional<AssetTable::Resolved> AssetTable::resolve(std::string_view request_path) const {
  std::string path(request_path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    if (auto bytes = get(candidates[i])) {
      if (i > 0) {
        app::log_debug(kTarget, "asset not found, serving fallback",
                       {{"path", path}, {"fallback", candidates[i]}});
      }
      return Resolved{candidates[i], *bytes};
    }
  }
  return std::nullopt;
}

std::string_view mime_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

std::string content_security_policy(const std::vector<std::string>& script_hashes, std::string_view extra_connect) {
  std::string script_src = "script-src 'self'";
  for (const auto& h : script_hashes) script_src += " " + h;
  std::string connect_src = "connect-src ipc: http://ipc.localhost";
  if (!extra_connect.empty()) connect_src += fmt::format(" {}", extra_connect);
  return fmt::format("default-src 'self'; {}; style-src 'self' 'unsafe-inline'; img-src 'self' data:; {}", connect_src,
                     script_src);
}

}  // namespace vumo::platform
