// A process killed in the middle of saving never leaves a stored file that does not parse.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_support.hpp"
#include "vumo/app/names/names_store.hpp"
#include "vumo/app/state/settings.hpp"
#include "vumo/app/storage/vault.hpp"
#include "vumo/core/blake3.hpp"

namespace {

using namespace vumo::app;

// Runs in the forked child and has no way back to the caller: it saves until SIGKILL lands, or
// leaves through _exit(3) when a write reports failure. _exit skips destructors and exit handlers,
// so the child's copy of the test state is not torn down.
[[noreturn]] void save_forever(const std::filesystem::path& dir, const VaultKey& key) {
  Settings s = default_settings();
  s.own_hub.public_addr = std::string(1 << 19, 'p');  // large enough that a write takes a while
  NamesStore names;
  names.path = dir / "names.json";
  vumo::core::Value contacts = vumo::core::Value::object();
  for (std::uint64_t i = 1;; ++i) {
    s.lock.after_minutes = i;
    s.chat.hubs.push_back("https://hub-" + std::to_string(i) + ".example");  // files grow past one page
    const std::string name = "name-" + std::to_string(i);
    names.own.emplace(vumo::core::blake3_hash(name), name);
    // Each round adds 65,536 more characters, so sealing the vault takes longer the longer the
    // child lives.
    contacts[name] = std::string(1 << 16, 'x');
    // The vault has to stay last. || stops at the first failure, so a contacts.vault on disk
    // proves that both other files were written at least once.
    if (!write_settings_file(s, dir / "settings.json") || !save_names_store(names) ||
        !vault_seal(std::optional(key), dir / "contacts.vault", contacts))
      ::_exit(3);
  }
}

TEST(CrashDuringSave, FilesAlwaysParse) {
  vumo::test::TempDir dir;
  VaultKey key{};
  key.fill(4);
  for (int round = 0; round < 60; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) save_forever(dir.path(), key);
    // Waits 2 to 8 ms (round 0 gives 2, round 6 gives 8, round 7 gives 2 again), so the kills land
    // at different points of the saving.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 7));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    // All rounds share the directory, so once one round has left a vault, the later ones check the
    // files however early their child was killed.
    if (!std::filesystem::exists(dir / "contacts.vault")) continue;  // killed before the first full round
    auto settings = settings_from_text(vumo::test::read_file(dir / "settings.json"));
    EXPECT_TRUE(settings) << round << ": " << settings.error().display();
    auto names = deserialize_names_store(vumo::test::read_file(dir / "names.json"));
    EXPECT_TRUE(names) << round << ": " << names.error().display();
    auto contacts = vault_open<vumo::core::Value>(key, dir / "contacts.vault");
    EXPECT_TRUE(contacts && contacts->has_value()) << round << ": " << contacts.error().display();
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.corrupt"));
  }
}

}  // namespace
