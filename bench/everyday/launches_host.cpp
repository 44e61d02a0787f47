// The host of the everyday benchmark: a run of many small launches on the stand-in runtime and
// simulator, as a user's own program makes them. Registers NAMES kernels ("kernel_0", ...),
// launches LAUNCHES times, the names in turn, on STREAMS streams in turn, and synchronises
// every stream after each SYNC_EVERY launches (and once at the end).
//
//   everyday_launches_host LAUNCHES SYNC_EVERY NAMES STREAMS
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/runtime_types.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s LAUNCHES SYNC_EVERY NAMES STREAMS\n", argv[0]);
    return 2;
  }
  const unsigned long launches = std::strtoul(argv[1], nullptr, 10);
  const unsigned long sync_every = std::strtoul(argv[2], nullptr, 10);
  const unsigned long names = std::strtoul(argv[3], nullptr, 10);
  const unsigned long streams = std::strtoul(argv[4], nullptr, 10);
  if (sync_every == 0 || names == 0 || streams == 0) {
    std::fprintf(stderr, "SYNC_EVERY, NAMES and STREAMS are at least 1\n");
    return 2;
  }
  std::vector<char> stubs(names);
  for (unsigned long n = 0; n < names; ++n) {
    const std::string name = "kernel_" + std::to_string(n);
    rtFunctionRegister(nullptr, &stubs[n], name.c_str(), nullptr, 0);
  }
  auto stream = [](unsigned long s) { return reinterpret_cast<rtStream_t>(0x5000 + 0x100 * s); };
  for (unsigned long k = 0; k < launches; ++k) {
    rtKernelLaunch(&stubs[k % names], 1, nullptr, 0, nullptr, stream(k % streams));
    if ((k + 1) % sync_every == 0 || k + 1 == launches) {
      for (unsigned long s = 0; s < streams; ++s) {
        rtStreamSynchronize(stream(s));
      }
    }
  }
  return 0;
}
