// The library's teardown. The library has no constructor function: nothing runs when it is
// loaded, and the collector is made by the first call that records something.
#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "base/source_unit.h"
#include "collector/lifecycle.h"
#include "collector/sim_collector.h"

// Runs when the library is unloaded, which for a preloaded library is at normal process exit.
// Launches not yet collected are dropped: the process is ending and its last synchronisation,
// if any, has already collected what the application waited for.
__attribute__((destructor)) void Unload() {
  // A child made by fork() leaves the parent's collector alone: its state, its relay thread
  // and the pipe that thread reads are the parent's.
  if (!vorkel::collect::InForkedChild()) {
    SimCollector::Unload();
  }
  // Kept for compatibility: written at every log level, level 0 included, without the prefix.
  char line[160];
  const int length =
      std::snprintf(line, sizeof line, "SimCollector is automatically de-initialized in %s:%s\n",
                    VORKEL_SOURCE_UNIT, __func__);
  if (length > 0) {
    vorkel::log::WriteWhole(line, std::min(static_cast<size_t>(length), sizeof line - 1));
  }
}
