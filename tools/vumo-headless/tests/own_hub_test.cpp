// The own-hub commands in vumo-headless: start, status, use, stop, and refused settings.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_node_process.hpp"
#include "headless_session.hpp"
#include "loopback_client.hpp"
#include "test_support.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/canonical_json.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/json.hpp"
#include "vumo/hub/http_server.hpp"

namespace vumo::headless {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HeadlessSession;

// Parses without exceptions: malformed JSON records a non-fatal failure that shows the raw answer,
// and the caller gets a discarded value back.
json hub_parsed(const HeadlessSession::Answer& a) {
  auto v = json::parse(a.json, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << a.json;
  return v;
}

bool port_binds(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Writes the HTTP request by hand, with Content-Length taken from the body so that the two agree
// when the body is edited. Only the response body comes back; the status is not looked at.
std::string hub_info(std::uint16_t port) {
  vumo::test::LoopbackClient c(port);
  const std::string body = R"({"id":1,"method":"vumo_hub_info"})";
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  return c.response().body;
}

// The settings file as saved.
json settings_file(const std::filesystem::path& dir) {
  // Searches every depth and takes the first match, so the tree should hold a single
  // settings.json. Each call reads the disk again and therefore sees the latest save.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.path().filename() == "settings.json") return json::parse(vumo::test::read_file(e.path()), nullptr, false);
  ADD_FAILURE() << "no settings.json";
  return nullptr;
}

// One session runs through the whole life of a hub, and each step builds on the state left by the
// one before, so the order of the calls matters.
TEST(OwnHub, StartsUsesAndStopsTheHub) {
  vumo::test::TempDir dir;
  HeadlessSession h(dir.path());
  int id = 0;
  auto saved = h.call(++id, "save_own_hub_settings",
                      json{{"update", {{"hub", {{"bind", "127.0.0.1"}, {"port", 0}, {"hub_name", " mine "}}}}}}.dump());
  ASSERT_TRUE(saved.ok) << saved.json;
  // Saving settings answers with the hub's status and does not start it.
  EXPECT_EQ(hub_parsed(saved)["running"], false);
  EXPECT_EQ(hub_parsed(saved)["url"], nullptr);

  const auto started = h.call(++id, "own_hub_start", "{}");
  ASSERT_TRUE(started.ok) << started.json;
  const json status = hub_parsed(started);
  EXPECT_EQ(status["running"], true);
  const std::string url = status["url"].get<std::string>();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  EXPECT_NE(port, 0);
  EXPECT_TRUE(status["data_dir"].get<std::string>().ends_with("/hub")) << status.dump();
  EXPECT_EQ(status["in_use"], false);

  const json info = json::parse(hub_info(port), nullptr, false);
  // The spaces around the saved name come back untouched, so nothing on the way trims it.
  EXPECT_EQ(info["result"]["name"], " mine ");
  // No setting in this test gives a retention, so this is the default.
  EXPECT_EQ(info["result"]["retention_days"], 14);

  // Started already: the same status, nothing new.
  const auto again = h.call(++id, "own_hub_start", "{}");
  // Comparing the whole status covers the url too; with port 0 saved, a second hub would be
  // expected to show up under another port.
  EXPECT_EQ(hub_parsed(again), status);

  // A specific address is the one others reach; loopback reaches only this computer.
  EXPECT_EQ(status["public_url"], url);
  EXPECT_EQ(status["public_loopback_only"], true);
  // The profiles it hosts are announced at the port the system picked, not at port 0.
  const std::string resolver_info = [&] {
    vumo::test::LoopbackClient c(port);
    const std::string body = R"({"id":1,"method":"vumo_resolver_info"})";
    c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.response().body;
  }();
  EXPECT_EQ(json::parse(resolver_info, nullptr, false)["result"]["bitname_commit_addr_v4"],
            "127.0.0.1:" + std::to_string(port));

  // The second pass shows that using the hub again adds nothing: the list still holds the url
  // once.
  for (int twice = 0; twice < 2; ++twice) {
    const auto used = h.call(++id, "own_hub_use", R"({"useIt":true})");
    ASSERT_TRUE(used.ok) << used.json;
    EXPECT_EQ(hub_parsed(used)["in_use"], true);
    // The braces make a one-element array, not a plain string, which is the shape of the saved
    // list.
    EXPECT_EQ(settings_file(dir.path())["chat"]["hubs"], json{url});
    // "Mail and profiles": with no resolver set, the hub hosts the profiles too.
    EXPECT_EQ(settings_file(dir.path())["profiles"]["resolver_url"], url);
  }
  ASSERT_TRUE(h.call(++id, "own_hub_use", R"({"useIt":false})").ok);
  EXPECT_EQ(settings_file(dir.path())["chat"]["hubs"], json::array());
  // Either a missing key or a value that is not a string, such as null, counts as cleared.
  EXPECT_FALSE(settings_file(dir.path())["profiles"].contains("resolver_url") &&
               settings_file(dir.path())["profiles"]["resolver_url"].is_string())
      << settings_file(dir.path());
  // A resolver of the user's own choosing stays as it is.
  ASSERT_TRUE(h.call(++id, "save_profile_settings",
                     R"({"profiles":{"resolver_url":"http://127.0.0.1:9/","allow_private":false}})")
                  .ok);
  ASSERT_TRUE(h.call(++id, "own_hub_use", R"({"useIt":true})").ok);
  EXPECT_EQ(settings_file(dir.path())["profiles"]["resolver_url"], "http://127.0.0.1:9/");
  ASSERT_TRUE(h.call(++id, "own_hub_use", R"({"useIt":false})").ok);
  EXPECT_EQ(settings_file(dir.path())["profiles"]["resolver_url"], "http://127.0.0.1:9/");
  // Puts the hub back in use, so that the stop below has something to clear from in_use.
  ASSERT_TRUE(h.call(++id, "own_hub_use", R"({"useIt":true})").ok);

  const auto stopped = h.call(++id, "own_hub_stop", "{}");
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(hub_parsed(stopped)["running"], false);
  EXPECT_EQ(hub_parsed(stopped)["url"], nullptr);
  EXPECT_EQ(hub_parsed(stopped)["in_use"], false);
  // The port may be let go shortly after the answer to the stop, so it is polled every 20 ms for
  // up to a second. The probe runs before the clock is checked, so there is at least one try.
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  bool freed = false;
  while (!(freed = port_binds(port)) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(freed) << "the port is still held a second after the stop";

  // Even turning the use off is refused while no hub runs.
  const auto unused = h.call(++id, "own_hub_use", R"({"useIt":false})");
  EXPECT_FALSE(unused.ok);
  EXPECT_EQ(hub_parsed(unused)["kind"], "not_found");
  EXPECT_EQ(hub_parsed(unused)["message"], "The hub is not running.");

  // Started again on the same folder once the first has let go of it.
  const auto restarted = h.call(++id, "own_hub_start", "{}");
  ASSERT_TRUE(restarted.ok) << restarted.json;
  EXPECT_EQ(hub_parsed(restarted)["running"], true);
}

// A name server that answers with a document of 15 links, each to a server that takes the
// connection and never answers: resolving it takes 15 lookups of 6 s each.
class LinksToNowhere {
 public:
  LinksToNowhere() {
    std::uint16_t port = 0;
    // Nothing calls accept on this socket. The kernel completes connections into the backlog, so a
    // client connects and then waits for an answer; 64 places leave ample room for 15 links.
    silent_ = test::listen_loopback(64, port);
    EXPECT_GE(silent_, 0);
    const std::string at = "127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 15; ++i) {
      // Hashing a different text for each link keeps the 15 hashes distinct.
      const std::string hash = core::hex_encode_32(core::blake3_hash("link " + std::to_string(i)));
      // Counting from 10 gives the keys l10 to l24, all of the same length, so their text order
      // matches their number order.
      document_["l" + std::to_string(10 + i)] = core::Value{{"$commit", {{"hash", hash}, {"at", at}}}};
    }
    // The first callback returns no response for any request; the second answers each one with the
    // document. It holds its own copy, so it does not reach back into this object.
    auto listening = hub::HttpServer::listen(
        hub::HttpServerOptions{}, [](const hub::HttpRequest&) { return std::optional<hub::HttpResponse>(); },
        [doc = document_](hub::HttpRequest request, hub::Responder responder) {
          auto body = core::Value::parse(request.body, nullptr, false);
          // The caller's id is echoed; a body that is no object or has no id gets null.
          const core::Value id = body.is_object() && body.contains("id") ? body["id"] : core::Value(nullptr);
          responder.send(hub::HttpResponse::text(200, "application/json",
                                                 core::Value{{"jsonrpc", "2.0"}, {"id", id}, {"result", doc}}.dump()));
        });
    EXPECT_TRUE(listening.has_value());
    // A constructor cannot use ASSERT, so it leaves early. The server then stays null, record()
    // reports port 0, and the destructor finds no thread to join.
    if (!listening) return;
    server_ = std::move(*listening);
    thread_ = std::jthread([this](std::stop_token stop) { (void)server_->serve(stop); });
  }
  // The serving thread uses server_ through this, so it is stopped and joined before the members
  // go away.
  ~LinksToNowhere() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    ::close(silent_);
  }
  // The record of a name whose document this server holds.
  core::Value record() const {
    // The commitment is computed from the same document the server hands out, so the record and
    // the answer match.
    return core::Value{{"commitment", core::hex_encode_32(core::canonical_commitment(document_))},
                       {"socket_addr_v4", "127.0.0.1:" + std::to_string(server_ ? server_->port() : 0)}};
  }

 private:
  int silent_ = -1;
  core::Value document_ = core::Value::object();
  std::unique_ptr<hub::HttpServer> server_;
  std::jthread thread_;
};

// Stopping the hub ends the name lookups under way and lets go of its folder at once, so starting
// it again right after works.
TEST(OwnHub, StartsAgainRightAfterAStopWithALookupUnderWay) {
  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  // Declared before the session, and so destroyed after it: the name server stays up for as long
  // as the hub may be looking things up.
  LinksToNowhere names;
  {
    vumo::test::LoopbackClient c(node.port());
    const std::string body = core::Value{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "fake_name"},
                                         {"params", {{"name", "deep"}, {"record", names.record()}}}}
                                 .dump();
    c.send("POST / HTTP/1.1\r\nHost: n\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(c.response().status, 200);
  }
  vumo::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "config");
  // The node url must be on disk before the session is created. The temporary stream is flushed
  // and closed at the end of this statement.
  std::ofstream(dir.path() / "config/settings.json") << json{{"node", {{"url", node.url()}}}}.dump();
  HeadlessSession h(dir.path());
  int id = 0;
  ASSERT_TRUE(h.call(++id, "save_profile_settings", json{{"profiles", {{"allow_private", true}}}}.dump()).ok);
  ASSERT_TRUE(h.call(++id, "save_own_hub_settings", json{{"update", {{"hub", {{"bind", "127.0.0.1"}, {"port", 0}}}}}}.dump()).ok);
  const auto started = h.call(++id, "own_hub_start", "{}");
  ASSERT_TRUE(started.ok) << started.json;
  const std::string url = hub_parsed(started)["url"].get<std::string>();
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));

  vumo::test::LoopbackClient lookup(port);
  lookup.send("GET /v1/names/deep HTTP/1.1\r\nHost: h\r\n\r\n");
  // Status 0 means no response arrived in 1.5 s. That is well inside the 6 s of a single link, so
  // the lookup is still running when the stop comes.
  EXPECT_EQ(lookup.response(1500ms).status, 0);  // under way, at its first silent link

  ASSERT_TRUE(h.call(++id, "own_hub_stop", "{}").ok);
  // Taken after the stop has answered, so the limit below measures the restart alone.
  const auto stopped_at = std::chrono::steady_clock::now();
  const auto restarted = h.call(++id, "own_hub_start", "{}");
  ASSERT_TRUE(restarted.ok) << restarted.json;
  EXPECT_EQ(hub_parsed(restarted)["running"], true);
  // The lock goes within a second of the stop; the start waits for it no longer than that.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
}

TEST(OwnHub, RefusedSettingsNameWhatIsWrong) {
  vumo::test::TempDir dir;
  HeadlessSession h(dir.path());
  struct Case {
    json hub;
    std::string message;
  };
  int id = 0;
  // Both cases share one session, so the second sets a valid bind again and only its public_addr
  // is at fault. The messages quote the values as given: ::1 and 0 are joined to ::1:0, and the
  // spaces around host:80 stay.
  for (const auto& c : std::vector<Case>{
           {{{"bind", "::1"}, {"port", 0}}, "The hub would not start: `::1:0` is not an address"},
           {{{"bind", "127.0.0.1"}, {"port", 0}, {"public_addr", " host:80 "}},
            "The hub would not start: ` host:80 ` is not an address and port"},
       }) {
    SCOPED_TRACE(c.hub.dump());
    // The save itself succeeds with these values; the refusal comes only from the start.
    ASSERT_TRUE(h.call(++id, "save_own_hub_settings", json{{"update", {{"hub", c.hub}}}}.dump()).ok);
    const auto refused = h.call(++id, "own_hub_start", "{}");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(hub_parsed(refused)["kind"], "internal");
    EXPECT_EQ(hub_parsed(refused)["message"], c.message);
    // A refused start must leave no hub running.
    EXPECT_EQ(hub_parsed(h.call(++id, "own_hub_status", "{}"))["running"], false);
  }
}

}  // namespace
}  // namespace vumo::headless
