// The lock of the launch gate (section order "launch", collector/sequencer.h), held across one
// launch's runtime call and recording, or across a collection's reading window.
//
// Launches queue on it one after another, each holding it for a few hundred instructions in
// front of a runtime that answers at once. With a std::mutex, every thread that finds it held
// sleeps in the kernel, and once one sleeps every release wakes one: the releasing thread
// makes a system call on every launch, and the woken thread mostly finds the gate taken again
// (by the thread that just gave it back) and goes back to sleep. This lock wakes one sleeper
// at a time: while a woken thread has not yet run and tried the lock, a release wakes nobody
// else, so a burst of launches on one thread costs no system call, and the sleepers are still
// woken one by one as the gate goes free.
//
// No spinning: watching the lock for a while before sleeping made launches slower at every
// thread count measured (the gate then changes hands more often, and its data moves between
// processors with it), and a waiter must not burn a processor for a launch call that may take
// seconds. Not fair: a thread that comes along as the gate is given back may take it before
// a woken sleeper does, as with std::mutex.
#ifndef VORKEL_COLLECTOR_GATE_LOCK_H_
#define VORKEL_COLLECTOR_GATE_LOCK_H_

#include <atomic>
#include <cstdint>

#include "base/thread_annotations.h"

namespace vorkel::collect {

class CAPABILITY("mutex") GateLock {
 public:
  GateLock() = default;
  GateLock(const GateLock&) = delete;
  GateLock& operator=(const GateLock&) = delete;

  void lock() noexcept ACQUIRE() {
    if (!try_lock()) {
      LockSlow();
    }
  }
  bool try_lock() noexcept TRY_ACQUIRE(true) {
    uint32_t free = kFree;
    return state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() noexcept RELEASE() {
    // Against a waiter that counts itself a sleeper and then looks at the lock: either it
    // sees the lock free, or this side sees it counted.
    state_.store(kFree, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) {
      WakeOne();
    }
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  void LockSlow() noexcept ACQUIRE();
  void WakeOne() noexcept;

  std::atomic<uint32_t> state_{kFree};  // the word the sleepers sleep on
  // Threads inside the slow path, asleep or about to be.
  std::atomic<uint32_t> sleepers_{0};
  // A sleeper was woken and has not run yet: a release then wakes nobody else.
  std::atomic<bool> waking_{false};
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_GATE_LOCK_H_
