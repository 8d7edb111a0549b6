// bitnames-fake started as the node program: it shows what it was started with (arguments and
// open descriptors) on its standard output, then serves at --rpc-addr.

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fake_node.hpp"
#include "server.hpp"

namespace vumo::fake {
namespace {

// "N TARGET" for every descriptor open at start, the listing's own left out.
std::vector<std::string> open_descriptors() {
  std::vector<std::string> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::string(name);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    out.push_back(std::string(name) + " " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"));
  }
  closedir(dir);
  return out;
}

}  // namespace

int run_as_node(int argc, char** argv) {
  const std::vector<std::string> descriptors = open_descriptors();
  std::string rpc_addr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::printf("%s\n", argv[i]);
    if (arg.starts_with("--rpc-addr=")) rpc_addr = std::string(arg.substr(11));
  }
  for (const auto& d : descriptors) std::printf("fd %s\n", d.c_str());
  std::fflush(stdout);
  const auto colon = rpc_addr.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "bitnames-fake: no --rpc-addr\n");
    return 2;
  }
  const unsigned long port = std::strtoul(rpc_addr.c_str() + colon + 1, nullptr, 10);
  FakeNode node;
  return serve(node, rpc_addr.substr(0, colon), static_cast<std::uint16_t>(port), [](std::uint16_t) { return true; });
}

}  // namespace vumo::fake
