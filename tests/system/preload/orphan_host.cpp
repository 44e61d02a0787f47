// A host without a runtime behind the collector: it is linked against the collector alone,
// so the collector's lookup of the next definition finds nothing. Calls the entry point
// named by its argument.
#include <cstdio>
#include <cstring>

#include "device/runtime_types.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    return 100;
  }
  const char* f = argv[1];
  static char stub;
  void* handle = nullptr;
  rtDevBinary_t bin{};
  rtError_t r = -1;
  if (std::strcmp(f, "rtDevBinaryRegister") == 0) r = rtDevBinaryRegister(&bin, &handle);
  if (std::strcmp(f, "rtFunctionRegister") == 0)
    r = rtFunctionRegister(nullptr, &stub, "k", nullptr, 0);
  if (std::strcmp(f, "rtRegisterAllKernel") == 0) r = rtRegisterAllKernel(&bin, &handle);
  if (std::strcmp(f, "rtKernelLaunch") == 0)
    r = rtKernelLaunch(&stub, 1, nullptr, 0, nullptr, nullptr);
  if (std::strcmp(f, "rtKernelLaunchWithHandleV2") == 0)
    r = rtKernelLaunchWithHandleV2(&stub, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (std::strcmp(f, "rtKernelLaunchWithFlagV2") == 0)
    r = rtKernelLaunchWithFlagV2(&stub, 1, nullptr, nullptr, nullptr, 0, nullptr);
  if (std::strcmp(f, "rtStreamSynchronize") == 0) r = rtStreamSynchronize(nullptr);
  if (std::strcmp(f, "rtDeviceSynchronize") == 0) r = rtDeviceSynchronize();
  if (std::strcmp(f, "rtStreamSynchronizeWithTimeout") == 0)
    r = rtStreamSynchronizeWithTimeout(nullptr, 1);
  std::printf("returned %d\n", r);
  return 0;
}
