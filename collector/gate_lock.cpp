#include "collector/gate_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vorkel::collect {

namespace {

// FUTEX_WAIT returns at once when the word is no longer `value`, when woken, or on a signal;
// FUTEX_WAKE returns how many it woke.
long Futex(std::atomic<uint32_t>* word, int operation, uint32_t value) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain word");
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), operation, value, nullptr, nullptr,
                 0);
}

}  // namespace

void GateLock::LockSlow() noexcept {
  while (!try_lock()) {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    // Sleeps only while it is held: a release between the look and the sleep makes the
    // kernel return at once.
    if (state_.load(std::memory_order_seq_cst) != kFree) {
      Futex(&state_, FUTEX_WAIT_PRIVATE, kHeld);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    // Woken (or back for another reason, which only lets one more sleeper be woken): the
    // next release may wake another. Said before this thread tries again, so that a release
    // it loses to sees it.
    waking_.store(false, std::memory_order_seq_cst);
  }
}

void GateLock::WakeOne() noexcept {
  if (waking_.exchange(true, std::memory_order_seq_cst)) {
    return;  // the woken thread tries the lock, and sleeps again only after saying so
  }
  if (Futex(&state_, FUTEX_WAKE_PRIVATE, 1) > 0) {
    return;
  }
  // Nobody was asleep yet: the counted sleepers look at the lock before they sleep. But a
  // release that came while the flag was up woke nobody, and a thread may have gone to
  // sleep under the holder it saw: with the lock free now, one more wake, the flag down.
  waking_.store(false, std::memory_order_seq_cst);
  if (state_.load(std::memory_order_seq_cst) == kFree &&
      sleepers_.load(std::memory_order_seq_cst) != 0) {
    Futex(&state_, FUTEX_WAKE_PRIVATE, 1);
  }
}

}  // namespace vorkel::collect
