/*
 * Tests how page files are looked up, unpacked, hashed and admitted by the content security
 * policy, first on small tables made in memory and then on the table built into the program.
 * compressed() packs test texts with the build step's own brotli_compress, and Compressed::table()
 * makes an AssetTable over them. The embedded page is compared with the files in VUMO_PAGE_DIST,
 * using the Brotli library's decoder as a second opinion. The last test writes a page folder to a
 * temporary directory and runs the build step's reader and source generator on it.
 */
#include <brotli/decode.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "page_embed.hpp"
#include "test_support.hpp"
#include "vumo/platform/page.hpp"

namespace vumo::platform {
namespace {

std::vector<unsigned char> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }

// A table over compressed copies of the given files; the copies live as long as the holder.
struct Compressed {
  std::vector<std::pair<std::string, std::vector<unsigned char>>> files;
  // Keep the holder in a named variable for as long as the table is used. The hashes passed in
  // apply to every page; "/index.html" is listed with no hashes of its own.
  AssetTable table(std::vector<std::string> hashes = {}) const {
    std::vector<EmbeddedFile> entries;
    // The loop binds by reference so that the entries are made from the holder's own bytes and not
    // from a copy that ends with each round.
    for (const auto& [path, stored] : files) entries.push_back({path, stored});
    return AssetTable(std::move(entries), std::move(hashes), {{"/index.html", {}}});
  }
};

Compressed compressed(std::initializer_list<std::pair<std::string, std::string>> files) {
  Compressed c;
  for (const auto& [path, text] : files) c.files.emplace_back(path, embed::brotli_compress(bytes_of(text)));
  return c;
}

// get() wants the exact path, while resolve() also tries page fallbacks; the same table is used to
// show the difference.
TEST(AssetTable, ExactLookupAndPageFallbacks) {
  const auto held = compressed({{"/index.html", "<p>"}, {"/assets/index-abc.js", "1;"}, {"/docs/index.html", "d"}});
  const auto t = held.table();
  ASSERT_TRUE(t.get("/index.html"));
  EXPECT_EQ(text_of(*t.get("/index.html")), "<p>");
  // The misses differ from a stored path by letter case, a trailing slash, a missing leading
  // slash, or by naming only a folder.
  for (const char* miss : {"/Index.html", "/index.html/", "index.html", "/assets"}) EXPECT_FALSE(t.get(miss)) << miss;

  struct Case {
    const char* request;
    const char* served;
  };
  // A folder is served by its index.html with or without the slash, and "/docs/index" gains
  // ".html". Unknown paths fall back to the front page, which is also how "/Index.html" is served,
  // since get() does not find it.
  for (const Case c : {Case{"/index.html", "/index.html"}, Case{"", "/index.html"}, Case{"/", "/index.html"},
                       Case{"/assets/index-abc.js", "/assets/index-abc.js"}, Case{"/docs", "/docs/index.html"},
                       Case{"/docs/", "/docs/index.html"}, Case{"/docs/index", "/docs/index.html"},
                       Case{"/nowhere/deep", "/index.html"}, Case{"/Index.html", "/index.html"}}) {
    const auto r = t.resolve(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->path, c.served) << c.request;
  }
  // Without any files there is no front page to fall back on, so even "/" gives nothing.
  EXPECT_FALSE(AssetTable({}, {}).resolve("/"));
}

TEST(AssetTable, DamagedStreamsGiveNothing) {
  auto held = compressed({{"/index.html", std::string(5000, 'x') + "<div id=\"app\"></div>"}});
  auto whole = held.files[0].second;
  // One missing byte leaves the stream unfinished. Each check builds a new table, so no earlier
  // result can carry over.
  held.files[0].second.pop_back();  // cut short
  EXPECT_FALSE(held.table().get("/index.html"));
  held.files[0].second = whole;
  // The text itself could still be unpacked in full here; the lookup must fail because stored
  // bytes remain after the stream has ended.
  held.files[0].second.push_back(0);  // bytes after the stream's end
  EXPECT_FALSE(held.table().get("/index.html"));
  held.files[0].second = whole;
  // With the original bytes back the lookup works, which ties both failures to the damage.
  EXPECT_TRUE(held.table().get("/index.html"));
}

TEST(AssetTable, ScriptHashesAndPolicy) {
  const auto script = bytes_of("1;");
  const std::string hash = script_hash_source(script);
  EXPECT_EQ(hash, "'sha256-CImjRDTlhukYQ2AnxOi0wzgPhGQ3Mb3rVwJK24dFz1M='");  // sha256("1;")
  // 53 is two quotes, the 7 characters of "sha256-" and 44 characters of base64 for a 32-byte
  // digest. The quotes belong to the policy's syntax.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_NE(script_hash_source(bytes_of("2;")), hash);

  const auto held = compressed({{"/index.html", "<p>"}});
  const AssetTable with_own({{"/index.html", held.files[0].second}}, {hash}, {{"/index.html", {"'sha256-own'"}}});
  // The shared hash comes first and the page's own follow. A path without an entry, such as
  // "/other.html", gets the shared one alone.
  EXPECT_EQ(with_own.script_hashes_for("/index.html"), (std::vector<std::string>{hash, "'sha256-own'"}));
  EXPECT_EQ(with_own.script_hashes_for("/other.html"), std::vector<std::string>{hash});

  EXPECT_EQ(content_security_policy({hash}),
            "default-src 'self'; connect-src ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; script-src 'self' " + hash);
  // The extra origin is added to connect-src only. Whole strings are compared, so a change in the
  // order of directives fails too.
  EXPECT_EQ(content_security_policy({hash}, "http://127.0.0.1:4100"),
            "default-src 'self'; connect-src ipc: http://ipc.localhost http://127.0.0.1:4100; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data:; script-src 'self' " + hash);
  EXPECT_EQ(mime_type_for("/assets/x.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/favicon.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("/README"), "application/octet-stream");
}

// A file that cannot be opened reads as empty, so it shows up as a mismatch with the embedded
// bytes rather than as an error of its own.
std::vector<unsigned char> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The table built into the program holds the page build's four files, byte for byte, each as a
// brotli stream, and admits exactly the built script.
TEST(EmbeddedPage, HoldsTheBuildsFourFilesAndAdmitsItsScript) {
  const AssetTable page = embedded_page_assets();
  const std::filesystem::path dist = VUMO_PAGE_DIST;
  ASSERT_EQ(page.entries().size(), 4u);
  std::string script_path, style_path;
  std::size_t stored = 0, plain = 0;
  for (const auto& entry : page.entries()) {
    const std::string path(entry.path);
    if (path.ends_with(".js")) script_path = path;
    if (path.ends_with(".css")) style_path = path;
    std::vector<unsigned char> out(4 << 20);
    // Goes in as the buffer's capacity, 4 MiB, and comes out as the unpacked length. A page file
    // that unpacks to more than that fails the decode.
    std::size_t size = out.size();
    ASSERT_EQ(BrotliDecoderDecompress(entry.stored.size(), entry.stored.data(), &size, out.data()),
              BROTLI_DECODER_RESULT_SUCCESS) << path;
    out.resize(size);
    // substr(1) drops the leading slash, "/favicon.svg" becoming "favicon.svg"; joining an
    // absolute path would replace dist instead of extending it.
    EXPECT_EQ(out, read_file(dist / path.substr(1))) << path;
    EXPECT_EQ(*page.get(path), out) << path;
    stored += entry.stored.size();
    plain += size;
  }
  // If no entry ended in ".js" the path is still empty and the match fails, so this also proves
  // that a script was found.
  EXPECT_TRUE(std::regex_match(script_path, std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.js)"))) << script_path;
  EXPECT_TRUE(std::regex_match(style_path, std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.css)"))) << style_path;
  EXPECT_TRUE(page.get("/favicon.svg"));
  // Only the totals are compared, since a very small file may grow when compressed.
  EXPECT_LT(stored, plain);

  auto script = *page.get(script_path);
  const auto hashes = page.script_hashes_for("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], script_hash_source(script));
  // Flips one bit in the middle of the script; the hash must no longer match, so the policy would
  // not admit the altered text.
  script[script.size() / 2] ^= 1;
  EXPECT_NE(hashes[0], script_hash_source(script));

  // The outline: an empty element "app", the module script and the stylesheet by their paths.
  const std::string html = text_of(*page.get("/index.html"));
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos) << html;
  EXPECT_NE(html.find("<title>Vumo</title>"), std::string::npos) << html;
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos) << html;
  EXPECT_NE(html.find("<script type=\"module\" crossorigin src=\"" + script_path + "\"></script>"), std::string::npos)
      << html;
  EXPECT_NE(html.find("<link rel=\"stylesheet\" crossorigin href=\"" + style_path + "\">"), std::string::npos) << html;
  EXPECT_LT(html.find(script_path), html.find(style_path));
  EXPECT_EQ(html.find("modulepreload"), std::string::npos);
}

// The build step refuses a page folder that is not exactly the four files.
TEST(EmbeddedPage, BuildRefusesAnyOtherOutput) {
  test::TempDir dir;
  // Folders are made first because ofstream does not create them. The stream is a temporary that
  // closes at the end of its statement, so the file is complete before the folder is read.
  const auto write = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  };
  write("index.html", "<div id=\"app\"></div>");
  write("favicon.svg", "<svg/>");
  write("assets/index-AbCd_-12.css", "a{}");
  EXPECT_FALSE(embed::read_page_folder(dir.path()));  // no script
  write("assets/index-AbCd_-12.js", "1;");
  auto files = embed::read_page_folder(dir.path());
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->size(), 4u);
  const std::string source = embed::asset_table_source(*files);
  EXPECT_NE(source.find("\"" + script_hash_source(bytes_of("1;")) + "\""), std::string::npos);

  // The extras break the rule in different ways: a three-character hash, another stem, a second
  // stylesheet, a stray file beside the page and an unexpected type under assets. Each is removed
  // before the next, so a refusal has one cause.
  for (const char* extra : {"assets/index-Zz9.js", "assets/vendor-AbCd_-12.js", "assets/index-AbCd_-13.css",
                            "robots.txt", "assets/logo.png"}) {
    write(extra, "x");
    auto refused = embed::read_page_folder(dir.path());
    EXPECT_FALSE(refused) << extra;
    std::filesystem::remove(dir / extra);
  }
  // The folder is accepted again once the extras are gone, which shows that they alone caused the
  // refusals.
  EXPECT_TRUE(embed::read_page_folder(dir.path()));
}

}  // namespace
}  // namespace vumo::platform
