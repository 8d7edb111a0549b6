// bitnames-fake: a loopback stand-in for the BitNames node, for tests.
//   bitnames-fake --listen 127.0.0.1:0 --port-file FILE
// Writes the bound port to FILE (whole, through a temporary file) and serves until SIGTERM.
//   bitnames-fake --headless … --rpc-addr=127.0.0.1:PORT …
// plays the node program (see fake_node.hpp).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fake_node.hpp"
#include "server.hpp"

namespace {

// Turns the command line into one node and one listening address, then runs serve until it returns
// and passes its result on as the exit status. The node lives on main's stack, so the callback may
// refer to it for as long as serve runs. The node mode branches off before any option is read,
// since it has a command line of its own.
int usage() {
  std::fprintf(stderr, "usage: bitnames-fake --listen ADDRESS:PORT [--port-file FILE]\n");
  return 2;
}

bool write_port_file(const std::string& path, std::uint16_t port) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port;
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  // The stream is closed by now, so a reader waiting for the path finds the complete number, not a
  // half-written file.
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--headless") return vumo::fake::run_as_node(argc, argv);
  std::string listen = "127.0.0.1:0";
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--listen" && i + 1 < argc)
      listen = argv[++i];
    else if (arg == "--port-file" && i + 1 < argc)
      port_file = argv[++i];
    else
      return usage();
  }
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usage();
  std::string address = listen.substr(0, colon);
  // An IPv6 address comes in brackets: "[::1]:8080" is cut at its last colon, and "[::1]" becomes
  // "::1" here.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  char* end = nullptr;
  const unsigned long port = std::strtoul(listen.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port > 65535) return usage();

  vumo::fake::FakeNode node;
  return vumo::fake::serve(node, address, static_cast<std::uint16_t>(port), [&](std::uint16_t bound) {
    // With port 0 the real port is known only now.
    node.listen_address = address + ":" + std::to_string(bound);
    if (port_file.empty()) {
      std::printf("%u\n", bound);
      std::fflush(stdout);
      return true;
    }
    if (!write_port_file(port_file, bound)) {
      std::fprintf(stderr, "bitnames-fake: cannot write %s\n", port_file.c_str());
      return false;
    }
    return true;
  });
}
