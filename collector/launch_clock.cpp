#include "collector/launch_clock.h"

#include <time.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace vorkel::collect {
namespace {

int64_t ClockNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whether the time-stamp counter runs at one rate whatever the processor's state, so that its
// ticks measure time (the invariant counter of CPUID leaf 0x80000007).
bool HasInvariantCounter() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007u) {
    return false;
  }
  __get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx);
  return (edx & (1u << 8)) != 0;
#else
  return false;
#endif
}

// Asked once, on first use: nothing of the library runs when it is loaded.
bool UseCounter() {
  static const bool use = HasInvariantCounter();
  return use;
}

}  // namespace

int64_t WallClockNs() {
  return ClockNs(CLOCK_REALTIME);
}

int64_t SteadyClockNs() {
  return ClockNs(CLOCK_MONOTONIC);
}

uint64_t Ticks() {
#if defined(__x86_64__)
  if (UseCounter()) {
    return __rdtsc();
  }
#endif
  return static_cast<uint64_t>(SteadyClockNs());
}

TickClock::TickClock() : wall0_(WallClockNs()), steady0_(SteadyClockNs()), ticks0_(Ticks()) {}

void TickClock::Calibrate() {
  if (!UseCounter()) {
    return;
  }
  const int64_t steady = SteadyClockNs();
  const uint64_t ticks = Ticks();
  // Ten microseconds already give the rate within a few parts in a thousand; every later
  // calibration measures over the whole time since the clock was made.
  if (steady - steady0_ >= 10000 && ticks > ticks0_) {
    ns_per_tick_.store(
        static_cast<double>(steady - steady0_) / static_cast<double>(ticks - ticks0_),
        std::memory_order_relaxed);
  }
}

int64_t TickClock::ToWallNs(uint64_t ticks) const {
  return wall0_ + ToNs(ticks - ticks0_);
}

int64_t TickClock::ToNs(uint64_t ticks) const {
  // Readings are differences of counters, which cores that disagree by a few ticks can make
  // slightly negative: taken as signed, so that they stay small rather than near 2^64.
  return static_cast<int64_t>(static_cast<double>(static_cast<int64_t>(ticks)) *
                              ns_per_tick_.load(std::memory_order_relaxed));
}

LaunchPathCost& LaunchPathCost::Get() {
  static LaunchPathCost cost;
  return cost;
}

}  // namespace vorkel::collect
