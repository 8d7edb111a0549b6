// The conversation list through the command table, over a history put into a real state.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"

using namespace vumo;

namespace {

// Stands in for a started endpoint. The overview needs no more from it than an id, so the address
// set is empty and a send returns an undelivered error instead of reaching a network.
class BoundEndpoint final : public app::ChatEndpoint {
 public:
  explicit BoundEndpoint(std::string id) : id_(std::move(id)) {}
  std::string own_endpoint_id() const override { return id_; }
  app::ChatAddressSet address_set() const override { return {}; }
  Result<Ok, core::ChatError> send_direct(const core::PeerAddress&, const app::Envelope&) override {
    return Unexpected(core::ChatError::undelivered("not in this test"));
  }

 private:
  std::string id_;
};

core::Message message(std::string text, std::uint64_t at_ms, bool from_me, std::optional<std::string> file = {}) {
  core::Message m;
  // Built before text is moved from below. The time is appended, so message("older", 50, false)
  // gets the id "id-older50".
  m.id = "id-" + text + std::to_string(at_ms);
  m.from_me = from_me;
  m.text = std::move(text);
  m.at_ms = at_ms;
  m.file = std::move(file);
  return m;
}

// dir is declared first and so destroyed last, after the state that was given paths inside it.
struct Installation {
  test::TempDir dir;
  app::Runtime runtime{1, 1};
  app::AppStateRef state;
  app::CommandTable table = app::build_command_table();

  Installation() {
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "data");
    state = app::create_app_state(dir / "config", dir / "data", std::make_shared<app::testing::FakeCredentialStore>(),
                                  "app.vumo.Vumo.test");
  }
  app::CommandAnswer overview() {
    const auto index = app::find_command("chat_overview");
    EXPECT_TRUE(index.has_value());
    app::CommandContext context{state, nullptr, nullptr, &runtime};
    return table.handler(*index)(app::CommandCall{"chat_overview", core::json_parse("{}").value(), {}}, context);
  }
};

TEST(ChatOverview, ListsNewestFirstWithEqualTimesInNameByteOrderAndCountsUnlistedUnread) {
  Installation in;
  in.state->load_chat_history(app::ChatStart{app::ChatEndpointRef(std::make_shared<BoundEndpoint>(std::string(64, 'a')))});
  {
    // Write access lasts until this block closes, so it has ended before overview() runs the
    // handler over the same state.
    auto inner = in.state->state_write();
    auto& c = inner->history.conversations;
    // Each entry is a message list followed by its unread count. The count is set by hand and is
    // independent of the list: Bob has one message but 2 unread.
    c["alice"] = {{message("older", 50, false), message("hi alice", 300, true)}, 0};
    c["Bob"] = {{message("hi Bob", 300, false)}, 2};
    // Stored order decides which message is last, not the times.
    c["carol"] = {{message("newest by time", 900, false), message("stored last", 400, false)}, 1};
    c["dave"] = {{}, 3};  // no messages: not listed, its count still adds up
    // A message with a file and no text is still listed. Its last_text stays empty and the file
    // name is not put in its place.
    c["erin"] = {{message("", 100, true, "report.pdf")}, 0};
  }
  const auto out = in.overview();
  ASSERT_TRUE(out.ok) << out.json;
  // Last times are carol 400, Bob and alice 300, erin 100. The tie goes to Bob because 'B' (0x42)
  // sorts before 'a' (0x61). Unread is 0 + 2 + 1 + 3 + 0 = 6, with dave's 3 included.
  EXPECT_EQ(out.json,
            R"({"endpoint_id":")" + std::string(64, 'a') +
                R"(","error":null,"conversations":[)"
                R"({"name":"carol","last_text":"stored last","last_at_ms":400,"unread":1,"last_from_me":false},)"
                R"({"name":"Bob","last_text":"hi Bob","last_at_ms":300,"unread":2,"last_from_me":false},)"
                R"({"name":"alice","last_text":"hi alice","last_at_ms":300,"unread":0,"last_from_me":true},)"
                R"({"name":"erin","last_text":"","last_at_ms":100,"unread":0,"last_from_me":true}],"unread":6})");
}

TEST(ChatOverview, SaysWhyNetworkingDidNotStartOrThatItHasNotYet) {
  struct Case {
    std::string label;
    std::optional<std::string> failure;  // none: chat start has not run
    std::string json;
  };
  const std::vector<Case> cases = {
      {"before chat start", std::nullopt, R"({"endpoint_id":null,"error":null,"conversations":[],"unread":0})"},
      {"bind failed", "cannot start peer-to-peer networking: address in use",
       R"({"endpoint_id":null,"error":"cannot start peer-to-peer networking: address in use","conversations":[],"unread":0})"},
  };
  for (const auto& c : cases) {
    // A new state for each case, so a recorded failure can't carry over into another.
    Installation in;
    if (c.failure) in.state->load_chat_history(app::ChatStart{*c.failure});
    const auto out = in.overview();
    // The command succeeds even when networking failed; the reason travels in the error field of
    // the answer.
    ASSERT_TRUE(out.ok) << c.label << ": " << out.json;
    EXPECT_EQ(out.json, c.json) << c.label;
  }
}

}  // namespace
