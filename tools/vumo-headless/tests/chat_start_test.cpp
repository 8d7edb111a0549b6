// Chat start as vumo-headless runs it: the endpoint that chat_overview names is the one whose
// record a hub holds, it stays across a restart, a chat key that cannot be read keeps chat down,
// and envelopes are taken from the listener's queue only once the record went out.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dm_probe_process.hpp"
#include "headless_session.hpp"
#include "small_hub.hpp"
#include "test_support.hpp"
#include "vumo/core/endpoint.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/json.hpp"
#include "vumo/headless/p2p_chat.hpp"
#include "vumo/services/files.hpp"

namespace vumo::headless {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessSession;

// An installation with its credential store in a file (so the vault key, and with it the chat
// key, survives a restart) and the given chat hubs.
struct Installation {
  test::TempDir dir;
  explicit Installation(const std::vector<std::string>& hubs = {}) {
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "data");
    core::Value list = core::Value::array();
    for (const auto& h : hubs) list.push_back(h);
    EXPECT_TRUE(app::write_via_tmp(dir / "config/settings.json", core::Value{{"chat", {{"hubs", list}}}}.dump()));
  }
  std::vector<std::string> env(const std::string& bind = "127.0.0.1:0") const {
    return {std::string(kP2pBindVariable) + "=" + bind, "VUMO_HEADLESS_KEYCHAIN=file:" + (dir / "keychain.json").string(),
            "VUMO_LOG=info"};
  }
  std::filesystem::path data() const { return dir / "data"; }
};

core::Value overview(HeadlessSession& session, int id) {
  const auto answer = session.call(id, "chat_overview", "{}");
  EXPECT_TRUE(answer.ok) << answer.json;
  return core::json_parse_value(answer.json).value_or(core::Value(nullptr));
}

// Waits until `pred` holds, at most `limit`.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit = 10s) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

bool log_has(const std::filesystem::path& dir, std::string_view text) {
  const auto path = dir / "stderr.log";
  return std::filesystem::exists(path) && test::read_file(path).find(text) != std::string::npos;
}

TEST(HeadlessChatStart, TheOverviewNamesTheEndpointWhoseRecordTheHubHoldsAlsoAfterARestart) {
  test::SmallHub hub;
  Installation in({hub.url()});
  std::string first_id;
  {
    HeadlessSession session(in.dir.path(), in.env());
    ASSERT_FALSE(session.wait_for_line(R"({"event":"chat-ready")").empty());
    const core::Value o = overview(session, 1);
    ASSERT_TRUE(o["endpoint_id"].is_string()) << o.dump();
    first_id = o["endpoint_id"].get<std::string>();
    EXPECT_TRUE(o["error"].is_null()) << o.dump();
    EXPECT_TRUE(std::regex_match(first_id, std::regex("[0-9a-f]{64}"))) << first_id;

    ASSERT_TRUE(eventually([&] { return hub.directory().contains(first_id); }));
    auto record = core::json_from_value<core::EndpointRecord>(hub.directory().at(first_id));
    ASSERT_TRUE(record);
    auto peer = core::check_endpoint_record(*record);
    ASSERT_TRUE(peer) << "the hub's record does not check";
    EXPECT_EQ(core::endpoint_id_text(peer->endpoint_id), first_id);
    ASSERT_EQ(peer->addresses.size(), 1u);
    EXPECT_TRUE(peer->addresses[0].starts_with("127.0.0.1:")) << peer->addresses[0];
  }
  {
    HeadlessSession session(in.dir.path(), in.env());
    ASSERT_FALSE(session.wait_for_line(R"({"event":"chat-ready")").empty());
    EXPECT_EQ(overview(session, 1)["endpoint_id"], first_id);
    ASSERT_TRUE(eventually([&] { return hub.puts().size() == 2; }));
  }
  // Both runs published one record each, under the one id.
  ASSERT_EQ(hub.directory().size(), 1u);
  EXPECT_EQ(hub.puts()[1][0]["endpoint_id"], first_id);
}

TEST(HeadlessChatStart, ANetworkingFailureIsInTheOverview) {
  struct Case {
    std::string label;
    std::string bind;
    bool damage_chat_key;
    std::string error;  // the whole text, or its start when it ends in ": "
    std::string log;
  };
  const std::vector<Case> cases = {
      {"address that does not bind", "192.0.2.1:0", false, "cannot start peer-to-peer networking: cannot bind 192.0.2.1:0: ",
       "peer-to-peer networking did not start"},
      {"damaged chat key", "127.0.0.1:0", true, "no place to store the chat key", "cannot read the chat key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Installation in;
    const std::string damaged = "not a vault";
    if (c.damage_chat_key) {
      ASSERT_TRUE(app::write_via_tmp(in.data() / "chat-key.vault", damaged));
    }
    {
      HeadlessSession session(in.dir.path(), in.env(c.bind));
      ASSERT_FALSE(session.wait_for_line(R"({"event":"keychain-ready")").empty());
      ASSERT_TRUE(eventually([&] { return log_has(in.dir.path(), c.log); })) << test::read_file(in.dir / "stderr.log");
      const core::Value o = overview(session, 1);
      EXPECT_TRUE(o["endpoint_id"].is_null()) << o.dump();
      ASSERT_TRUE(o["error"].is_string()) << o.dump();
      const std::string error = o["error"].get<std::string>();
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
      } else {
        EXPECT_EQ(error, c.error);
      }
      EXPECT_FALSE(session.take_line(R"({"event":"chat-ready")", 300ms).has_value());
    }
    const std::string err = test::read_file(in.dir / "stderr.log");
    EXPECT_TRUE(std::regex_search(err, std::regex("ERROR.*" + c.log))) << err;
    if (c.damage_chat_key) {
      EXPECT_EQ(test::read_file(in.data() / "chat-key.vault"), damaged);  // kept for a later look
    }
  }
}

std::string framed(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return "hex=" + core::hex_encode(core::ByteView(prefix, 4)) + core::hex_encode(core::as_bytes(body));
}

TEST(HeadlessChatStart, EnvelopesWaitInTheQueueUntilTheFirstPublicationIsDone) {
  test::SmallHub hub;
  hub.hold();
  Installation in({hub.url()});
  HeadlessSession session(in.dir.path(), in.env());
  ASSERT_FALSE(session.wait_for_line(R"({"event":"chat-ready")").empty());
  const std::string id = overview(session, 1)["endpoint_id"].get<std::string>();
  // The record is at the hub; its answer is what chat start waits for.
  ASSERT_TRUE(eventually([&] { return hub.directory().contains(id); }));
  const auto peer = core::check_endpoint_record(*core::json_from_value<core::EndpointRecord>(hub.directory().at(id)));
  ASSERT_TRUE(peer);

  // One more than the queue holds, one after another on one connection.
  std::vector<std::string> args = {"dial", "--id", id, "--addr", peer->addresses.at(0)};
  const std::size_t queue = 64;
  for (std::size_t i = 0; i <= queue; ++i) {
    args.push_back("--send");
    args.push_back(framed(R"({"from":"alice","armored":"x","sent_at_ms":)" + std::to_string(i + 1) + "}"));
  }
  test::Probe probe(args);
  ASSERT_EQ(probe.line().value_or(""), "connected to " + id);
  for (std::size_t i = 0; i < queue; ++i)
    ASSERT_EQ(probe.line().value_or(""), "stream " + std::to_string(i) + " answer \"ok\" (2 bytes)");
  // Nobody takes from the queue while the publication is unanswered.
  EXPECT_FALSE(probe.line(1500ms).has_value());
  hub.release();
  EXPECT_EQ(probe.line(10s).value_or(""), "stream 64 answer \"ok\" (2 bytes)");
}

}  // namespace
}  // namespace vumo::headless
