// What the test host programs and the tests that check them agree on: the stream handles the
// hosts launch on, the stand-in's log files and the traces it writes. Header-only, so that the
// host programs need nothing but the stand-in runtime.
#ifndef VORKEL_TESTS_SUPPORT_HOSTS_H_
#define VORKEL_TESTS_SUPPORT_HOSTS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/runtime_types.h"
#include "standin/standin_trace.h"

namespace vorkel::test {

// The handle of the hosts' stream `index`: 0x5000 + 0x100 * index, so that ascending indices
// give ascending handles; a negative index is the null stream.
inline rtStream_t StreamHandle(int index) {
  return index < 0 ? nullptr
                   : reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(0x5000 + 0x100 * index));
}

// StreamHandle(index) as "%p" writes it.
inline std::string StreamText(int index) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", StreamHandle(index));
  return text;
}

// The per-core log files that the stand-in simulator writes when not told otherwise.
inline const std::vector<std::string>& CoreFiles() {
  static const std::vector<std::string> files = standin::DefaultCoreFiles();
  return files;
}

// The stand-in's trace of its launch `sequence` of `kernel` on stream `index` in `file`.
inline std::string StandinTrace(const std::string& kernel, uint64_t sequence, int index,
                                const std::string& file, unsigned lines = 3) {
  return standin::Trace(kernel, sequence, StreamText(index), file, lines);
}

}  // namespace vorkel::test

#endif  // VORKEL_TESTS_SUPPORT_HOSTS_H_
