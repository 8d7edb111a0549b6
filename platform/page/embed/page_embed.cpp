#include "page_embed.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>

#include <fmt/format.h>

#include "vumo/platform/page.hpp"

namespace vumo::platform::embed {

std::vector<unsigned char> brotli_compress(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(), &size,
                             out.data())) {
    return {};
  }
  out.resize(size);
  return out;
}

Result<std::vector<PageFile>, std::string> read_page_folder(const std::filesystem::path& dir) {
  static const std::regex asset(R"(/assets/index-[A-Za-z0-9_-]{8}\.(js|css))");
  std::error_code ec;
  std::vector<PageFile> files;
  int scripts = 0, styles = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory()) continue;
    const std::string path = "/" + std::filesystem::relative(it->path(), dir).generic_string();
    std::smatch m;
    if (std::regex_match(path, m, asset)) {
      (m[1] == "js" ? scripts : styles)++;
    } else if (path != "/index.html" && path != "/favicon.svg") {
      return Unexpected(fmt::format("the page build holds {}, which is not one of its four files", path));
    }
    std::ifstream in(it->path(), std::ios::binary);
    PageFile file{path, std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {})};
    if (!in.good() && !in.eof()) return Unexpected(fmt::format("cannot read {}", it->path().string()));
    files.push_back(std::move(file));
  }
  if (ec) return Unexpected(fmt::format("cannot read the page build {}: {}", dir.string(), ec.message()));
  const auto has = [&](std::string_view p) {
    return std::any_of(files.begin(), files.end(), [&](const PageFile& f) { return f.path == p; });
  };
  if (!has("/index.html") || !has("/favicon.svg") || scripts != 1 || styles != 1) {
    return Unexpected(fmt::format("the page build in {} needs index.html, favicon.svg, one script and one stylesheet",
                                  dir.string()));
  }
  std::sort(files.begin(), files.end(), [](const PageFile& a, const PageFile& b) { return a.path < b.path; });
  return files;
}

std::string asset_table_source(const std::vector<PageFile>& files) {
  std::string out = "// Generated from the page build; do not edit.\n#include \"vumo/platform/page.hpp\"\n\nnamespace {\n";
  std::string entries, script_hash;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto stored = brotli_compress(files[i].bytes);
    out += fmt::format("const unsigned char file_{}[] = {{", i);
    for (std::size_t b = 0; b < stored.size(); ++b) {
      if (b % 24 == 0) out += "\n";
      out += fmt::format("{},", stored[b]);
    }
    out += "};\n";
    entries += fmt::format("      {{\"{}\", std::span<const unsigned char>(file_{}, sizeof file_{})}},\n", files[i].path, i, i);
    if (files[i].path.ends_with(".js")) script_hash = script_hash_source(files[i].bytes);
  }
  out += "}  // namespace\n\nnamespace vumo::platform {\n\nAssetTable embedded_page_assets() {\n";
  // The page has no inline scripts: its own entry in the per-page map is empty.
  out += fmt::format("  return AssetTable({{\n{}  }},\n                    {{\"{}\"}},\n                    {{{{\"/index.html\", {{}}}}}});\n",
                     entries, script_hash);
  out += "}\n\n}  // namespace vumo::platform\n";
  return out;
}

}  // namespace vumo::platform::embed
