#include <gtest/gtest.h>

#include "vumo/rpc/transport.hpp"
#include "vumo/rpc/url.hpp"

namespace vumo::rpc {
namespace {

struct UrlCase {
  const char* input;
  const char* href;   // expected serialisation, or nullptr when parsing fails
  const char* error;  // expected parser error when href is nullptr
};

TEST(Url, ParsesAndSerialisesTheWhatwgForms) {
  const UrlCase cases[] = {
      {" HTTP://LOCALHOST:8332 ", "http://localhost:8332/", nullptr},
      {"http://example.com:80/a", "http://example.com/a", nullptr},
      {"https://example.com:443", "https://example.com/", nullptr},
      {"https://example.com:80", "https://example.com:80/", nullptr},
      {"http://h:/x", "http://h/x", nullptr},
      {"http://h:0008332", "http://h:8332/", nullptr},
      {"http://EXAMPLE.com\\a\\b", "http://example.com/a/b", nullptr},
      {"http:\\\\host\\x", "http://host/x", nullptr},
      {"http:host", "http://host/", nullptr},
      {"http://ex%41mple.com/", "http://example.com/", nullptr},
      {"http://0x7f.1/", "http://127.0.0.1/", nullptr},
      {"http://2130706433/", "http://127.0.0.1/", nullptr},
      {"http://0177.0.0.1/", "http://127.0.0.1/", nullptr},
      {"http://127.1/", "http://127.0.0.1/", nullptr},
      {"http://192.168.0.1./", "http://192.168.0.1/", nullptr},
      {"http://[::1]:8332", "http://[::1]:8332/", nullptr},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", nullptr},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", nullptr},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", nullptr},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", nullptr},
      {"http://b\xC3\xBC" "cher.example/", "http://xn--bcher-kva.example/", nullptr},
      {"http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/", nullptr},
      {"http://a/b/../c/./d", "http://a/c/d", nullptr},
      {"http://a/b/%2e%2E/x/.", "http://a/x/", nullptr},
      {"http://a/ b?c d#e f", "http://a/%20b?c%20d#e%20f", nullptr},
      {"http://a/?q='x'", "http://a/?q=%27x%27", nullptr},
      {"http://a\tb/\n", "http://ab/", nullptr},
      {"http://u:p@h/", "http://u:p@h/", nullptr},
      {"http://u@v:p@h/", "http://u%40v:p@h/", nullptr},
      {"http://h:65536/", nullptr, "invalid port number"},
      {"http://h:8a/", nullptr, "invalid port number"},
      {"http://256.0.0.1/", nullptr, "invalid IPv4 address"},
      {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
      {"http://0x100000000/", nullptr, "invalid IPv4 address"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://[1::2::3]/", nullptr, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
      {"http://exa mple/", nullptr, "invalid domain character"},
      {"http://exa%20mple/", nullptr, "invalid domain character"},
      {"http:///", nullptr, "empty host"},
      {"http://u@/", nullptr, "empty host"},
      {"http://:80/", nullptr, "empty host"},
      {"8332", nullptr, "relative URL without a base"},
      {"", nullptr, "relative URL without a base"},
      {"/path", nullptr, "relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    if (c.href) {
      ASSERT_TRUE(url.has_value()) << url.error();
      EXPECT_EQ(url->text(), c.href);
      // The serialisation parses back to itself.
      auto again = parse_url(url->text());
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *url);
    } else {
      ASSERT_FALSE(url.has_value()) << url->text();
      EXPECT_EQ(url.error(), c.error);
    }
  }
}

TEST(Url, RedactedFormDropsCredentialsOnly) {
  auto url = parse_url("https://alice:s3cret@node.example:8443/rpc?x=1");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->username, "alice");
  EXPECT_EQ(url->password, "s3cret");
  EXPECT_EQ(url->redacted(), "https://node.example:8443/rpc?x=1");
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(parse_url("http://h/")->port_or_default(), 80);

  EXPECT_EQ(redact_url_text(" http://u:pw@h:99999/x "), " http://h:99999/x ");
  EXPECT_EQ(redact_url_text("http://a@b@h/"), "http://h/");
  EXPECT_EQ(redact_url_text("http://h/p@q"), "http://h/p@q");
  EXPECT_EQ(redact_url_text("no url at all"), "no url at all");
}

struct EndpointCase {
  const char* input;
  const char* normalised;  // nullptr when refused
  const char* display;     // the refusal's display text
};

TEST(Endpoint, AcceptsHttpAndHttpsWithAHostOnly) {
  const EndpointCase cases[] = {
      {" HTTP://LOCALHOST:6000 ", "http://localhost:6000/", nullptr},
      {"https://node.example", "https://node.example/", nullptr},
      {"http://127.0.0.1:80/wallet/a", "http://127.0.0.1/wallet/a", nullptr},
      {"ftp://x", nullptr, "invalid node endpoint: ftp://x: unsupported scheme `ftp` (use http or https)"},
      {" ftp://x ", nullptr, "invalid node endpoint:  ftp://x : unsupported scheme `ftp` (use http or https)"},
      {"localhost:6000", nullptr,
       "invalid node endpoint: localhost:6000: unsupported scheme `localhost` (use http or https)"},
      {"file:///etc/passwd", nullptr,
       "invalid node endpoint: file:///etc/passwd: unsupported scheme `file` (use http or https)"},
      {"node.example", nullptr, "invalid node endpoint: node.example: relative URL without a base"},
      {"http://", nullptr, "invalid node endpoint: http://: empty host"},
      // Credentials never reach an error text.
      {"http://alice:s3cret@h:99999/", nullptr, "invalid node endpoint: http://h:99999/: invalid port number"},
      {"ftp://alice:s3cret@x/", nullptr, "invalid node endpoint: ftp://x/: unsupported scheme `ftp` (use http or https)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto ep = rpc_endpoint(c.input);
    if (c.normalised) {
      ASSERT_TRUE(ep.has_value()) << ep.error().display();
      EXPECT_EQ(ep->url.text(), c.normalised);
      EXPECT_EQ(ep->auth, RpcAuth::none());
      EXPECT_EQ(ep->timeout, std::chrono::seconds(10));
      EXPECT_EQ(ep->max_body_bytes, 67'108'864u);
    } else {
      ASSERT_FALSE(ep.has_value());
      EXPECT_EQ(ep.error().kind, RpcError::Kind::InvalidEndpoint);
      EXPECT_EQ(ep.error().display(), c.display);
      EXPECT_EQ(rpc_error_kind(ep.error()), "config");
    }
  }
  // An address far longer than any node's is refused at once, with its quote shortened; the HTTP
  // client would refuse it only at the first call, as a node it cannot reach.
  const std::string base = "http://127.0.0.1:6002/";
  const std::string longest = base + std::string(kMaxEndpointUrlBytes - base.size(), 'a');
  EXPECT_TRUE(rpc_endpoint(longest).has_value());
  auto refused = rpc_endpoint(longest + "a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(rpc_error_kind(refused.error()), "config");
  EXPECT_EQ(refused.error().display(),
            "invalid node endpoint: " + base + std::string(300 - base.size(), 'a') + "…: longer than 8192 bytes");
}

}  // namespace
}  // namespace vumo::rpc
