#include "collector/collector.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <string_view>

#include "collector/log.h"
#include "elf/elf_reader.h"
#include "utils/check.h"

namespace {

// The suffix that marks the cube and vector halves of a mixed kernel in a device binary;
// both halves launch under the kernel's own name.
constexpr char kMixSuffix[] = "_mix_ai";

std::string CutMixSuffix(std::string name) {
  const size_t at = name.rfind(kMixSuffix);
  if (at != std::string::npos) {
    name.resize(at);
  }
  return name;
}

// A kernel built for one tiling key carries the key's decimal text after its last "_".
bool MatchesTilingKey(const std::string& name, std::string_view key_text) {
  const size_t underscore = name.rfind('_');
  if (underscore == std::string::npos || underscore + 1 == name.size()) {
    return false;
  }
  return std::string_view(name).substr(underscore + 1) == key_text;
}

// Records a launch of `kernel_name` on `stream` under the next launch number. The counter
// moves only once the launch is in the record, and a stream has an entry only while its
// record holds a launch, also when the append runs out of memory.
Collector::Launch RecordLaunch(std::map<rtStream_t, Collector::LaunchRecord>& launches,
                               uint32_t& counter, rtStream_t stream, const std::string* kernel_name,
                               void* ptr) {
  const Collector::Launch launch{kernel_name, counter, ptr};
  auto [it, created] = launches.try_emplace(stream);
  try {
    it->second.push_back(launch);
  } catch (...) {
    if (created) {
      launches.erase(it);
    }
    throw;
  }
  ++counter;
  return launch;
}

}  // namespace

const std::string* Collector::InternName(std::string_view name) {
  auto it = kernel_names_.find(name);
  if (it == kernel_names_.end()) {
    it = kernel_names_.emplace(name).first;
  }
  return &*it;
}

void Collector::AddKernelStubName(const void* stub_func, const char* name) {
  VORKEL_CHECK(stub_func != nullptr);
  VORKEL_CHECK(name != nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string* kernel_name = InternName(name);
  auto [it, inserted] = kernel_stub_name_map_.try_emplace(stub_func, kernel_name);
  if (!inserted) {
    // The runtime accepted the new registration, so the stub's launches now run the kernel
    // of the newest name; keeping one name per stub keeps launch names unambiguous.
    VORKEL_WARNING("Stub %p registered again: kernel name %s replaces %s", stub_func, name,
                   it->second->c_str());
    it->second = kernel_name;
  }
  VORKEL_DEBUG("Kernel name %s added for stub %p", kernel_name->c_str(), stub_func);
}

void Collector::AddKernelHandleNames(const void* handle, const rtDevBinary_t* bin) {
  VORKEL_CHECK(handle != nullptr);
  VORKEL_CHECK(bin != nullptr);
  // The image is parsed before the mutex is taken: it is the slow part, and it touches
  // nothing of the registry. A binary without data holds no kernel.
  std::vector<std::string> names;
  if (bin->data != nullptr) {
    names = vorkel::elf::ReadKernelNames(
                std::string_view(static_cast<const char*>(bin->data), bin->length))
                .names;
  }
  if (names.empty()) {
    // The runtime holds this handle now, but nothing in the binary can name a launch by it.
    // Names an earlier binary left under the same handle no longer apply either.
    VORKEL_WARNING("No kernel found in binary %p registered under handle %p",
                   static_cast<const void*>(bin), handle);
    std::lock_guard<std::mutex> lock(mutex_);
    kernel_handle_name_map_.erase(handle);
    return;
  }
  for (std::string& name : names) {
    VORKEL_DEBUG("Found kernel %s in binary %p", name.c_str(), static_cast<const void*>(bin));
    name = CutMixSuffix(std::move(name));
  }
  RecordHandleNames(handle, names);
}

void Collector::RecordHandleNames(const void* handle, const std::vector<std::string>& names) {
  std::vector<const std::string*> kernel_names;
  kernel_names.reserve(names.size());
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& name : names) {
    kernel_names.push_back(InternName(name));
  }
  auto [it, inserted] = kernel_handle_name_map_.try_emplace(handle);
  if (!inserted) {
    VORKEL_WARNING("Kernel handles map already contains handle %p", handle);
  }
  it->second = std::move(kernel_names);
}

void Collector::AddKernelByStub(rtStream_t stream, const void* stub_func, void* ptr) {
  VORKEL_CHECK(stub_func != nullptr);
  Launch launch{nullptr, 0, ptr};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = kernel_stub_name_map_.find(stub_func);
    if (it != kernel_stub_name_map_.end()) {
      launch = RecordLaunch(stream_launch_map_, launch_counter_, stream, it->second, ptr);
    }
  }
  if (launch.kernel_name == nullptr) {
    VORKEL_WARNING("Launch of unregistered stub %p on stream %p was not recorded", stub_func,
                   stream);
    return;
  }
  // The launch's name stays valid after the mutex is released: kernel names are never
  // removed while the collector lives.
  VORKEL_DEBUG("Make pair %s -> (%p, %p)", launch.UniqueName().c_str(), stream, ptr);
}

void Collector::AddKernelByTilingKey(rtStream_t stream, const void* handle, uint64_t tiling_key,
                                     void* ptr) {
  VORKEL_CHECK(handle != nullptr);
  char key_digits[20];
  char* const key_end = std::to_chars(key_digits, key_digits + sizeof key_digits, tiling_key).ptr;
  const std::string_view key_text(key_digits, static_cast<size_t>(key_end - key_digits));
  Launch launch{nullptr, 0, ptr};
  bool handle_known = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = kernel_handle_name_map_.find(handle);
    if (it != kernel_handle_name_map_.end()) {
      handle_known = true;
      for (const std::string* name : it->second) {
        if (MatchesTilingKey(*name, key_text)) {
          launch = RecordLaunch(stream_launch_map_, launch_counter_, stream, name, ptr);
          break;
        }
      }
    }
  }
  if (launch.kernel_name == nullptr) {
    VORKEL_WARNING("Launch of handle %p with tiling key %" PRIu64
                   " on stream %p was not recorded: %s",
                   handle, tiling_key, stream,
                   handle_known ? "no kernel of the binary matches the key"
                                : "the handle has no registered kernels");
    return;
  }
  VORKEL_DEBUG("Make pair %s -> (%p, %p)", launch.UniqueName().c_str(), stream, ptr);
}

std::vector<rtStream_t> Collector::PendingStreams() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<rtStream_t> streams;
  streams.reserve(stream_launch_map_.size());
  for (const auto& entry : stream_launch_map_) {
    streams.push_back(entry.first);
  }
  return streams;
}

Collector::LaunchRecord Collector::PendingLaunches(rtStream_t stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = stream_launch_map_.find(stream);
  return it == stream_launch_map_.end() ? LaunchRecord{} : it->second;
}

void Collector::ForgetLaunches(rtStream_t stream, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = stream_launch_map_.find(stream);
  if (it == stream_launch_map_.end()) {
    return;
  }
  LaunchRecord& record = it->second;
  record.erase(record.begin(),
               record.begin() + static_cast<std::ptrdiff_t>(std::min(count, record.size())));
  if (record.empty()) {
    stream_launch_map_.erase(it);
  }
}

Collector::View Collector::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  View view;
  view.launch_counter = launch_counter_;
  for (const auto& [stub, name] : kernel_stub_name_map_) {
    view.stub_names[stub] = *name;
  }
  for (const auto& [handle, list] : kernel_handle_name_map_) {
    std::vector<std::string>& names = view.handle_names[handle];
    for (const std::string* name : list) {
      names.push_back(*name);
    }
  }
  for (const auto& [stream, record] : stream_launch_map_) {
    std::vector<std::string>& names = view.launches[stream];
    for (const Launch& launch : record) {
      names.push_back(launch.UniqueName());
    }
  }
  return view;
}
