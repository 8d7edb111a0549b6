#pragma once
// The loopback HTTP server of the fake node.

#include <cstdint>
#include <functional>
#include <string>

#include "fake_node.hpp"

namespace vumo::fake {

// Serves `node` on address:port (port 0: the system chooses) until SIGTERM or SIGINT;
// `on_bound` gets the bound port once listening. Returns a process exit code.
int serve(FakeNode& node, const std::string& address, std::uint16_t port,
          const std::function<bool(std::uint16_t)>& on_bound);

}  // namespace vumo::fake
