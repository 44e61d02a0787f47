// Timestamps for the launch path. A launch call is timed when the manifest is on, and the
// launch path is the application's: two readings of the system clock would cost more than the
// rest of the recording. So the path reads the processor's time-stamp counter where it runs at
// a constant rate, and a collection turns the readings into nanoseconds against the system
// clock, which it reads anyway.
//
// Internal to the library.
#ifndef VORKEL_COLLECTOR_LAUNCH_CLOCK_H_
#define VORKEL_COLLECTOR_LAUNCH_CLOCK_H_

#include <atomic>
#include <cstdint>

namespace vorkel::collect {

// The wall clock in nanoseconds since the epoch, and a steady clock for durations.
int64_t WallClockNs();
int64_t SteadyClockNs();

// A reading for the launch path: counter ticks, or steady nanoseconds where the processor has
// no counter of constant rate.
uint64_t Ticks();

// Turns readings into nanoseconds. Made when the manifest starts; Calibrate() learns the
// counter's rate from the time passed since then, the longer the better. Any thread may use
// it.
class TickClock {
 public:
  TickClock();
  void Calibrate();
  int64_t ToWallNs(uint64_t ticks) const;
  int64_t ToNs(uint64_t ticks) const;

 private:
  const int64_t wall0_;
  const int64_t steady0_;
  const uint64_t ticks0_;
  std::atomic<double> ns_per_tick_{1.0};
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_LAUNCH_CLOCK_H_
