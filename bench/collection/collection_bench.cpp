// One collection of 1,000 kernels as an application pays for it: a stream synchronisation
// through the preloaded collector, in front of a runtime that does nothing, with four
// simulator logs of one short section per kernel. run.sh runs it once as a bare preload and
// once with the manifest on, and prints the ratio.
//
// The launches, the logs, the clean-up of the last collection's directories and the check,
// after the first collection, that it made a directory for every kernel are not timed.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "contract/data_layout.h"
#include "device/runtime_types.h"

namespace fs = std::filesystem;

namespace {

constexpr int kKernels = 1000;
char stub;

void WriteLogs(const fs::path& camodel) {
  for (unsigned core = 0; core < 2; ++core) {
    for (unsigned kind = 0; kind < 2; ++kind) {
      const std::string name =
          vorkel::layout::SimulatorLogName(core, vorkel::layout::kLogKinds[kind]);
      std::ofstream log(camodel / name, std::ios::trunc);
      for (int k = 0; k < kKernels; ++k) {
        for (int line = 0; line < 3; ++line) {
          log << "[trace] core" << core << " pc " << k * 16 + line << " VADD vd v1 v2 cycle "
              << k * 100 + line << "\n";
        }
        log << vorkel::layout::kMarker << " kernel " << k << " end\n";
      }
    }
  }
}

void RemoveKernelDirectories(const fs::path& data) {
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.is_directory()) {
      fs::remove_all(entry.path());
    }
  }
}

size_t CountKernelDirectories(const fs::path& data) {
  size_t directories = 0;
  for (const auto& entry : fs::directory_iterator(data)) {
    directories += entry.is_directory() ? 1 : 0;
  }
  return directories;
}

void BM_CollectThousandKernels(benchmark::State& state) {
  const fs::path data = std::getenv(vorkel::layout::kDataPathVariable);
  const fs::path camodel = std::getenv(vorkel::layout::kCamodelLogVariable);
  rtFunctionRegister(nullptr, &stub, "bench_kernel", nullptr, 0);
  const auto stream = reinterpret_cast<rtStream_t>(0x5000);
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    RemoveKernelDirectories(data);
    WriteLogs(camodel);
    for (int k = 0; k < kKernels; ++k) {
      rtKernelLaunch(&stub, 1, nullptr, 0, nullptr, stream);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(rtStreamSynchronize(stream));
    if (!checked) {
      // Once: the synchronisation collected every launch, or the figure times something else.
      state.PauseTiming();
      const size_t made = CountKernelDirectories(data);
      state.ResumeTiming();
      checked = true;
      if (made != static_cast<size_t>(kKernels)) {
        state.SkipWithError(("the synchronisation made " + std::to_string(made) +
                             " kernel directories, not " + std::to_string(kKernels))
                                .c_str());
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kKernels);
}
BENCHMARK(BM_CollectThousandKernels)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
