// The nine runtime functions that the collector interposes. Each one announces the call,
// finds the next definition of its own name (the runtime's), forwards the caller's arguments
// unchanged, records what it learned, and returns the runtime's result unchanged.
#include <dlfcn.h>

#include <exception>

#include "collector/log.h"
#include "collector/sim_collector.h"
#include "runtime/runtime_types.h"
#include "utils/check.h"

namespace {

// Runs one recording step. The runtime's C interface cannot carry an exception, and nothing
// the collector does may change what the application sees, so a failure stops here with a
// WARNING line and the runtime's result still goes back unchanged.
template <typename Step>
void Record(const char* operation, Step&& step) noexcept {
  try {
    step(*SimCollector::get());
  } catch (const std::exception& e) {
    VORKEL_WARNING("%s failed: %s", operation, e.what());
  } catch (...) {
    VORKEL_WARNING("%s failed", operation);
  }
}

// Records a launch by stub that the runtime accepted. A runtime may accept a null stub, but
// no kernel name can belong to it.
void RecordLaunchByStub(const char* function, rtStream_t stream, const void* stub_func) {
  if (stub_func == nullptr) {
    VORKEL_WARNING("%s accepted a null stub on stream %p; the launch was not recorded", function,
                   stream);
    return;
  }
  Record("AddKernelByStub",
         [&](SimCollector& c) { c.AddKernelByStub(stream, stub_func, nullptr); });
}

}  // namespace

// Looks the real function up anew on every call: the entry points keep no state. A process
// without the runtime behind the collector cannot be served at all.
#define VORKEL_FIND_REAL(function)                                                                 \
  const auto function##_orig = reinterpret_cast<decltype(&function)>(dlsym(RTLD_NEXT, #function)); \
  VORKEL_CHECK(function##_orig != nullptr)

extern "C" {

rtError_t rtDevBinaryRegister(const rtDevBinary_t* bin, void** handle) {
  VORKEL_INFO("rtDevBinaryRegister called");
  VORKEL_FIND_REAL(rtDevBinaryRegister);
  // The dump comes first and is kept whatever the runtime then says about the binary.
  if (bin != nullptr && handle != nullptr) {
    Record("DumpBinary", [&](SimCollector& c) { c.DumpBinary(bin); });
  }
  return rtDevBinaryRegister_orig(bin, handle);
}

rtError_t rtFunctionRegister(void* bin_handle, const void* stub_func, const char_t* name,
                             const void* info, uint32_t mode) {
  VORKEL_INFO("rtFunctionRegister called");
  VORKEL_FIND_REAL(rtFunctionRegister);
  const rtError_t result = rtFunctionRegister_orig(bin_handle, stub_func, name, info, mode);
  if (result != RT_ERROR_NONE) {
    VORKEL_WARNING("rtFunctionRegister returned error code %d", result);
    return result;
  }
  if (stub_func == nullptr || name == nullptr) {
    VORKEL_WARNING("rtFunctionRegister accepted stub %p with name %s; no kernel name recorded",
                   stub_func, name == nullptr ? "(null)" : name);
    return result;
  }
  Record("AddKernelStubName", [&](SimCollector& c) { c.AddKernelStubName(stub_func, name); });
  return result;
}

rtError_t rtRegisterAllKernel(const rtDevBinary_t* bin, void** handle) {
  VORKEL_INFO("rtRegisterAllKernel called");
  VORKEL_FIND_REAL(rtRegisterAllKernel);
  const rtError_t result = rtRegisterAllKernel_orig(bin, handle);
  if (result != RT_ERROR_NONE || bin == nullptr || handle == nullptr) {
    return result;
  }
  Record("DumpBinary", [&](SimCollector& c) { c.DumpBinary(bin); });
  void* const bin_handle = *handle;
  if (bin_handle == nullptr) {
    VORKEL_WARNING("rtRegisterAllKernel stored a null handle; no kernel names recorded");
    return result;
  }
  Record("AddKernelHandleNames", [&](SimCollector& c) { c.AddKernelHandleNames(bin_handle, bin); });
  return result;
}

rtError_t rtKernelLaunch(const void* stub_func, uint32_t block_dim, void* args, uint32_t args_size,
                         rtSmDesc_t* sm_desc, rtStream_t stream) {
  VORKEL_INFO("rtKernelLaunch called");
  VORKEL_FIND_REAL(rtKernelLaunch);
  const rtError_t result =
      rtKernelLaunch_orig(stub_func, block_dim, args, args_size, sm_desc, stream);
  if (result == RT_ERROR_NONE) {
    RecordLaunchByStub("rtKernelLaunch", stream, stub_func);
  }
  return result;
}

rtError_t rtKernelLaunchWithHandleV2(void* handle, uint64_t tiling_key, uint32_t block_dim,
                                     rtArgsEx_t* args_ex, rtSmDesc_t* sm_desc, rtStream_t stream,
                                     const rtTaskCfgInfo_t* task_cfg) {
  VORKEL_INFO("rtKernelLaunchWithHandleV2 called");
  VORKEL_FIND_REAL(rtKernelLaunchWithHandleV2);
  const rtError_t result = rtKernelLaunchWithHandleV2_orig(handle, tiling_key, block_dim, args_ex,
                                                           sm_desc, stream, task_cfg);
  if (result == RT_ERROR_NONE && handle == nullptr) {
    VORKEL_WARNING(
        "rtKernelLaunchWithHandleV2 accepted a null handle on stream %p; the launch was not "
        "recorded",
        stream);
  } else if (result == RT_ERROR_NONE) {
    Record("AddKernelByTilingKey",
           [&](SimCollector& c) { c.AddKernelByTilingKey(stream, handle, tiling_key, nullptr); });
  }
  return result;
}

rtError_t rtKernelLaunchWithFlagV2(const void* stub_func, uint32_t block_dim, rtArgsEx_t* args_ex,
                                   rtSmDesc_t* sm_desc, rtStream_t stream, uint32_t flags,
                                   const rtTaskCfgInfo_t* task_cfg) {
  VORKEL_INFO("rtKernelLaunchWithFlagV2 called");
  VORKEL_FIND_REAL(rtKernelLaunchWithFlagV2);
  const rtError_t result = rtKernelLaunchWithFlagV2_orig(stub_func, block_dim, args_ex, sm_desc,
                                                         stream, flags, task_cfg);
  if (result == RT_ERROR_NONE) {
    RecordLaunchByStub("rtKernelLaunchWithFlagV2", stream, stub_func);
  }
  return result;
}

rtError_t rtStreamSynchronize(rtStream_t stream) {
  VORKEL_INFO("rtStreamSynchronize called");
  VORKEL_FIND_REAL(rtStreamSynchronize);
  const rtError_t result = rtStreamSynchronize_orig(stream);
  if (result == RT_ERROR_NONE) {
    Record("DumpSimulatorLogs", [&](SimCollector& c) { c.DumpSimulatorLogs(stream); });
  }
  return result;
}

rtError_t rtDeviceSynchronize(void) {
  VORKEL_INFO("rtDeviceSynchronize called");
  VORKEL_FIND_REAL(rtDeviceSynchronize);
  const rtError_t result = rtDeviceSynchronize_orig();
  if (result == RT_ERROR_NONE) {
    Record("DumpAllLogs", [](SimCollector& c) { c.DumpAllLogs(); });
  }
  return result;
}

rtError_t rtStreamSynchronizeWithTimeout(rtStream_t stream, int32_t timeout) {
  VORKEL_INFO("rtStreamSynchronizeWithTimeout called");
  VORKEL_FIND_REAL(rtStreamSynchronizeWithTimeout);
  const rtError_t result = rtStreamSynchronizeWithTimeout_orig(stream, timeout);
  // An expired time-out still leaves the stream's finished kernels in the simulator's logs.
  if (result == RT_ERROR_NONE || result == RT_ERROR_STREAM_SYNC_TIMEOUT) {
    Record("DumpSimulatorLogs", [&](SimCollector& c) { c.DumpSimulatorLogs(stream); });
  }
  return result;
}

}  // extern "C"
