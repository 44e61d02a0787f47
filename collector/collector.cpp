#include "collector/collector.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstddef>
#include <iterator>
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

}  // namespace

const Collector::KernelName* Collector::InternName(std::string_view name,
                                                   vorkel::collect::LeftOutBy verdict) {
  auto it = kernel_names_.find(name);
  if (it == kernel_names_.end()) {
    it = kernel_names_.emplace(std::string(name), verdict).first;
  }
  return &*it;
}

std::vector<vorkel::collect::LeftOutBy> Collector::Verdicts(
    const std::vector<std::string_view>& names) {
  // Only the names not seen before are matched, so that a name is matched once for the
  // collector's life; outside the mutex, so that no launch on another thread waits for the
  // matching. One that another thread interns meanwhile keeps that thread's verdict.
  std::vector<vorkel::collect::LeftOutBy> verdicts(names.size(),
                                                   vorkel::collect::LeftOutBy::kNothing);
  if (selection_ == nullptr) {
    return verdicts;
  }
  std::vector<std::string_view> fresh;
  std::vector<size_t> fresh_at;  // their places in `names`
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < names.size(); ++i) {
      if (kernel_names_.find(names[i]) == kernel_names_.end()) {
        fresh.push_back(names[i]);
        fresh_at.push_back(i);
      }
    }
  }
  if (fresh.empty()) {
    return verdicts;
  }
  const std::vector<vorkel::collect::LeftOutBy> fresh_verdicts = selection_->JudgeNames(fresh);
  for (size_t j = 0; j < fresh.size(); ++j) {
    verdicts[fresh_at[j]] = fresh_verdicts[j];
  }
  return verdicts;
}

vorkel::collect::LeftOutBy Collector::Verdict(std::string_view name) {
  if (selection_ == nullptr) {
    return vorkel::collect::LeftOutBy::kNothing;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kernel_names_.find(name) != kernel_names_.end()) {
      return vorkel::collect::LeftOutBy::kNothing;  // interning keeps the verdict it has
    }
  }
  return selection_->JudgeName(name);
}

void Collector::AddKernelStubName(const void* stub_func, const char* name) {
  VORKEL_CHECK(stub_func != nullptr);
  VORKEL_CHECK(name != nullptr);
  const vorkel::collect::LeftOutBy verdict = Verdict(name);
  std::lock_guard<std::mutex> lock(mutex_);
  const KernelName* kernel_name = InternName(name, verdict);
  auto [it, inserted] = kernel_stub_name_map_.try_emplace(stub_func, kernel_name);
  if (!inserted) {
    // The runtime accepted the new registration, so the stub's launches now run the kernel
    // of the newest name; keeping one name per stub keeps launch names unambiguous.
    VORKEL_WARNING("Stub %p registered again: kernel name %s replaces %s", stub_func, name,
                   it->second->first.c_str());
    it->second = kernel_name;
  }
  VORKEL_DEBUG("Kernel name %s added for stub %p", kernel_name->first.c_str(), stub_func);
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
  // A binary may hold thousands of kernels, and may be registered many times: the names not
  // seen before are matched against the selection all at once.
  const std::vector<vorkel::collect::LeftOutBy> verdicts =
      Verdicts(std::vector<std::string_view>(names.begin(), names.end()));
  std::vector<const KernelName*> kernel_names;
  kernel_names.reserve(names.size());
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < names.size(); ++i) {
    kernel_names.push_back(InternName(names[i], verdicts[i]));
  }
  auto [it, inserted] = kernel_handle_name_map_.try_emplace(handle);
  if (!inserted) {
    VORKEL_WARNING("Kernel handles map already contains handle %p", handle);
  }
  it->second = std::move(kernel_names);
}

Collector::Launch Collector::Record(const LaunchCall& call, const KernelName* kernel_name,
                                    void* ptr) {
  Launch launch{kernel_name != nullptr ? &kernel_name->first : nullptr,
                kernel_name != nullptr ? launch_counter_ : unnamed_launches_,
                launch_sequence_.load(std::memory_order_relaxed), ptr, call};
  // Asked here, as the launch takes its place in the record: a launch on the stream that
  // began before this moment may have been recorded first, or may be recorded after.
  launch.call.ticket = nullptr;
  if (call.ticket != nullptr && vorkel::collect::Sequencer::OverlappedOnStream(*call.ticket)) {
    launch.call.concurrent_on_stream = true;
    launch.unsure = vorkel::collect::Unsure::kConcurrentLaunches;
  }
  // An unnamed launch is kept whatever the selection: no name filter can speak for it.
  const bool passes =
      kernel_name != nullptr && kernel_name->second == vorkel::collect::LeftOutBy::kNothing;
  if (passes && selection_ != nullptr) {
    launch.left_out_by = selection_->JudgeLaunch(passing_launches_);
  } else if (kernel_name != nullptr) {
    launch.left_out_by = kernel_name->second;
  }
  // The counters move only once the launch is in the record, and a stream has an entry only
  // while its record holds a launch, also when the append runs out of memory.
  auto [it, created] = stream_launch_map_.try_emplace(call.stream);
  try {
    it->second.push_back(launch);
  } catch (...) {
    if (created) {
      stream_launch_map_.erase(it);
    }
    throw;
  }
  launch_sequence_.fetch_add(1, std::memory_order_release);
  passing_launches_ += passes ? 1 : 0;
  if (kernel_name != nullptr) {
    ++launch_counter_;
  } else {
    ++unnamed_launches_;
  }
  return launch;
}

void Collector::AddKernelByStub(rtStream_t stream, const void* stub_func, void* ptr) {
  VORKEL_CHECK(stub_func != nullptr);
  LaunchCall call;
  call.stream = stream;
  call.stub = stub_func;
  RecordLaunchByStub(call, ptr);
}

void Collector::AddKernelByTilingKey(rtStream_t stream, const void* handle, uint64_t tiling_key,
                                     void* ptr) {
  VORKEL_CHECK(handle != nullptr);
  LaunchCall call;
  call.by_handle = true;
  call.stream = stream;
  call.handle = handle;
  call.tiling_key = tiling_key;
  RecordLaunchByTilingKey(call, ptr);
}

void Collector::RecordLaunchByStub(const LaunchCall& call, void* ptr) {
  Launch launch{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = kernel_stub_name_map_.find(call.stub);
    launch = Record(call, it != kernel_stub_name_map_.end() ? it->second : nullptr, ptr);
  }
  if (!launch.named()) {
    VORKEL_WARNING("Launch of %s stub %p on stream %p has no kernel name; its trace is kept in %s",
                   call.stub == nullptr ? "a null" : "unregistered", call.stub, call.stream,
                   launch.UniqueName().c_str());
    return;
  }
  VORKEL_DEBUG("Make pair %s -> (%p, %p)", launch.UniqueName().c_str(), call.stream, ptr);
}

void Collector::RecordLaunchByTilingKey(const LaunchCall& call, void* ptr) {
  char key_digits[20];
  char* const key_end =
      std::to_chars(key_digits, key_digits + sizeof key_digits, call.tiling_key).ptr;
  const std::string_view key_text(key_digits, static_cast<size_t>(key_end - key_digits));
  Launch launch{};
  bool handle_known = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const KernelName* kernel_name = nullptr;
    auto it = kernel_handle_name_map_.find(call.handle);
    if (it != kernel_handle_name_map_.end()) {
      handle_known = true;
      for (const KernelName* name : it->second) {
        if (MatchesTilingKey(name->first, key_text)) {
          kernel_name = name;
          break;
        }
      }
    }
    launch = Record(call, kernel_name, ptr);
  }
  if (!launch.named() && call.handle == nullptr) {
    VORKEL_WARNING("Launch of a null handle with tiling key %" PRIu64
                   " on stream %p has no kernel name; its trace is kept in %s",
                   call.tiling_key, call.stream, launch.UniqueName().c_str());
    return;
  }
  if (!launch.named()) {
    VORKEL_WARNING("Launch of handle %p with tiling key %" PRIu64
                   " on stream %p has no kernel name (%s); its trace is kept in %s",
                   call.handle, call.tiling_key, call.stream,
                   handle_known ? "no kernel of the binary matches the key"
                                : "the handle has no registered kernels",
                   launch.UniqueName().c_str());
    return;
  }
  VORKEL_DEBUG("Make pair %s -> (%p, %p)", launch.UniqueName().c_str(), call.stream, ptr);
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

std::vector<Collector::Launch> Collector::TakeLaunches(const std::vector<rtStream_t>& streams) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Launch> taken;
  for (const rtStream_t stream : streams) {
    const auto it = stream_launch_map_.find(stream);
    if (it != stream_launch_map_.end()) {
      taken.insert(taken.end(), it->second.begin(), it->second.end());
      stream_launch_map_.erase(it);
    }
  }
  return taken;
}

std::vector<Collector::Launch> Collector::TakeAllLaunches() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Launch> taken;
  for (const auto& entry : stream_launch_map_) {
    taken.insert(taken.end(), entry.second.begin(), entry.second.end());
  }
  stream_launch_map_.clear();
  std::sort(taken.begin(), taken.end(),
            [](const Launch& a, const Launch& b) { return a.sequence < b.sequence; });
  return taken;
}

std::vector<Collector::Launch> Collector::TakeCovered(
    const vorkel::collect::CollectionRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Launch> taken;
  auto take_from = [&](std::map<rtStream_t, LaunchRecord>::iterator it) {
    LaunchRecord& record = it->second;
    size_t kept = 0;
    for (Launch& launch : record) {
      if (launch.sequence < request.recorded_before) {
        taken.push_back(launch);
      } else if (launch.call.start_epoch < request.begun_before) {
        launch.unsure = vorkel::collect::Unsure::kLaunchDuringSync;
        taken.push_back(launch);
      } else {
        record[kept++] = launch;
      }
    }
    record.erase(record.begin() + static_cast<std::ptrdiff_t>(kept), record.end());
    return record.empty() ? stream_launch_map_.erase(it) : std::next(it);
  };
  if (request.all_streams) {
    for (auto it = stream_launch_map_.begin(); it != stream_launch_map_.end();) {
      it = take_from(it);
    }
  } else if (const auto it = stream_launch_map_.find(request.stream);
             it != stream_launch_map_.end()) {
    take_from(it);
  }
  return taken;
}

void Collector::Return(std::vector<Launch> launches) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Launch& launch : launches) {
    launch.collected_by = nullptr;
    launch.unsure = launch.call.concurrent_on_stream ? vorkel::collect::Unsure::kConcurrentLaunches
                                                     : vorkel::collect::Unsure::kNo;
    LaunchRecord& record = stream_launch_map_[launch.call.stream];
    const auto at = std::upper_bound(
        record.begin(), record.end(), launch.sequence,
        [](uint64_t sequence, const Launch& other) { return sequence < other.sequence; });
    record.insert(at, launch);
  }
}

Collector::View Collector::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  View view;
  view.launch_counter = launch_counter_;
  for (const auto& [stub, name] : kernel_stub_name_map_) {
    view.stub_names[stub] = name->first;
  }
  for (const auto& [handle, list] : kernel_handle_name_map_) {
    std::vector<std::string>& names = view.handle_names[handle];
    for (const KernelName* name : list) {
      names.push_back(name->first);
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
