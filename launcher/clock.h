// The launcher's one clock for spans of time (the status line's elapsed time, the ticks of the
// wait for the program): monotonic, so that a change of the wall clock moves neither.
#ifndef VORKEL_LAUNCHER_CLOCK_H_
#define VORKEL_LAUNCHER_CLOCK_H_

#include <time.h>

#include <cstdint>

namespace vorkel::launcher {

inline int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_CLOCK_H_
