// SIGUSR1: a request to collect every outstanding launch and end the process.
//
// The collection takes locks, allocates and writes files, none of which a signal handler may
// do, so the handler only writes one byte into a pipe, and a thread started with the collector
// does the work. The relay knows nothing of the collector but the two calls it is given.
// Internal to the library.
#ifndef VORKEL_COLLECTOR_RELAY_H_
#define VORKEL_COLLECTOR_RELAY_H_

namespace vorkel::collect {

// What serves the requests.
struct RelayCalls {
  // Collects every outstanding launch and returns; the relay then ends the process. Runs on
  // the relay's thread (or on the unload's, see ServeLateRequest) and throws nothing.
  void (*collect_everything)(void* context) noexcept = nullptr;
  void* context = nullptr;
  // Whether there is a collector to serve a request now; the signal handler asks it, so it
  // must be async-signal-safe. Without one, a request ends the process at once.
  bool (*present)() noexcept = nullptr;
};

// Starts the thread that serves SIGUSR1 with `calls`, once per process, and installs the
// handler. A second call while the thread runs does nothing.
void StartRelay(const RelayCalls& calls);

// Stops that thread and waits for it, in the process that started it only. A request that is
// already being collected wins: the process then ends before this returns. Safe to call more
// than once, and from a forked child, where it does nothing.
void StopRelay();

// After StopRelay: serves a request that arrived while the relay was stopping, if any, with
// `calls` (the process then ends here); returns otherwise.
void ServeLateRequest(const RelayCalls& calls);

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_RELAY_H_
