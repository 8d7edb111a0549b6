#pragma once
// What the fuzz targets share: a check that aborts (the fuzzer keeps the input that made it), and
// the writing of a target's seed corpus. Started with VUMO_FUZZ_WRITE_SEEDS=DIR, a target writes the
// instances it makes with the program's own writers to DIR (one file each) and ends; the committed
// corpora under */fuzz/corpus/ were made so.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

struct Seed {
  std::string name;
  std::string bytes;
};

// Call from LLVMFuzzerInitialize: writes the seeds when asked to, and ends the process then.
inline void write_seeds_when_asked(const std::function<std::vector<Seed>()>& make) {
  const char* dir = std::getenv("VUMO_FUZZ_WRITE_SEEDS");
  if (!dir || !*dir) return;
  std::filesystem::create_directories(dir);
  for (const auto& seed : make()) {
    std::ofstream out(std::filesystem::path(dir) / seed.name, std::ios::binary | std::ios::trunc);
    out.write(seed.bytes.data(), static_cast<std::streamsize>(seed.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write the seed %s\n", seed.name.c_str());
      std::exit(1);
    }
  }
  std::exit(0);
}

}  // namespace vumo::fuzz
