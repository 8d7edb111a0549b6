#pragma once
// Worker threads for command bodies and for blocking work (credential store, vault files).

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

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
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

  std::size_t size() const { return threads_.size(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The two pools every command and task shares.
class Runtime {
 public:
  Runtime(std::size_t command_threads, std::size_t blocking_threads)
      : commands_(command_threads), blocking_(blocking_threads) {}
  // Command threads as the machine has cores (at least two); blocking threads a few more.
  Runtime();

  ThreadPool& commands() { return commands_; }
  ThreadPool& blocking() { return blocking_; }

 private:
  ThreadPool commands_;
  ThreadPool blocking_;
};

}  // namespace vumo::app
