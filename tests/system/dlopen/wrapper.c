/* A library that a user preloads behind the collector to wrap rtKernelLaunch: it says so on
 * standard error and forwards to the next definition, which it looks up itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

#include "device/runtime_types.h"

rtError_t rtKernelLaunch(const void* stub_func, uint32_t block_dim, void* args, uint32_t args_size,
                         rtSmDesc_t* sm_desc, rtStream_t stream) {
  typedef rtError_t (*Launch)(const void*, uint32_t, void*, uint32_t, rtSmDesc_t*, rtStream_t);
  const Launch next = (Launch)dlsym(RTLD_NEXT, "rtKernelLaunch");
  fputs("wrapper: rtKernelLaunch\n", stderr);
  return next == NULL ? -1 : next(stub_func, block_dim, args, args_size, sm_desc, stream);
}
