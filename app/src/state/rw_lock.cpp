#include "vumo/app/state/rw_lock.hpp"

#include <cerrno>
#include <cstdlib>

namespace vumo::app {

namespace {
// A lock that cannot be set up or used is a broken process, not a failure to report.
void must(int rc) {
  if (rc != 0) std::abort();
}
}  // namespace

WriterPreferringRwLock::WriterPreferringRwLock() {
  pthread_rwlockattr_t attr;
  must(pthread_rwlockattr_init(&attr));
  // glibc's default prefers readers; this kind makes new readers wait behind a queued writer.
  must(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
  must(pthread_rwlock_init(&lock_, &attr));
  pthread_rwlockattr_destroy(&attr);
}

WriterPreferringRwLock::~WriterPreferringRwLock() { pthread_rwlock_destroy(&lock_); }

void WriterPreferringRwLock::lock() { must(pthread_rwlock_wrlock(&lock_)); }
bool WriterPreferringRwLock::try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
void WriterPreferringRwLock::unlock() { must(pthread_rwlock_unlock(&lock_)); }
void WriterPreferringRwLock::lock_shared() {
  int rc;
  // EAGAIN: the reader count is at its maximum; wait for readers to leave.
  while ((rc = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
  }
  must(rc);
}
bool WriterPreferringRwLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
void WriterPreferringRwLock::unlock_shared() { must(pthread_rwlock_unlock(&lock_)); }

}  // namespace vumo::app
