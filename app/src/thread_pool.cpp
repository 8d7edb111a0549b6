/*
 * Runs posted jobs on a fixed set of worker threads that share one mutex-guarded queue;
 * destruction lets the workers empty that queue before joining them.
 */
#include "vumo/app/thread_pool.hpp"

#include <algorithm>

namespace vumo::app {

ThreadPool::ThreadPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void ThreadPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // The wait ends with an empty queue only when stopping, so jobs queued before the stop still
      // run.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The lock is released by now, so other workers can take jobs meanwhile and a job may itself
    // call post.
    job();
  }
}

namespace {
std::size_t cores() { return std::max<std::size_t>(std::thread::hardware_concurrency(), 2); }
}  // namespace

Runtime::Runtime() : commands_(cores()), blocking_(cores() + 2) {}

}  // namespace vumo::app
