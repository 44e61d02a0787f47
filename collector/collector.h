// The kernel registry: kernel names by stub and by binary handle, the launch counter, and the
// per-stream record of launched kernels under their unique names.
#ifndef VORKEL_COLLECTOR_COLLECTOR_H_
#define VORKEL_COLLECTOR_COLLECTOR_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime_types.h"
#include "utils/data_layout.h"

class Collector {
 public:
  // A recorded launch: its kernel's name, its number (the launch counter when it was
  // recorded) and the pointer recorded with it, which is never dereferenced. Its unique name
  // is formed when it is needed (a collection, a log line) rather than on the launch path, so
  // that recording a launch allocates nothing. The name stays valid for the collector's life:
  // kernel names are never removed.
  struct Launch {
    const std::string* kernel_name;
    uint32_t number;
    void* ptr;

    std::string UniqueName() const { return vorkel::layout::UniqueName(*kernel_name, number); }
  };
  using LaunchRecord = std::vector<Launch>;

  // What the registry holds, copied out for a reader that must not touch it (the tests).
  struct View {
    uint32_t launch_counter = 0;
    std::map<const void*, std::string> stub_names;
    std::map<const void*, std::vector<std::string>> handle_names;
    // The unique names recorded on each stream, in launch order.
    std::map<rtStream_t, std::vector<std::string>> launches;
  };

  // `first_launch_number` is where the launch counter starts: 0 for the collector; other
  // values let a test meet the counter's wrap-around without four billion launches.
  explicit Collector(uint32_t first_launch_number = 0) : launch_counter_(first_launch_number) {}
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  void AddKernelStubName(const void* stub_func, const char* name);
  void AddKernelHandleNames(const void* handle, const rtDevBinary_t* bin);
  void AddKernelByStub(rtStream_t stream, const void* stub_func, void* ptr);
  void AddKernelByTilingKey(rtStream_t stream, const void* handle, uint64_t tiling_key, void* ptr);

  // Records `names` (already cut at "_mix_ai") as the kernels of the binary under `handle`, in
  // order, replacing what an earlier binary left under it. The second half of
  // AddKernelHandleNames, once the binary has been read.
  void RecordHandleNames(const void* handle, const std::vector<std::string>& names);

  // The streams that have launches not yet collected, in ascending handle order.
  std::vector<rtStream_t> PendingStreams();
  // The launches not yet collected on `stream`, in launch order.
  LaunchRecord PendingLaunches(rtStream_t stream);
  // Forgets the first `count` launches of `stream`: those that a collection handed over.
  // Launches recorded on the stream since then stay for its next collection.
  void ForgetLaunches(rtStream_t stream, size_t count);

  View Snapshot();

 private:
  // Returns the one copy of `name` in kernel_names_. Call with mutex_ held.
  const std::string* InternName(std::string_view name);

  // Guards every member below. Not recursive: no operation that holds it calls another that
  // takes it.
  std::mutex mutex_;
  uint32_t launch_counter_;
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
};

#endif  // VORKEL_COLLECTOR_COLLECTOR_H_
