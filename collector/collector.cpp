#include "collector/collector.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "base/check.h"
#include "base/log.h"
#include "elf/elf_reader.h"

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

uint8_t Collector::ClaimName(const char* name, size_t from) {
  for (size_t i = from; i < kNames; ++i) {
    const char* held = launch_names_[i].load(std::memory_order_acquire);
    if (held == nullptr &&
        launch_names_[i].compare_exchange_strong(held, name, std::memory_order_acq_rel)) {
      return static_cast<uint8_t>(i + 1);
    }
    if (held == name) {
      return static_cast<uint8_t>(i + 1);
    }
  }
  return 0;
}

const char* Collector::NameAt(uint8_t index) {
  return index == 0 || index > kNames ? nullptr
                                      : launch_names_[index - 1].load(std::memory_order_acquire);
}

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
    vorkel::MutexLock lock(mutex_);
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
    vorkel::MutexLock lock(mutex_);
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
  vorkel::MutexLock lock(mutex_);
  const KernelName* kernel_name = InternName(name, verdict);
  // One store: a launch of the stub meanwhile finds the old name or the new one.
  if (const KernelName* replaced = stub_names_.Set(mutex_, stub_func, kernel_name);
      replaced != nullptr) {
    // The runtime accepted the new registration, so the stub's launches now run the kernel
    // of the newest name; keeping one name per stub keeps launch names unambiguous.
    VORKEL_WARNING("Stub %p registered again: kernel name %s replaces %s", stub_func, name,
                   replaced->first.c_str());
  }
  VORKEL_DEBUG("Kernel name %s added for stub %p", kernel_name->first.c_str(), stub_func);
}

void Collector::SetHandleNames(const void* handle, std::unique_ptr<HandleNames> names) {
  if (names == nullptr) {
    handle_names_.Set(mutex_, handle, nullptr);
    return;
  }
  // Kept first, so that a list a launch can find is always one the registry owns.
  handle_lists_.push_back(std::move(names));
  handle_names_.Set(mutex_, handle, handle_lists_.back().get());
}

void Collector::AddKernelHandleNames(const void* handle, const rtDevBinary_t* bin) {
  VORKEL_CHECK(handle != nullptr);
  VORKEL_CHECK(bin != nullptr);
  // The image is parsed before the mutex is taken: it is the slow part, and it touches
  // nothing of the registry. A binary without data holds no kernel.
  vorkel::elf::KernelNames read;
  if (bin->data != nullptr) {
    read = vorkel::elf::ReadKernelNames(
        std::string_view(static_cast<const char*>(bin->data), bin->length));
  }
  std::vector<std::string>& names = read.names;
  if (names.empty()) {
    // The runtime holds this handle now, but nothing in the binary can name a launch by it.
    // Names an earlier binary left under the same handle no longer apply either. The reason
    // tells a malformed image from a well-formed one without kernels.
    VORKEL_WARNING(
        "No kernel found in binary %p registered under handle %p: %s",
        static_cast<const void*>(bin), handle,
        bin->data == nullptr ? "it has no data" : vorkel::elf::RefusalText(read.refusal));
    vorkel::MutexLock lock(mutex_);
    SetHandleNames(handle, nullptr);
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
  auto kernel_names = std::make_unique<HandleNames>();
  kernel_names->reserve(names.size());
  vorkel::MutexLock lock(mutex_);
  for (size_t i = 0; i < names.size(); ++i) {
    kernel_names->push_back(InternName(names[i], verdicts[i]));
  }
  if (handle_names_.Find(handle) != nullptr) {
    VORKEL_WARNING("Kernel handles map already contains handle %p", handle);
  }
  SetHandleNames(handle, std::move(kernel_names));
}

// Inline in the launch's recording, as NextNumbers' common case is: both run on every launch.
inline Collector::StreamRecord& Collector::RecordOf(rtStream_t stream) {
  LastRecord& last = t_last_record_;
  if (last.collector == id_ && last.stream == stream) {
    return *last.record;
  }
  StreamRecord* record = stream_records_.Find(stream);
  if (record == nullptr) {
    // The stream's first launch: the one time a launch takes the registry's mutex.
    vorkel::MutexLock lock(mutex_);
    record = &RecordOfLocked(stream);
  }
  last = {id_, stream, record};
  return *record;
}

uint64_t Collector::NextId() {
  static std::atomic<uint64_t> made{0};
  return made.fetch_add(1, std::memory_order_relaxed) + 1;
}

Collector::StreamRecord& Collector::RecordOfLocked(rtStream_t stream) {
  auto [it, created] = records_by_stream_.try_emplace(stream);
  if (created) {
    try {
      it->second = std::make_unique<StreamRecord>(stream);
      stream_records_.Set(mutex_, stream, it->second.get());
    } catch (...) {
      records_by_stream_.erase(it);
      throw;
    }
  }
  return *it->second;
}

uint64_t Collector::Record(const LaunchCall& call, const KernelName* kernel_name) {
  StreamRecord& record = RecordOf(call.stream);
  // An unnamed launch is kept whatever the selection: no name filter can speak for it.
  const bool passes =
      kernel_name != nullptr && kernel_name->second == vorkel::collect::LeftOutBy::kNothing;
  const uint8_t api = NameIndex(call.api);
  const AppendHold hold(vorkel::collect::Sequencer::Get().sole(), record.lock);
  // The room comes first: the counters move only once the launch is certain to stand in the
  // record, also when the append runs out of memory. While the record is held, so that the
  // sequence follows the record's order.
  record.launches.MakeRoom();
  const Numbers numbers = NextNumbers(kernel_name != nullptr, hold.in_window());
  // Asked here, as the launch takes its place in the record: a launch on the stream that
  // began before this moment may have been recorded first, or may be recorded after.
  const bool concurrent =
      call.ticket != nullptr && vorkel::collect::Sequencer::RecordedOnStream(*call.ticket);
  vorkel::collect::LeftOutBy left_out_by =
      kernel_name != nullptr ? kernel_name->second : vorkel::collect::LeftOutBy::kNothing;
  if (passes && selection_ != nullptr) {
    left_out_by = selection_->JudgeLaunch(
        vorkel::collect::SoleLauncher::Add(counters_.passing_launches, hold.in_window()));
  }
  // Written in its place in the record, each member once: a launch built beside the record
  // and copied in is read back in wider pieces than it was written in, which the processor
  // cannot take from its pending writes (it waits for each, about 5 ns a launch).
  Launch& launch = record.launches.Emplace();
  launch.kernel_name = kernel_name != nullptr ? &kernel_name->first : nullptr;
  launch.stream = call.stream;
  launch.target = call.by_handle ? call.handle : call.stub;
  launch.tiling_key = call.by_handle ? call.tiling_key : 0;
  launch.start_ticks = call.start_ticks;
  launch.duration_ticks = call.duration_ticks;
  launch.start_epoch = call.start_epoch;
  launch.sequence = numbers.sequence;
  launch.number = numbers.number;
  launch.block_dim = call.block_dim;
  launch.api_index = api & 0x1f;
  launch.has_block_dim = call.has_block_dim;
  launch.by_handle = call.by_handle;
  launch.concurrent_on_stream = concurrent;
  launch.collected_by_index = 0;
  launch.left_out_by = left_out_by;
  launch.unsure =
      concurrent ? vorkel::collect::Unsure::kConcurrentLaunches : vorkel::collect::Unsure::kNo;
  return numbers.number;
}

inline Collector::Numbers Collector::NextNumbers(bool named, bool in_window) {
  if (!named) {
    return NextUnnamedNumbers();
  }
  const uint64_t word = vorkel::collect::SoleLauncher::Add(counters_.launches, in_window);
  // The launch counter is 32 bits wide and wraps, as the names have always shown it.
  return {static_cast<uint32_t>(first_launch_number_ + (word & kNamedMask)), SequenceOf(word)};
}

Collector::Numbers Collector::NextUnnamedNumbers() {
  // Rare (each one is warned about): a loop that never lets the upper part overflow.
  uint64_t word = counters_.launches.load(std::memory_order_acquire);
  while (true) {
    const bool full = (word >> kNamedBits) == kUnnamedMax;
    const uint64_t step = full ? 1 : uint64_t{1} << kNamedBits;
    if (counters_.launches.compare_exchange_weak(word, word + step, std::memory_order_acq_rel)) {
      const uint64_t number =
          full ? kUnnamedMax + counters_.unnamed_overflow.fetch_add(1, std::memory_order_relaxed)
               : word >> kNamedBits;
      return {number, SequenceOf(word)};
    }
  }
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
  const KernelName* const kernel_name = stub_names_.Find(call.stub);
  const uint64_t number = Record(call, kernel_name);
  if (kernel_name == nullptr) {
    VORKEL_WARNING("Launch of %s stub %p on stream %p has no kernel name; its trace is kept in %s",
                   call.stub == nullptr ? "a null" : "unregistered", call.stub, call.stream,
                   Launch::UniqueName(nullptr, number).c_str());
    return;
  }
  VORKEL_DEBUG("Make pair %s -> (%p, %p)", Launch::UniqueName(&kernel_name->first, number).c_str(),
               call.stream, ptr);
}

void Collector::RecordLaunchByTilingKey(const LaunchCall& call, void* ptr) {
  const HandleNames* const names =
      call.handle != nullptr ? handle_names_.Find(call.handle) : nullptr;
  const KernelName* kernel_name = nullptr;
  if (names != nullptr) {
    char key_digits[20];
    char* const key_end =
        std::to_chars(key_digits, key_digits + sizeof key_digits, call.tiling_key).ptr;
    const std::string_view key_text(key_digits, static_cast<size_t>(key_end - key_digits));
    for (const KernelName* name : *names) {
      if (MatchesTilingKey(name->first, key_text)) {
        kernel_name = name;
        break;
      }
    }
  }
  const uint64_t number = Record(call, kernel_name);
  if (kernel_name == nullptr && call.handle == nullptr) {
    VORKEL_WARNING("Launch of a null handle with tiling key %" PRIu64
                   " on stream %p has no kernel name; its trace is kept in %s",
                   call.tiling_key, call.stream, Launch::UniqueName(nullptr, number).c_str());
    return;
  }
  if (kernel_name == nullptr) {
    VORKEL_WARNING("Launch of handle %p with tiling key %" PRIu64
                   " on stream %p has no kernel name (%s); its trace is kept in %s",
                   call.handle, call.tiling_key, call.stream,
                   names != nullptr ? "no kernel of the binary matches the key"
                                    : "the handle has no registered kernels",
                   Launch::UniqueName(nullptr, number).c_str());
    return;
  }
  VORKEL_DEBUG("Make pair %s -> (%p, %p)", Launch::UniqueName(&kernel_name->first, number).c_str(),
               call.stream, ptr);
}

template <typename Take>
void Collector::ForEachPending(Take&& take) {
  for (auto& entry : records_by_stream_) {
    StreamRecord& record = *entry.second;
    vorkel::collect::SpinLockGuard lock(record.lock);
    if (!record.launches.empty()) {
      take(record.stream, record.launches);
    }
  }
}

std::vector<rtStream_t> Collector::PendingStreams() {
  const RecordsHold hold(mutex_);
  std::vector<rtStream_t> streams;
  streams.reserve(records_by_stream_.size());
  ForEachPending([&](rtStream_t stream, LaunchRecord&) { streams.push_back(stream); });
  return streams;
}

void Collector::CopyOut(StreamRecord& record, LaunchRecord::Chain chunks, size_t count,
                        std::vector<Launch>* taken) {
  if (count == 0) {
    return;
  }
  taken->reserve(taken->size() + count);
  LaunchRecord::Chain room = chunks.DrainInto(taken, kRoomChunks);
  vorkel::collect::SpinLockGuard lock(record.lock);
  room = record.launches.Restore(std::move(room));
  // What the record keeps no room for is released with `room`, after the lock.
}

void Collector::MakeRoomToTake(StreamRecord& record, std::vector<Launch>* taken, size_t held) {
  size_t count = 0;
  {
    vorkel::collect::SpinLockGuard lock(record.lock);
    count = record.launches.size();
  }
  // Beyond the launches there now, for those recorded before the take: a failed allocation
  // throws here, while the record still holds every launch, and none waits for it.
  taken->reserve(held + count + count / 8 + 64);
}

Collector::LaunchRecord::Chain Collector::DetachWhole(StreamRecord& record,
                                                      std::vector<Launch>* taken, size_t held,
                                                      size_t* count) {
  while (true) {
    MakeRoomToTake(record, taken, held);
    vorkel::collect::SpinLockGuard lock(record.lock);
    *count = record.launches.size();
    if (taken->capacity() - held >= *count) {
      return record.launches.TakeAll();
    }
  }
}

void Collector::TakeWhole(StreamRecord& record, std::vector<Launch>* taken) {
  size_t count = 0;
  LaunchRecord::Chain chunks = DetachWhole(record, taken, taken->size(), &count);
  CopyOut(record, std::move(chunks), count, taken);
}

std::vector<Collector::Launch> Collector::TakeLaunches(const std::vector<rtStream_t>& streams) {
  const RecordsHold hold(mutex_);
  std::vector<Launch> taken;
  for (const rtStream_t stream : streams) {
    const auto it = records_by_stream_.find(stream);
    if (it != records_by_stream_.end()) {
      TakeWhole(*it->second, &taken);
    }
  }
  return taken;
}

Collector::Detached Collector::DetachAllLaunches() {
  const RecordsHold hold(mutex_);
  Detached detached;
  detached.parts_.reserve(records_by_stream_.size());
  for (auto& entry : records_by_stream_) {
    StreamRecord& record = *entry.second;
    // Nothing stands in the room yet: growing it copies nothing.
    size_t count = 0;
    LaunchRecord::Chain chunks = DetachWhole(record, &detached.launches_, detached.count_, &count);
    if (count > 0) {
      detached.parts_.push_back({&record, std::move(chunks), count});
      detached.count_ += count;
    }
  }
  return detached;
}

std::vector<Collector::Launch> Collector::Gather(Detached detached) {
  std::vector<Launch> taken = std::move(detached.launches_);
  // Into room made before: nothing here allocates. The chunks the records keep as their room
  // go back to them afterwards, all at once.
  for (Detached::Part& part : detached.parts_) {
    part.chunks = part.chunks.DrainInto(&taken, kRoomChunks);
  }
  {
    const RecordsHold hold(mutex_);
    for (Detached::Part& part : detached.parts_) {
      vorkel::collect::SpinLockGuard record_lock(part.record->lock);
      part.chunks = part.record->launches.Restore(std::move(part.chunks));
    }
  }
  // What the records keep no room for is released with `detached`.
  // Each stream's launches stand in the order of recording: merging the streams' runs, two
  // by two, orders them all. The merge takes what memory it can get and needs none.
  const auto earlier = [](const Launch& a, const Launch& b) { return a.sequence < b.sequence; };
  const size_t runs = detached.parts_.size();
  for (size_t width = 1; width < runs; width *= 2) {
    size_t begin = 0;
    for (size_t run = 0; run < runs; run += 2 * width) {
      size_t middle = begin;
      for (size_t i = run; i < run + width && i < runs; ++i) {
        middle += detached.parts_[i].count;
      }
      size_t end = middle;
      for (size_t i = run + width; i < run + 2 * width && i < runs; ++i) {
        end += detached.parts_[i].count;
      }
      std::inplace_merge(taken.begin() + static_cast<ptrdiff_t>(begin),
                         taken.begin() + static_cast<ptrdiff_t>(middle),
                         taken.begin() + static_cast<ptrdiff_t>(end), earlier);
      begin = end;
    }
  }
  return taken;
}

std::vector<Collector::Launch> Collector::TakeCovered(
    const vorkel::collect::CollectionRequest& request) {
  const RecordsHold hold(mutex_);
  std::vector<Launch> taken;
  const auto covered = [&](const Launch& launch) {
    return launch.sequence < request.recorded_before || launch.start_epoch < request.begun_before;
  };
  auto take_from = [&](StreamRecord& stream_record) REQUIRES(mutex_) {
    LaunchRecord::Chain chunks;
    LaunchRecord::Chain released;
    size_t count = 0;
    for (bool room = false; !room;) {
      MakeRoomToTake(stream_record, &taken, taken.size());
      vorkel::collect::SpinLockGuard record_lock(stream_record.lock);
      LaunchRecord& record = stream_record.launches;
      // Taking copies into room made before: nothing can fail once launches move.
      room = taken.capacity() - taken.size() >= record.size();
      if (!room) {
        continue;
      }
      record.ForEach([&](Launch& launch) {
        if (launch.sequence >= request.recorded_before && covered(launch)) {
          launch.unsure = vorkel::collect::Unsure::kLaunchDuringSync;
        }
      });
      if (!record.AllOf(covered)) {
        // Launches that began after the synchronisation stay: the others are copied out
        // under the lock, which only a launch racing the synchronisation meets.
        released = record.Partition([&](const Launch& launch) { return !covered(launch); },
                                    [&](const Launch& launch) { taken.push_back(launch); });
        return;
      }
      count = record.size();
      chunks = record.TakeAll();
    }
    // Every launch of it taken: the stream's launches do not wait while they are copied.
    CopyOut(stream_record, std::move(chunks), count, &taken);
  };
  if (request.all_streams) {
    for (auto& entry : records_by_stream_) {
      take_from(*entry.second);
    }
  } else if (const auto it = records_by_stream_.find(request.stream);
             it != records_by_stream_.end()) {
    take_from(*it->second);
  }
  return taken;
}

void Collector::Return(std::vector<Launch> launches) {
  // Held across the whole return, so that no other collection finds part of it.
  const RecordsHold hold(mutex_);
  for (Launch& launch : launches) {
    launch.collected_by_index = 0;
    launch.unsure = launch.concurrent_on_stream ? vorkel::collect::Unsure::kConcurrentLaunches
                                                : vorkel::collect::Unsure::kNo;
    StreamRecord& stream_record = RecordOfLocked(launch.stream);
    vorkel::collect::SpinLockGuard record_lock(stream_record.lock);
    stream_record.launches.MakeRoom();
    stream_record.launches.Insert(launch, [](const Launch& returned, const Launch& other) {
      return returned.sequence < other.sequence;
    });
  }
}

Collector::View Collector::Snapshot() {
  const RecordsHold hold(mutex_);
  View view;
  view.launch_counter = static_cast<uint32_t>(
      first_launch_number_ + (counters_.launches.load(std::memory_order_acquire) & kNamedMask));
  stub_names_.ForEach(mutex_, [&](const void* stub, const KernelName* name) {
    view.stub_names[stub] = name->first;
  });
  handle_names_.ForEach(mutex_, [&](const void* handle, const HandleNames* list) {
    std::vector<std::string>& names = view.handle_names[handle];
    for (const KernelName* name : *list) {
      names.push_back(name->first);
    }
  });
  ForEachPending([&](rtStream_t stream, LaunchRecord& record) {
    std::vector<std::string>& names = view.launches[stream];
    record.ForEach([&](const Launch& launch) { names.push_back(launch.UniqueName()); });
  });
  return view;
}

static_assert(sizeof(Collector::Launch) <= 80, "the launch record grew");
static_assert(Collector::kNames <= 0x1f, "Launch::api_index holds five bits");
