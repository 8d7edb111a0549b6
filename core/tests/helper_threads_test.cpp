#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vumo/core/helper_threads.hpp"

namespace {

using namespace vumo::core;
using namespace std::chrono_literals;

std::size_t threads_of_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The kept threads serve one job after another; a burst of more jobs than are kept runs all at
// once on threads made for it, which end once it is over; what a job throws reaches its caller.
TEST(HelperThreads, KeptThreadsServeInTurnAndABurstGetsThreadsOfItsOwn) {
  keep_helper_threads(3);
  ASSERT_GE(kept_helper_threads(), 3u);
  const unsigned kept = kept_helper_threads();
  const std::size_t before = threads_of_process();

  std::set<std::thread::id> served_by;
  for (int i = 0; i < 40; ++i)
    run_on_helper([&] { served_by.insert(std::this_thread::get_id()); }).get();
  EXPECT_LE(served_by.size(), kept);
  EXPECT_FALSE(served_by.contains(std::this_thread::get_id()));
  EXPECT_EQ(threads_of_process(), before);

  // Each job of the burst waits for all the others to have begun: with fewer threads than jobs
  // the burst would never end.
  const unsigned burst = 3 * kept;
  std::atomic<unsigned> begun{0}, met{0};
  std::vector<HelperJob> ends;
  for (unsigned i = 0; i < burst; ++i)
    ends.push_back(run_on_helper([&] {
      ++begun;
      const auto give_up = std::chrono::steady_clock::now() + 5s;
      while (begun.load() < burst && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
      if (begun.load() == burst) ++met;
    }));
  for (auto& end : ends) end.get();
  EXPECT_EQ(met.load(), burst);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (threads_of_process() > before && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(threads_of_process(), before);

  auto thrown = run_on_helper([] { throw std::runtime_error("the job failed"); });
  EXPECT_THROW(thrown.get(), std::runtime_error);
  // Keeping fewer than are kept already keeps them all.
  keep_helper_threads(1);
  EXPECT_EQ(kept_helper_threads(), kept);
}

}  // namespace
