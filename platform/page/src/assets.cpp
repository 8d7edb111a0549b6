/*
 * Looks up page files held as brotli streams, decompresses them per request and builds the
 * security policy text for HTML. A request path goes through resolve, which tries its candidates
 * with get; the path it returns can then feed mime_type_for and script_hashes_for, whose hashes
 * content_security_policy appends. The table does not change after construction.
 */
#include <array>
#include <brotli/decode.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "vumo/core/aead.hpp"
#include "vumo/platform/page.hpp"
#include "vumo/services/log.hpp"

namespace vumo::platform {

namespace {

constexpr std::string_view kAssetsLogTarget = "vumo_lib::assets";

// The whole stream is handed over at once, so a decoder asking for more input means it was cut
// short. Each pass refills the 64 KiB chunk: 150000 bytes come out as 65536, 65536 and 18928.
std::optional<std::vector<unsigned char>> decompress(std::span<const unsigned char> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<unsigned char> out;
  const std::uint8_t* next_in = stored.data();
  std::size_t avail_in = stored.size();
  unsigned char chunk[64 * 1024];
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), chunk, next_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that ends early or carries bytes after its end is not the file that was built.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace

// The single quotes belong to the policy syntax. The digest covers the exact bytes, so one changed
// byte in the script stops it matching.
std::string script_hash_source(std::span<const unsigned char> script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(script.data(), script.size(), digest, &len, EVP_sha256(), nullptr);
  return fmt::format("'sha256-{}'", core::base64_encode(core::ByteView(digest, len)));
}

// The entries are views, so the paths and compressed bytes they point to must outlive the table.
AssetTable::AssetTable(std::vector<EmbeddedFile> files, std::vector<std::string> script_hashes,
                       std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes)
    : files_(std::move(files)), script_hashes_(std::move(script_hashes)), page_hashes_(std::move(page_hashes)) {}

// A damaged file gives the same empty result as an unknown path, apart from the log entry, so
// resolve moves on to its next candidate.
std::optional<std::vector<unsigned char>> AssetTable::get(std::string_view path) const {
  for (const auto& f : files_) {
    if (f.path != path) continue;
    auto bytes = decompress(f.stored);
    if (!bytes) app::log_error(kAssetsLogTarget, "embedded page file is not a whole brotli stream", {{"path", std::string(path)}});
    return bytes;
  }
  return std::nullopt;
}

// Pages match on the full path with its leading slash; one without an entry gets just the shared
// hashes.
std::vector<std::string> AssetTable::script_hashes_for(std::string_view html_path) const {
  std::vector<std::string> hashes = script_hashes_;
  for (const auto& [page, own] : page_hashes_) {
    if (page == html_path) hashes.insert(hashes.end(), own.begin(), own.end());
  }
  return hashes;
}

std::optional<AssetTable::Resolved> AssetTable::resolve(std::string_view request_path) const {
  std::string path(request_path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Must precede the front() call below, which is undefined on an empty string.
  if (path.empty()) path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  // "/settings/" tries "/settings", "/settings.html", "/settings/index.html", then "/index.html".
  // Nothing is returned only if that last one fails too.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    if (auto bytes = get(candidates[i])) {
      if (i > 0) {
        app::log_debug(kAssetsLogTarget, "asset not found, serving fallback",
                       {{"path", path}, {"fallback", candidates[i]}});
      }
      // Names the file found rather than the one requested, so a media type derived from it fits
      // the bytes.
      return Resolved{candidates[i], std::move(*bytes)};
    }
  }
  return std::nullopt;
}

// Case-sensitive, and a name without a dot falls through to the generic binary type.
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

namespace {
// Named separately so that content_security_policy can recognise this directive while looping.
constexpr std::string_view kConnectSources = "connect-src ipc: http://ipc.localhost";
constexpr std::array<std::string_view, 4> kPolicyDirectives = {"default-src 'self'", kConnectSources,
                                                               "style-src 'self' 'unsafe-inline'",
                                                               "img-src 'self' data:"};
}  // namespace

std::span<const std::string_view> fixed_policy_directives() { return kPolicyDirectives; }

std::string content_security_policy(const std::vector<std::string>& script_hashes, std::string_view extra_connect) {
  std::string policy;
  for (std::string_view directive : kPolicyDirectives) {
    policy += directive;
    // Extra sources must go in before the "; " that closes the directive.
    if (directive == kConnectSources && !extra_connect.empty()) policy += fmt::format(" {}", extra_connect);
    policy += "; ";
  }
  // Comes last and stays unterminated, so the hashes extend script-src.
  policy += "script-src 'self'";
  for (const auto& h : script_hashes) policy += " " + h;
  return policy;
}

}  // namespace vumo::platform
