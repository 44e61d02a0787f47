// The nine runtime functions that the collector interposes. Each one announces the call,
// finds the next definition of its own name (the runtime's), forwards the caller's arguments
// unchanged, records what it learned, and returns the runtime's result unchanged.
#include <dlfcn.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/check.h"
#include "base/log.h"
#include "collector/descendants.h"
#include "collector/lifecycle.h"
#include "collector/sim_collector.h"
#include "device/runtime_types.h"
#include "runtime/real_function.h"

namespace {

namespace collect = vorkel::collect;

// How deep the calling thread is inside forwarded runtime calls. A runtime may call another of
// the nine from inside one of them; such a call is the runtime's own business, passes straight
// through, and never waits for a lock its outer call holds. Initial-exec: the library is
// preloaded, so its thread-local storage sits in the static block, and every call reads it
// without the general model's lookup.
thread_local int t_forward_depth [[gnu::tls_model("initial-exec")]] = 0;

class Forwarding {
 public:
  Forwarding() { ++t_forward_depth; }
  ~Forwarding() { --t_forward_depth; }
  Forwarding(const Forwarding&) = delete;
  Forwarding& operator=(const Forwarding&) = delete;
};

// True when the call passes straight through to the runtime: made from inside a forwarded call,
// after the unload, or in a child made by fork().
bool Nested() {
  return t_forward_depth > 0 || !collect::CollectorLive();
}

// Runs one recording step. The runtime's C interface cannot carry an exception, and nothing
// the collector does may change what the application sees, so a failure stops here with a
// WARNING line and the runtime's result still goes back unchanged.
template <typename Step>
void Record(const char* operation, Step&& step) noexcept {
  // The unload may have begun while the runtime ran: nothing more is recorded then.
  if (!collect::CollectorLive()) {
    return;
  }
  try {
    SimCollector* const existing = SimCollector::Existing();
    step(existing != nullptr ? *existing : *SimCollector::get());
  } catch (const std::exception& e) {
    VORKEL_WARNING("%s failed: %s", operation, e.what());
  } catch (...) {
    VORKEL_WARNING("%s failed", operation);
  }
}

// Whether the manifest times the calls.
bool CallsTimed() noexcept {
  const SimCollector* const existing = SimCollector::Existing();
  return existing != nullptr && existing->manifest() != nullptr;
}

// The clock around a launch's or a synchronisation's runtime call, when the manifest wants it.
class CallClock {
 public:
  CallClock() noexcept {
    if (CallsTimed()) {
      start_ = collect::Ticks();
    }
  }

  void Finish() {
    if (start_ != 0) {
      duration_ = collect::Ticks() - start_;
    }
  }
  uint64_t start() const { return start_; }
  uint64_t duration() const { return duration_; }

 private:
  uint64_t start_ = 0;
  uint64_t duration_ = 0;
};

// Records a launch that the runtime accepted. A runtime may accept a null stub or handle: no
// kernel name can belong to it, but the simulator ran it, so it keeps its place unnamed.
void RecordLaunch(Collector::LaunchCall& call, const CallClock& clock) {
  call.start_ticks = clock.start();
  call.duration_ticks = clock.duration();
  if (!call.by_handle) {
    Record("AddKernelByStub", [&](SimCollector& c) { c.RecordLaunchByStub(call, nullptr); });
  } else {
    Record("AddKernelByTilingKey",
           [&](SimCollector& c) { c.RecordLaunchByTilingKey(call, nullptr); });
  }
}

void RecordSync(const char* api, const rtStream_t* stream, const CallClock& clock,
                rtError_t result) {
  SimCollector* const c = SimCollector::Existing();
  if (c != nullptr && c->manifest() != nullptr) {
    c->clock().Calibrate();
    c->manifest()->Sync(api, stream, c->clock().ToWallNs(clock.start()),
                        c->clock().ToNs(clock.duration()), result);
  }
}

// The logs' sizes before a synchronisation's runtime call; null when they cannot be had.
std::shared_ptr<collect::LogWindow> MakeWindow(const SimCollector& c) noexcept {
  try {
    auto window = std::make_shared<collect::LogWindow>();
    window->before = c.LogSizes();
    return window;
  } catch (...) {
    return nullptr;
  }
}

void FinishWindow(const SimCollector& c, collect::LogWindow* window) noexcept {
  try {
    window->after = c.LogSizes();
  } catch (...) {
    window->before.clear();
    window->after.clear();
  }
}

// The sum of the simulator logs' sizes now; 0 when they cannot be had.
uint64_t TotalLogSize(const SimCollector& c) noexcept {
  try {
    uint64_t total = 0;
    for (const auto& [log, size] : c.LogSizes()) {
      total += size;
    }
    return total;
  } catch (...) {
    return 0;
  }
}

// The order the simulator keeps, found at the synchronisation `api`: said and kept.
void FoundOrder(collect::SectionOrder order, const char* api) noexcept {
  collect::Sequencer::Get().Found(order);
  VORKEL_INFO("Section order found: %s, at %s", collect::SectionOrderName(order), api);
  Record("FoundOrder", [&](SimCollector& c) {
    if (c.manifest() != nullptr) {
      c.manifest()->OrderFound(collect::SectionOrderName(order), api);
      c.manifest()->Flush();
    }
  });
}

// Ends a launch's turn with the sequencer however the frame is left.
class LaunchTurn {
 public:
  LaunchTurn(collect::Sequencer& sequencer, const collect::Sequencer::LaunchTicket& ticket,
             const char* api)
      : sequencer_(sequencer), ticket_(ticket), api_(api) {}
  ~LaunchTurn() { sequencer_.EndLaunch(ticket_, api_); }
  LaunchTurn(const LaunchTurn&) = delete;
  LaunchTurn& operator=(const LaunchTurn&) = delete;

 private:
  collect::Sequencer& sequencer_;
  const collect::Sequencer::LaunchTicket& ticket_;
  const char* api_;
};

// One launch call in kLaunchSampleEvery of this thread measures the collector's own part of it
// (collect::LaunchPathCost): the others pay one increment of a counter of their own thread.
thread_local uint32_t t_launches_unsampled [[gnu::tls_model("initial-exec")]] = 0;

// The collector's own part of a sampled launch call: the whole frame less the runtime's call.
// Made first in the frame, so that it ends last, after the launch's turn has ended too. Taken
// only where the runtime's call is timed, which is with the manifest, where it is written.
class LaunchSample {
 public:
  explicit LaunchSample(bool timed) noexcept
      : sampled_(timed && ++t_launches_unsampled == collect::kLaunchSampleEvery) {
    if (sampled_) {
      t_launches_unsampled = 0;
      entry_ = collect::Ticks();
    }
  }
  ~LaunchSample() {
    if (sampled_ && clock_ != nullptr && clock_->start() != 0) {
      const uint64_t whole = collect::Ticks() - entry_;
      const uint64_t runtime = clock_->duration();
      collect::LaunchPathCost::Get().Add(whole > runtime ? whole - runtime : 0);
    }
  }
  LaunchSample(const LaunchSample&) = delete;
  LaunchSample& operator=(const LaunchSample&) = delete;
  void Timed(const CallClock* clock) { clock_ = clock; }

 private:
  const bool sampled_;
  uint64_t entry_ = 0;
  const CallClock* clock_ = nullptr;
};

// The frame of the three launch entry points: the launch's turn with the sequencer, the
// runtime call, and the recording of an accepted launch. `forward` makes the runtime call.
template <typename Forward>
rtError_t LaunchFrame(Collector::LaunchCall& call, Forward&& forward) {
  if (Nested()) {
    collect::NoteDescendantLaunch();
    return forward();
  }
  LaunchSample sample(CallsTimed());
  // VORKEL_SECTION_ORDER=auto: the logs' sizes before the first launch are where their
  // growth is counted from, so the collector is made then rather than after the call.
  collect::Sequencer& sequencer = collect::Sequencer::Get();
  if (sequencer.NeedsBaseline()) {
    Record("AddKernelByStub", [&](SimCollector& c) { sequencer.Baseline(TotalLogSize(c)); });
  }
  const collect::Sequencer::LaunchTicket ticket = sequencer.BeginLaunch(call.stream);
  const LaunchTurn turn(sequencer, ticket, call.api);
  call.start_epoch = ticket.epoch;
  // Asked again after the launch's turn began: in section order "launch" a launch may have
  // waited at the gate while the first one made the collector and its manifest.
  CallClock clock;
  sample.Timed(&clock);
  const rtError_t result = forward();
  clock.Finish();
  if (result == RT_ERROR_NONE) {
    call.ticket = &ticket;
    RecordLaunch(call, clock);
  }
  return result;
}

// The frame of the three synchronisation entry points: the synchronisation's turn with the
// sequencer around the runtime call, and the collection of a call whose result `collects`
// accepts, which the sequencer carries out now or hands to the last call still writing the
// logs. `stream` null: the device.
template <typename Forward, typename Collects>
rtError_t SyncFrame(const char* api, const rtStream_t* stream, Forward&& forward,
                    Collects&& collects) {
  if (Nested()) {
    return forward();
  }
  collect::Sequencer& sequencer = collect::Sequencer::Get();
  collect::Sequencer::SyncTicket ticket = sequencer.BeginSync(api, stream);
  SimCollector* const existing = SimCollector::Existing();
  ticket.request.recorded_before = existing != nullptr ? existing->RecordedLaunches() : 0;
  // What the call writes lies between the logs' sizes before and after it.
  std::shared_ptr<collect::LogWindow> window;
  if (existing != nullptr && ticket.writes) {
    window = MakeWindow(*existing);
  }
  // VORKEL_SECTION_ORDER=auto: the logs' growth tells the simulator's order (see
  // Sequencer::BeginFinding).
  const bool finding = existing != nullptr && sequencer.finding();
  const bool had_launches = finding && existing->HasPendingLaunches();
  const uint64_t size_before = finding ? TotalLogSize(*existing) : 0;
  collect::Sequencer::Finding found;
  if (finding) {
    found = sequencer.BeginFinding(size_before);
    if (found.grew_outside) {
      FoundOrder(collect::SectionOrder::kLaunch, api);
    } else if (found.launches_wrote_nothing) {
      FoundOrder(collect::SectionOrder::kStream, api);
    }
  }
  CallClock clock;
  const rtError_t result = forward();
  sequencer.LeftRuntime(&ticket);
  if (window != nullptr) {
    FinishWindow(*existing, window.get());
    ticket.request.window = std::move(window);
  }
  clock.Finish();
  RecordSync(api, stream, clock, result);
  if (finding && sequencer.EndFinding(found, size_before, TotalLogSize(*existing), had_launches) &&
      sequencer.finding()) {
    FoundOrder(collect::SectionOrder::kStream, api);
  }
  bool collect = collects(result);
  // The collection needs the collector, which a synchronisation that collects makes as a
  // launch does.
  if (collect) {
    collect = false;
    Record(stream != nullptr ? "DumpSimulatorLogs" : "DumpAllLogs",
           [&](SimCollector&) { collect = true; });
  }
  sequencer.EndSync(std::move(ticket), collect);
  return result;
}

Collector::LaunchCall CallOf(const char* api, rtStream_t stream, uint32_t block_dim) {
  Collector::LaunchCall call;
  call.api = api;
  call.stream = stream;
  call.block_dim = block_dim;
  call.has_block_dim = true;
  return call;
}

bool Succeeded(rtError_t result) {
  return result == RT_ERROR_NONE;
}

}  // namespace

// Looks the real function up anew on every call: the entry points keep no state. The next
// definition in the lookup scope comes first; a runtime opened with dlopen outside that scope
// is found among the loaded objects (RealFunction). A process without the runtime behind the
// collector cannot be served at all.
#define VORKEL_FIND_REAL(function)                                            \
  const auto function##_orig = reinterpret_cast<decltype(&function)>(         \
      vorkel::runtime::RealFunction(dlsym(RTLD_NEXT, #function), #function)); \
  VORKEL_CHECK(function##_orig != nullptr)

// Forwards the call, counting the thread as inside the runtime meanwhile.
#define VORKEL_FORWARD(function, ...)    \
  [&] {                                  \
    const Forwarding forwarding;         \
    return function##_orig(__VA_ARGS__); \
  }()

extern "C" {

rtError_t rtDevBinaryRegister(const rtDevBinary_t* bin, void** handle) {
  VORKEL_INFO("rtDevBinaryRegister called");
  VORKEL_FIND_REAL(rtDevBinaryRegister);
  if (Nested()) {
    return rtDevBinaryRegister_orig(bin, handle);
  }
  // The dump comes first and is kept whatever the runtime then says about the binary.
  std::optional<std::string> dumped;
  if (bin != nullptr && handle != nullptr) {
    Record("DumpBinary", [&](SimCollector& c) { dumped = c.WriteBinaryDump(bin); });
  }
  const rtError_t result = VORKEL_FORWARD(rtDevBinaryRegister, bin, handle);
  if (dumped) {
    Record("DumpBinary", [&](SimCollector& c) {
      if (c.manifest() != nullptr) {
        c.manifest()->Binary(*dumped, bin->length, result == RT_ERROR_NONE ? *handle : nullptr,
                             "rtDevBinaryRegister");
        c.manifest()->Flush();
      }
    });
  }
  return result;
}

rtError_t rtFunctionRegister(void* bin_handle, const void* stub_func, const char_t* name,
                             const void* info, uint32_t mode) {
  VORKEL_INFO("rtFunctionRegister called");
  VORKEL_FIND_REAL(rtFunctionRegister);
  const rtError_t result =
      VORKEL_FORWARD(rtFunctionRegister, bin_handle, stub_func, name, info, mode);
  if (Nested()) {
    return result;
  }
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
  const rtError_t result = VORKEL_FORWARD(rtRegisterAllKernel, bin, handle);
  if (Nested() || result != RT_ERROR_NONE || bin == nullptr || handle == nullptr) {
    return result;
  }
  void* const bin_handle = *handle;
  Record("DumpBinary", [&](SimCollector& c) {
    const std::optional<std::string> dumped = c.WriteBinaryDump(bin);
    if (dumped && c.manifest() != nullptr) {
      c.manifest()->Binary(*dumped, bin->length, bin_handle, "rtRegisterAllKernel");
      c.manifest()->Flush();
    }
  });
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
  Collector::LaunchCall call = CallOf("rtKernelLaunch", stream, block_dim);
  call.stub = stub_func;
  return LaunchFrame(call, [&] {
    return VORKEL_FORWARD(rtKernelLaunch, stub_func, block_dim, args, args_size, sm_desc, stream);
  });
}

rtError_t rtKernelLaunchWithHandleV2(void* handle, uint64_t tiling_key, uint32_t block_dim,
                                     rtArgsEx_t* args_ex, rtSmDesc_t* sm_desc, rtStream_t stream,
                                     const rtTaskCfgInfo_t* task_cfg) {
  VORKEL_INFO("rtKernelLaunchWithHandleV2 called");
  VORKEL_FIND_REAL(rtKernelLaunchWithHandleV2);
  Collector::LaunchCall call = CallOf("rtKernelLaunchWithHandleV2", stream, block_dim);
  call.by_handle = true;
  call.handle = handle;
  call.tiling_key = tiling_key;
  return LaunchFrame(call, [&] {
    return VORKEL_FORWARD(rtKernelLaunchWithHandleV2, handle, tiling_key, block_dim, args_ex,
                          sm_desc, stream, task_cfg);
  });
}

rtError_t rtKernelLaunchWithFlagV2(const void* stub_func, uint32_t block_dim, rtArgsEx_t* args_ex,
                                   rtSmDesc_t* sm_desc, rtStream_t stream, uint32_t flags,
                                   const rtTaskCfgInfo_t* task_cfg) {
  VORKEL_INFO("rtKernelLaunchWithFlagV2 called");
  VORKEL_FIND_REAL(rtKernelLaunchWithFlagV2);
  Collector::LaunchCall call = CallOf("rtKernelLaunchWithFlagV2", stream, block_dim);
  call.stub = stub_func;
  return LaunchFrame(call, [&] {
    return VORKEL_FORWARD(rtKernelLaunchWithFlagV2, stub_func, block_dim, args_ex, sm_desc, stream,
                          flags, task_cfg);
  });
}

rtError_t rtStreamSynchronize(rtStream_t stream) {
  VORKEL_INFO("rtStreamSynchronize called");
  VORKEL_FIND_REAL(rtStreamSynchronize);
  return SyncFrame(
      "rtStreamSynchronize", &stream, [&] { return VORKEL_FORWARD(rtStreamSynchronize, stream); },
      Succeeded);
}

rtError_t rtDeviceSynchronize(void) {
  VORKEL_INFO("rtDeviceSynchronize called");
  VORKEL_FIND_REAL(rtDeviceSynchronize);
  return SyncFrame(
      "rtDeviceSynchronize", nullptr, [&] { return VORKEL_FORWARD(rtDeviceSynchronize); },
      Succeeded);
}

rtError_t rtStreamSynchronizeWithTimeout(rtStream_t stream, int32_t timeout) {
  VORKEL_INFO("rtStreamSynchronizeWithTimeout called");
  VORKEL_FIND_REAL(rtStreamSynchronizeWithTimeout);
  // An expired time-out still leaves the stream's finished kernels in the simulator's logs.
  return SyncFrame(
      "rtStreamSynchronizeWithTimeout", &stream,
      [&] { return VORKEL_FORWARD(rtStreamSynchronizeWithTimeout, stream, timeout); },
      [](rtError_t result) {
        return result == RT_ERROR_NONE || result == RT_ERROR_STREAM_SYNC_TIMEOUT;
      });
}

}  // extern "C"
