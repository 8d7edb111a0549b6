/*
 * Declares the helpers that turn numeric socket addresses into text and back, and that list the
 * machine's network interfaces.
 */
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/platform/p2p.hpp"

namespace vumo::p2p::detail {

// "1.2.3.4:5" or "[::1]:5", numeric only.
std::optional<sockaddr_storage> parse_socket_address(std::string_view text);
std::string socket_address_text(const sockaddr* sa);
std::vector<NetworkInterface> system_interfaces();

}  // namespace vumo::p2p::detail
