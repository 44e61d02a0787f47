// The two fences of a store-then-load handshake between a side that runs it on every launch and
// a side that runs it rarely: each side stores its own flag and then reads the other's, and the
// two fences make sure at least one of them sees the other's store. The rare side asks the
// kernel to order every thread of the process (membarrier), so that the frequent side orders
// only the compiler; without the kernel's help both are full fences.
//
// Internal to the library.
#ifndef VORKEL_COLLECTOR_PROCESS_FENCE_H_
#define VORKEL_COLLECTOR_PROCESS_FENCE_H_

#include <atomic>
#include <cstdint>

namespace vorkel::collect {

class ProcessFence {
 public:
  // Registers the process with the kernel for the barrier; a kernel without it (or a sandbox
  // that forbids it) leaves both sides with full fences.
  ProcessFence();
  ProcessFence(const ProcessFence&) = delete;
  ProcessFence& operator=(const ProcessFence&) = delete;

  // The frequent side's fence, between its store and its load.
  void Light() const {
#if defined(__SANITIZE_THREAD__)
    SanitizerFence();
#else
    if (heavy_) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
#endif
  }
  // The rare side's: a system call that orders every thread of the process.
  void Heavy() const;

 private:
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer knows neither fences nor the kernel's barrier: both sides move one
  // word instead, which orders them in its model as the fences do on the machine.
  void SanitizerFence() const {
    word_.fetch_add(1, std::memory_order_seq_cst);
  }
  mutable std::atomic<uint64_t> word_{0};
#endif
  bool heavy_ = false;  // set once, when made
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_PROCESS_FENCE_H_
