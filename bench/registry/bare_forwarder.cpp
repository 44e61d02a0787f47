// The floor of any interposer of this design: an rtKernelLaunch that only looks the next
// definition up and calls it, as the collector's entry points do before they record.
#include <dlfcn.h>

#include "device/runtime_types.h"

extern "C" rtError_t rtKernelLaunch(const void* stub_func, uint32_t block_dim, void* args,
                                    uint32_t args_size, rtSmDesc_t* sm_desc, rtStream_t stream) {
  const auto next = reinterpret_cast<decltype(&rtKernelLaunch)>(dlsym(RTLD_NEXT, "rtKernelLaunch"));
  return next(stub_func, block_dim, args, args_size, sm_desc, stream);
}
