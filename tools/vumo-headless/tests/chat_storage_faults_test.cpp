// Receipt when the disk misbehaves under the recipient: a kept message that cannot be read for a
// moment stays kept and is filed later, and a data folder removed while bob runs makes him answer
// "busy", so the message waits at the hub instead of going to a deleted file.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "chat_pair.hpp"
#include "small_hub.hpp"
#include "test_support.hpp"
#include "vumo/rpc/error.hpp"

namespace vumo::headless::testing {
namespace {

using core::Value;
namespace fs = std::filesystem;

constexpr const char* kPassesEvery300Ms = "VUMO_HEADLESS_MAINTENANCE_MS=300";

std::vector<fs::path> spool_files_in(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it)
    if (it->path().extension() == extension) out.push_back(it->path());
  return out;
}

class ChatStorageFaults : public ChatPair {
 protected:
  // Uses up the node's scripted failures of bob's calls.
  static void node_back() {
    auto node = client_at(url("/b"));
    for (int i = 0; i < 1000; ++i) {
      auto answered = rpc::call_value(*node, "verify_signature", Value::array({"x", "y"}));
      if (answered || answered.error().kind == rpc::RpcError::Kind::Rpc) break;
    }
  }
};

TEST_F(ChatStorageFaults, AKeptMessageThatCannotBeReadForAMomentStaysAndIsFiledLater) {
  test::SmallHub hub;
  bob_.add_env(kPassesEvery300Ms);
  start(bob_, {{hub.url()}});
  start(alice_, {{hub.url()}});
  ASSERT_TRUE(publish(bob_).ok);
  // bob's node is away: the message bob answered "ok" for waits in his spool.
  control("fake_script", {{"method", "verify_signature"}, {"path", "/b"}, {"times", 1000}, {"close", true}});
  const Reply sent = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "kept for a while"}});
  ASSERT_TRUE(sent.ok) << sent.value;
  EXPECT_FALSE(sent.value.contains("note")) << sent.value;
  const auto kept = spool_files_in(bob_.data() / "incoming", ".msg");
  ASSERT_EQ(kept.size(), 1u);

  // The entry cannot be read for a while (a folder in its place fails every read, also for root).
  const fs::path held = bob_.dir() / "held.msg";
  fs::rename(kept[0], held);
  fs::create_directory(kept[0]);
  ASSERT_TRUE(eventually([&] { return bob_.log().find("a kept incoming message cannot be read now") != std::string::npos; },
                         std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a few more passes
  EXPECT_TRUE(spool_files_in(bob_.data() / "incoming", ".unreadable").empty());
  EXPECT_TRUE(fs::is_directory(kept[0]));

  fs::remove(kept[0]);
  fs::rename(held, kept[0]);
  node_back();
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(bob_.messages("alice")[0]["text"], "kept for a while");
  EXPECT_TRUE(eventually([&] { return spool_files_in(bob_.data() / "incoming", ".msg").empty(); }));
}

TEST_F(ChatStorageFaults, WithItsDataFolderRemovedTheRecipientIsBusyAndTheMessageWaitsAtTheHub) {
  test::SmallHub hub;
  start(bob_, {{hub.url()}});
  start(alice_, {{hub.url()}});
  ASSERT_TRUE(publish(bob_).ok);
  const Reply first = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "while all is well"}});
  ASSERT_TRUE(first.ok) << first.value;
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 1; }));

  fs::remove_all(bob_.data());
  for (int i = 0; i < 2; ++i) {
    const Reply r = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "after " + std::to_string(i)}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["note"], "waiting at " + hub.url() + " until they collect it") << r.value;
  }
  EXPECT_EQ(hub.mailbox("bob").size(), 2u);
  // Collecting takes nothing in: there is nowhere to keep it.
  (void)bob_.call("chat_collect");
  EXPECT_TRUE(hub.params_of("vumo_mailbox_ack").empty());
  EXPECT_EQ(hub.mailbox("bob").size(), 2u);
  EXPECT_FALSE(fs::exists(bob_.data()));
}

}  // namespace
}  // namespace vumo::headless::testing
