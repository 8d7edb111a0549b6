// The own-hub commands in vumo-headless: start, status, use, stop, and refused settings.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "headless_session.hpp"
#include "loopback_client.hpp"
#include "test_support.hpp"

namespace vumo::headless {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HeadlessSession;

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

std::string hub_info(std::uint16_t port) {
  vumo::test::LoopbackClient c(port);
  const std::string body = R"({"id":1,"method":"vumo_hub_info"})";
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  return c.response().body;
}

// The settings file as saved.
json settings_file(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.path().filename() == "settings.json") return json::parse(vumo::test::read_file(e.path()), nullptr, false);
  ADD_FAILURE() << "no settings.json";
  return nullptr;
}

TEST(OwnHub, StartsUsesAndStopsTheHub) {
  vumo::test::TempDir dir;
  HeadlessSession h(dir.path());
  int id = 0;
  auto saved = h.call(++id, "save_own_hub_settings",
                      json{{"update", {{"hub", {{"bind", "127.0.0.1"}, {"port", 0}, {"hub_name", " mine "}}}}}}.dump());
  ASSERT_TRUE(saved.ok) << saved.json;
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
  EXPECT_EQ(info["result"]["name"], " mine ");
  EXPECT_EQ(info["result"]["retention_days"], 14);

  // Started already: the same status, nothing new.
  const auto again = h.call(++id, "own_hub_start", "{}");
  EXPECT_EQ(hub_parsed(again), status);

  for (int twice = 0; twice < 2; ++twice) {
    const auto used = h.call(++id, "own_hub_use", R"({"useIt":true})");
    ASSERT_TRUE(used.ok) << used.json;
    EXPECT_EQ(hub_parsed(used)["in_use"], true);
    EXPECT_EQ(settings_file(dir.path())["chat"]["hubs"], json{url});
  }
  ASSERT_TRUE(h.call(++id, "own_hub_use", R"({"useIt":false})").ok);
  EXPECT_EQ(settings_file(dir.path())["chat"]["hubs"], json::array());
  ASSERT_TRUE(h.call(++id, "own_hub_use", R"({"useIt":true})").ok);

  const auto stopped = h.call(++id, "own_hub_stop", "{}");
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(hub_parsed(stopped)["running"], false);
  EXPECT_EQ(hub_parsed(stopped)["url"], nullptr);
  EXPECT_EQ(hub_parsed(stopped)["in_use"], false);
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  bool freed = false;
  while (!(freed = port_binds(port)) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(freed) << "the port is still held a second after the stop";

  const auto unused = h.call(++id, "own_hub_use", R"({"useIt":false})");
  EXPECT_FALSE(unused.ok);
  EXPECT_EQ(hub_parsed(unused)["kind"], "not_found");
  EXPECT_EQ(hub_parsed(unused)["message"], "The hub is not running.");

  // Started again on the same folder once the first has let go of it.
  const auto restarted = h.call(++id, "own_hub_start", "{}");
  ASSERT_TRUE(restarted.ok) << restarted.json;
  EXPECT_EQ(hub_parsed(restarted)["running"], true);
}

TEST(OwnHub, RefusedSettingsNameWhatIsWrong) {
  vumo::test::TempDir dir;
  HeadlessSession h(dir.path());
  struct Case {
    json hub;
    std::string message;
  };
  int id = 0;
  for (const auto& c : std::vector<Case>{
           {{{"bind", "::1"}, {"port", 0}}, "The hub would not start: `::1:0` is not an address"},
           {{{"bind", "127.0.0.1"}, {"port", 0}, {"public_addr", " host:80 "}},
            "The hub would not start: ` host:80 ` is not an address and port"},
       }) {
    SCOPED_TRACE(c.hub.dump());
    ASSERT_TRUE(h.call(++id, "save_own_hub_settings", json{{"update", {{"hub", c.hub}}}}.dump()).ok);
    const auto refused = h.call(++id, "own_hub_start", "{}");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(hub_parsed(refused)["kind"], "internal");
    EXPECT_EQ(hub_parsed(refused)["message"], c.message);
    EXPECT_EQ(hub_parsed(h.call(++id, "own_hub_status", "{}"))["running"], false);
  }
}

}  // namespace
}  // namespace vumo::headless
