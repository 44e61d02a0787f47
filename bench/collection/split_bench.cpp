// The block split beside a plain copy of the same file and beside the line-at-a-time method
// (read a line, write it, flush), on a log of 100-byte lines among 1,000 kernels. The log is
// made once in VORKEL_BENCH_DIR (default /dev/shm, else the temporary directory) with
// VORKEL_BENCH_MIB mebibytes (default 64).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/collection/trace_log.h"
#include "sections/log_split.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kKernels = 1000;

struct Workspace {
  fs::path root;
  fs::path plain_log;  // no '+' outside the marker lines
  fs::path plus_log;   // a '+' in every line
  size_t bytes = 0;
  std::vector<std::string> kernels;

  Workspace() {
    const char* dir = std::getenv("VORKEL_BENCH_DIR");
    const fs::path base = dir != nullptr                 ? fs::path(dir)
                          : fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                         : fs::temp_directory_path();
    std::string pattern = (base / "vorkel-split-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root = pattern;
    const char* mib = std::getenv("VORKEL_BENCH_MIB");
    bytes = (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 64) << 20;
    plain_log = root / vorkel::layout::SimulatorLogName(0, vorkel::layout::kLogKinds[0]);
    plus_log = root / vorkel::layout::SimulatorLogName(1, vorkel::layout::kLogKinds[0]);
    vorkel::bench::MakeTraceLog(plain_log.c_str(), bytes, kKernels, false);
    vorkel::bench::MakeTraceLog(plus_log.c_str(), bytes, kKernels, true);
    for (size_t i = 0; i < kKernels; ++i) {
      kernels.push_back("kernel_" + std::to_string(i));
    }
    fs::create_directory(root / "data");
  }
  ~Workspace() { fs::remove_all(root); }
};

// Made on first use and removed with its files at exit.
Workspace& Work() {
  static Workspace workspace;
  return workspace;
}

void BlockSplit(benchmark::State& state, const fs::path& log) {
  Workspace& w = Work();
  const size_t block = static_cast<size_t>(state.range(0)) << 10;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vorkel::sections::SplitLog((w.root / "data").string(), log, w.kernels, block));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.bytes));
}

void BM_BlockSplit(benchmark::State& state) {
  BlockSplit(state, Work().plain_log);
}
BENCHMARK(BM_BlockSplit)->Arg(32)->Arg(128)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_BlockSplitPlusInEveryLine(benchmark::State& state) {
  BlockSplit(state, Work().plus_log);
}
BENCHMARK(BM_BlockSplitPlusInEveryLine)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_PlainCopy(benchmark::State& state) {
  Workspace& w = Work();
  const std::unique_ptr<char[]> block(new char[1 << 20]);
  const std::string copy = (w.root / "copy").string();
  for (auto _ : state) {
    const int in = open(w.plain_log.c_str(), O_RDONLY);
    const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (ssize_t n; (n = read(in, block.get(), 1 << 20)) > 0;) {
      benchmark::DoNotOptimize(write(out, block.get(), static_cast<size_t>(n)));
    }
    close(out);
    close(in);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.bytes));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

// One line read, written and flushed at a time.
void BM_LineAtATime(benchmark::State& state) {
  Workspace& w = Work();
  for (auto _ : state) {
    std::ifstream input(w.plain_log);
    for (const std::string& kernel : w.kernels) {
      fs::create_directories(w.root / "data" / kernel);
      std::ofstream output(w.root / "data" / kernel / w.plain_log.filename(), std::ios::trunc);
      for (std::string line; std::getline(input, line);) {
        output << line << '\n';
        output.flush();
        if (line.find(vorkel::layout::kMarker) != std::string::npos) {
          break;
        }
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.bytes));
}
BENCHMARK(BM_LineAtATime)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
