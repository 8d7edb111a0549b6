// A node that fails for a moment while a message is opened loses nothing: an error answer, an
// HTTP 500 or a closed connection, on the signature check, the decryption or a file key, keeps
// the message (at the hub or in the recipient's spool) until it opens, and then files it once,
// with its file. What keeps failing is kept sealed on the recipient's disk before the hub is
// told to let it go.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chat_pair.hpp"
#include "running_hub.hpp"
#include "test_support.hpp"

namespace vumo::headless::testing {
namespace {

namespace fs = std::filesystem;
using core::Value;
using vumo::test::count_of;

constexpr const char* kRetryingMaintenance = "VUMO_HEADLESS_MAINTENANCE_MS=300";

class ChatNodeFailures : public ChatPair {
 protected:
  static std::size_t kept_entries(const Side& side) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(side.data() / "incoming", ec); !ec && it != fs::directory_iterator(); ++it)
      if (it->path().extension() == ".msg") ++n;
    return n;
  }
  static std::vector<std::string> texts_of(const Value& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m["text"].get<std::string>());
    return out;
  }
  // A node error object, an error status, or a connection closed without an answer.
  static Value failure(const std::string& how) {
    if (how == "error") return Value{{"error", {{"code", -32603}, {"message", "the wallet is busy"}}}};
    if (how == "http") return Value{{"http", {{"status", 500}, {"body", "try again"}}}};
    return Value{{"close", true}};
  }
  static void fail_once(const std::string& method, const std::string& how) {
    Value rule = failure(how);
    rule["method"] = method;
    rule["path"] = "/b";
    rule["times"] = 1;
    script(rule);
    // A closed connection must meet the call itself, not a connection kept from before.
    control("fake_keep_alive", {{"close_after", how == "close" ? 1 : 0}});
  }
  // A file of alice's to send, with its contents.
  std::pair<fs::path, std::string> alice_file(const std::string& name) {
    std::string contents(20'000, '\0');
    for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>((i * 31 + name.size()) % 251);
    const fs::path path = alice_.dir() / name;
    EXPECT_TRUE(app::write_via_tmp(path, contents));
    return {path, contents};
  }
};

// An error answer of bob's node to decrypt_msg while hub mail is opened: the item stays at the
// hub and the next collection files it. The same answer to verify_signature while a direct
// message is opened: it stays in bob's spool and the next retry files it. Each once.
TEST_F(ChatNodeFailures, AnErrorAnswerFromTheNodeKeepsTheMessageUntilItOpens) {
  RunningHub hub(url("/"));
  {
    SCOPED_TRACE("hub mail, decrypt_msg");
    // Without a published prekey, alice encrypts to bob's name and the node decrypts it.
    start(bob_, {{hub.url()}});
    start(alice_, {{hub.url()}});
    const Reply sent = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "through the hub"}});
    ASSERT_TRUE(sent.ok) << sent.value;
    ASSERT_EQ(sent.value["note"], "waiting at " + hub.url() + " until they collect it");
    fail_once("decrypt_msg", "error");
    EXPECT_EQ(bob_.call("chat_collect").value, Value::array());
    EXPECT_EQ(hub.waiting(), 1u);
    EXPECT_TRUE(bob_.messages("alice").empty());
    EXPECT_EQ(bob_.call("chat_collect").value, Value::array({"alice"}));
    EXPECT_EQ(hub.waiting(), 0u);
    EXPECT_EQ(texts_of(bob_.messages("alice")), std::vector<std::string>{"through the hub"});
    EXPECT_EQ(bob_.call("chat_collect").value, Value::array());
    EXPECT_EQ(bob_.messages("alice").size(), 1u);
  }
  {
    SCOPED_TRACE("direct, verify_signature");
    bob_.add_env(kRetryingMaintenance);
    bob_.restart();
    ASSERT_TRUE(publish(bob_).ok);
    fail_once("verify_signature", "error");
    const Reply sent = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "straight to bob"}});
    ASSERT_TRUE(sent.ok) << sent.value;
    EXPECT_FALSE(sent.value.contains("note")) << sent.value;
    ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 2; }, std::chrono::seconds(15)))
        << bob_.messages("alice").dump();
    EXPECT_TRUE(eventually([&] { return kept_entries(bob_) == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(texts_of(bob_.messages("alice")), (std::vector<std::string>{"through the hub", "straight to bob"}));
    EXPECT_EQ(bob_.messages("alice")[1]["trust"], "verified");
    EXPECT_GE(count_of(bob_.log(), "could not read an incoming message"), 1u);
  }
}

// The node fails while the key of an attached file is unwrapped (an HTTP 500 for hub mail, a
// closed connection for a direct message): the message is not filed without its file; it waits
// and arrives once, with the file whole.
TEST_F(ChatNodeFailures, AFileWhoseKeyCouldNotBeUnwrappedArrivesWithItsMessage) {
  RunningHub hub(url("/"));
  start(bob_, {{hub.url()}});
  start(alice_, {{hub.url()}});
  ASSERT_TRUE(publish(bob_).ok);
  {
    SCOPED_TRACE("hub mail, HTTP 500");
    bob_.stop();
    const auto [path, contents] = alice_file("notes.bin");
    const Reply sent = alice_.call("chat_send_file", {{"from", "alice"}, {"to", "bob"}, {"path", path.string()}});
    ASSERT_TRUE(sent.ok) << sent.value;
    ASSERT_EQ(sent.value["note"], "waiting at " + hub.url() + " until they collect it");
    // The message itself opens with the session; the node is asked only for the file's key.
    fail_once("decrypt_msg", "http");
    // Back without hub mail, so that no collection of its own meets the failure first.
    start(bob_, {{hub.url()}, false});
    ASSERT_TRUE(bob_.call("save_chat_settings", {{"chat", {{"hubs", {hub.url()}}, {"use_mailbox", true}}}}).ok);
    EXPECT_EQ(bob_.call("chat_collect").value, Value::array());
    EXPECT_EQ(count_of(bob_.log(), "could not open an incoming message's file"), 1u);
    EXPECT_EQ(hub.waiting(), 1u);
    EXPECT_TRUE(bob_.messages("alice").empty());
    EXPECT_EQ(bob_.call("chat_collect").value, Value::array({"alice"}));
    EXPECT_EQ(hub.waiting(), 0u);
    const Value messages = bob_.messages("alice");
    ASSERT_EQ(messages.size(), 1u) << messages.dump();
    ASSERT_TRUE(messages[0]["file"].is_string()) << messages.dump();
    EXPECT_FALSE(messages[0].contains("note")) << messages.dump();
    EXPECT_EQ(test::read_file(messages[0]["file"].get<std::string>()), contents);
  }
  {
    SCOPED_TRACE("direct, a closed connection");
    bob_.add_env(kRetryingMaintenance);
    bob_.restart();
    const auto [path, contents] = alice_file("report.bin");
    fail_once("decrypt_msg", "close");
    const Reply sent = alice_.call("chat_send_file", {{"from", "alice"}, {"to", "bob"}, {"path", path.string()}});
    ASSERT_TRUE(sent.ok) << sent.value;
    EXPECT_FALSE(sent.value.contains("note")) << sent.value;
    ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 2; }, std::chrono::seconds(15)));
    EXPECT_TRUE(eventually([&] { return kept_entries(bob_) == 0; }));
    const Value messages = bob_.messages("alice");
    ASSERT_TRUE(messages[1]["file"].is_string()) << messages.dump();
    // alice publishes no endpoint: her direct message carries only that device note.
    EXPECT_EQ(messages[1]["note"], "alice doesn't publish a chat endpoint") << messages.dump();
    EXPECT_EQ(test::read_file(messages[1]["file"].get<std::string>()), contents);
    // One file each: nothing was written twice.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& f : fs::directory_iterator(bob_.data() / "attachments" / "alice")) ++files;
    EXPECT_EQ(files, 2u);
  }
}

// Hub mail that has failed for a passing reason as long as it is retried at the hub (here at
// once) is kept sealed in bob's spool with a WARN, and only then acknowledged; the spool goes on
// trying it and files it once the node answers.
TEST_F(ChatNodeFailures, MailThatKeepsFailingIsKeptHereBeforeTheHubLetsItGo) {
  RunningHub hub(url("/"));
  bob_.add_env("VUMO_HEADLESS_MAIL_KEPT_ASIDE_MS=0");
  start(bob_, {{hub.url()}});
  start(alice_, {{hub.url()}});
  const Reply sent = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "kept before the ack"}});
  ASSERT_TRUE(sent.ok) << sent.value;
  ASSERT_EQ(hub.waiting(), 1u);
  fail_once("decrypt_msg", "error");
  EXPECT_EQ(bob_.call("chat_collect").value, Value::array());
  EXPECT_EQ(hub.waiting(), 0u);
  EXPECT_EQ(kept_entries(bob_), 1u);
  EXPECT_EQ(count_of(bob_.log(), "a message that would not open is kept here until it does"), 1u);
  EXPECT_TRUE(bob_.messages("alice").empty());
  // Kept across a restart; the start's retry files it.
  bob_.restart();
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 1; }, std::chrono::seconds(15)));
  EXPECT_EQ(texts_of(bob_.messages("alice")), std::vector<std::string>{"kept before the ack"});
  EXPECT_EQ(kept_entries(bob_), 0u);
}

}  // namespace
}  // namespace vumo::headless::testing
