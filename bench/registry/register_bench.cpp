// The registration path as a program with many kernels pays for it: COUNT stubs (20,000 by
// default) registered one by one with rtFunctionRegister, each under a name of its own, in
// front of a runtime that does nothing, through whatever library is preloaded. run.sh runs it
// with and without a kernel selection. Prints the microseconds the registrations took, the
// first one (which starts the collector) apart.
//
//   register_bench [COUNT]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/runtime_types.h"

namespace {

double NowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 20000;
  if (count <= 0) {
    std::fprintf(stderr, "register_bench: COUNT must be a positive number\n");
    return 2;
  }
  // Names of the shape kernels have, distinct, made before the clock starts.
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    names.push_back("fused_matmul_bias_gelu_f16_tile" + std::to_string(i) + "_mix");
  }
  std::vector<char> stubs(static_cast<size_t>(count) + 1);
  // The first call starts the collector, which reads its settings.
  const double start = NowUs();
  rtFunctionRegister(nullptr, &stubs[static_cast<size_t>(count)], "warm_up", nullptr, 0);
  const double started = NowUs();
  for (long i = 0; i < count; ++i) {
    rtFunctionRegister(nullptr, &stubs[static_cast<size_t>(i)],
                       names[static_cast<size_t>(i)].c_str(), nullptr, 0);
  }
  const double end = NowUs();
  std::printf("%.0f %.0f\n", end - started, started - start);
  return 0;
}
