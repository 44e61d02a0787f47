// The host program of the selection tests: plays the run of selection_plan.h against the
// stand-in runtime, then synchronises every stream and the device. Tests run it with the
// collector preloaded. It prints "launched <N>" at the end; a runtime call that fails is
// printed as "E <call> <index> <result>" and makes the exit status 1.
#include <cstdio>

#include "device/runtime_types.h"
#include "tests/support/hosts.h"
#include "tests/system/selection/selection_plan.h"

namespace {

char stubs[vorkel::scale::kKernelCount];
int failures = 0;

void Check(const char* call, size_t index, rtError_t result) {
  if (result != RT_ERROR_NONE) {
    std::printf("E %s %zu %d\n", call, index, result);
    ++failures;
  }
}

}  // namespace

int main() {
  namespace scale = vorkel::scale;
  using vorkel::test::StreamHandle;
  for (size_t k = 0; k < scale::kKernelCount; ++k) {
    Check("rtFunctionRegister", k,
          rtFunctionRegister(nullptr, &stubs[k], scale::kKernelNames[k].c_str(), nullptr, 0));
  }
  for (size_t i = 0; i < scale::kLaunches; ++i) {
    Check("rtKernelLaunch", i,
          rtKernelLaunch(&stubs[scale::KernelOf(i)], 1, nullptr, 0, nullptr,
                         StreamHandle(scale::StreamOf(i))));
    if (const auto stream = scale::SyncAfter(i)) {
      Check("rtStreamSynchronize", i, rtStreamSynchronize(StreamHandle(*stream)));
    }
  }
  for (int s = 0; s < scale::kStreams; ++s) {
    Check("rtStreamSynchronize", scale::kLaunches, rtStreamSynchronize(StreamHandle(s)));
  }
  Check("rtDeviceSynchronize", scale::kLaunches, rtDeviceSynchronize());
  std::printf("launched %zu\n", scale::kLaunches);
  return failures == 0 ? 0 : 1;
}
