// The launch path as an application pays for it: rtKernelLaunch through whatever library is
// preloaded (run.sh runs this program once with the collector and once with a bare forwarder).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "device/runtime_types.h"

namespace {

char stub;
// Launches between two synchronisations. The synchronisations themselves are not timed: each
// one is bracketed by PauseTiming and ResumeTiming, which cost far more than a launch, and
// part of that cost still lands in the timed loop. Many launches per synchronisation keep that
// part's share of each launch small; real programs synchronise much more often, so the
// collector's launch records here grow longer than a program's would. Every thread launches
// on a stream of its own and synchronises it, so collections run while the other threads
// launch.
constexpr int64_t kLaunchesPerSync = 4096;
// Launches per thread and round, fixed rather than grown until a time is reached: with the
// manifest on, every launch leaves a record in the data directory, and a count found by time
// would let a fast round write tens of gigabytes.
constexpr int64_t kLaunchesPerRound = 64 * kLaunchesPerSync;

void BM_KernelLaunch(benchmark::State& state) {
  if (state.thread_index() == 0) {
    rtFunctionRegister(nullptr, &stub, "bench_kernel", nullptr, 0);
  }
  const auto stream = reinterpret_cast<rtStream_t>(0x5000 + 0x100 * state.thread_index());
  int64_t since_sync = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rtKernelLaunch(&stub, 1, nullptr, 0, nullptr, stream));
    if (++since_sync == kLaunchesPerSync) {
      state.PauseTiming();
      rtStreamSynchronize(stream);
      since_sync = 0;
      state.ResumeTiming();
    }
  }
  rtStreamSynchronize(stream);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernelLaunch)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->Iterations(kLaunchesPerRound)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
