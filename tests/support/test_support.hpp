#pragma once
// Helpers for tests: published vector files and temporary folders.

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace vumo::test {

// The folder of published test vectors (VUMO_VECTORS_DIR).
std::filesystem::path vectors_dir();
std::string read_file(const std::filesystem::path& path);
nlohmann::json read_vector_json(const std::string& relative);

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TCP connection to 127.0.0.1:port, or -1 (errno says why).
int connect_loopback(std::uint16_t port);

std::string hex(const std::string& bytes);
std::string unhex(const std::string& hex);

}  // namespace vumo::test
