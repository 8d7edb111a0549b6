#pragma once
// Worker threads for command bodies and for blocking work (credential store, vault files,
// key derivation).
//
// A body may wait a long time (a node call has a time-out of minutes), so a fixed set of threads
// would let a few slow calls hold up every other command. The runtime's pools therefore grow: a
// job that finds no idle thread gets a new one, up to a high ceiling, and threads beyond the
// resident number end after they have been idle for a while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace vumo::app {

struct PoolLimits {
  std::size_t resident = 1;  // threads kept however idle
  std::size_t ceiling = 1;   // never more threads than this; further jobs queue
  std::chrono::milliseconds idle_keep{10'000};  // how long an extra thread waits for work
};

class ThreadPool {
 public:
  // Exactly `threads` threads (at least one).
  explicit ThreadPool(std::size_t threads);
  explicit ThreadPool(PoolLimits limits);
  // Runs the jobs already queued, then joins the threads.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);

  template <class F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

  // Threads alive now.
  std::size_t size() const;

 private:
  void run();
  void spawn_locked();
  void join_finished(std::unique_lock<std::mutex>& lock);

  PoolLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::size_t idle_ = 0;
  std::vector<std::thread> threads_;
  std::vector<std::thread> finished_;  // ended on their own, still to be joined
};

// The two pools every command and task shares.
class Runtime {
 public:
  // Fixed sizes, for tests that want to see a pool's limits.
  Runtime(std::size_t command_threads, std::size_t blocking_threads)
      : commands_(command_threads), blocking_(blocking_threads) {}
  // Growing pools: as many resident command threads as the machine has cores (at least two),
  // a few resident blocking threads, and room for hundreds of waiting calls in each.
  Runtime();

  ThreadPool& commands() { return commands_; }
  ThreadPool& blocking() { return blocking_; }

 private:
  ThreadPool commands_;
  ThreadPool blocking_;
};

// Runs `f` on the blocking pool and waits for it; without a runtime (some tests) runs it here.
template <class F>
auto run_blocking(Runtime* runtime, F&& f) -> std::invoke_result_t<std::decay_t<F>> {
  if (runtime == nullptr) return f();
  return runtime->blocking().submit(std::forward<F>(f)).get();
}

}  // namespace vumo::app
