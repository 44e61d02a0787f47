// One collection of many pending kernels as an application meets it: KERNELS launches of one
// kernel on one stream, then one synchronisation, through the preloaded collector in front of
// the runtime that does nothing. The simulator's logs are made beforehand by the caller (the
// split tool's "tiny" command); run.sh times the process and reads its peak memory.
//
//   pending_host KERNELS [launch-only]
//
// "launch-only" makes the launches and no synchronisation: the memory the launches themselves
// take, beside which the collection's own is told.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/runtime_types.h"

namespace {

char stub;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "launch-only") == 0)) {
    std::fprintf(stderr, "usage: pending_host KERNELS [launch-only]\n");
    return 2;
  }
  const unsigned long kernels = std::strtoul(argv[1], nullptr, 10);
  rtFunctionRegister(nullptr, &stub, "bench_kernel", nullptr, 0);
  const auto stream = reinterpret_cast<rtStream_t>(0x5000);
  for (unsigned long k = 0; k < kernels; ++k) {
    rtKernelLaunch(&stub, 1, nullptr, 0, nullptr, stream);
  }
  if (argc == 3) {
    return 0;
  }
  return rtStreamSynchronize(stream) == RT_ERROR_NONE ? 0 : 1;
}
