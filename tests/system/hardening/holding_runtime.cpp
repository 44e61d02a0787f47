// A layer of runtime preloaded between the collector and the stand-in, for the tests that fork
// while another thread is inside a synchronisation: once the host asks for it, the next
// rtStreamSynchronize of the asking process waits inside the runtime, before the stand-in is
// called, until the host releases it. The collector holds what a synchronisation holds across
// its runtime call meanwhile, and the waiting thread holds nothing else: no allocator lock, no
// stand-in lock. A child made by fork() in that time is never held.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "device/runtime_types.h"

namespace {

// The process whose next synchronisation is held, 0 for none.
std::atomic<pid_t> hold_for{0};
std::atomic<bool> held{false};

}  // namespace

extern "C" {

// The host's controls, found with dlsym().
void vorkel_holding_runtime_hold() {
  hold_for.store(getpid());
}

int vorkel_holding_runtime_held() {
  return held.load() ? 1 : 0;
}

void vorkel_holding_runtime_release() {
  hold_for.store(0);
}

rtError_t rtStreamSynchronize(rtStream_t stream) {
  const auto next =
      reinterpret_cast<decltype(&rtStreamSynchronize)>(dlsym(RTLD_NEXT, "rtStreamSynchronize"));
  if (next == nullptr) {
    return 1;
  }
  if (hold_for.load() == getpid()) {
    held.store(true);
    while (hold_for.load() == getpid()) {
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
    held.store(false);
  }
  return next(stream);
}

}  // extern "C"
