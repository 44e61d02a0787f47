// The mutex the collector's code locks, and its scoped holders: std::mutex with the
// attributes of base/thread_annotations.h, so that clang's analysis checks who holds it.
// Nothing more than std::mutex costs: every call is the standard one.
#ifndef VORKEL_BASE_MUTEX_H_
#define VORKEL_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace vorkel {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The standard names, so that it is a lockable wherever the standard library wants one.
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from its construction to its destruction, and waits on condition variables
// with it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the mutex back before the end of the scope, and takes it again.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // Waits on `condition` until `ready()` holds, the mutex given back while waiting. `ready`
  // runs with the mutex held: a lambda that reads guarded data says so with REQUIRES.
  template <typename Ready>
  void Wait(std::condition_variable& condition, Ready ready) {
    condition.wait(lock_, ready);
  }
  // Waits on `condition` for at most `timeout`, or until woken.
  template <typename Rep, typename Period>
  void WaitFor(std::condition_variable& condition,
               const std::chrono::duration<Rep, Period>& timeout) {
    condition.wait_for(lock_, timeout);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vorkel

#endif  // VORKEL_BASE_MUTEX_H_
