// The stored name files and the data folder as vumo-headless meets them at start: a file that
// cannot be read stays where it is and is never written over, damaged files are kept aside under
// numbered names, and a second program on the same folder is turned away while the first goes on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_node_fixture.hpp"
#include "answer_texts.hpp"
#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/core/json.hpp"

namespace vumo::headless {
namespace {

using testing::error_json;

namespace fs = std::filesystem;
using core::Value;
using testing::HeadlessSession;

constexpr const char* kStoresWallet = "/w";

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}


class StoredNameFiles : public rpc::test_fixture::FakeNodeTest {
 protected:
  void SetUp() override {
    FakeNodeTest::SetUp();
    // "me" is held by the wallet vumo-headless talks to, with a key it can sign with.
    auto wallet = client_at(url(kStoresWallet));
    svk_ = rpc::call_value(*wallet, "get_new_verifying_key", Value::array()).value().get<std::string>();
    control("fake_name", {{"name", "me"}, {"record", {{"signing_pubkey", svk_}}}, {"path", kStoresWallet}});
    write_text(dir_ / "config/settings.json", Value{{"node", {{"url", url(kStoresWallet)}, {"timeout_secs", 10}}}}.dump(2));
  }

  fs::path data() const { return dir_ / "data"; }
  std::string stderr_text() const { return test::read_file(dir_ / "stderr.log"); }

  test::TempDir dir_;
  std::string svk_;
};

TEST_F(StoredNameFiles, UnreadableFilesStayInPlaceAndNothingIsSavedOverThem) {
  // Folders where the files should be: opening works, reading fails (EISDIR), also for root.
  for (const char* file : {"names.json", "namelog.json"}) write_text(data() / file / "kept", file);
  {
    HeadlessSession h(dir_.path());
    const std::string refusal = error_json("file_io", "cannot read names.json: Is a directory (os error 21)");
    EXPECT_EQ(h.call(1, "label_identity", R"({"name":"me"})").json, refusal);
    EXPECT_EQ(h.call(2, "my_identities", "{}").json, refusal);
    // Signing does not need the store: it still works, and the signer is not recorded.
    EXPECT_TRUE(h.call(3, "notepad_sign", R"({"signer":"me","text":"hi"})").ok);
    EXPECT_EQ(h.call(4, "label_identity", R"({"name":"me"})").json, refusal);
  }
  for (const char* file : {"names.json", "namelog.json"}) {
    EXPECT_TRUE(fs::is_directory(data() / file)) << file;
    EXPECT_EQ(test::read_file(data() / file / "kept"), file);
    EXPECT_FALSE(fs::exists(data() / (std::string(file) + ".corrupt"))) << file;
  }
  EXPECT_FALSE(fs::exists(data() / "names.tmp"));
  const std::string err = stderr_text();
  EXPECT_NE(err.find("cannot read the names store"), std::string::npos) << err;
  EXPECT_NE(err.find("cannot read the name log"), std::string::npos) << err;
  EXPECT_NE(err.find("cannot save own name"), std::string::npos) << err;
}

TEST_F(StoredNameFiles, DamagedFilesAreKeptAsideUnderNumberedNames) {
  const std::vector<std::string> damaged = {R"({"own":[1]})", "not json at all"};
  for (std::size_t run = 0; run < damaged.size(); ++run) {
    write_text(data() / "names.json", damaged[run]);
    write_text(data() / "namelog.json", damaged[run] + " log");
    HeadlessSession h(dir_.path());
    // The store starts empty and is usable: the name is recorded in a new names.json.
    EXPECT_EQ(h.call(1, "label_identity", R"({"name":"me"})").json, "null") << run;
  }
  for (const std::string file : {"names.json", "namelog.json"}) {
    const std::string suffix = file == "names.json" ? "" : " log";
    EXPECT_EQ(test::read_file(data() / (file + ".corrupt")), damaged[0] + suffix) << file;
    EXPECT_EQ(test::read_file(data() / (file + ".corrupt.2")), damaged[1] + suffix) << file;
    EXPECT_FALSE(fs::exists(data() / (file + ".corrupt.3"))) << file;
  }
  const Value names = core::json_parse_value(test::read_file(data() / "names.json")).value();
  EXPECT_EQ(names["own"], Value::array({"me"}));
  const std::string err = stderr_text();
  EXPECT_NE(err.find("backup=" + (data() / "names.json.corrupt.2").string()), std::string::npos) << err;
}

TEST_F(StoredNameFiles, ASecondProgramOnTheFolderIsTurnedAwayWhileTheFirstGoesOn) {
  HeadlessSession first(dir_.path());
  ASSERT_TRUE(first.call(1, "name_suggestions", "{}").ok);

  testing::HeadlessLaunch second;
  second.env = testing::headless_dir_env(dir_.path());
  second.err = testing::HeadlessLaunch::Err::pipe;
  const auto refused = testing::run_headless(R"({"id":1,"cmd":"label_identity","args":{"name":"me"}})" "\n", second);
  ASSERT_TRUE(WIFEXITED(refused.status)) << refused.status;
  EXPECT_NE(WEXITSTATUS(refused.status), 0);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "vumo-headless: another Vumo is using " + data().string() + "\n");
  EXPECT_FALSE(fs::exists(data() / "names.json"));

  // The first still answers and writes its stores.
  EXPECT_EQ(first.call(2, "label_identity", R"({"name":"me"})").json, "null");
  const Value names = core::json_parse_value(test::read_file(data() / "names.json")).value();
  EXPECT_EQ(names["own"], Value::array({"me"}));
}

TEST_F(StoredNameFiles, AFolderRemovedAndMadeAgainIsStillTheRunningProgramsUntilItEnds) {
  testing::HeadlessLaunch launch;
  launch.env = testing::headless_dir_env(dir_.path());
  launch.err = testing::HeadlessLaunch::Err::pipe;
  const std::string call = R"({"id":1,"cmd":"name_suggestions","args":{}})" "\n";
  {
    HeadlessSession first(dir_.path());
    ASSERT_TRUE(first.call(1, "name_suggestions", "{}").ok);
    fs::remove_all(data());
    fs::create_directories(data());
    const auto refused = testing::run_headless(call, launch);
    ASSERT_TRUE(WIFEXITED(refused.status)) << refused.status;
    EXPECT_NE(WEXITSTATUS(refused.status), 0);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "vumo-headless: another Vumo is using " + data().string() + "\n");
    // Another spelling of the same path is the same folder.
    testing::HeadlessLaunch spelled = launch;
    spelled.env = testing::headless_dir_env(dir_.path() / "." / "data" / "..");
    const auto also_refused = testing::run_headless(call, spelled);
    ASSERT_TRUE(WIFEXITED(also_refused.status)) << also_refused.status;
    EXPECT_NE(WEXITSTATUS(also_refused.status), 0) << also_refused.out;
    EXPECT_NE(also_refused.err.find("another Vumo is using"), std::string::npos) << also_refused.err;
    EXPECT_TRUE(first.call(2, "name_suggestions", "{}").ok);
  }
  const auto done = testing::run_headless(call, launch);
  ASSERT_TRUE(WIFEXITED(done.status)) << done.err;
  EXPECT_EQ(WEXITSTATUS(done.status), 0) << done.err;
  EXPECT_NE(done.out.find("{\"id\":1,\"ok\":[]}\n"), std::string::npos) << done.out;
}

TEST_F(StoredNameFiles, TheFolderIsFreeAgainOnceTheProgramHasEnded) {
  testing::HeadlessLaunch launch;
  launch.env = testing::headless_dir_env(dir_.path());
  launch.err = testing::HeadlessLaunch::Err::pipe;
  for (int run = 0; run < 2; ++run) {
    const auto done = testing::run_headless(R"({"id":1,"cmd":"name_suggestions","args":{}})" "\n", launch);
    ASSERT_TRUE(WIFEXITED(done.status)) << done.err;
    EXPECT_EQ(WEXITSTATUS(done.status), 0) << done.err;
    EXPECT_NE(done.out.find("{\"id\":1,\"ok\":[]}\n"), std::string::npos) << run << ": " << done.out;
  }
}

}  // namespace
}  // namespace vumo::headless
