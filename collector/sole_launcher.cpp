#include "collector/sole_launcher.h"

#include <thread>

namespace vorkel::collect {

bool SoleLauncher::Claim() {
  bool expected = false;
  if (claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    t_role_ = Role::kSole;
    return Enter();
  }
  t_role_ = Role::kOther;
  // Every thread but the first comes here once: whichever comes first closes the windows for
  // good, and the others wait until that has taken effect before they move a count.
  std::lock_guard<std::mutex> lock(sharing_);
  if (!shared_.load(std::memory_order_acquire)) {
    closed_.fetch_add(1, std::memory_order_seq_cst);
    fence_.Heavy();
    WaitForWindow();
    shared_.store(true, std::memory_order_release);
  }
  return false;
}

bool SoleLauncher::Close() {
  if (shared_.load(std::memory_order_acquire)) {
    return false;
  }
  closed_.fetch_add(1, std::memory_order_seq_cst);
  if (t_role_ != Role::kSole) {
    fence_.Heavy();
    WaitForWindow();
  }
  return true;
}

void SoleLauncher::WaitForWindow() const {
  // A window holds a few of the collector's own instructions: the wait is as long as a
  // spin lock's, a time slice at worst when the launching thread is descheduled in it.
  while (busy_.load(std::memory_order_acquire)) {
    std::this_thread::yield();
  }
}

}  // namespace vorkel::collect
