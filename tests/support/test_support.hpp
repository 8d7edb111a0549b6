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
// How often `what` stands in `text` (overlapping ones counted).
inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
// A TCP socket listening on 127.0.0.1 at a port the system chose (written to `port`), or -1.
int listen_loopback(int backlog, std::uint16_t& port);

std::string hex(const std::string& bytes);
std::string unhex(const std::string& hex);

}  // namespace vumo::test
