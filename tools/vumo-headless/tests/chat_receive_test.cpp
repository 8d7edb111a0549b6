// A peer in the test process sends direct messages to vumo-headless over loopback: the receiver
// opens them through the fake node, files them, says so with "chat-message", and shows them in
// chat_open; while locked it turns new envelopes away.

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "fake_node_fixture.hpp"
#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/chat/direct.hpp"
#include "vumo/core/json.hpp"
#include "vumo/headless/p2p_chat.hpp"
#include "vumo/platform/p2p.hpp"

namespace vumo::headless {
namespace {

using namespace std::chrono_literals;
using core::Value;
namespace fs = std::filesystem;

// Runs one headless process as bob while the test plays alice, and checks what reaches bob's
// history. The fake node must know both names, and the settings file must exist, before the
// process starts. The process's address is then read from its log, and envelopes sealed through
// alice's wallet go straight to it. Results come back as event lines and `chat_open` replies,
// whose message count grows from step to step.
class ChatReceive : public rpc::test_fixture::FakeNodeTest {
 protected:
  // The URL path picks the wallet, so the key made under "/a" belongs to the wallet that later
  // signs as alice.
  static std::string new_key(const std::string& path, const char* method) {
    return rpc::call_value(*client_at(url(path)), method, Value::array()).value().get<std::string>();
  }

  // The endpoint the receiver announced in its log.
  std::optional<core::PeerAddress> receiver_address() {
    static const std::regex line(R"(peer-to-peer endpoint bound endpoint=([0-9a-f]{64}) addresses=(\S*))");
    // The log file or its line may not exist yet; 100 tries with 50 ms pauses give it about five
    // seconds before the result is empty.
    for (int i = 0; i < 100; ++i) {
      std::smatch m;
      const std::string text = fs::exists(dir_ / "stderr.log") ? test::read_file(dir_ / "stderr.log") : "";
      if (std::regex_search(text, m, line)) {
        core::PeerAddress peer;
        const std::string hex = m[1];
        std::size_t n = 0;
        // The pattern admits exactly 64 hex digits, which fill the 32 bytes of the id.
        if (sodium_hex2bin(peer.endpoint_id.data(), 32, hex.data(), hex.size(), nullptr, &n, nullptr) != 0) break;
        peer.addresses = {m[2]};
        return peer;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  app::Envelope signed_envelope(const std::string& text, std::uint64_t at) {
    auto sealed = app::encrypt_to_name(*client_at(url("/a")), "bob", text, std::string("alice"));
    // A fatal assertion cannot be used in a function that returns a value, so a failed encryption
    // is recorded and an envelope with empty text is returned.
    EXPECT_TRUE(sealed.has_value());
    return app::Envelope{"alice", sealed ? sealed->armored : std::string(), at, std::nullopt};
  }

  // As a fixture member it outlives the session in the test body, which keeps its settings,
  // keychain and log here.
  test::TempDir dir_;
};

TEST_F(ChatReceive, DirectMessagesReachTheHistoryAndAreRefusedWhileLocked) {
  // One direction needs only alice's signing key and bob's encryption key. Her record carries no
  // endpoint, which is what `unreachable` reports below.
  control("fake_name", {{"name", "alice"}, {"record", {{"signing_pubkey", new_key("/a", "get_new_verifying_key")}}},
                        {"path", "/a"}});
  control("fake_name",
          {{"name", "bob"}, {"record", {{"encryption_pubkey", new_key("/b", "get_new_encryption_key")}}}, {"path", "/b"}});
  fs::create_directories(dir_ / "config");
  std::ofstream(dir_ / "config/settings.json") << Value{{"node", {{"url", url("/b")}, {"timeout_secs", 10}}}}.dump();
  // Port 0 lets the system choose a free port, so the address has to be taken from the log.
  testing::HeadlessSession h(dir_.path(), {"VUMO_HEADLESS_KEYCHAIN=file:" + (dir_ / "keychain.json").string(),
                                           std::string(kP2pBindVariable) + "=127.0.0.1:0", "VUMO_LOG=info"});
  ASSERT_FALSE(h.wait_for_line(R"({"event":"chat-ready")").empty());
  const auto receiver = receiver_address();
  ASSERT_TRUE(receiver.has_value());

  // The random identity is tied to no name, so "verified" below has to come from the envelope's
  // signature.
  p2p::Seed seed;
  randombytes_buf(seed.data(), seed.size());
  auto peer = p2p::Endpoint::bind(seed, {kDirectProtocol}, {"127.0.0.1:0"}, {});
  ASSERT_TRUE(peer.has_value()) << peer.error();

  const app::Envelope first = signed_envelope("hello over loopback", 1000);
  ASSERT_TRUE(chat::send_direct(**peer, *receiver, first));
  EXPECT_EQ(h.wait_for_line(R"({"event":"chat-message")"), R"({"event":"chat-message","payload":"alice"})");
  auto opened = core::json_parse_value(h.call(1, "chat_open", R"({"name":"alice"})").json);
  ASSERT_TRUE(opened.has_value());
  ASSERT_EQ((*opened)["messages"].size(), 1u) << opened->dump();
  EXPECT_EQ((*opened)["messages"][0]["text"], "hello over loopback");
  EXPECT_EQ((*opened)["messages"][0]["trust"], "verified");
  EXPECT_EQ((*opened)["messages"][0]["from_me"], false);
  EXPECT_EQ((*opened)["contact"], nullptr);
  EXPECT_EQ((*opened)["unreachable"], "alice hasn't set up chat: their BitName publishes no endpoint.");

  // The same envelope again is announced but stored once.
  ASSERT_TRUE(chat::send_direct(**peer, *receiver, first));
  // Without this wait, a count of 1 could just mean the repeat was not handled yet.
  h.wait_for_line(R"({"event":"chat-message")");
  opened = core::json_parse_value(h.call(2, "chat_open", R"({"name":"alice"})").json);
  EXPECT_EQ((*opened)["messages"].size(), 1u);

  // Locked: "busy"; after the unlock the next one is taken in.
  ASSERT_TRUE(h.call(3, "lock_set", R"({"passphrase":"a passphrase long enough"})").ok);
  ASSERT_TRUE(h.call(4, "lock_now", "{}").ok);
  auto refused = chat::send_direct(**peer, *receiver, signed_envelope("while locked", 2000));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(h.call(5, "unlock", R"({"passphrase":"a passphrase long enough"})").ok);
  ASSERT_TRUE(chat::send_direct(**peer, *receiver, signed_envelope("after the unlock", 3000)));
  h.wait_for_line(R"({"event":"chat-message")");
  opened = core::json_parse_value(h.call(6, "chat_open", R"({"name":"alice"})").json);
  // One message from before the lock plus one after it: neither the repeat nor the refused
  // envelope adds an entry.
  ASSERT_EQ((*opened)["messages"].size(), 2u) << opened->dump();
  EXPECT_EQ((*opened)["messages"][1]["text"], "after the unlock");
}

}  // namespace
}  // namespace vumo::headless
