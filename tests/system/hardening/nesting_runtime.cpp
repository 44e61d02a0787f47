// A layer of runtime preloaded between the collector and the stand-in, for the test of a
// runtime that calls another of the interposed functions from inside one of them: its
// rtKernelLaunch first synchronises the launch's stream through the process's first definition
// of rtStreamSynchronize (the collector's entry point, found by RTLD_DEFAULT), then forwards
// the launch to the next library (the stand-in). Everything else passes by it.
//
// The inner call is printed as the stand-in's call log writes it, followed by the library its
// entry point was found in: "nested rtStreamSynchronize from <file name>".
#include <dlfcn.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/runtime_types.h"

namespace {

void Say(const std::string& line) {
  ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace

extern "C" rtError_t rtKernelLaunch(const void* stub_func, uint32_t block_dim, void* args,
                                    uint32_t args_size, rtSmDesc_t* sm_desc, rtStream_t stream) {
  const auto sync =
      reinterpret_cast<decltype(&rtStreamSynchronize)>(dlsym(RTLD_DEFAULT, "rtStreamSynchronize"));
  const auto launch =
      reinterpret_cast<decltype(&rtKernelLaunch)>(dlsym(RTLD_NEXT, "rtKernelLaunch"));
  if (sync == nullptr || launch == nullptr) {
    Say("nested runtime: cannot find the functions it calls\n");
    return 1;
  }
  Dl_info info{};
  const char* from = dladdr(reinterpret_cast<void*>(sync), &info) != 0 && info.dli_fname != nullptr
                         ? info.dli_fname
                         : "?";
  const char* slash = std::strrchr(from, '/');
  const rtError_t inner = sync(stream);
  char line[160];
  std::snprintf(line, sizeof line, "rtStreamSynchronize 0x%" PRIxPTR " -> %d\n",
                reinterpret_cast<uintptr_t>(stream), inner);
  Say(line);
  Say(std::string("nested rtStreamSynchronize from ") + (slash != nullptr ? slash + 1 : from) +
      "\n");
  return launch(stub_func, block_dim, args, args_size, sm_desc, stream);
}
