/*
 * Checks which host operations the page can reach and what it gets back. The first two tests call
 * check_operation and url_in_open_scope directly, and the last goes through handle_page_operation
 * with RecordingHost in the desktop's place. run() parses the arguments, makes one call from kMain
 * and returns its answer, while the host keeps the URLs, paths, dialog options and clipboard text
 * that reached it. One host serves the whole last test, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include "vumo/platform/grants.hpp"

namespace vumo::platform {
namespace {

// The origin that passes: the label "main" together with the program's own page. The first test
// later breaks each half in turn.
const OperationOrigin kMain{"main", true};

TEST(PageGrants, GrantedAndRefusedOperations) {
  for (const char* granted : {"event|listen", "event|unlisten", "dialog|open", "dialog|save", "clipboard|read_text",
                              "clipboard|write_text", "opener|open_url", "opener|reveal_item_in_dir", "window|title",
                              "window|inner_size", "window|is_maximized", "window|scale_factor"}) {
    EXPECT_TRUE(check_operation(granted, kMain)) << granted;
  }
  // Besides operations that are not granted, the list holds near misses: "window|" with no query
  // after it, "event|listen " with a trailing space, an empty name and a lone bar.
  for (const char* refused :
       {"opener|open_path", "dialog|message", "dialog|ask", "dialog|confirm", "clipboard|read_image",
        "clipboard|write_image", "clipboard|write_html", "clipboard|clear", "window|set_title", "window|set_size",
        "window|set_position", "window|close", "window|create", "window|", "menu|new", "tray|new", "image|new",
        "webview|create_webview_window", "notification|notify", "event|listen ", "", "|"}) {
    auto r = check_operation(refused, kMain);
    // Must stop the test on failure, because the next line reads the error, which a granted result
    // does not have.
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error(), operation_refused_text(refused));
  }
  // Only the program's own page in the window "main".
  EXPECT_FALSE(check_operation("dialog|open", {"main", false}));
  EXPECT_FALSE(check_operation("dialog|open", {"other", true}));
  EXPECT_EQ(operation_refused_text("menu|new"), "menu|new not allowed on window \"main\"");
}

TEST(PageGrants, OpenerScopeIsWebAddressesOnly) {
  for (const char* url : {"https://example.org/", "http://127.0.0.1:9/x?y#z", "https://", "http://a b"})
    EXPECT_TRUE(url_in_open_scope(url)) << url;
  // Capital letters or a space before the scheme are enough to fall outside the scope.
  for (const char* url : {"mailto:a@example.org", "tel:+100", "file:///etc/passwd", "/etc/passwd", "HTTPS://x",
                          "ftp://x", "javascript:alert(1)", " https://x", "vumo://localhost/", ""})
    EXPECT_FALSE(url_in_open_scope(url)) << url;
}

// A host that records what reached it.
class RecordingHost final : public PageHost {
 public:
  // Calls done before returning, so run() has its answer as soon as handle_page_operation comes
  // back. The options are kept to show what was read from the arguments.
  void open_dialog(const FileDialogOptions& o, PathsDone done) override {
    last_options = o;
    done(dialog);
  }
  void save_dialog(const FileDialogOptions& o, PathsDone done) override {
    last_options = o;
    done(dialog);
  }
  void read_clipboard_text(std::function<void(Result<std::string, std::string>)> done) override { done(clipboard); }
  Result<Ok, std::string> write_clipboard_text(const std::string& text) override {
    // Reads answer from the same field, so a later read returns what was written here.
    clipboard = text;
    return Ok{};
  }
  Result<Ok, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return Ok{};
  }
  Result<Ok, std::string> reveal_item(const std::string& path) override {
    revealed.push_back(path);
    return Ok{};
  }
  // Echoes the query as a JSON string, so the answer "title" to "window|title" proves that the
  // prefix was removed before the host was asked.
  Result<std::string, std::string> window_query(std::string_view q) override { return "\"" + std::string(q) + "\""; }

  // Starts as a success without paths, which is a cancelled dialog; a failed dialog is an
  // Unexpected instead.
  Result<std::optional<std::vector<std::string>>, std::string> dialog = std::optional<std::vector<std::string>>();
  Result<std::string, std::string> clipboard = std::string();
  FileDialogOptions last_options;
  std::vector<std::string> opened, revealed;
};

// The callback refers to locals of this function, which works because RecordingHost answers within
// the call.
app::CommandAnswer run(RecordingHost& host, std::string_view name, std::string_view args_json) {
  auto args = core::json_parse(args_json);
  EXPECT_TRUE(args);
  std::optional<app::CommandAnswer> answer;
  // Counted so that a call answered twice, or not at all, fails even when the answer itself looks
  // right.
  int answers = 0;
  handle_page_operation(name, *args, kMain, host, [&](app::CommandAnswer a) {
    answer = std::move(a);
    ++answers;
  });
  EXPECT_EQ(answers, 1) << name;
  return answer.value_or(app::CommandAnswer{});
}

TEST(PageGrants, OperationsReachTheHostOnlyWhenGranted) {
  RecordingHost host;
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    // Null means the text is not compared, as for refusals and for listen, whose id depends on how
    // many listens came before in the process.
    const char* json;
  };
  // The rows run in order on one host: the read expects the text that the row before it wrote.
  const Case cases[] = {
      {"opener|open_url", R"({"url":"https://example.org/a"})", true, "null"},
      {"opener|open_url", R"({"url":"http://example.org/b"})", true, "null"},
      {"opener|open_url", R"({"url":"mailto:a@example.org"})", false, nullptr},
      {"opener|open_url", R"({"url":"tel:+1"})", false, nullptr},
      {"opener|open_url", R"({"url":"file:///etc/passwd"})", false, nullptr},
      {"opener|open_url", R"({})", false, nullptr},
      {"opener|open_path", R"({"path":"/etc"})", false, nullptr},
      {"opener|reveal_item_in_dir", R"({"path":"/tmp/x.txt"})", true, "null"},
      {"clipboard|write_text", R"({"text":"héllo"})", true, "null"},
      {"clipboard|read_text", R"({})", true, "\"héllo\""},
      {"clipboard|write_text", R"({"text":5})", false, nullptr},
      {"clipboard|read_image", R"({})", false, nullptr},
      {"dialog|open", R"({"title":"Pick"})", true, "null"},  // cancelled
      {"dialog|message", R"({"message":"hi"})", false, nullptr},
      {"window|title", R"({})", true, "\"title\""},
      {"window|set_title", R"({"title":"x"})", false, nullptr},
      {"event|listen", R"({"event":"locked"})", true, nullptr},
      {"event|listen", R"({})", false, nullptr},
      {"tray|new", R"({})", false, nullptr},
  };
  for (const Case& c : cases) {
    const auto a = run(host, c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args << " → " << a.json;
    if (c.json != nullptr) {
      EXPECT_EQ(a.json, c.json) << c.name;
    }
  }
  // The four refused open_url rows must have left nothing behind; only the two web addresses
  // arrived, in order.
  EXPECT_EQ(host.opened, (std::vector<std::string>{"https://example.org/a", "http://example.org/b"}));
  EXPECT_EQ(host.revealed, std::vector<std::string>{"/tmp/x.txt"});
  EXPECT_EQ(run(host, "clipboard|read_image", "{}").json,
            app::answer_rejection_text(operation_refused_text("clipboard|read_image")).json);

  // Dialog answers: several paths for a multiple open, one for a save, null for a cancel.
  host.dialog = std::optional<std::vector<std::string>>(std::vector<std::string>{"/a", "/b \"c\""});
  EXPECT_EQ(run(host, "dialog|open", R"({"multiple":true,"directory":false})").json, R"(["/a","/b \"c\""])");
  EXPECT_TRUE(host.last_options.multiple);
  // The host still offers two paths, but a save takes only the first and answers with a plain
  // string.
  EXPECT_EQ(run(host, "dialog|save", R"({"defaultPath":"sums.txt"})").json, R"("/a")");
  EXPECT_EQ(host.last_options.default_path, "sums.txt");
  // A dialog that fails is a rejection, unlike a cancelled one, which succeeds with null.
  host.dialog = Unexpected(std::string("no display"));
  EXPECT_FALSE(run(host, "dialog|open", "{}").ok);
  host.clipboard = Unexpected(std::string("the clipboard is not available"));
  EXPECT_FALSE(run(host, "clipboard|read_text", "{}").ok);
}

}  // namespace
}  // namespace vumo::platform
