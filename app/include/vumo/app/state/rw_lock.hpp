#pragma once
// A read-write lock that lets a waiting writer in before new readers, so a steady stream of
// readers (every command copies from the state) cannot starve a writer.

#include <pthread.h>

namespace vumo::app {

class WriterPreferringRwLock {
 public:
  WriterPreferringRwLock();
  ~WriterPreferringRwLock();
  WriterPreferringRwLock(const WriterPreferringRwLock&) = delete;
  WriterPreferringRwLock& operator=(const WriterPreferringRwLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace vumo::app
