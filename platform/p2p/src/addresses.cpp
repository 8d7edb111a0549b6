/*
 * Turns keys and IP addresses into text, and address text back into socket addresses. An
 * endpoint's id is derived from its seed and printed as hex. Addresses pass through the small Ip
 * holder in both directions. Parsing is strict and numeric, with no name lookup, and a failed
 * parse comes back as an empty optional.
 */
#include "addresses.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vumo::p2p {

std::string endpoint_id_hex(const EndpointId& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : id) {
    // The high four bits come first: the byte 0xaf gives the digits 10 and 15, so "af".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

EndpointId endpoint_id_of(const Seed& seed) {
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  EndpointId id{};
  crypto_sign_seed_keypair(id.data(), sk, seed.data());
  // libsodium's secret key contains the seed, so the stack copy is wiped before returning; a plain
  // memset here could be optimised away.
  sodium_memzero(sk, sizeof sk);
  return id;
}

namespace {

struct Ip {
  int family = 0;
  unsigned char bytes[16]{};
};

std::optional<Ip> parse_ip(std::string_view text) {
  Ip ip;
  // inet_pton reads up to a terminating zero, which a string_view does not promise, hence the
  // copy.
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) ip.family = AF_INET;
  else if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) ip.family = AF_INET6;
  else return std::nullopt;
  return ip;
}

std::string with_port(const Ip& ip, std::uint16_t port) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.family, ip.bytes, buf, sizeof buf);
  return ip.family == AF_INET ? std::string(buf) + ":" + std::to_string(port)
                              : "[" + std::string(buf) + "]:" + std::to_string(port);
}

}  // namespace

std::vector<std::string> direct_addresses_for(const std::vector<NetworkInterface>& interfaces,
                                              std::string_view bound_ip, std::uint16_t port) {
  auto out = core::reachable_addresses(interfaces, bound_ip, port);
  if (out.size() > kMaxDirectAddresses) out.resize(kMaxDirectAddresses);
  return out;
}

namespace detail {

std::optional<sockaddr_storage> parse_socket_address(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    // For "[::1]:5" the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // A second colon means IPv6 without brackets, where the port could not be told from the
    // address.
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  // The port must be digits to its end: "80x" stops early and "70000" is over 65535, so both are
  // refused.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  auto ip = parse_ip(host);
  if (!ip || (text.starts_with('[') != (ip->family == AF_INET6))) return std::nullopt;
  sockaddr_storage out{};
  if (ip->family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<std::uint16_t>(value));
    std::memcpy(&sin->sin_addr, ip->bytes, 4);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<std::uint16_t>(value));
    std::memcpy(&sin6->sin6_addr, ip->bytes, 16);
  }
  return out;
}

// Any family but AF_INET is read as IPv6.
std::string socket_address_text(const sockaddr* sa) {
  Ip ip;
  std::uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    ip.family = AF_INET;
    std::memcpy(ip.bytes, &sin->sin_addr, 4);
    port = ntohs(sin->sin_port);
  } else {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip.family = AF_INET6;
    std::memcpy(ip.bytes, &sin6->sin6_addr, 16);
    port = ntohs(sin6->sin6_port);
  }
  return with_port(ip, port);
}

std::vector<NetworkInterface> system_interfaces() { return core::system_network_interfaces(); }

}  // namespace detail
}  // namespace vumo::p2p
