// The library's teardown. The library has no constructor function: nothing runs when it is
// loaded, and the collector is made by the first call that records something.
#include <cstdio>

#include "collector/sim_collector.h"
#include "utils/source_name.h"

// Runs when the library is unloaded, which for a preloaded library is at normal process exit.
// Launches not yet collected are dropped: the process is ending and its last synchronisation,
// if any, has already collected what the application waited for.
__attribute__((destructor)) void Unload() {
  // Unpublish first, so that a SIGUSR1 arriving from now on ends the process at once instead
  // of asking for a collection on an object that is going away.
  SimCollector* current = __atomic_exchange_n(&collector, nullptr, __ATOMIC_ACQ_REL);
  if (current != nullptr) {
    try {
      current->FinishManifest("unload");
    } catch (...) {
      // The manifest's last line is lost; the process ends as it would have.
    }
  }
  delete current;
  std::fprintf(stderr, "SimCollector is automatically de-initialized in %s:%s\n",
               VORKEL_SOURCE_NAME, __func__);
}
