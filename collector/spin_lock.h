// A lock for a few instructions' work between two threads at most now and then: a launch
// appending to its stream's record, and the collection taking from it. Taking it free is one
// atomic exchange and giving it back one store, against a mutex's two exchanges; a thread that
// finds it held yields, so that a collection copying a long record out is not spun against.
#ifndef VORKEL_COLLECTOR_SPIN_LOCK_H_
#define VORKEL_COLLECTOR_SPIN_LOCK_H_

#include <atomic>
#include <thread>

#include "base/thread_annotations.h"

namespace vorkel::collect {

class CAPABILITY("spin lock") SpinLock {
 public:
  void lock() noexcept ACQUIRE() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      do {
        std::this_thread::yield();
      } while (held_.load(std::memory_order_relaxed));
    }
  }
  void unlock() noexcept RELEASE() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// Holds a SpinLock from its construction to its destruction.
class SCOPED_CAPABILITY SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~SpinLockGuard() RELEASE() { lock_.unlock(); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock& lock_;
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_SPIN_LOCK_H_
