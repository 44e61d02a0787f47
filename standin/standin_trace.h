// What the stand-in simulator writes, so that the stand-in and the tests that check its
// traces agree on one definition: the per-core log files it writes by default, and the text
// of one launch's trace.
#ifndef VORKEL_STANDIN_STANDIN_TRACE_H_
#define VORKEL_STANDIN_STANDIN_TRACE_H_

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "contract/data_layout.h"

namespace vorkel::standin {

// The log files written when STANDIN_CORE_FILES is not set: two kinds on each of two cores.
inline std::vector<std::string> DefaultCoreFiles() {
  const auto& kinds = layout::kLogKinds;
  return {layout::SimulatorLogName(0, kinds[0]), layout::SimulatorLogName(0, kinds[1]),
          layout::SimulatorLogName(1, kinds[2]), layout::SimulatorLogName(1, kinds[3])};
}

// The name the stand-in gives a launch by binary handle and tiling key in its traces: it knows
// the kernels by stub only.
inline std::string HandleKernelName(const void* handle, uint64_t tiling_key) {
  char name[96];
  std::snprintf(name, sizeof name, "handle:%p:key:%" PRIu64, handle, tiling_key);
  return name;
}

// The name the stand-in gives a launch of a stub that no name was registered for.
inline std::string StubKernelName(const void* stub) {
  char name[64];
  std::snprintf(name, sizeof name, "stub:%p", stub);
  return name;
}

// The trace of launch `sequence` (the stand-in's own count of accepted launches) of `kernel` on
// the stream whose "%p" text is `stream_text`, in log file `file`: `lines` lines naming the
// launch, then the line with the marker that closes it.
inline std::string Trace(const std::string& kernel, uint64_t sequence,
                         const std::string& stream_text, const std::string& file,
                         unsigned lines = 3) {
  // Built whole rather than in a buffer of fixed size, so that a kernel name of any length
  // keeps every line, and the marker line, whole.
  const std::string launch = " launch " + std::to_string(sequence);
  std::string trace;
  for (unsigned i = 1; i <= lines; ++i) {
    trace += kernel + launch + " stream " + stream_text + " file " + file + " line " +
             std::to_string(i) + " of " + std::to_string(lines) + "\n";
  }
  return trace + std::string(layout::kMarker) + " " + kernel + launch + " end\n";
}

}  // namespace vorkel::standin

#endif  // VORKEL_STANDIN_STANDIN_TRACE_H_
