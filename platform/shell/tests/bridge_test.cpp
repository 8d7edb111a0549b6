#include <string>

#include <gtest/gtest.h>

#include "vumo/platform/shell.hpp"

namespace vumo::platform {
namespace {

const unsigned char kIndex[] = {'<', 'p', '>'};
const unsigned char kScript[] = {'1', ';'};
const unsigned char kDocs[] = {'d'};

AssetTable table() {
  return AssetTable({{"/index.html", kIndex}, {"/assets/index-abc.js", kScript}, {"/docs/index.html", kDocs}},
                    "/assets/index-abc.js");
}

TEST(AssetTable, ExactLookupAndPageFallbacks) {
  const auto t = table();
  EXPECT_TRUE(t.get("/index.html"));
  for (const char* miss : {"/Index.html", "/index.html/", "index.html", "/assets"}) EXPECT_FALSE(t.get(miss)) << miss;

  struct Case {
    const char* request;
    const char* served;
  };
  for (const Case c : {Case{"/index.html", "/index.html"}, Case{"", "/index.html"}, Case{"/", "/index.html"},
                       Case{"/assets/index-abc.js", "/assets/index-abc.js"}, Case{"/docs", "/docs/index.html"},
                       Case{"/docs/", "/docs/index.html"}, Case{"/docs/index", "/docs/index.html"},
                       Case{"/nowhere/deep", "/index.html"}, Case{"/Index.html", "/index.html"}}) {
    const auto r = t.resolve(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->path, c.served) << c.request;
  }
  EXPECT_FALSE(AssetTable({}, "/x.js").resolve("/"));
}

TEST(AssetTable, ScriptHashAdmitsExactlyThePageScript) {
  // sha256("1;") in base64.
  const auto hashes = table().script_hashes_for("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], "'sha256-CImjRDTlhukYQ2AnxOi0wzgPhGQ3Mb3rVwJK24dFz1M='");
  EXPECT_EQ(hashes[0].size(), 53u);
  const unsigned char other[] = {'2', ';'};
  EXPECT_NE(AssetTable({{"/assets/index-abc.js", other}}, "/assets/index-abc.js").script_hashes_for("/index.html"),
            hashes);
  const std::string csp = content_security_policy(hashes);
  EXPECT_EQ(csp,
            "default-src 'self'; connect-src ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; script-src 'self' " +
                hashes[0]);
}

TEST(Bridge, CallsEnvelopesAndNavigation) {
  auto call = parse_bridge_call(R"({"cmd":"notepad_sign","args":{"text":"hi"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "notepad_sign");
  EXPECT_EQ(call->args, core::Value::parse(R"({"text":"hi"})"));
  auto bare = parse_bridge_call(R"({"cmd":"lock_now"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->args.is_object() && bare->args.empty());
  for (const char* bad : {"", "[]", R"({"args":{}})", R"({"cmd":3})", "{\"cmd\":\"x\"} trailing"}) {
    EXPECT_FALSE(parse_bridge_call(bad)) << bad;
  }

  EXPECT_EQ(bridge_envelope({true, "0.1.2"}), R"({"ok":"0.1.2"})");
  EXPECT_EQ(bridge_envelope({true, nullptr}), R"({"ok":null})");
  EXPECT_EQ(bridge_envelope({false, command_not_found_text("Unlock")}), R"({"err":"Command Unlock not found"})");
  // A result that cannot be JSON still reaches the page, as a rejection.
  const std::string broken = bridge_envelope({true, std::string("\xff")});
  EXPECT_TRUE(broken.starts_with(R"({"err":"cannot encode the reply)")) << broken;

  for (const char* ok : {"vumo://localhost/index.html", "vumo://localhost/assets/x.js", "about:blank"}) {
    EXPECT_TRUE(navigation_allowed(ok)) << ok;
  }
  for (const char* refused : {"https://example.com/", "file:///etc/passwd", "vumo://evil/index.html",
                              "http://localhost/", "vumo:/localhost/"}) {
    EXPECT_FALSE(navigation_allowed(refused)) << refused;
  }
}

}  // namespace
}  // namespace vumo::platform
