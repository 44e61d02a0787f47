// A host program for the collection tests: launches and synchronisations against the
// stand-in runtime, interleaved with the changes to its own environment that the tests need
// between two synchronisations (a log directory that goes away and comes back, a file size
// limit that is lowered and raised again). Each step prints one line on standard output.
//
// Steps (STREAM and STUB are small indices):
//   func STUB NAME        rtFunctionRegister
//   launch STUB STREAM    rtKernelLaunch
//   sync STREAM           rtStreamSynchronize
//   devsync               rtDeviceSynchronize
//   rename FROM TO        rename a file or directory
//   fsize BYTES|max       set the soft file size limit (the collector stops its files before it)
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/runtime_types.h"
#include "tests/support/hosts.h"

namespace {

char stubs[16];

rtStream_t StreamOf(const char* index) {
  return vorkel::test::StreamHandle(std::atoi(index));
}

const void* StubOf(const char* index) {
  return &stubs[std::atoi(index) % sizeof stubs];
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const char* a = i + 1 < argc ? argv[i + 1] : "";
    const char* b = i + 2 < argc ? argv[i + 2] : "";
    if (step == "func") {
      std::printf("func %s %s -> %d\n", a, b,
                  rtFunctionRegister(nullptr, StubOf(a), b, nullptr, 0));
      i += 2;
    } else if (step == "launch") {
      std::printf("launch %s %s -> %d\n", a, b,
                  rtKernelLaunch(StubOf(a), 1, nullptr, 0, nullptr, StreamOf(b)));
      i += 2;
    } else if (step == "sync") {
      std::printf("sync %s -> %d\n", a, rtStreamSynchronize(StreamOf(a)));
      i += 1;
    } else if (step == "devsync") {
      std::printf("devsync -> %d\n", rtDeviceSynchronize());
    } else if (step == "rename") {
      std::printf("rename %s %s -> %d\n", a, b, std::rename(a, b));
      i += 2;
    } else if (step == "fsize") {
      rlimit limit{};
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = std::strcmp(a, "max") == 0 ? limit.rlim_max : std::strtoul(a, nullptr, 10);
      std::printf("fsize %s -> %d\n", a, setrlimit(RLIMIT_FSIZE, &limit));
      i += 1;
    } else {
      std::fprintf(stderr, "collection_host: unknown step %s\n", step.c_str());
      return 100;
    }
  }
  return 0;
}
