// The start-up task as vumo-headless runs it, with its credential store in a file.

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <vector>

#include "headless_process.hpp"
#include "test_support.hpp"
#include "vumo/app/storage/credentials.hpp"
#include "vumo/app/storage/lock_file.hpp"
#include "vumo/core/json.hpp"
#include "vumo/headless/file_credential_store.hpp"
#include "vumo/services/files.hpp"

namespace vumo::headless {
namespace {

// Checks start-up from outside: a child process runs to its end, its output is split into lines,
// and the event lines are compared in order with an exact list. The keychain file is then read
// back in the test process, to see what the child left there. Runs that share a HeadlessDir share
// its vault folder and keychain, so a second run meets the state of the first. The last tests use
// the file store and the parsing of its environment variable directly, without a child.
struct ProcessOutput {
  std::vector<std::string> out_lines;
  std::string err;
  // The raw status from waitpid, to be read with WIFEXITED and WEXITSTATUS; -1 if the process
  // never started.
  int status = -1;
};

// Runs vumo-headless with the given input and extra environment; no session bus is reachable.
ProcessOutput run_headless(const std::string& input, const std::vector<std::string>& env_extra) {
  testing::HeadlessLaunch launch;
  // The launcher strips inherited VUMO_* settings, so the log level has to be set here; env_extra
  // follows.
  launch.env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vumo-test-bus", "VUMO_LOG=info"};
  launch.env.insert(launch.env.end(), env_extra.begin(), env_extra.end());
  // Piped because the tests search the error output for messages.
  launch.err = testing::HeadlessLaunch::Err::pipe;
  testing::HeadlessRun whole = testing::run_headless(input, launch);
  ProcessOutput run;
  run.err = std::move(whole.err);
  run.status = whole.status;
  std::istringstream lines(whole.out);
  for (std::string line; std::getline(lines, line);) run.out_lines.push_back(line);
  return run;
}

// Keeps the order of output, which the tests compare. The prefix match needs "event" to be the
// first key, written without spaces.
std::vector<std::string> event_lines(const ProcessOutput& run) {
  std::vector<std::string> out;
  for (const auto& l : run.out_lines)
    if (l.starts_with("{\"event\":")) out.push_back(l);
  return out;
}

const std::string kLocked = R"({"event":"locked","payload":null})";
const std::string kKeychainReady = R"({"event":"keychain-ready","payload":null})";

struct HeadlessDir {
  test::TempDir dir;
  std::filesystem::path keychain = dir / "keychain.json";
  // Must be derived from the same text that env() passes as VUMO_DIR, or stored() would look under
  // another service than the child. It reads dir, so dir has to be declared first.
  std::string service = app::credential_service_name_for(dir.path().string());
  std::vector<std::string> env() const {
    return {"VUMO_DIR=" + dir.path().string(), "VUMO_HEADLESS_KEYCHAIN=file:" + keychain.string()};
  }
  // Opens the file afresh on each call, so it sees what the last run wrote. An unreadable file
  // gives nothing just as a missing entry does; only a present value is conclusive.
  std::optional<std::string> stored(std::string_view entry) {
    FileCredentialStore store(keychain);
    auto e = store.entry(service, entry);
    if (!e) return std::nullopt;
    auto secret = (*e)->get_secret();
    if (!secret) return std::nullopt;
    return *secret;
  }
};

}  // namespace

TEST(HeadlessStartup, FreshDirectoryCreatesTheVaultKeyAndAnnouncesTheKeychain) {
  HeadlessDir h;
  // Empty input closes standard input at once, so the run consists of the start-up alone.
  const ProcessOutput run = run_headless("", h.env());
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  // No transport in this program: chat does not start, so no "chat-ready".
  EXPECT_EQ(event_lines(run), (std::vector<std::string>{kKeychainReady}));
  EXPECT_NE(run.err.find("peer-to-peer networking did not start"), std::string::npos) << run.err;
  ASSERT_TRUE(h.stored("vault-key-v1"));
  struct stat st {};
  ASSERT_EQ(stat(h.keychain.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, readable and
  // writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second run reads the same key back instead of making a new one.
  const std::string key = *h.stored("vault-key-v1");
  const ProcessOutput again = run_headless("", h.env());
  EXPECT_EQ(event_lines(again), (std::vector<std::string>{kKeychainReady}));
  EXPECT_EQ(h.stored("vault-key-v1"), key);
}

TEST(HeadlessStartup, LockFileGivesLockedThenKeychainReadyWithoutTouchingTheKey) {
  HeadlessDir h;
  std::filesystem::create_directories(h.dir / "data");
  // Has to be in place before the child starts. Three arbitrary bytes will do, as nothing here
  // tries to unlock.
  ASSERT_TRUE(app::write_lock_file(h.dir / "data", core::Bytes{1, 2, 3}));
  const ProcessOutput run = run_headless("", h.env());
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(event_lines(run), (std::vector<std::string>{kLocked, kKeychainReady}));
  EXPECT_FALSE(h.stored("vault-key-v1"));
}

TEST(HeadlessStartup, UnreadableKeychainFileDisablesTheVaultAndIsKept) {
  HeadlessDir h;
  const std::string damaged = "{\"app.vumo.Vumo\": [";
  ASSERT_TRUE(app::write_via_tmp(h.keychain, damaged));
  const ProcessOutput run = run_headless("", h.env());
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_NE(run.err.find("vault disabled"), std::string::npos) << run.err;
  EXPECT_EQ(event_lines(run), (std::vector<std::string>{kKeychainReady}));
  // The damaged text must survive byte for byte, since replacing it would lose whatever keys it
  // still holds.
  EXPECT_EQ(test::read_file(h.keychain), damaged);
}

TEST(HeadlessStartup, AKeychainVariableOtherThanAFileIsRefused) {
  test::TempDir dir;
  // In turn: another kind of store, an empty path, and a prefix in the wrong case.
  for (const std::string value : {"secret-service", "file:", "FILE:/tmp/x"}) {
    SCOPED_TRACE(value);
    const ProcessOutput run = run_headless("", {"VUMO_DIR=" + dir.path().string(), "VUMO_HEADLESS_KEYCHAIN=" + value});
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    EXPECT_NE(run.err.find("VUMO_HEADLESS_KEYCHAIN must be file:PATH"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out_lines.empty());
  }
}

TEST(FileCredentialStore, EntriesRoundTripPerServiceAndDamageIsNeverOverwritten) {
  test::TempDir dir;
  const auto path = dir / "keys.json";
  FileCredentialStore store(path);
  // Both entries are named "one", so only the service keeps them apart. The handles are taken
  // before the file exists and stay in use throughout.
  auto a = *store.entry("svc-a", "one");
  auto b = *store.entry("svc-b", "one");
  EXPECT_TRUE(a->get_secret().error().is_no_entry());  // no file yet
  ASSERT_TRUE(a->set_secret("alpha"));
  ASSERT_TRUE(b->set_secret("beta"));
  EXPECT_EQ(a->get_secret(), "alpha");
  EXPECT_EQ(b->get_secret(), "beta");
  auto parsed = core::json_parse_value(test::read_file(path));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (core::Value{{"svc-a", {{"one", "alpha"}}}, {"svc-b", {{"one", "beta"}}}}));
  ASSERT_TRUE(a->delete_secret());
  EXPECT_TRUE(a->delete_secret().error().is_no_entry());
  EXPECT_TRUE(a->get_secret().error().is_no_entry());
  EXPECT_EQ(b->get_secret(), "beta");
  EXPECT_FALSE(std::filesystem::exists(app::tmp_path_for(path)));

  // Wrong shapes at each level: the root is an array, a secret is a number, a service is a string,
  // and text follows a complete object.
  for (const std::string damaged : {"[1]", "{\"svc-a\":{\"one\":7}}", "{\"svc-a\":\"x\"}", "{\"svc-a\":{}} x"}) {
    SCOPED_TRACE(damaged);
    ASSERT_TRUE(app::write_via_tmp(path, damaged));
    auto got = a->get_secret();
    ASSERT_FALSE(got);
    // A failure, not "no entry": a caller that took damage for absence might create a new key.
    EXPECT_EQ(got.error().kind, app::CredentialError::Kind::Failure);
    EXPECT_NE(got.error().detail.find("cannot read " + path.string()), std::string::npos) << got.error().detail;
    EXPECT_FALSE(a->set_secret("new"));
    EXPECT_FALSE(a->delete_secret());
    EXPECT_EQ(test::read_file(path), damaged);
  }
}

TEST(FileCredentialStore, KeychainVariableChoices) {
  using Choice = std::optional<std::filesystem::path>;
  // Unset and empty both mean that no file is chosen. Only the leading "file:" is removed, so
  // "file:relative:odd" gives "relative:odd", with its second colon kept.
  const std::vector<std::pair<const char*, Choice>> good = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"file:/tmp/k.json", "/tmp/k.json"},
      {"file:relative:odd", "relative:odd"},
  };
  for (const auto& [value, expected] : good) {
    auto choice = keychain_file_choice(value);
    // The outer result says whether the value was accepted, the inner optional whether it names a
    // file. A null value can't be streamed as text, hence the substitute.
    ASSERT_TRUE(choice) << (value ? value : "(unset)");
    EXPECT_EQ(*choice, expected);
  }
  // The prefix must start at the first character, so a leading space is refused too.
  for (const char* bad : {"file:", "libsecret", " file:/x"}) {
    auto choice = keychain_file_choice(bad);
    ASSERT_FALSE(choice) << bad;
    EXPECT_EQ(choice.error(), fmt::format("VUMO_HEADLESS_KEYCHAIN must be file:PATH, not \"{}\"", bad));
  }
}

}  // namespace vumo::headless
