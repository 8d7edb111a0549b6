#pragma once
// Threads that the hashers and file pipelines borrow for work they spread over the cores.
//
// Making a thread costs little, except at one moment: while the system's loader maps a library
// for another thread, every new thread waits for it. A program that opens libcurl and the
// credential store's libraries in the background at start (some milliseconds of mapping) would
// otherwise hash its first file only once they are in. keep_helper_threads, called first thing,
// makes the threads before that; later jobs find them waiting.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace vumo::core {

// Makes threads until `count` wait for work (none when as many are kept already). They are kept
// for the rest of the program.
void keep_helper_threads(unsigned count);

// What a program keeps first thing: a thread a core for the hashers, and one more for each job
// that start-up itself runs on a helper while libraries are loaded (the node's secret opened
// aside, the background tasks started). Fewer, and a file hashed right after start would wait
// for the loader to make the threads it lacks.
inline constexpr unsigned kStartHelperJobs = 2;
unsigned helper_threads_for_start();

// The end of a job given to run_on_helper. What the job held is let go before its end is told;
// a HelperJob dropped before that waits for it, as the job may use what its caller lends it.
class HelperJob {
 public:
  HelperJob() = default;
  HelperJob(HelperJob&&) noexcept = default;
  HelperJob& operator=(HelperJob&& other) noexcept;
  ~HelperJob() { wait(); }
  bool valid() const { return end_ != nullptr; }
  // Waits until the job has ended.
  void wait() const;
  // Waits, then throws what the job threw; once.
  void get();

 private:
  friend class Helpers;
  struct End {
    std::mutex mutex;
    std::condition_variable ended_changed;
    bool ended = false;
    std::exception_ptr failed;
  };
  std::unique_ptr<End> end_;  // the helper tells the end through it, while this waits
};

// Runs `job` on a kept thread that is free, or on a thread made for it when none is.
HelperJob run_on_helper(std::function<void()> job);
// The same for a job whose end nobody waits for.
void post_to_helper(std::function<void()> job);

// Threads kept now, for tests.
unsigned kept_helper_threads();

}  // namespace vumo::core
