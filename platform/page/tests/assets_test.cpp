#include <string>

#include <gtest/gtest.h>

#include "vumo/platform/page.hpp"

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
  EXPECT_EQ(content_security_policy(hashes, "http://127.0.0.1:4100"),
            "default-src 'self'; connect-src ipc: http://ipc.localhost http://127.0.0.1:4100; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data:; script-src 'self' " +
                hashes[0]);
}

TEST(AssetTable, EmbeddedPageHasItsEntryAndScript) {
  const AssetTable page = embedded_page_assets();
  ASSERT_TRUE(page.get("/index.html"));
  EXPECT_EQ(page.script_hashes_for("/index.html").size(), 1u);
  EXPECT_EQ(mime_type_for("/assets/x.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/favicon.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("/README"), "application/octet-stream");
}

}  // namespace
}  // namespace vumo::platform
