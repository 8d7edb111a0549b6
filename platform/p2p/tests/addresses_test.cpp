// Which addresses an endpoint publishes, from given interface lists.

#include <gtest/gtest.h>

#include "vumo/platform/p2p.hpp"

namespace {

using vumo::p2p::direct_addresses_for;
using vumo::p2p::NetworkInterface;
using Strings = std::vector<std::string>;

TEST(P2pAddresses, PublishedAddressesFollowTheInterfacesThatAreUp) {
  // The two flags are up, then loopback. Both loopback entries are up, so it is the loopback flag
  // that has to keep them out of a wildcard's list.
  const NetworkInterface lo4{"lo", "127.0.0.1", true, true}, lo6{"lo", "::1", true, true};
  const NetworkInterface eth4{"eth0", "192.168.1.20", true, false}, eth6{"eth0", "2001:db8::20", true, false};
  const NetworkInterface ll4{"eth0", "169.254.3.4", true, false}, ll6{"eth0", "fe80::1", true, false};
  const NetworkInterface down4{"eth1", "10.0.0.7", false, false}, wifi4{"wlan0", "10.1.2.3", true, false};
  struct Case {
    const char* name;
    std::vector<NetworkInterface> interfaces;
    const char* bound;
    Strings expected;
  };
  // In the case bound to `::`, lo4 and eth4 fall out by family and lo6 as loopback, which leaves
  // eth6. With no loopback interface in the list, the last resort is an empty result, not an
  // invented 127.0.0.1.
  const Case cases[] = {
      {"a specific address is published alone", {lo4, eth4, wifi4}, "127.0.0.1", {"127.0.0.1:4000"}},
      {"a specific IPv6 address in brackets", {lo6, eth6}, "::1", {"[::1]:4000"}},
      {"wildcard: interfaces in order, loopback left out", {lo4, eth4, wifi4}, "0.0.0.0",
       {"192.168.1.20:4000", "10.1.2.3:4000"}},
      {"wildcard: only the bound family", {lo4, eth4, eth6, lo6}, "::", {"[2001:db8::20]:4000"}},
      {"link-local and down interfaces are left out", {ll4, down4, eth4, ll6}, "0.0.0.0", {"192.168.1.20:4000"}},
      {"loopback when nothing else is left", {lo4, ll4, down4}, "0.0.0.0", {"127.0.0.1:4000"}},
      {"IPv6 loopback when nothing else is left", {lo6, ll6}, "::", {"[::1]:4000"}},
      {"nothing at all", {ll4, down4}, "0.0.0.0", {}},
      {"an address twice is published once", {eth4, eth4}, "0.0.0.0", {"192.168.1.20:4000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(direct_addresses_for(c.interfaces, c.bound, 4000), c.expected);
  }
}

TEST(P2pAddresses, AtMostSixteenAreKept) {
  std::vector<NetworkInterface> many;
  // The addresses all differ, so dropping duplicates cannot be what shortens the list from 20 to
  // 16.
  for (int i = 1; i <= 20; ++i) many.push_back({"eth" + std::to_string(i), "10.0.0." + std::to_string(i), true, false});
  const auto out = direct_addresses_for(many, "0.0.0.0", 9);
  ASSERT_EQ(out.size(), vumo::p2p::kMaxDirectAddresses);
  EXPECT_EQ(out.front(), "10.0.0.1:9");
  EXPECT_EQ(out.back(), "10.0.0.16:9");
}

TEST(P2pAddresses, BindingReportsItsPortAndRefusesBadAddresses) {
  vumo::p2p::Seed seed{};
  seed[0] = 1;
  vumo::p2p::Options o;
  // eth0 is up and routable, so it would show among the direct addresses if a specific bind
  // consulted this list.
  o.interfaces = std::vector<NetworkInterface>{{"lo", "127.0.0.1", true, true}, {"eth0", "192.0.2.9", true, false}};
  // Loopback only, as every test binds: a specific address is published as it is, whatever
  // the interfaces.
  auto both = vumo::p2p::Endpoint::bind(seed, {"vumo/dm/1"}, {"127.0.0.1:0", "[::1]:0"}, o);
  ASSERT_TRUE(both.has_value()) << both.error();
  const auto local = (*both)->local_addresses();
  ASSERT_EQ(local.size(), 2u);
  // Port 0 lets the system choose, so the real port is read back. The search runs from the right
  // because an IPv6 address has colons of its own: `[::1]:5000` gives `5000`.
  const std::string port4 = local[0].substr(local[0].rfind(':') + 1);
  const std::string port6 = local[1].substr(local[1].rfind(':') + 1);
  EXPECT_NE(port4, "0");
  EXPECT_EQ((*both)->direct_addresses(), (Strings{"127.0.0.1:" + port4, "[::1]:" + port6}));
  EXPECT_EQ(vumo::p2p::endpoint_id_hex((*both)->id()), vumo::p2p::endpoint_id_hex(vumo::p2p::endpoint_id_of(seed)));
  EXPECT_FALSE((*both)->home_relay().has_value());

  struct Bad {
    Strings addresses;
    Strings alpns;
    const char* error;
  };
  const Bad bad[] = {
      {{"localhost:0"}, {"vumo/dm/1"}, "`localhost:0` is not a socket address"},
      {{"127.0.0.1"}, {"vumo/dm/1"}, "`127.0.0.1` is not a socket address"},
      {{"::1:0"}, {"vumo/dm/1"}, "`::1:0` is not a socket address"},
      {{"127.0.0.1:0", "127.0.0.1:0"}, {"vumo/dm/1"}, "two addresses of one family to bind: 127.0.0.1:0"},
      {{}, {"vumo/dm/1"}, "no address to bind"},
      {{"127.0.0.1:0"}, {}, "no protocol to offer"},
      {{"192.0.2.1:0"}, {"vumo/dm/1"}, "cannot bind 192.0.2.1:0: "},
  };
  for (const auto& b : bad) {
    auto r = vumo::p2p::Endpoint::bind(seed, b.alpns, b.addresses, o);
    ASSERT_FALSE(r.has_value()) << b.error;
    // A prefix is compared because the failed bind goes on with the system's own reason after the
    // colon.
    EXPECT_TRUE(r.error().starts_with(b.error)) << r.error();
  }
}

}  // namespace
