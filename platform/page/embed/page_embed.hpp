#pragma once
// Build-time side of the embedded page: checks the built page folder, compresses each file into
// one brotli stream and writes the source of embedded_page_assets().

#include <filesystem>
#include <string>
#include <vector>

#include "vumo/core/result.hpp"

namespace vumo::platform::embed {

// One brotli stream, window of 22 bits, at the highest quality.
std::vector<unsigned char> brotli_compress(const std::vector<unsigned char>& bytes);

struct PageFile {
  std::string path;  // "/index.html"
  std::vector<unsigned char> bytes;
};

// The built page: exactly "/index.html", "/favicon.svg", one "/assets/index-<8>.css" and one
// "/assets/index-<8>.js"; anything missing or more is an error naming it.
Result<std::vector<PageFile>, std::string> read_page_folder(const std::filesystem::path& dir);

// The C++ source of embedded_page_assets() for these files, with the script's hash source.
std::string asset_table_source(const std::vector<PageFile>& files);

}  // namespace vumo::platform::embed
