// Where the process stands with the collector: live, unloaded, or a child made by fork().
//
// After the unload, and in a forked child for good, every entry point passes its call straight
// through to the runtime: no collector is made again at the end of the process, and a child
// never touches state that the parent's other threads may have held at the fork (a child that
// executes a program starts afresh, preloaded as usual). What a child launches is counted on
// the page it shares with the parent (collector/descendants.h), so that the parent's
// collections can tell which of its kernels' sections may be the child's. Internal to the
// library.
#ifndef VORKEL_COLLECTOR_LIFECYCLE_H_
#define VORKEL_COLLECTOR_LIFECYCLE_H_

#include <atomic>

namespace vorkel::collect {

namespace lifecycle {
enum State : int { kLive = 0, kUnloaded = 1, kForkedChild = 2 };
// Constant-initialised: nothing runs when the library is loaded. Moved only by
// lifecycle.cpp; read inline, since every entry point asks first.
inline std::atomic<int> state{kLive};
}  // namespace lifecycle

// False after the unload and in a forked child. Async-signal-safe.
inline bool CollectorLive() {
  return lifecycle::state.load(std::memory_order_acquire) == lifecycle::kLive;
}

// The unload has begun.
void MarkUnloaded();

// True in a child made by fork() from a process that had the collector running.
bool InForkedChild();

// Makes a child of fork() pass its calls through, and count its launches where the parent
// sees them. Called when the collector or the order of launches is first needed; the first
// call makes the shared page and registers the fork handler.
void WatchForks();

// True when the calling thread is the only one of the process: nothing else can be inside the
// collector. False when that cannot be told.
bool OnlyThreadLeft();

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_LIFECYCLE_H_
