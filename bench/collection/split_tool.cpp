// Driver for the split benchmark script: makes logs, splits one through the collector's
// exported DumpLog, and runs a command as a child to report its wall time and peak memory.
//
//   generate LOG BYTES KERNELS [plus]  a log of 100-byte lines in KERNELS sections, each
//                                      closed by a marker line; "plus": a '+' in every line
//   generate-long LOG BYTES            one line of BYTES characters ending in the marker
//   tiny DIR SECTIONS                  the four per-core logs of a simulator in DIR, each of
//                                      SECTIONS sections of one trace line and a marker line
//                                      (79 bytes, as a short kernel's trace is)
//   split LOG DATA KERNELS             DumpLog(LOG, KERNELS kernels) into DATA, which splits
//                                      and then empties the log, as a collection does
//   split-only LOG DATA KERNELS        the same split, leaving the log as it is
//   run COMMAND [ARG...]               prints "<seconds> <peak resident KiB>" of the child
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/collection/trace_log.h"
#include "collector/sim_collector.h"
#include "sections/log_split.h"

namespace {

using vorkel::bench::Fail;
using vorkel::bench::FileWriter;

int GenerateLong(const char* path, size_t bytes) {
  FileWriter out(path);
  const std::string piece(size_t{1} << 20, 'a');
  for (size_t left = bytes; left > 0;) {
    const size_t n = left < piece.size() ? left : piece.size();
    out.Add(piece.data(), n);
    left -= n;
  }
  out.Add(vorkel::layout::kMarker.data(), vorkel::layout::kMarker.size());
  out.Add("\n", 1);
  return 0;
}

int Tiny(const std::string& dir, size_t sections) {
  const auto& kinds = vorkel::layout::kLogKinds;
  for (unsigned core = 0; core < 4; ++core) {
    const std::string name = vorkel::layout::SimulatorLogName(core, kinds[core]);
    FileWriter out((dir + "/" + name).c_str());
    char section[128];
    for (size_t i = 0; i < sections; ++i) {
      const int n = std::snprintf(
          section, sizeof section, "%-39.39s\n%s end %-28.28s\n",
          ("[trace] core" + std::to_string(core) + " pc " + std::to_string(i * 4) + " VADD")
              .c_str(),
          std::string(vorkel::layout::kMarker).c_str(), ("kernel " + std::to_string(i)).c_str());
      out.Add(section, static_cast<size_t>(n));
    }
  }
  return 0;
}

int Split(const char* log, const char* data, size_t kernels, bool empty) {
  std::vector<std::string> kernel_list;
  for (size_t i = 0; i < kernels; ++i) {
    kernel_list.push_back("kernel_" + std::to_string(i));
  }
  if (!empty) {
    return vorkel::sections::SplitLog(data, log, kernel_list) ? 0 : 1;
  }
  // The collector reads its data path once, when it is made.
  setenv("VORKEL_DATA_PATH", data, 1);
  SimCollector::get()->DumpLog(log, kernel_list);
  return 0;
}

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int Run(char** argv) {
  const double start = Now();
  const pid_t pid = fork();
  if (pid < 0) {
    Fail("fork");
  }
  if (pid == 0) {
    execvp(argv[0], argv);
    Fail(argv[0]);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) {
    Fail("wait4");
  }
  const double seconds = Now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    return 1;
  }
  std::printf("%.6f %ld\n", seconds, usage.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "generate" && (argc == 5 || argc == 6)) {
    vorkel::bench::MakeTraceLog(argv[2], std::strtoull(argv[3], nullptr, 10),
                                std::strtoull(argv[4], nullptr, 10), argc == 6);
    return 0;
  }
  if (command == "generate-long" && argc == 4) {
    return GenerateLong(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if (command == "tiny" && argc == 4) {
    return Tiny(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if ((command == "split" || command == "split-only") && argc == 5) {
    return Split(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), command == "split");
  }
  if (command == "run" && argc > 2) {
    return Run(argv + 2);
  }
  std::fprintf(stderr, "usage: see the head of split_tool.cpp\n");
  return 2;
}
