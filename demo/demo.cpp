// A host program in the shape of a real accelerator application: it registers a device
// binary and kernel stubs, launches kernels on two streams by stub and by handle and tiling
// key, and synchronises a stream, a stream with a time-out, and the whole device. Run it with
// the collector preloaded to see what the collector gathers.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "device/runtime_types.h"

namespace {

// Kernel stubs: host-side symbols whose addresses name the kernels.
char add_custom_stub;
char matmul_stub;

// Streams are opaque handles of the runtime; these stand for two created streams.
rtStream_t const kStreamA = reinterpret_cast<rtStream_t>(0x5000);
rtStream_t const kStreamB = reinterpret_cast<rtStream_t>(0x5100);

int Check(const char* what, rtError_t result) {
  std::printf("  %-58s -> %d\n", what, result);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line, so that the narrative interleaves with the collector's diagnostic lines.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DEVICE_BINARY\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<char> image((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  if (image.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  rtDevBinary_t bin{};
  bin.data = image.data();
  bin.length = image.size();

  int failures = 0;
  std::printf("registering the device binary %s (%zu bytes)\n", argv[1], image.size());
  void* bin_handle = nullptr;
  failures += Check("rtDevBinaryRegister", rtDevBinaryRegister(&bin, &bin_handle)) != 0;
  failures +=
      Check("rtFunctionRegister add_custom",
            rtFunctionRegister(bin_handle, &add_custom_stub, "add_custom", nullptr, 0)) != 0;
  failures += Check("rtFunctionRegister matmul",
                    rtFunctionRegister(bin_handle, &matmul_stub, "matmul", nullptr, 0)) != 0;
  void* all_handle = nullptr;
  failures += Check("rtRegisterAllKernel", rtRegisterAllKernel(&bin, &all_handle)) != 0;

  std::printf("stream A: two launches by stub, one by tiling key 1, then synchronise\n");
  failures += Check("rtKernelLaunch add_custom",
                    rtKernelLaunch(&add_custom_stub, 8, nullptr, 0, nullptr, kStreamA)) != 0;
  failures += Check("rtKernelLaunch add_custom",
                    rtKernelLaunch(&add_custom_stub, 8, nullptr, 0, nullptr, kStreamA)) != 0;
  failures +=
      Check("rtKernelLaunchWithHandleV2 key 1",
            rtKernelLaunchWithHandleV2(all_handle, 1, 8, nullptr, nullptr, kStreamA, nullptr)) != 0;
  failures += Check("rtStreamSynchronize A", rtStreamSynchronize(kStreamA)) != 0;

  std::printf(
      "stream B: a launch with flags, one by tiling key 2, then synchronise with time-out\n");
  failures +=
      Check("rtKernelLaunchWithFlagV2 matmul",
            rtKernelLaunchWithFlagV2(&matmul_stub, 4, nullptr, nullptr, kStreamB, 0, nullptr)) != 0;
  failures +=
      Check("rtKernelLaunchWithHandleV2 key 2",
            rtKernelLaunchWithHandleV2(all_handle, 2, 4, nullptr, nullptr, kStreamB, nullptr)) != 0;
  const rtError_t timed = rtStreamSynchronizeWithTimeout(kStreamB, 1000);
  Check("rtStreamSynchronizeWithTimeout B", timed);
  failures += timed != 0 && timed != RT_ERROR_STREAM_SYNC_TIMEOUT;

  std::printf("stream A: one more launch, then synchronise the device\n");
  failures += Check("rtKernelLaunch add_custom",
                    rtKernelLaunch(&add_custom_stub, 8, nullptr, 0, nullptr, kStreamA)) != 0;
  failures += Check("rtDeviceSynchronize", rtDeviceSynchronize()) != 0;
  return failures == 0 ? 0 : 1;
}
