// What the test host programs and the tests that check them agree on: the stream handles the
// hosts launch on, the stand-in's log files and the traces it writes. Header-only, so that the
// host programs need nothing but the stand-in runtime.
#ifndef VORKEL_TESTS_SUPPORT_HOSTS_H_
#define VORKEL_TESTS_SUPPORT_HOSTS_H_

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "device/runtime_types.h"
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

// A device binary read from a file, with the descriptor that a host hands the runtime.
struct DeviceBinary {
  std::vector<char> bytes;
  rtDevBinary_t descriptor{};
};

// Reads the device binary in `path`, or returns null when it cannot be read. The binary is
// never freed, as a runtime may keep what it was handed, and a host's thread may still use it
// while the process ends.
inline const rtDevBinary_t* LoadDeviceBinary(const char* path) {
  static auto* loaded = new std::vector<std::unique_ptr<DeviceBinary>>;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return nullptr;
  }
  auto binary = std::make_unique<DeviceBinary>();
  binary->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  binary->descriptor.magic = 0x43554245;
  binary->descriptor.data = binary->bytes.data();
  binary->descriptor.length = binary->bytes.size();
  loaded->push_back(std::move(binary));
  return &loaded->back()->descriptor;
}

}  // namespace vorkel::test

#endif  // VORKEL_TESTS_SUPPORT_HOSTS_H_
