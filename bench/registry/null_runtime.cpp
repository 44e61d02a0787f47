// A device runtime that does nothing: the nine functions return success at once, and the
// registrations hand out distinct handles. The benchmarks measure the collector against it,
// so that no work of a runtime dilutes what the collector costs.
#include <atomic>
#include <cstdint>

#include "device/runtime_types.h"

namespace {

std::atomic<uintptr_t> next_handle{0x100000};

rtError_t Register(void** handle) {
  if (handle != nullptr) {
    *handle = reinterpret_cast<void*>(next_handle.fetch_add(0x10, std::memory_order_relaxed));
  }
  return RT_ERROR_NONE;
}

}  // namespace

extern "C" {

rtError_t rtDevBinaryRegister(const rtDevBinary_t*, void** handle) {
  return Register(handle);
}

rtError_t rtRegisterAllKernel(const rtDevBinary_t*, void** handle) {
  return Register(handle);
}

rtError_t rtFunctionRegister(void*, const void*, const char_t*, const void*, uint32_t) {
  return RT_ERROR_NONE;
}

rtError_t rtKernelLaunch(const void*, uint32_t, void*, uint32_t, rtSmDesc_t*, rtStream_t) {
  return RT_ERROR_NONE;
}

rtError_t rtKernelLaunchWithHandleV2(void*, uint64_t, uint32_t, rtArgsEx_t*, rtSmDesc_t*,
                                     rtStream_t, const rtTaskCfgInfo_t*) {
  return RT_ERROR_NONE;
}

rtError_t rtKernelLaunchWithFlagV2(const void*, uint32_t, rtArgsEx_t*, rtSmDesc_t*, rtStream_t,
                                   uint32_t, const rtTaskCfgInfo_t*) {
  return RT_ERROR_NONE;
}

rtError_t rtStreamSynchronize(rtStream_t) {
  return RT_ERROR_NONE;
}

rtError_t rtDeviceSynchronize(void) {
  return RT_ERROR_NONE;
}

rtError_t rtStreamSynchronizeWithTimeout(rtStream_t, int32_t) {
  return RT_ERROR_NONE;
}

}  // extern "C"
