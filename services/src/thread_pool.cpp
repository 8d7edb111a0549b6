#include "vumo/services/thread_pool.hpp"

#include <algorithm>

namespace vumo::app {

ThreadPool::ThreadPool(std::size_t threads)
    : ThreadPool(PoolLimits{std::max<std::size_t>(threads, 1), std::max<std::size_t>(threads, 1)}) {}

ThreadPool::ThreadPool(PoolLimits limits) : limits_(limits) {
  limits_.resident = std::max<std::size_t>(limits_.resident, 1);
  limits_.ceiling = std::max(limits_.ceiling, limits_.resident);
  std::lock_guard lock(mutex_);
  threads_.reserve(limits_.resident);
  for (std::size_t i = 0; i < limits_.resident; ++i) spawn_locked();
}

ThreadPool::~ThreadPool() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Threads may still end on their own while the others finish the queue; join until none is left.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      for (auto& t : threads_) all.push_back(std::move(t));
      threads_.clear();
      for (auto& t : finished_) all.push_back(std::move(t));
      finished_.clear();
    }
    if (all.empty()) break;
    for (auto& t : all) t.join();
    all.clear();
  }
}

void ThreadPool::spawn_locked() { threads_.emplace_back([this] { run(); }); }

void ThreadPool::join_finished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  done.swap(finished_);
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void ThreadPool::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  join_finished(lock);
  jobs_.push_back(std::move(job));
  // Every queued job beyond the idle threads would wait for a running one: give it a thread.
  if (jobs_.size() > idle_ && threads_.size() < limits_.ceiling) spawn_locked();
  lock.unlock();
  wake_.notify_one();
}

std::size_t ThreadPool::size() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void ThreadPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool timed_out = false;
    if (threads_.size() > limits_.resident && !stopping_) {
      timed_out = !wake_.wait_for(lock, limits_.idle_keep, [this] { return stopping_ || !jobs_.empty(); });
    } else {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    }
    --idle_;
    if (jobs_.empty() && (stopping_ || (timed_out && threads_.size() > limits_.resident))) {
      if (!stopping_) {
        // Ending on its own: hand the handle over for a later join.
        const auto self = std::this_thread::get_id();
        auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
        if (it != threads_.end()) {
          finished_.push_back(std::move(*it));
          threads_.erase(it);
        }
      }
      return;
    }
    if (jobs_.empty()) continue;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the next wait
    lock.lock();
  }
}

namespace {
std::size_t cores() { return std::max<std::size_t>(std::thread::hardware_concurrency(), 2); }
// High enough that only a runaway could reach it; each waiting call holds one thread.
constexpr std::size_t kPoolCeiling = 512;
}  // namespace

Runtime::Runtime()
    : commands_(PoolLimits{cores(), kPoolCeiling, std::chrono::seconds(10)}),
      blocking_(PoolLimits{2, kPoolCeiling, std::chrono::seconds(10)}) {}

}  // namespace vumo::app
