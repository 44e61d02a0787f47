// Declarations of the device runtime's C interface, as far as the collector needs them.
// The collector never includes the runtime's own headers: it only has to agree with the
// runtime on the prototypes of the nine functions it interposes and on the layout of the
// device binary descriptor, which it reads and which passes on to the runtime unchanged.
#ifndef VORKEL_DEVICE_RUNTIME_TYPES_H_
#define VORKEL_DEVICE_RUNTIME_TYPES_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t rtError_t;
typedef char char_t;
typedef void* rtStream_t;

// Structures that are passed through by pointer and never read.
typedef struct tagRtSmDesc rtSmDesc_t;
typedef struct tagRtArgsEx rtArgsEx_t;
typedef struct tagRtTaskCfgInfo rtTaskCfgInfo_t;

// The runtime's descriptor of a device binary in memory. The first eight bytes belong to the
// runtime; the collector reads only `data` and `length`.
typedef struct tagRtDevBinary {
  uint32_t magic;
  uint32_t version;
  const void* data;
  uint64_t length;
} rtDevBinary_t;

#define RT_ERROR_NONE 0
// The result of a synchronisation whose time-out ran out.
#define RT_ERROR_STREAM_SYNC_TIMEOUT 507046

rtError_t rtDevBinaryRegister(const rtDevBinary_t* bin, void** handle);
rtError_t rtFunctionRegister(void* bin_handle, const void* stub_func, const char_t* name,
                             const void* info, uint32_t mode);
rtError_t rtRegisterAllKernel(const rtDevBinary_t* bin, void** handle);
rtError_t rtKernelLaunch(const void* stub_func, uint32_t block_dim, void* args, uint32_t args_size,
                         rtSmDesc_t* sm_desc, rtStream_t stream);
rtError_t rtKernelLaunchWithHandleV2(void* handle, uint64_t tiling_key, uint32_t block_dim,
                                     rtArgsEx_t* args_ex, rtSmDesc_t* sm_desc, rtStream_t stream,
                                     const rtTaskCfgInfo_t* task_cfg);
rtError_t rtKernelLaunchWithFlagV2(const void* stub_func, uint32_t block_dim, rtArgsEx_t* args_ex,
                                   rtSmDesc_t* sm_desc, rtStream_t stream, uint32_t flags,
                                   const rtTaskCfgInfo_t* task_cfg);
rtError_t rtStreamSynchronize(rtStream_t stream);
rtError_t rtDeviceSynchronize(void);
rtError_t rtStreamSynchronizeWithTimeout(rtStream_t stream, int32_t timeout);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(rtDevBinary_t) == 24, "rtDevBinary_t must match the runtime's layout");
static_assert(offsetof(rtDevBinary_t, data) == 8, "rtDevBinary_t::data must be at offset 8");
static_assert(offsetof(rtDevBinary_t, length) == 16, "rtDevBinary_t::length must be at offset 16");
#else
_Static_assert(sizeof(rtDevBinary_t) == 24, "rtDevBinary_t must match the runtime's layout");
#endif

#endif  // VORKEL_DEVICE_RUNTIME_TYPES_H_
