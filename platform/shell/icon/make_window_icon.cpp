// Build time: draws the page icon (an SVG) at 32 × 32 and writes it as the source of the
// program's stored window icon, 8-bit RGBA rows top to bottom, so the running program never
// needs an SVG renderer for its own icon.
//
//   vumo-window-icon <icon.svg> <out.cpp>

#include <cstdio>
#include <fstream>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vumo-window-icon <icon.svg> <out.cpp>\n");
    return 2;
  }
  GError* err = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(argv[1], 32, 32, FALSE, &err);
  if (pixbuf == nullptr) {
    std::fprintf(stderr, "vumo-window-icon: cannot draw %s: %s\n", argv[1], err != nullptr ? err->message : "?");
    return 1;
  }
  if (gdk_pixbuf_get_width(pixbuf) != 32 || gdk_pixbuf_get_height(pixbuf) != 32 ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    std::fprintf(stderr, "vumo-window-icon: %s did not give a 32 x 32 RGBA image\n", argv[1]);
    return 1;
  }
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::string out =
      "// Generated from the page icon by vumo-window-icon; do not edit.\n"
      "#include \"vumo/platform/app_context.hpp\"\n\n"
      "namespace vumo::platform {\n\nnamespace {\nconst unsigned char kRgba[4096] = {\n";
  char cell[8];
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 128; ++x) {
      std::snprintf(cell, sizeof cell, "%u,", static_cast<unsigned>(pixels[y * stride + x]));
      out += cell;
    }
    out += '\n';
  }
  out += "};\n}  // namespace\n\nstd::span<const unsigned char, 4096> window_icon_rgba() { return std::span(kRgba); }\n\n"
         "}  // namespace vumo::platform\n";
  g_object_unref(pixbuf);
  const std::string temp = std::string(argv[2]) + ".new";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << out;
    if (!file.flush()) {
      std::fprintf(stderr, "vumo-window-icon: cannot write %s\n", temp.c_str());
      return 1;
    }
  }
  if (std::rename(temp.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "vumo-window-icon: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
