// The run that the selection tests collect, as the host that plays it and the tests that check
// it both read it: three kernels launched in turn, 200 launches each, spread over two streams,
// with a synchronisation of one stream after every 60 launches and of both at the end, so that
// a run takes several collections and the selection's count goes on across them.
#ifndef VORKEL_TESTS_SYSTEM_SELECTION_SELECTION_PLAN_H_
#define VORKEL_TESTS_SYSTEM_SELECTION_SELECTION_PLAN_H_

#include <cstddef>
#include <optional>
#include <string>

namespace vorkel::scale {

// Two of the names share a prefix and one differs in its last letters only, so that a
// filter can take one, two or all three of them.
inline const std::string kKernelNames[] = {"matmul_f16", "matmul_f32", "softmax"};
constexpr size_t kKernelCount = sizeof kKernelNames / sizeof kKernelNames[0];
constexpr size_t kLaunchesPerKernel = 200;
constexpr size_t kLaunches = kKernelCount * kLaunchesPerKernel;
constexpr int kStreams = 2;
constexpr size_t kSyncEvery = 60;

// Launch i (the collector's launch number and the stand-in's sequence alike, since every
// launch is named and accepted) launches kernel i % 3 on stream (i / 3) % 2: every kernel
// runs on both streams.
inline size_t KernelOf(size_t launch) {
  return launch % kKernelCount;
}
inline int StreamOf(size_t launch) {
  return static_cast<int>((launch / kKernelCount) % kStreams);
}

// The stream synchronised right after launch i, if any.
inline std::optional<int> SyncAfter(size_t launch) {
  if ((launch + 1) % kSyncEvery != 0) {
    return std::nullopt;
  }
  return static_cast<int>(((launch + 1) / kSyncEvery) % kStreams);
}

}  // namespace vorkel::scale

#endif  // VORKEL_TESTS_SYSTEM_SELECTION_SELECTION_PLAN_H_
