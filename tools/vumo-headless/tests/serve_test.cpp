#include "vumo/headless/serve.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "headless_process.hpp"
#include "loopback_client.hpp"
#include "test_support.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"
#include "vumo/core/json.hpp"
#include "vumo/headless/headless.hpp"
#include "vumo/services/thread_pool.hpp"

namespace vumo::headless {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct ServeReply {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// One request on a connection of its own; host is the Host header's value (default: the server).
ServeReply request(std::uint16_t port, http::verb verb, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = {},
              std::optional<std::string> host = std::nullopt) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  stream.expires_after(std::chrono::seconds(40));
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, host.value_or("127.0.0.1:" + std::to_string(port)));
  for (const auto& [name, value] : headers) req.set(name, value);
  if (!body.empty() || verb == http::verb::post) {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  ServeReply out;
  out.status = res.result_int();
  out.body = res.body();
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return out;
}

std::string file_text(const platform::AssetTable& assets, std::string_view path) {
  auto bytes = assets.get(path);
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string();
}

// The server in this process, over the real dispatcher and a state in a temporary folder.
class Serve : public ::testing::Test {
 protected:
  void start(app::CommandTable table) {
    state_ = app::create_app_state(dir_ / "config", dir_ / "data", std::make_shared<app::testing::FakeCredentialStore>(),
                                   "vumo-test");
    auto listening = BridgeServer::listen(0, platform::embedded_page_assets());
    ASSERT_TRUE(listening) << listening.error();
    server_ = std::move(*listening);
    events_ = server_->tee_events(nullptr);
    dispatcher_ = std::make_unique<app::Dispatcher>(std::make_shared<const app::CommandTable>(std::move(table)),
                                                    app::CommandContext{state_, events_, nullptr},
                                                    std::make_shared<app::PoolExecutor>(runtime_.commands()));
    server_->run(*dispatcher_);
  }
  std::pair<std::string, std::string> token() const { return {std::string(kTokenHeader), server_->token()}; }
  ServeReply call(const std::string& body) { return request(server_->port(), http::verb::post, "/ipc", {token()}, body); }

  test::TempDir dir_;
  app::Runtime runtime_{2, 1};
  app::AppStateRef state_;
  std::unique_ptr<BridgeServer> server_;
  std::shared_ptr<app::EventSink> events_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
};

TEST_F(Serve, PageFilesOnlyWithTheTokenAndFromTheLoopbackName) {
  start(app::build_command_table());
  const auto page = platform::embedded_page_assets();
  const std::uint16_t port = server_->port();
  const std::string t = server_->token();
  const std::string own = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(t.size(), 64u);
  EXPECT_EQ(server_->url(), "http://" + own + "/?token=" + t);

  // The page by the printed address; no cookie, which every port of 127.0.0.1 would be sent.
  ServeReply first = request(port, http::verb::get, "/?token=" + t);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.body, file_text(page, "/index.html"));
  EXPECT_EQ(first.headers["content-type"], "text/html");
  EXPECT_EQ(first.headers.count("set-cookie"), 0u);
  EXPECT_NE(first.headers["content-security-policy"].find("connect-src ipc: http://ipc.localhost 'self';"),
            std::string::npos)
      << first.headers["content-security-policy"];

  // The page's own files hold nothing: the page fetches them without the token.
  std::string script_path;
  for (const auto& entry : page.entries()) {
    if (entry.path.ends_with(".js")) script_path = std::string(entry.path);
  }
  ASSERT_FALSE(script_path.empty());
  ServeReply script = request(port, http::verb::get, script_path, {{"Origin", "http://" + own}});
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.body, file_text(page, script_path));
  EXPECT_EQ(script.headers["content-type"], "text/javascript");
  EXPECT_EQ(request(port, http::verb::get, "/favicon.svg").status, 200u);
  EXPECT_EQ(request(port, http::verb::get, "/somewhere/deep", {token()}).body, file_text(page, "/index.html"));
  EXPECT_EQ(request(port, http::verb::get, "/index.html", {token(), {"Origin", "http://" + own}}).status, 200u);

  struct Refused {
    const char* what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> host;
  };
  const std::string wrong(64, '0');
  const std::string bridge(kBridgeScriptPath);
  for (const Refused& r : {
           Refused{"no token", "/index.html", {}, std::nullopt},
           Refused{"no token, a path the page answers", "/somewhere/deep", {}, std::nullopt},
           Refused{"wrong token", "/index.html?token=" + wrong, {}, std::nullopt},
           Refused{"shorter token", "/index.html?token=" + t.substr(0, 63), {}, std::nullopt},
           Refused{"the token as a cookie", "/index.html", {{"Cookie", "vumo_token=" + t}}, std::nullopt},
           Refused{"wrong header", "/index.html?token=" + t, {{"X-Vumo-Token", wrong}}, std::nullopt},
           Refused{"other host", "/index.html?token=" + t, {}, "evil.example:" + std::to_string(port)},
           Refused{"other port", "/index.html?token=" + t, {}, "127.0.0.1:1"},
           Refused{"localhost", "/index.html?token=" + t, {}, "localhost:" + std::to_string(port)},
           Refused{"localhost, a page file", script_path, {}, "localhost:" + std::to_string(port)},
           Refused{"page of another port", "/index.html?token=" + t, {{"Origin", "http://127.0.0.1:1"}}, std::nullopt},
           Refused{"page of another name", "/index.html", {token(), {"Origin", "http://localhost:" + std::to_string(port)}}, std::nullopt},
           Refused{"opaque page", script_path, {{"Origin", "null"}}, std::nullopt},
           Refused{"script, no token", bridge, {}, std::nullopt},
           Refused{"script, token as a cookie", bridge, {{"Cookie", "vumo_token=" + t}}, std::nullopt},
           Refused{"script, page of another port", bridge, {token(), {"Origin", "http://127.0.0.1:1"}}, std::nullopt},
           Refused{"script, other host", bridge + "?token=" + t, {}, "127.0.0.2:" + std::to_string(port)},
           Refused{"events without token", "/events?after=0&wait=0", {}, std::nullopt},
       }) {
    const ServeReply reply = request(port, http::verb::get, r.target, r.headers, {}, r.host);
    EXPECT_EQ(reply.status, 403u) << r.what;
    EXPECT_EQ(reply.body.find("<"), std::string::npos) << r.what;
    EXPECT_EQ(reply.headers.count("set-cookie"), 0u) << r.what;
  }
}

TEST_F(Serve, CallsAnswerWithTheReplyTextAsWritten) {
  app::CommandTable table = app::build_command_table();
  start(std::move(table));
  struct Case {
    const char* body;
    unsigned status;
    const char* reply;
  };
  for (const Case& c : {
           Case{R"({"cmd":"notepad_sign","args":{"signer":"alice"}})", 200,
                R"({"reject":"invalid args `text` for command `notepad_sign`: command notepad_sign missing required key text"})"},
           Case{R"({"cmd":"unlock","args":{"passphrase":"x"}})", 200,
                R"({"reject":{"kind":"not_found","message":"There is no lock on this Vumo."}})"},
           Case{R"({"cmd":"Unlock","args":{}})", 200, R"({"reject":"Command Unlock not found"})"},
           Case{R"({"cmd":"unlock "})", 200, R"({"reject":"Command unlock  not found"})"},
           Case{"not json", 400, R"({"reject":"invalid request: expected ident at line 1 column 2"})"},
           Case{"", 400, R"({"reject":"invalid request: the body is empty"})"},
           Case{R"({"args":{}})", 400, R"({"reject":"invalid request: \"cmd\" must be a JSON string"})"},
       }) {
    const ServeReply reply = call(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
    EXPECT_EQ(reply.headers.at("content-type"), "application/json") << c.body;
  }
  const std::uint16_t port = server_->port();
  // Calls need the header: the address and the cookie are not enough for them.
  const std::string t = server_->token();
  const std::string body = R"({"cmd":"unlock","args":{}})";
  EXPECT_EQ(request(port, http::verb::post, "/ipc?token=" + t, {}, body).status, 403u);
  EXPECT_EQ(request(port, http::verb::post, "/ipc", {{"Cookie", "vumo_token=" + t}}, body).status, 403u);
  EXPECT_EQ(request(port, http::verb::post, "/ipc", {{"X-Vumo-Token", std::string(64, 'f')}}, body).status, 403u);
  // The right token from a page of another origin is refused too; this server's own page is not.
  EXPECT_EQ(request(port, http::verb::post, "/ipc", {token(), {"Origin", "http://127.0.0.1:1"}}, body).status, 403u);
  EXPECT_EQ(request(port, http::verb::post, "/ipc", {token(), {"Origin", "http://localhost:" + std::to_string(port)}}, body).status, 403u);
  EXPECT_EQ(request(port, http::verb::post, "/ipc", {token(), {"Origin", "http://127.0.0.1:" + std::to_string(port)}}, body).status, 200u);
  EXPECT_EQ(request(port, http::verb::get, "/ipc", {token()}).status, 405u);
  EXPECT_EQ(request(port, http::verb::post, "/index.html", {token()}, body).status, 405u);
}

TEST_F(Serve, ResultKeysKeepTheBodysOrder) {
  app::CommandTable table;
  table.add<>("lock_status", {}, [](const app::CommandContext&) -> app::CommandOutcome {
    core::Doc doc = core::Doc::object();
    doc["zeta"] = 1;
    doc["alpha"] = "é";
    return doc;
  });
  start(std::move(table));
  EXPECT_EQ(call(R"({"cmd":"lock_status"})").body, "{\"ok\":{\"zeta\":1,\"alpha\":\"é\"}}");
}

// The one stated limit: a body of exactly kRequestLimit bytes is a call, one byte more is refused
// with the same text as a line over it on standard input.
TEST_F(Serve, CallBodiesUpToTheRequestLimit) {
  start(app::build_command_table());
  const std::string head = R"({"cmd":"no_such_command","args":{"pad":")";
  const std::string tail = R"("}})";
  const std::string whole = head + std::string(kRequestLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(whole.size(), kRequestLimit);
  const ServeReply at_limit = call(whole);
  EXPECT_EQ(at_limit.status, 200u);
  EXPECT_EQ(at_limit.body, R"({"reject":"Command no_such_command not found"})");

  const std::string over = head + std::string(kRequestLimit - head.size() - tail.size() + 1, 'x') + tail;
  const ServeReply refused = call(over);
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.headers.at("content-type"), "application/json");
  EXPECT_EQ(refused.body, "{\"reject\":" + app::json_string_text(request_too_large_text()) + "}");
  // The server goes on answering.
  EXPECT_EQ(call(R"({"cmd":"Unlock","args":{}})").body, R"({"reject":"Command Unlock not found"})");
}

TEST_F(Serve, EventsArriveByNumberAndWakeAWaitingReader) {
  start(app::build_command_table());
  const std::uint16_t port = server_->port();
  EXPECT_EQ(request(port, http::verb::get, "/events?after=0&wait=0", {token()}).body, R"({"next":0,"events":[]})");
  events_->emit("locked", nullptr);
  events_->emit("chat-message", core::Value::object({{"from", "alice"}}));
  EXPECT_EQ(request(port, http::verb::get, "/events?after=0", {token()}).body,
            R"({"next":2,"events":[{"event":"locked","payload":null},{"event":"chat-message","payload":{"from":"alice"}}]})");
  // The address's token is enough to read events (the page's event stream cannot set headers).
  EXPECT_EQ(request(port, http::verb::get, "/events?after=1&token=" + server_->token()).body,
            R"({"next":2,"events":[{"event":"chat-message","payload":{"from":"alice"}}]})");

  // A reader waiting for the next event gets it when it comes.
  auto waiting = std::async(std::launch::async, [&] { return request(port, http::verb::get, "/events?after=2", {token()}); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  events_->emit("keychain-ready", nullptr);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get().body, R"({"next":3,"events":[{"event":"keychain-ready","payload":null}]})");
  // With nothing new, a short wait ends empty.
  EXPECT_EQ(request(port, http::verb::get, "/events?after=3&wait=1", {token()}).body, R"({"next":3,"events":[]})");
  EXPECT_EQ(request(port, http::verb::get, "/events?after=x", {token()}).status, 400u);
}

// The served bridge script run by a real JavaScript engine (node, when installed) as a page
// would run it: a call and an event through window.__VUMO_IPC__.
TEST_F(Serve, BridgeScriptCallsAndListens) {
  start(app::build_command_table());
  const std::uint16_t port = server_->port();
  const ServeReply script = request(port, http::verb::get, std::string(kBridgeScriptPath), {token()});
  ASSERT_EQ(script.status, 200u);
  EXPECT_EQ(script.headers.at("content-type"), "text/javascript");
  EXPECT_NE(script.body.find("\"" + server_->token() + "\""), std::string::npos);
  EXPECT_EQ(request(port, http::verb::get, std::string(kBridgeScriptPath)).status, 403u);

  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  events_->emit("keychain-ready", nullptr);
  const auto driver = dir_ / "driver.mjs";
  std::ofstream(driver) << R"JS(
const base = process.env.BASE;
const realFetch = globalThis.fetch;
globalThis.window = globalThis;
globalThis.fetch = (url, options) => realFetch(new URL(url, base), options);
const script = await (await realFetch(new URL(process.env.SCRIPT, base), { headers: { 'X-Vumo-Token': process.env.TOKEN } })).text();
(0, eval)(script);
const ipc = window.__VUMO_IPC__;
const event = new Promise((resolve) => ipc.listen('keychain-ready', resolve));
const out = [];
try { out.push({ ok: await ipc.invoke('lock_status_x') }); } catch (e) { out.push({ rejected: e }); }
try { out.push({ ok: await ipc.invoke('notepad_sign', { signer: 'a' }) }); } catch (e) { out.push({ rejected: e }); }
out.push({ event: await event });
console.log(JSON.stringify(out));
process.exit(0);
)JS";
  const std::string command = "BASE=http://127.0.0.1:" + std::to_string(port) + " TOKEN=" + server_->token() +
                              " SCRIPT=" + std::string(kBridgeScriptPath) + " timeout 20 node " + driver.string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_EQ(output,
            "[{\"rejected\":\"Command lock_status_x not found\"},"
            "{\"rejected\":\"invalid args `text` for command `notepad_sign`: command notepad_sign missing required key "
            "text\"},{\"event\":null}]\n");
}

TEST(ServeArgs, PortOrNothing) {
  auto parse = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return serve_port_from_args(static_cast<int>(argv.size()), argv.data());
  };
  EXPECT_EQ(parse({"vumo-headless"}).value(), std::nullopt);
  EXPECT_EQ(parse({"vumo-headless", "--serve", "0"}).value(), std::optional<std::uint16_t>(0));
  EXPECT_EQ(parse({"vumo-headless", "--serve", "65535"}).value(), std::optional<std::uint16_t>(65535));
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{{"vumo-headless", "--serve"},
                                                                           {"vumo-headless", "--serve", "65536"},
                                                                           {"vumo-headless", "--serve", "-1"},
                                                                           {"vumo-headless", "--serve", "80x"},
                                                                           {"vumo-headless", "--serve", "1", "--serve", "2"},
                                                                           {"vumo-headless", "--port", "1"}}) {
    EXPECT_FALSE(parse(bad)) << bad.back();
  }
  EXPECT_EQ(serve_line("http://127.0.0.1:1/?token=ab"), R"({"serve":"http://127.0.0.1:1/?token=ab"})");
}

// vumo-headless --serve 0 as a process, driven as a browser-test harness drives it: the address
// from its first line, then HTTP; the end of its input ends it.
class ServeProcess {
 public:
  explicit ServeProcess(const std::filesystem::path& dir)
      : process_(launch(dir)) {
    if (process_.started()) out_ = fdopen(process_.release_out(), "r");
  }
  ~ServeProcess() {
    process_.close_input();
    process_.kill_now();
    if (out_ != nullptr) fclose(out_);
  }
  bool started() const { return process_.started() && out_ != nullptr; }
  std::string line() {
    char* text = nullptr;
    size_t cap = 0;
    const ssize_t n = getline(&text, &cap, out_);
    std::string out = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    free(text);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void end_input() { process_.close_input(); }
  bool send_line(const std::string& line) { return process_.write_input(line + "\n"); }
  pid_t pid() const { return process_.pid(); }
  // The first output line that starts with `prefix` (earlier lines are skipped), or "" at the end.
  std::string line_starting(std::string_view prefix) {
    for (std::string l; !(l = line()).empty();)
      if (l.starts_with(prefix)) return l;
    return {};
  }
  std::optional<int> wait_exit(std::chrono::seconds limit) { return process_.wait_exit(limit); }

 private:
  static testing::HeadlessLaunch launch(const std::filesystem::path& dir) {
    testing::HeadlessLaunch l;
    l.args = {"--serve", "0"};
    l.env = testing::headless_dir_env(dir);
    return l;
  }

  testing::HeadlessProcess process_;
  FILE* out_ = nullptr;
};

TEST(ServeAsProcess, PageCallEventsAndRefusals) {
  test::TempDir dir;
  ServeProcess process(dir.path());
  ASSERT_TRUE(process.started());
  const std::string first = process.line();
  auto parsed = core::json_parse_value(first);
  ASSERT_TRUE(parsed && parsed->is_object() && parsed->contains("serve")) << first;
  const std::string url = (*parsed)["serve"].get<std::string>();
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const auto slash = url.find("/?token=");
  ASSERT_NE(slash, std::string::npos) << url;
  const auto port = static_cast<std::uint16_t>(std::stoul(url.substr(prefix.size(), slash - prefix.size())));
  const std::string token = url.substr(slash + 8);
  EXPECT_NE(port, 0);
  EXPECT_EQ(token.size(), 64u);

  const ServeReply page = request(port, http::verb::get, "/?token=" + token);
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, file_text(platform::embedded_page_assets(), "/index.html"));
  EXPECT_EQ(request(port, http::verb::get, "/index.html?token=" + std::string(64, 'a')).status, 403u);
  EXPECT_EQ(request(port, http::verb::post, "/ipc", {}, R"({"cmd":"unlock","args":{}})").status, 403u);

  const ServeReply answered = request(port, http::verb::post, "/ipc", {{"X-Vumo-Token", token}},
                                 R"({"cmd":"notepad_sign","args":{"text":"hi"}})");
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(answered.body,
            R"({"reject":"invalid args `signer` for command `notepad_sign`: command notepad_sign missing required key signer"})");

  // The start-up task's announcement, read as the page reads events: kept since the start.
  std::string events;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (events.find(R"({"event":"keychain-ready","payload":null})") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    const ServeReply polled = request(port, http::verb::get, "/events?after=0&wait=2", {{"X-Vumo-Token", token}});
    ASSERT_EQ(polled.status, 200u);
    events = polled.body;
  }
  EXPECT_NE(events.find(R"({"event":"keychain-ready","payload":null})"), std::string::npos) << events;
  EXPECT_TRUE(events.starts_with(R"({"next":)")) << events;

  process.end_input();
  const auto status = process.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}


// The port and token from the first line of a serving process.
struct ServeAddress {
  std::uint16_t port = 0;
  std::string token;
};
ServeAddress serve_address(const std::string& first) {
  ServeAddress a;
  auto parsed = core::json_parse_value(first);
  if (!parsed || !parsed->is_object() || !parsed->contains("serve")) return a;
  const std::string url = (*parsed)["serve"].get<std::string>();
  const std::string prefix = "http://127.0.0.1:";
  const auto slash = url.find("/?token=");
  if (!url.starts_with(prefix) || slash == std::string::npos) return a;
  a.port = static_cast<std::uint16_t>(std::stoul(url.substr(prefix.size(), slash - prefix.size())));
  a.token = url.substr(slash + 8);
  return a;
}



std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// Unauthorised requests that announce bodies of the largest size are refused on their header,
// whether the body follows or not, and none of it is taken into memory.
TEST(ServeAsProcess, UnauthorisedBodiesAreRefusedWithoutBeingRead) {
  test::TempDir dir;
  ServeProcess process(dir.path());
  ASSERT_TRUE(process.started());
  const ServeAddress at = serve_address(process.line());
  ASSERT_NE(at.port, 0);
  const std::string body(kRequestLimit, ' ');
  const std::string host = "Host: 127.0.0.1:" + std::to_string(at.port) + "\r\n";
  const std::string length = "Content-Type: application/json\r\nContent-Length: " + std::to_string(kRequestLimit) + "\r\n";
  struct Kind {
    const char* what;
    std::string head;
    bool with_body;
  };
  const std::vector<Kind> kinds = {
      {"no token, header only", "POST /ipc HTTP/1.1\r\n" + host + length + "\r\n", false},
      {"no token, body sent", "POST /ipc HTTP/1.1\r\n" + host + length + "\r\n", true},
      {"wrong token, body sent", "POST /ipc HTTP/1.1\r\n" + host + "X-Vumo-Token: " + std::string(64, '0') + "\r\n" + length + "\r\n", true},
      {"other host, body sent", "POST /ipc HTTP/1.1\r\nHost: evil.example\r\nX-Vumo-Token: " + at.token + "\r\n" + length + "\r\n", true},
  };
  constexpr int kThreads = 20;
  constexpr int kEach = 15;  // 300 requests in all
  std::atomic<int> refused{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const Kind& kind = kinds[static_cast<std::size_t>(t + i) % kinds.size()];
        test::LoopbackClient client(at.port);
        if (client.connected() && client.send(kind.head)) {
          if (kind.with_body) client.send(body);  // may be cut off: the server need not read it
          if (client.response(std::chrono::seconds(10)).status == 403) {
            ++refused;
            continue;
          }
        }
        std::lock_guard lock(failures_mutex);
        failures.push_back(kind.what);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, kThreads * kEach);
  EXPECT_TRUE(failures.empty()) << failures.size() << " not refused, first: " << failures.front();
  const long peak = testing::proc_status_kib(process.pid(), "VmHWM");
  const long now = testing::proc_status_kib(process.pid(), "VmRSS");
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 100 * 1024) << "peak resident KiB";
  EXPECT_LT(now, 100 * 1024) << "resident KiB";

  const ServeReply answered = request(at.port, http::verb::post, "/ipc", {{"X-Vumo-Token", at.token}}, R"({"cmd":"Unlock"})");
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(answered.body, R"({"reject":"Command Unlock not found"})");
}

// More idle connections than the server keeps, and than its descriptor table holds: a call on a
// fresh connection and a call on standard input still answer.
TEST(ServeAsProcess, IdleConnectionsDoNotStopCalls) {
  test::TempDir dir;
  std::ofstream(dir / "a.txt") << "some text";
  // The child gets a table of 512 descriptors; the test itself needs more.
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_GE(mine.rlim_max, 2048u) << "the test needs 2048 descriptors";
  rlimit small = mine;
  small.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  ServeProcess process(dir.path());
  rlimit raised = mine;
  raised.rlim_cur = std::max<rlim_t>(mine.rlim_cur, 2048);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_TRUE(process.started());
  const ServeAddress at = serve_address(process.line());
  ASSERT_NE(at.port, 0);

  std::vector<test::LoopbackClient> idle;
  for (int i = 0; i < 800; ++i) {
    idle.emplace_back(at.port);
    ASSERT_TRUE(idle.back().connected()) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server has seen them all
  EXPECT_LT(open_descriptors(process.pid()), 400u);

  auto fresh = std::async(std::launch::async, [&] {
    return request(at.port, http::verb::post, "/ipc", {{"X-Vumo-Token", at.token}}, R"({"cmd":"Unlock"})");
  });
  ASSERT_EQ(fresh.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(fresh.get().body, R"({"reject":"Command Unlock not found"})");

  ASSERT_TRUE(process.send_line(R"({"id":7,"cmd":"checksums_create","args":{"paths":[)" +
                                app::json_string_text((dir / "a.txt").string()) + "]}}"));
  const std::string answer = process.line_starting(R"({"id":7,)");
  EXPECT_EQ(answer, R"({"id":7,"ok":{"output_path":)" + app::json_string_text((dir / "checksums.b3sums").string()) +
                        R"(,"files":1}})");
}

}  // namespace
}  // namespace vumo::headless
