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

// The collector's own time in the launch path, measured on one launch call in
// kLaunchSampleEvery of each thread: that call reads the clock once more on entry and once on
// its way out, and the runtime's own call (timed for the manifest anyway) is taken off. Every
// other launch call reads no clock for it, and the launcher estimates the whole from the mean
// of the sampled calls.
inline constexpr uint32_t kLaunchSampleEvery = 64;

class LaunchPathCost {
 public:
  struct Sampled {
    uint64_t calls = 0;
    uint64_t ticks = 0;  // the collector's own, in the launch path's readings (Ticks())
  };
  // The one for the process.
  static LaunchPathCost& Get();
  void Add(uint64_t ticks) {
    calls_.fetch_add(1, std::memory_order_relaxed);
    ticks_.fetch_add(ticks, std::memory_order_relaxed);
  }
  Sampled Read() const {
    return {calls_.load(std::memory_order_relaxed), ticks_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<uint64_t> calls_{0};
  std::atomic<uint64_t> ticks_{0};
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_LAUNCH_CLOCK_H_
