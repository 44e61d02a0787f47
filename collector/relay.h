// SIGUSR1: a request to collect every outstanding launch and end the process.
//
// The collection takes locks, allocates and writes files, none of which a signal handler may
// do, so the handler only writes one byte into a pipe, and a thread started with the collector
// does the work. Internal to the library.
#ifndef VORKEL_COLLECTOR_RELAY_H_
#define VORKEL_COLLECTOR_RELAY_H_

class SimCollector;

namespace vorkel::collect {

// Starts the thread that serves SIGUSR1 for `owner`, once per process, and installs the
// handler. A second call while the thread runs does nothing.
void StartRelay(SimCollector* owner);

// Stops that thread and waits for it, in the process that started it only. A request that is
// already being collected wins: the process then ends before this returns. Safe to call more
// than once, and from a forked child, where it does nothing.
void StopRelay();

// After StopRelay: serves a request that arrived while the relay was stopping, if any (the
// process then ends here); returns otherwise.
void ServeLateRequest(SimCollector* owner);

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_RELAY_H_
