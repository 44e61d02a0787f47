// The launch path of a program that opens the runtime with dlopen and takes rtKernelLaunch
// with dlsym, as a Python host does (run.sh runs it with the collector and its audit module,
// the runtime opened with RTLD_GLOBAL and with RTLD_LOCAL, and with nothing preloaded). The
// runtime (VORKEL_BENCH_RUNTIME) does nothing; VORKEL_BENCH_SCOPE is "global" or "local".
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/runtime_types.h"

namespace {

struct Runtime {
  decltype(&rtFunctionRegister) function_register;
  decltype(&rtKernelLaunch) launch;
  decltype(&rtStreamSynchronize) synchronize;
};

template <typename F>
F Take(void* runtime, const char* name) {
  void* const f = dlsym(runtime, name);
  if (f == nullptr) {
    std::fprintf(stderr, "no %s in the runtime: %s\n", name, dlerror());
    std::exit(1);
  }
  return reinterpret_cast<F>(f);
}

const Runtime& Opened() {
  static const Runtime runtime = [] {
    const char* path = std::getenv("VORKEL_BENCH_RUNTIME");
    const char* scope = std::getenv("VORKEL_BENCH_SCOPE");
    const bool global = scope != nullptr && std::strcmp(scope, "global") == 0;
    void* const opened =
        path == nullptr ? nullptr : dlopen(path, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (opened == nullptr) {
      std::fprintf(stderr, "cannot open the runtime (VORKEL_BENCH_RUNTIME): %s\n", dlerror());
      std::exit(1);
    }
    return Runtime{Take<decltype(&rtFunctionRegister)>(opened, "rtFunctionRegister"),
                   Take<decltype(&rtKernelLaunch)>(opened, "rtKernelLaunch"),
                   Take<decltype(&rtStreamSynchronize)>(opened, "rtStreamSynchronize")};
  }();
  return runtime;
}

char stub;
// As in the linked launch benchmark: many launches per untimed synchronisation.
constexpr int64_t kLaunchesPerSync = 4096;

void BM_DlopenedKernelLaunch(benchmark::State& state) {
  const Runtime& rt = Opened();
  rt.function_register(nullptr, &stub, "bench_kernel", nullptr, 0);
  const auto stream = reinterpret_cast<rtStream_t>(0x5000);
  int64_t since_sync = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rt.launch(&stub, 1, nullptr, 0, nullptr, stream));
    if (++since_sync == kLaunchesPerSync) {
      state.PauseTiming();
      rt.synchronize(stream);
      since_sync = 0;
      state.ResumeTiming();
    }
  }
  rt.synchronize(stream);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DlopenedKernelLaunch)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
