#include "collector/process_fence.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vorkel::collect {

ProcessFence::ProcessFence()
    : heavy_(syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0) {}

void ProcessFence::Heavy() const {
#if defined(__SANITIZE_THREAD__)
  SanitizerFence();
  return;
#endif
  // The registration belongs to the process's address space: a child made by fork() has none,
  // but it passes every call through and never comes here.
  if (!heavy_ || syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

}  // namespace vorkel::collect
