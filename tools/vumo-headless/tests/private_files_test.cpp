// What the program leaves on disk is its user's alone, whatever the umask it was started with: a
// whole journey through three installations, their own hub and a vumo-hub under umask 022, then
// every file and folder they made looked at; and files an earlier build left open, closed again.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "chat_pair.hpp"
#include "hub_program.hpp"
#include "test_support.hpp"
#include "vumo/services/files.hpp"

namespace vumo::headless::testing {
namespace {

namespace fs = std::filesystem;
using core::Value;

constexpr const char* kJourneyPassphrase = "correct horse battery staple";

// The processes are started under umask 022; the test writes its own files under 077, so that
// whatever is found open to others was made so by the programs.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : before_(::umask(mask)) {}
  ~UmaskScope() { ::umask(before_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t before_;
};

// Every file and folder below `root` (links not followed) whose mode lets others in, as
// "path mode"; the error output the test harness itself redirects is none of the program's, nor
// are the folders in `given`.
std::vector<std::string> open_to_others(const fs::path& root, const std::vector<fs::path>& given = {}) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename();
    if (name == "stderr.log" || name == "err" || name == "port") continue;
    if (std::find(given.begin(), given.end(), it->path()) != given.end()) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) out.push_back(it->path().string() + " " + fmt::format("{:o}", st.st_mode & 0777));
  }
  EXPECT_FALSE(ec) << root << ": " << ec.message();
  return out;
}

std::size_t held_files_below(const fs::path& root) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

class PrivateFiles : public ChatPair {
 protected:
  // Side::start's settings, written by the test under its own umask; then the program started
  // under umask 022.
  void begin(Side& side, const std::vector<std::string>& hubs, bool networking = true) {
    const Value settings{{"node", {{"url", url(side.wallet())}, {"timeout_secs", 10}}},
                         {"profiles", {{"allow_private", true}, {"resolver_url", url("/")}}},
                         {"chat", {{"hubs", hubs}, {"use_mailbox", true}}}};
    ASSERT_TRUE(app::write_via_tmp(side.dir() / "config/settings.json", settings.dump()));
    UmaskScope wide(022);
    side.restart(networking);
  }
  static void ok(Side& side, const std::string& cmd, const Value& args = Value::object()) {
    const Reply r = side.call(cmd, args);
    ASSERT_TRUE(r.ok) << cmd << ": " << r.value;
  }

  UmaskScope private_{077};
  test::TempDir outside_;  // folders the user picks: sources, exports, decrypted files
};

TEST_F(PrivateFiles, AJourneyUnderUmask022LeavesNothingOpenToOthers) {
  // vumo-hub, on a folder it makes itself.
  const fs::path hub_dir = outside_ / "vumo-hub";
  std::optional<hub::test::HubProgram> hub;
  {
    UmaskScope wide(022);
    hub.emplace(std::vector<std::string>{"--data", hub_dir.string(), "--node", url("/"), "--listen", "127.0.0.1:0",
                                         "--port-file", (outside_ / "port").string(), "--allow-private"},
                outside_ / "err");
  }
  const auto hub_port = hub::test::wait_for_port(outside_ / "port");
  ASSERT_TRUE(hub_port) << test::read_file(outside_ / "err");
  const std::string hub_url = "http://127.0.0.1:" + std::to_string(*hub_port);

  // Bob holds mail at the vumo-hub and runs his own hub, which holds mail too. He publishes no
  // endpoint, so everything for him is left at a hub.
  begin(bob_, {hub_url}, false);
  ok(bob_, "save_own_hub_settings", {{"update", {{"hub", {{"bind", "127.0.0.1"}, {"port", 0}, {"mailbox", true}}}}}});
  const Reply own = bob_.call("own_hub_start");
  ASSERT_TRUE(own.ok) << own.value;
  const std::string own_url = own.value["url"].get<std::string>();

  begin(alice_, {hub_url}, false);
  // Folders the user picked, open to others as the user left them.
  const fs::path picked = outside_ / "picked";
  const auto picked_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  for (const fs::path& p : {picked, picked / "opened"}) {
    fs::create_directories(p);
    fs::permissions(p, picked_mode);
  }
  std::ofstream(picked / "report.txt") << "quarterly figures";

  // Chat with a file, collected by bob; the conversation exported.
  ok(alice_, "chat_send_file", {{"from", "alice"}, {"to", "bob"}, {"path", (picked / "report.txt").string()}});
  ok(bob_, "chat_collect");
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 1; })) << bob_.messages("alice");
  ok(bob_, "chat_export", {{"name", "alice"}, {"path", (picked / "with-alice.txt").string()}, {"me", "bob"}});
  // Mail that stays held: at the vumo-hub, then at bob's own hub.
  ok(alice_, "chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "held at the vumo-hub"}});
  ok(alice_, "save_chat_settings", {{"chat", {{"hubs", {own_url}}, {"use_mailbox", true}}}});
  const Reply held = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "held at bob's own hub"}});
  ASSERT_TRUE(held.ok) << held.value;
  EXPECT_EQ(held.value["note"], "waiting at " + own_url + " until they collect it");

  // The workbench: a file encrypted for bob and decrypted by him into a folder he picked, a
  // signature, a checksum list.
  ok(alice_, "file_encrypt", {{"recipient", "bob"}, {"path", (picked / "report.txt").string()}, {"signAs", "alice"}});
  ok(bob_, "file_decrypt", {{"path", (picked / "report.txt.bnenc").string()}, {"outputDir", (picked / "opened").string()}});
  ok(alice_, "file_sign", {{"signer", "alice"}, {"path", (picked / "report.txt").string()}});
  ok(alice_, "checksums_create", {{"paths", {(picked / "report.txt").string()}}, {"outputPath", (picked / "SUMS.txt").string()}});
  ok(alice_, "contact_add", {{"name", "bob"}, {"note", "from work"}});

  // The lock and a backup.
  ok(alice_, "lock_set", {{"passphrase", kJourneyPassphrase}});
  ok(alice_, "lock_now");
  ok(alice_, "unlock", {{"passphrase", kJourneyPassphrase}});
  ok(alice_, "vault_export", {{"path", (picked / "alice.vumo").string()}, {"passphrase", kJourneyPassphrase}});

  // A wallet's recovery phrase and a name registered on it.
  Side carol("carol", "/c");
  control("fake_wallet", {{"path", "/c"}, {"seed", false}});
  begin(carol, {}, false);
  const Reply phrase = carol.call("wallet_new_phrase");
  ASSERT_TRUE(phrase.ok) << phrase.value;
  ok(carol, "wallet_restore", {{"phrase", phrase.value}});
  ok(carol, "register_name",
     {{"name", "carol"}, {"publish", {{"signing_key", true}, {"encryption_key", true}, {"socket_addr_v4", nullptr}}}});
  control("fake_mine", Value::array());
  ASSERT_FALSE(carol.session().wait_for_line(R"({"event":"identity-changed")", std::chrono::seconds(15)).empty());

  // The journey left what it should, where it should.
  EXPECT_GE(held_files_below(hub_dir / "mailbox"), 1u);
  EXPECT_GE(held_files_below(bob_.data() / "hub" / "mailbox"), 1u);
  EXPECT_GE(held_files_below(bob_.data() / "attachments"), 1u);
  EXPECT_GE(held_files_below(picked / "opened"), 1u);
  for (const fs::path& p : {alice_.dir() / "config/settings.json", alice_.data() / "vault-lock.vumo", picked / "alice.vumo",
                            picked / "SUMS.txt", picked / "with-alice.txt", carol.data() / "names.json",
                            alice_.dir() / "keychain.json"})
    EXPECT_TRUE(fs::exists(p)) << p;

  std::vector<std::string> open;
  for (const fs::path& root : {alice_.dir(), bob_.dir(), carol.dir(), hub_dir, picked}) {
    auto found = open_to_others(root, {picked, picked / "opened"});
    open.insert(open.end(), found.begin(), found.end());
  }
  EXPECT_EQ(open, std::vector<std::string>{});
  // The folders the user picked are theirs to set; only what was written into them is private.
  EXPECT_EQ(fs::status(picked).permissions(), picked_mode);
  EXPECT_EQ(fs::status(picked / "opened").permissions(), picked_mode);
}

TEST(PrivateFolders, MadeWhateverTheUmaskAndClosedWhenAnEarlierBuildLeftThemOpen) {
  test::TempDir dir;
  UmaskScope wide(0);
  const fs::path deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(app::create_private_dirs(deep));
  for (const fs::path& p : {dir / "a", dir / "a" / "b", deep})
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_all) << p;
  ASSERT_TRUE(app::write_via_tmp(deep / "x.json", "{}"));
  EXPECT_EQ(fs::status(deep / "x.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A folder given (there already) is left as it is; a folder of the program's own is closed.
  fs::create_directory(dir / "given");
  fs::permissions(dir / "given", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  const auto given = fs::status(dir / "given").permissions();
  ASSERT_TRUE(app::create_private_dirs(dir / "given"));
  EXPECT_EQ(fs::status(dir / "given").permissions(), given);
  ASSERT_TRUE(app::make_own_folder(dir / "given"));
  EXPECT_EQ(fs::status(dir / "given").permissions(), fs::perms::owner_all);

  std::ofstream(dir / "old.json") << "{}";
  fs::permissions(dir / "old.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
  auto text = app::read_own_file_text(dir / "old.json", app::kSmallStoreLimit);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{}");
  EXPECT_EQ(fs::status(dir / "old.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(app::narrow_to_owner(dir / "missing"));
  EXPECT_EQ(app::create_private_dirs(dir / "old.json" / "x").error(), std::errc::not_a_directory);
}

// An installation an earlier build left readable by everyone: its folders and stored files are
// its owner's again once the program has opened them, and a hub's held mail once it is read.
TEST_F(PrivateFiles, WhatAnEarlierBuildLeftOpenIsClosedWhenNextOpened) {
  begin(alice_, {}, false);
  ok(alice_, "contact_add", {{"name", "bob"}, {"note", ""}});
  ok(alice_, "save_own_hub_settings", {{"update", {{"hub", {{"bind", "127.0.0.1"}, {"port", 0}, {"mailbox", true}}}}}});
  const Reply own = alice_.call("own_hub_start");
  ASSERT_TRUE(own.ok) << own.value;
  const std::string own_url = own.value["url"].get<std::string>();
  begin(bob_, {own_url}, false);
  ok(bob_, "chat_send", {{"from", "bob"}, {"to", "alice"}, {"text", "held for alice"}});
  alice_.stop();
  bob_.stop();

  // As an earlier build left them.
  std::error_code ec;
  for (const fs::path& root : {alice_.dir() / "config", alice_.data()}) {
    fs::permissions(root, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      fs::permissions(it->path(),
                      it->is_directory() ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec
                                         : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::others_read);
  }
  ASSERT_FALSE(open_to_others(alice_.dir()).empty());

  {
    UmaskScope wide(022);
    alice_.restart(false);
  }
  const Reply again = alice_.call("own_hub_start");
  ASSERT_TRUE(again.ok) << again.value;
  const Value contacts = alice_.call("contacts_overview").value;
  EXPECT_NE(contacts.dump().find("bob"), std::string::npos) << contacts;
  // Written since: settings, stores; read since: the rest, the held mail too.
  ok(alice_, "save_chat_settings", {{"chat", {{"hubs", {again.value["url"]}}, {"use_mailbox", true}}}});
  ok(alice_, "chat_collect");
  ASSERT_TRUE(eventually([&] { return alice_.messages("bob").size() == 1; })) << alice_.messages("bob");
  EXPECT_EQ(open_to_others(alice_.dir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vumo::headless::testing
