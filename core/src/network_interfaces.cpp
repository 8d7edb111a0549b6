/*
 * Works out which ip:port texts a listener can be reached at, given the address it is bound to and
 * the machine's interfaces. system_network_interfaces takes the list from the operating system,
 * and reachable_addresses filters it without any system lookup of its own, so it can also be given
 * a made-up list.
 */
#include "vumo/core/network_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "vumo/core/profile.hpp"

namespace vumo::core {

namespace {

bool unspecified(const IpAddress& ip) {
  const std::size_t n = ip.family == IpAddress::Family::V4 ? 4 : 16;
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + static_cast<std::ptrdiff_t>(n),
                     [](std::uint8_t b) { return b == 0; });
}

bool link_local(const IpAddress& ip) {
  if (ip.family == IpAddress::Family::V4) return ip.bytes[0] == 169 && ip.bytes[1] == 254;
  // fe80::/10 fixes ten bits: the whole first byte and the top two of the second. The mask keeps
  // those two, so fe80 to febf match and fec0 does not.
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

bool loopback(const IpAddress& ip) {
  if (ip.family == IpAddress::Family::V4) return ip.bytes[0] == 127;
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + 15, [](std::uint8_t b) { return b == 0; }) && ip.bytes[15] == 1;
}

std::string with_port(const IpAddress& ip, std::uint16_t port) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int family = ip.family == IpAddress::Family::V4 ? AF_INET : AF_INET6;
  inet_ntop(family, ip.bytes.data(), buf, sizeof buf);
  // IPv6 text contains colons itself, so brackets are needed to set the port apart, as in
  // [::1]:80.
  return family == AF_INET ? fmt::format("{}:{}", buf, port) : fmt::format("[{}]:{}", buf, port);
}

}  // namespace

std::vector<std::string> reachable_addresses(const std::vector<NetworkInterface>& interfaces,
                                             std::string_view bound_ip, std::uint16_t port) {
  const auto bound = parse_ip_address(bound_ip);
  if (!bound) return {};
  // A listener bound to one address is reachable only there, so the interfaces are not consulted,
  // even if that address is loopback.
  if (!unspecified(*bound)) return {with_port(*bound, port)};
  std::vector<std::string> others, loopbacks;
  for (const auto& i : interfaces) {
    const auto ip = parse_ip_address(i.ip);
    if (!i.up || !ip || ip->family != bound->family || unspecified(*ip) || link_local(*ip)) continue;
    auto text = with_port(*ip, port);
    auto& into = (i.loopback || loopback(*ip)) ? loopbacks : others;
    if (std::find(into.begin(), into.end(), text) == into.end()) into.push_back(std::move(text));
  }
  // Loopback addresses are offered only when there is nothing else, since they work only from this
  // machine.
  return others.empty() ? loopbacks : others;
}

bool is_loopback_text(std::string_view ip) {
  const auto parsed = parse_ip_address(ip);
  return parsed && loopback(*parsed);
}

std::vector<NetworkInterface> system_network_interfaces() {
  std::vector<NetworkInterface> out;
  ifaddrs* list = nullptr;
  // A failed lookup gives an empty list, the same as having no interfaces.
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may report an interface without an address, so the null test must come before the
    // family is read.
    if (i->ifa_addr == nullptr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = i->ifa_addr->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    inet_ntop(i->ifa_addr->sa_family, src, buf, sizeof buf);
    out.push_back({i->ifa_name ? i->ifa_name : "", buf, (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(list);
  return out;
}

}  // namespace vumo::core
