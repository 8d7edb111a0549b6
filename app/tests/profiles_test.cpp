// The records of profile publication and lookups as they are read and written: the hosting
// argument, the resolver's self-description, socket address texts, lookup settings and the
// lookup outcome's reply form.

#include <gtest/gtest.h>

#include "vumo/app/profiles/profiles.hpp"

namespace vumo::app {
namespace {

using core::Value;

// For text that is known to be well-formed: the result is unwrapped without a check, so a refusal
// in a test comes from the reader under test and not from JSON syntax.
Value parse(std::string_view text) { return core::json_parse_value(text).value(); }

// Two shapes are read: an object, where key order does not matter and unknown keys are ignored,
// and an array taken by position, kind first. The kind is matched by exact case. self_hosted takes
// only an IPv4 address with a port, so a host name or an IPv6 address is refused.
TEST(Hosting, ReadFromObjectsAndArrays) {
  struct Case {
    const char* json;
    std::optional<Hosting> hosting;  // none: refused with `error` in the message
    const char* error;
  } cases[] = {
      {R"({"kind":"resolver","url":"https://r.example"})", Hosting::resolver("https://r.example"), ""},
      {R"({"url":"http://r","kind":"resolver","other":1})", Hosting::resolver("http://r"), ""},
      {R"({"kind":"self_hosted","addr":"203.0.113.5:4000"})", Hosting::self_hosted(*Ipv4SocketAddr::parse("203.0.113.5:4000")), ""},
      {R"(["self_hosted","10.0.0.1:1"])", Hosting::self_hosted(*Ipv4SocketAddr::parse("10.0.0.1:1")), ""},
      {R"({"kind":"self_hosted","addr":"example.com:80"})", std::nullopt, "invalid IPv4 socket address syntax"},
      {R"({"kind":"self_hosted","addr":"[::1]:80"})", std::nullopt, "invalid IPv4 socket address syntax"},
      {R"({"kind":"self_hosted","addr":80})", std::nullopt, "invalid type: integer `80`, expected IPv4 socket address"},
      {R"({"kind":"resolver"})", std::nullopt, "missing field `url`"},
      {R"({"url":"http://r"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"Resolver","url":"http://r"})", std::nullopt, "unknown variant `Resolver`, expected `resolver` or `self_hosted`"},
      {R"(["RESOLVER","http://r"])", std::nullopt, "unknown variant `RESOLVER`"},
      {R"([])", std::nullopt, "missing field `kind`"},
      {R"([1,"http://r"])", std::nullopt, "invalid type: integer `1`"},
      {R"("resolver")", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    auto node = core::json_parse(c.json).value();
    auto read = core::json_read<Hosting>(node);
    if (c.hosting) {
      ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().message;
      EXPECT_EQ(*read, *c.hosting) << c.json;
      // Writes the value and reads it back, so a change to the written form that the reader cannot
      // take fails here.
      EXPECT_EQ(core::json_read<Hosting>(core::json_node_from(core::json_doc(*read))).value(), *read) << c.json;
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      // A substring match, so a row may give just a part of the message, as "invalid type" does
      // for the bare string.
      EXPECT_NE(read.error().message.find(c.error), std::string::npos) << c.json << ": " << read.error().message;
    }
  }
}

// Only the address is needed: other object keys are ignored, and a one-element array gives it by
// position. A second array element is refused, unlike an extra object key, and so is an address
// without a port.
TEST(ResolverInfo, TheLookupAddressIsAnIpv4SocketAddress) {
  struct Case {
    const char* json;
    const char* addr;  // empty: refused
  } cases[] = {
      {R"({"bitname_commit_addr_v4":"203.0.113.9:8080","name":"hub","max_doc":1})", "203.0.113.9:8080"},
      {R"(["127.0.0.1:7"])", "127.0.0.1:7"},
      {R"({"bitname_commit_addr_v4":"203.0.113.9"})", ""},
      {R"({"bitname_commit_addr_v4":"[::1]:80"})", ""},
      {R"({"bitname_commit_addr_v4":5})", ""},
      {R"({"name":"hub"})", ""},
      {R"([])", ""},
      {R"(["127.0.0.1:7","x"])", ""},
  };
  for (const auto& c : cases) {
    auto read = deserialize_resolver_info(parse(c.json));
    if (*c.addr) {
      ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().message;
      EXPECT_EQ(read->bitname_commit_addr_v4.text(), c.addr);
    } else {
      EXPECT_FALSE(read.has_value()) << c.json;
    }
  }
}

TEST(ProfileLookups, SocketAddressesAndTheLocalNetwork) {
  struct Case {
    const char* text;
    const char* written;  // empty: not an address
    bool local;
  } cases[] = {
      {"203.0.113.5:80", "203.0.113.5:80", false},
      {"127.0.0.1:9", "127.0.0.1:9", true},
      {"10.1.2.3:80", "10.1.2.3:80", true},
      {"192.168.0.1:80", "192.168.0.1:80", true},
      {"[2001:db8::1]:443", "[2001:db8::1]:443", false},
      {"[::1]:80", "[::1]:80", true},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80", true},
      {"example.com:80", "", false},
      {"203.0.113.5", "", false},
      {"::1:80", "", false},
      {"203.0.113.5:65536", "", false},
  };
  for (const auto& c : cases) {
    auto addr = parse_socket_addr(c.text);
    // Refused rows end here, before the address is dereferenced.
    if (!*c.written) {
      EXPECT_FALSE(addr.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(addr.has_value()) << c.text;
    EXPECT_EQ(socket_addr_text(*addr), c.written);
    EXPECT_EQ(is_local_network_socket(*addr), c.local) << c.text;
  }
}

TEST(ProfileLookups, SettingsAndTheBudget) {
  EXPECT_FALSE(profile_lookup_settings({std::nullopt, false}).resolver_url);
  // White space alone counts as no URL, although the spaces around a real one are kept below.
  EXPECT_FALSE(profile_lookup_settings({" \t ", false}).resolver_url);
  const ProfileLookupSettings kept = profile_lookup_settings({" http://r/ ", true});
  EXPECT_EQ(kept.resolver_url, " http://r/ ");  // used as stored
  EXPECT_TRUE(kept.allow_private);
  EXPECT_EQ(kept.timeout, std::chrono::seconds(6));

  // A spent budget refuses before any client is made, even for a URL nothing could reach.
  LookupContext spent{kept, kLookupsPerResolution};
  EXPECT_EQ(lookup_via_resolver(spent, "not a url", std::nullopt).error(), "too many lookups for one profile");
  // The refused call is not counted, so the counter stays at the limit.
  EXPECT_EQ(spent.lookups, kLookupsPerResolution);
  LookupContext fresh{kept, 0};
  // This lookup fails as well, but for a reason other than the budget. It is still counted, taking
  // the counter from 0 to 1, so failing lookups use up the budget too.
  EXPECT_NE(lookup_via_resolver(fresh, "ftp://x", std::nullopt).error(), "too many lookups for one profile");
  EXPECT_EQ(fresh.lookups, 1u);
}

// The exact text matters, key order included. The source's value goes under url for a resolver but
// under addr for a name server, and an empty list of attempts is written as [] and not left out.
TEST(ProfileLookups, OutcomesAsTheReplyWritesThem) {
  using core::ProfileCheck;
  using core::ProfileSource;
  struct Case {
    ProfileCheck check;
    const char* json;
  } cases[] = {
      {ProfileCheck::none(), R"({"status":"none"})"},
      {ProfileCheck::verified(ProfileSource::resolver("http://r/")),
       R"({"status":"verified","source":{"kind":"resolver","url":"http://r/"}})"},
      {ProfileCheck::unverified({{ProfileSource::resolver("http://r/"), "sent a different document"},
                                 {ProfileSource::name_server("none"), "x"}}),
       R"({"status":"unverified","attempts":[{"source":{"kind":"resolver","url":"http://r/"},"outcome":"sent a different document"},{"source":{"kind":"name_server","addr":"none"},"outcome":"x"}]})"},
      {ProfileCheck::unverified({}), R"({"status":"unverified","attempts":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::json_write(profile_check_doc(c.check)).value(), c.json);

  ProfileResolution r;
  r.name = "dave";
  r.seq_id = "7";
  r.status = ProfileCheck::unverified({});
  r.document = Value::object();  // never written unless verified
  // Optional fields that were not set are written as null, so their keys stay in the reply.
  EXPECT_EQ(core::json_write(profile_resolution_doc(r)).value(),
            R"({"name":"dave","hash":"0000000000000000000000000000000000000000000000000000000000000000","seq_id":"7",)"
            R"("commitment":null,"socket_addr":null,"signing_key":null,"encryption_key":null,)"
            R"("status":{"status":"unverified","attempts":[]},"document":null})");
}

}  // namespace
}  // namespace vumo::app
