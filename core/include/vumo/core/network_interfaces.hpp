#pragma once
// The machine's network interfaces, and the addresses under which others reach a socket bound on
// them: shared by the direct-message endpoint and the hub the application runs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::core {

struct NetworkInterface {
  std::string name;
  std::string ip;  // numeric text, IPv4 or IPv6
  bool up = true;
  bool loopback = false;
};

// For a socket bound to `bound_ip` (numeric, without brackets) and `port`: the bound address
// itself when it is specific; for a wildcard, the addresses of interfaces that are up in that
// family, without link-local ones, loopback ones only when nothing else is left. "1.2.3.4:5" or
// "[2001:db8::1]:5", each once, in the interfaces' order.
std::vector<std::string> reachable_addresses(const std::vector<NetworkInterface>& interfaces,
                                             std::string_view bound_ip, std::uint16_t port);

// True for 127.0.0.0/8 and ::1.
bool is_loopback_text(std::string_view ip);

std::vector<NetworkInterface> system_network_interfaces();

}  // namespace vumo::core
