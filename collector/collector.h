// The kernel registry: kernel names by stub and by binary handle, the launch counter, and the
// per-stream record of launched kernels under their unique names.
#ifndef VORKEL_COLLECTOR_COLLECTOR_H_
#define VORKEL_COLLECTOR_COLLECTOR_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime_types.h"

class Collector {
 public:
  // A launch: the kernel's unique name and the pointer recorded with it (never dereferenced).
  using Launch = std::pair<std::string, void*>;
  using LaunchRecord = std::vector<Launch>;

  void AddKernelStubName(const void* stub_func, const char* name);
  void AddKernelHandleNames(const void* handle, const rtDevBinary_t* bin);
  void AddKernelByStub(rtStream_t stream, const void* stub_func, void* ptr);
  void AddKernelByTilingKey(rtStream_t stream, const void* handle, uint64_t tiling_key, void* ptr);

 protected:
  // Guards every member below. Not recursive: no operation that holds it calls another that
  // takes it.
  std::mutex mutex_;
  uint32_t launch_counter_ = 0;
  std::map<const void*, std::string> kernel_stub_name_map_;
  std::map<const void*, std::vector<std::string>> kernel_handle_name_map_;
  // Streams with launches not yet collected; an entry exists only while its record is not
  // empty.
  std::map<rtStream_t, LaunchRecord> stream_launch_map_;
};

#endif  // VORKEL_COLLECTOR_COLLECTOR_H_
