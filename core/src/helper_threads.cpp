#include "vumo/core/helper_threads.hpp"

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>

namespace vumo::core {

// Never destroyed: kept threads wait on it until the process ends, and a job may still be
// ending on one while the program runs its exit handlers.
class Helpers {
 public:
  static Helpers& get() {
    static Helpers* helpers = new Helpers;
    return *helpers;
  }

  void keep(unsigned count) {
    std::lock_guard lock(mutex_);
    keep_ = std::max(keep_, count);
    while (threads_ < keep_) start_locked();
  }

  HelperJob run(std::function<void()> fn, bool told) {
    HelperJob job;
    if (told) job.end_ = std::make_unique<HelperJob::End>();
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{std::move(fn), job.end_.get()});
    // Each thread not running a job takes one; past those, a new thread does.
    if (jobs_.size() <= threads_ - busy_)
      work_.notify_one();
    else
      start_locked();
    return job;
  }

  unsigned kept() {
    std::lock_guard lock(mutex_);
    return keep_;
  }

 private:
  struct Job {
    std::function<void()> fn;
    HelperJob::End* end;  // null when nobody waits; else alive until it has been told
  };

  void start_locked() {
    ++threads_;
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        // Threads beyond the kept number were made for one burst and end with it.
        if (threads_ > keep_) break;
        work_.wait(lock, [&] { return !jobs_.empty(); });
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      std::exception_ptr failed;
      try {
        job.fn();
      } catch (...) {
        failed = std::current_exception();
      }
      // What the job holds is let go here, and this thread counts as free again, before its
      // caller learns that it ended.
      job.fn = nullptr;
      lock.lock();
      --busy_;
      lock.unlock();
      if (job.end) {
        // The waiter may let it go as soon as this lock is given back.
        std::lock_guard told(job.end->mutex);
        job.end->failed = failed;
        job.end->ended = true;
        job.end->ended_changed.notify_all();
      }
      lock.lock();
    }
    --threads_;
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Job> jobs_;
  unsigned keep_ = 0, threads_ = 0, busy_ = 0;
};

HelperJob& HelperJob::operator=(HelperJob&& other) noexcept {
  if (this != &other) {
    wait();
    end_ = std::move(other.end_);
  }
  return *this;
}

void HelperJob::wait() const {
  if (!end_) return;
  std::unique_lock lock(end_->mutex);
  end_->ended_changed.wait(lock, [&] { return end_->ended; });
}

void HelperJob::get() {
  wait();
  const std::unique_ptr<End> end = std::exchange(end_, nullptr);
  if (end && end->failed) std::rethrow_exception(end->failed);
}

void keep_helper_threads(unsigned count) { Helpers::get().keep(count); }
unsigned helper_threads_for_start() { return std::max(1u, std::thread::hardware_concurrency()) + kStartHelperJobs; }
HelperJob run_on_helper(std::function<void()> job) { return Helpers::get().run(std::move(job), true); }
void post_to_helper(std::function<void()> job) { Helpers::get().run(std::move(job), false); }
unsigned kept_helper_threads() { return Helpers::get().kept(); }

}  // namespace vumo::core
