// The host of the compression and selection benchmark: launches KERNELS kernels on one stream
// through the preloaded collector, in front of the runtime that does nothing, and times the
// stream's synchronisation alone, which collects them all from the simulator logs that run.sh
// wrote beforehand. Prints the synchronisation's seconds.
//
//   compression_collection_host KERNELS NEEDLE
//
// Every launch is of "haystack" but launch NEEDLE, which is of "needle", so that a filter on
// the name can select one kernel in KERNELS.
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "device/runtime_types.h"

namespace {

char haystack;
char needle;

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s KERNELS NEEDLE\n", argv[0]);
    return 2;
  }
  const unsigned long kernels = std::strtoul(argv[1], nullptr, 10);
  const unsigned long needle_at = std::strtoul(argv[2], nullptr, 10);
  rtFunctionRegister(nullptr, &haystack, "haystack", nullptr, 0);
  rtFunctionRegister(nullptr, &needle, "needle", nullptr, 0);
  const auto stream = reinterpret_cast<rtStream_t>(0x5000);
  for (unsigned long k = 0; k < kernels; ++k) {
    rtKernelLaunch(k == needle_at ? &needle : &haystack, 1, nullptr, 0, nullptr, stream);
  }
  const double start = Now();
  const rtError_t result = rtStreamSynchronize(stream);
  const double seconds = Now() - start;
  std::printf("%.6f\n", seconds);
  return result == RT_ERROR_NONE ? 0 : 1;
}
