// vumo-embed-page DIST OUT.cpp: the built page folder as the program's embedded asset table.

#include <cstdio>
#include <fstream>

#include "page_embed.hpp"

// Reads the folder, renders it as C++ source and replaces OUT.cpp, stopping at the first failure
// with exit code 2 for wrong usage and 1 for a read or write error.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vumo-embed-page PAGE_DIR OUT.cpp\n");
    return 2;
  }
  auto files = vumo::platform::embed::read_page_folder(argv[1]);
  if (!files) {
    std::fprintf(stderr, "vumo-embed-page: %s\n", files.error().c_str());
    return 1;
  }
  const std::string source = vumo::platform::embed::asset_table_source(*files);
  // The text goes to a sibling name first, so a run interrupted while writing leaves the former
  // OUT.cpp in place.
  const std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << source;
    if (!out.good()) {
      std::fprintf(stderr, "vumo-embed-page: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "vumo-embed-page: cannot replace %s\n", argv[2]);
    return 1;
  }
  return 0;
}
