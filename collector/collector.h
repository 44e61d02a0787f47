// The kernel registry: kernel names by stub and by binary handle, the launch counter, and the
// per-stream record of launched kernels under their unique names.
#ifndef VORKEL_COLLECTOR_COLLECTOR_H_
#define VORKEL_COLLECTOR_COLLECTOR_H_

#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime_types.h"

class Collector {
 public:
  // A recorded launch: its kernel's name, its number (the launch counter when it was
  // recorded) and the pointer recorded with it, which is never dereferenced. Its unique name
  // is the kernel name, "_" and the number; it is formed when it is needed (a collection, a
  // log line) rather than on the launch path, so that recording a launch allocates nothing.
  struct Launch {
    const std::string* kernel_name;
    uint32_t number;
    void* ptr;

    std::string UniqueName() const {
      char digits[10];
      char* const digits_end = std::to_chars(digits, digits + sizeof digits, number).ptr;
      std::string unique_name;
      unique_name.reserve(kernel_name->size() + 1 + static_cast<size_t>(digits_end - digits));
      unique_name.append(*kernel_name).append(1, '_').append(digits, digits_end);
      return unique_name;
    }
  };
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
  // Kernel names by stub, and by binary handle in the order of the binary's symbols. The
  // names themselves live in kernel_names_.
  std::map<const void*, const std::string*> kernel_stub_name_map_;
  std::map<const void*, std::vector<const std::string*>> kernel_handle_name_map_;
  // Streams with launches not yet collected; an entry exists only while its record is not
  // empty.
  std::map<rtStream_t, LaunchRecord> stream_launch_map_;
  // Every kernel name the registry has learned, each held once and never removed while the
  // collector lives, so that a launch recorded before its stub or handle was registered again
  // keeps the name it was launched under.
  std::set<std::string, std::less<>> kernel_names_;

  // Returns the one copy of `name` in kernel_names_. Call with mutex_ held.
  const std::string* InternName(std::string_view name);
};

#endif  // VORKEL_COLLECTOR_COLLECTOR_H_
