/*
 * Checks the program's fixed settings record, its stored window icon and its version parser. The
 * record is built from the embedded page files and compared field by field, along with the policy
 * text and the grant check it carries. The icon is checked by rendering the served SVG again and
 * comparing bytes, so the page file and the stored bytes have to change together. The parser runs
 * through a table of texts, and a refused text must be quoted in its error.
 */
#include "vumo/platform/app_context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace vumo::platform {
namespace {

TEST(AppContext, HoldsTheProgramsFixedRecord) {
  auto ctx = app_context(embedded_page_assets());
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  EXPECT_EQ(ctx->product_name, "Vumo");
  EXPECT_EQ(ctx->main_binary_name, "vumo");
  EXPECT_EQ(ctx->version, "0.1.2");
  // The credential store's service and the XDG folders are named by it.
  EXPECT_EQ(ctx->identifier, "app.vumo.Vumo");

  ASSERT_EQ(ctx->windows.size(), 1u);
  const WindowSettings& w = ctx->main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Vumo");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.size, (WindowSize{1120, 760}));
  EXPECT_EQ(w.min_size, (WindowSize{780, 540}));
  EXPECT_FALSE(w.max_size.has_value());
  EXPECT_FALSE(w.centered);
  EXPECT_TRUE(w.resizable && w.visible && w.decorations && w.focus && w.drag_drop);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.incognito || w.zoom_hotkeys);

  EXPECT_EQ(ctx->security_policy,
            (std::vector<std::string>{"default-src 'self'", "connect-src ipc: http://ipc.localhost",
                                      "style-src 'self' 'unsafe-inline'", "img-src 'self' data:"}));
  // What is served is those directives in order, then the scripts.
  EXPECT_EQ(content_security_policy({"'sha256-x'"}),
            "default-src 'self'; connect-src ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; script-src 'self' 'sha256-x'");
  EXPECT_EQ(ctx->development_server.scheme, "http");
  EXPECT_EQ(ctx->development_server.host, "localhost");
  EXPECT_EQ(ctx->development_server.port, 1420);
  EXPECT_EQ(ctx->development_server.path, "/");
  EXPECT_EQ(ctx->frontend_dist, "../dist");
  EXPECT_EQ(ctx->bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                         "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(ctx->licence, "MIT");
  EXPECT_EQ(ctx->package.name, "Vumo");
  EXPECT_EQ(ctx->package.version, (SemanticVersion{0, 1, 2, "", ""}));
  EXPECT_FALSE(ctx->package.authors.empty());
  EXPECT_EQ(ctx->package.description, "BitNames-native crypto workbench and P2P chat");
  EXPECT_EQ(ctx->package.package_name, "vumo");

  // The context owns the page files, and the page's grants come with it.
  EXPECT_TRUE(ctx->assets.get("/index.html").has_value());
  ASSERT_NE(ctx->check_grant, nullptr);
  // The second field marks a call from the program's own page. With the origin held constant, the
  // two checks below differ only in the operation's name.
  const OperationOrigin page{"main", true};
  EXPECT_TRUE(ctx->check_grant("clipboard|write_text", page).has_value());
  EXPECT_FALSE(ctx->check_grant("tray|new", page).has_value());
}

TEST(AppContext, TheStoredWindowIconIsThePageIconAt32Pixels) {
  const auto stored = window_icon_rgba();
  // 32 x 32 pixels of four bytes make 4096. This stops the test on any other size, because the
  // loops and the alpha helper index without checking.
  ASSERT_EQ(stored.size(), 4096u);
  // The page's own icon as the program serves it, drawn afresh: a changed page icon with a
  // stale stored one fails here.
  auto svg = embedded_page_assets().get("/favicon.svg");
  ASSERT_TRUE(svg.has_value());
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  ASSERT_NE(loader, nullptr);
  // The size has to be set before the first write, because the loader ignores it once the image
  // size is settled.
  gdk_pixbuf_loader_set_size(loader, 32, 32);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, svg->data(), svg->size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  // The loader owns this pixbuf, so the loader is released only after the pixels have been
  // compared.
  GdkPixbuf* drawn = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(drawn, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(drawn), 4);
  // Rows of the drawn image may carry padding, so they are stepped by the stride, while the stored
  // rows are packed at 128 bytes.
  const int stride = gdk_pixbuf_get_rowstride(drawn);
  const guchar* pixels = gdk_pixbuf_read_pixels(drawn);
  int differing = 0;
  // The inner loop counts bytes, not pixels: 32 pixels of 4 channels. A channel that is off by 2
  // passes, one that is off by 3 counts as differing.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 128; ++x)
      if (std::abs(int(pixels[y * stride + x]) - int(stored[y * 128 + x])) > 2) ++differing;
  g_object_unref(loader);
  EXPECT_EQ(differing, 0);

  // Transparent around the rounded square, opaque inside it.
  auto alpha = [&](int x, int y) { return stored[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  // Pixel (31, 31) has its alpha at (31 * 32 + 31) * 4 + 3 = 4095, the last byte of the buffer.
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
}

TEST(AppContext, VersionTexts) {
  struct Case {
    const char* text;
    bool ok;
    SemanticVersion v;
  };
  // The largest 64-bit number is accepted, and one more is refused instead of wrapping round. A
  // leading zero is refused in the core numbers and in a numeric pre-release part (01.1.2,
  // 1.2.3-01), but build text such as 001 is kept as written.
  const Case cases[] = {
      {"0.1.2", true, {0, 1, 2, "", ""}},
      {"10.20.30", true, {10, 20, 30, "", ""}},
      {"1.0.0-rc.1+build.5", true, {1, 0, 0, "rc.1", "build.5"}},
      {"1.0.0+001", true, {1, 0, 0, "", "001"}},
      {"18446744073709551615.0.0", true, {18446744073709551615ull, 0, 0, "", ""}},
      {"18446744073709551616.0.0", false, {}},
      {"01.1.2", false, {}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"1.2.x", false, {}},
      {"1..2", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.3-01", false, {}},
      {"1.2.3-a..b", false, {}},
      {"1.2.3+", false, {}},
      {" 1.2.3", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto v = parse_semantic_version(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v && c.ok) {
      EXPECT_EQ(*v, c.v) << c.text;
    } else if (!v) {
      // The refused text stands between backticks even when it is empty, so "" must leave two
      // backticks side by side in the error.
      EXPECT_NE(v.error().find(std::string("`") + c.text + "`"), std::string::npos) << v.error();
    }
  }
}

}  // namespace
}  // namespace vumo::platform
