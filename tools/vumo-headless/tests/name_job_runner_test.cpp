// The name-job runner on a real state and a real fake node, for what a process cannot show in
// reasonable time: a command that replaces or removes a job while a pass waits on the node.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "fake_node_fixture.hpp"
#include "test_support.hpp"
#include "vumo/app/names/name_jobs.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"
#include "vumo/core/json.hpp"

namespace vumo::app {
namespace {

using namespace std::chrono_literals;
using core::Value;

Registration reserving(const std::string& name, const std::string& txid) {
  return Registration{name, Publish{true, true, std::nullopt}, StageReserving{txid}, 1};
}
KeyRotation pending_rotation(const std::string& name, const std::string& txid) {
  return KeyRotation{name, txid, std::string("bn-svk1"), std::nullopt, UpdateStage::pending(), 2};
}

struct Meanwhile {
  std::string label;
  // What a command does to the store while the pass waits for the node.
  std::function<void(AppState&)> change;
  bool pass_changed = false;
  std::vector<Registration> registrations;
  std::vector<KeyRotation> rotations;
};

void PrintTo(const Meanwhile& c, std::ostream* os) { *os << c.label; }

class RunnerWriteBack : public rpc::test_fixture::FakeNodeTest, public ::testing::WithParamInterface<Meanwhile> {};

TEST_P(RunnerWriteBack, WritesBackOnlyTheJobItWorkedOn) {
  const Meanwhile& c = GetParam();
  test::TempDir dir;
  std::filesystem::create_directories(dir / "config");
  std::ofstream(dir / "config/settings.json") << Value{{"node", {{"url", url("/w")}, {"timeout_secs", 10}}}}.dump();
  AppStateRef state = create_app_state(dir / "config", dir / "data", std::make_shared<testing::FakeCredentialStore>(),
                                       "app.vumo.Vumo.test");
  // Both transactions are unknown to the node: left alone, both jobs would fail as dropped.
  state->update_names([](NamesStore& store) {
    store.registrations = {reserving("carol", "r-old")};
    store.rotations = {pending_rotation("dave", "u-old")};
  });
  script({{"method", "get_transaction_info"}, {"times", 1}, {"delay_ms", 1500}});

  NameJobRunner runner;
  auto pass = std::async(std::launch::async, [&] { return runner.pass(*state); });
  // The pass has copied the jobs and waits on its first node call.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 50 && requests().empty(); ++i) std::this_thread::sleep_for(20ms);
    return !requests().empty();
  }());
  if (c.change) c.change(*state);
  EXPECT_EQ(pass.get(), c.pass_changed);

  const auto inner = state->state_read();
  EXPECT_EQ(inner->names_store.registrations, c.registrations);
  EXPECT_EQ(inner->names_store.rotations, c.rotations);
  // What memory holds is what names.json holds.
  const auto file = deserialize_names_store(test::read_file(dir / "data/names.json"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->registrations, c.registrations);
  EXPECT_EQ(file->rotations, c.rotations);
}

Registration failed_as_dropped(Registration r) {
  r.stage = StageFailed{std::string(kReservationDropped)};
  return r;
}
KeyRotation rotation_failed_as_dropped(KeyRotation r) {
  r.stage = UpdateStage::failed(std::string(kKeyUpdateDropped));
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerWriteBack,
    ::testing::Values(
        Meanwhile{"NothingMeanwhile", nullptr, true, {failed_as_dropped(reserving("carol", "r-old"))},
                  {rotation_failed_as_dropped(pending_rotation("dave", "u-old"))}},
        // register_name sends a new reservation for the name: the new job stays as it is.
        Meanwhile{"RegistrationReplaced",
                  [](AppState& s) { (void)save_registration(s, reserving("carol", "r-new")); }, true,
                  {reserving("carol", "r-new")}, {rotation_failed_as_dropped(pending_rotation("dave", "u-old"))}},
        // The rotation leaves the store: it does not come back.
        Meanwhile{"RotationRemoved",
                  [](AppState& s) {
                    s.update_names([](NamesStore& store) {
                      remove_rotation_jobs(store.rotations, pending_rotation("dave", ""));
                      (void)save_names_store(store);
                    });
                  },
                  true, {failed_as_dropped(reserving("carol", "r-old"))}, {}},
        Meanwhile{"BothReplaced",
                  [](AppState& s) {
                    (void)save_registration(s, reserving("carol", "r-new"));
                    s.update_names([](NamesStore& store) {
                      store.rotations = {pending_rotation("dave", "u-new")};
                      (void)save_names_store(store);
                    });
                  },
                  false, {reserving("carol", "r-new")}, {pending_rotation("dave", "u-new")}}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace vumo::app
