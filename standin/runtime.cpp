// A stand-in for the device runtime and its simulator, so that the collector can be run and
// tested on a machine without either. It defines the nine runtime functions the collector
// forwards to, returns results that a test chooses, hands out distinct binary handles, keeps
// the arguments each call received, and plays the simulator: every accepted launch appends a
// trace, closed by a "+++++" line, to each per-core log file.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "device/runtime_types.h"
#include "standin/standin_control.h"
#include "standin/standin_trace.h"

namespace {

// Decides when an accepted launch reaches the log files: at the launch itself, at a later
// synchronisation of its stream or of the device, or not at all. Launches are counted alike in
// each mode.
enum class SimulatorMode { kLaunch, kSync, kOff };

// How the simulator writes its logs: opened for each trace and appended to, or each kept open
// from its first trace on and written at the descriptor's own offset (no O_APPEND), as a
// simulator does that opens its logs once: after the collector empties a log, its next trace
// lands at the old offset and leaves a hole before it.
enum class WriterMode { kAppend, kOffset };

// One chosen result for one function. A non-zero nth is compared with the function's running call
// count, so it is an absolute call number, not a countdown.
struct ResultRule {
  unsigned nth;  // 0: every call
  rtError_t result;
};

// A trace not yet written. The kernel name and sequence number are fixed at launch, so registering
// the stub again under another name before the synchronisation does not change the trace.
struct PendingTrace {
  std::string kernel;
  uint64_t sequence;
  rtStream_t stream;
};

// A synchronisation whose work waits for an event that a launch on another stream records:
// it returns only once `awaited` has had a launch since it began (or after a time-out that
// ends a test that would otherwise hang).
struct AwaitRule {
  bool used = false;  // a rule serves one synchronisation
  bool device = false;
  rtStream_t synced = nullptr;
  rtStream_t awaited = nullptr;
};

struct State {
  bool configured = false;
  std::vector<AwaitRule> awaits;
  std::map<rtStream_t, uint64_t> launches_on;
  unsigned waiting_syncs = 0;
  std::map<std::string, std::vector<ResultRule>> rules;
  std::map<std::string, unsigned> counts;
  std::map<std::string, standin_call_t> last_calls;
  std::map<const void*, std::string> stub_names;
  std::map<rtStream_t, std::vector<PendingTrace>> pending;
  uint64_t launches = 0;
  uint64_t handles = 0;
  std::string call_log;
  bool echo = false;
  SimulatorMode mode = SimulatorMode::kLaunch;
  WriterMode writer = WriterMode::kAppend;
  std::map<std::string, int> open_logs;  // kOffset: each log's descriptor, kept for good
  unsigned trace_lines = 3;
  std::string log_dir;
  std::vector<std::string> core_files;
};

// Heap-held so that no destructor runs at exit while a detached thread may still call in.
State& state() {
  static State* s = new State;
  return *s;
}

std::mutex& state_mutex() {
  static std::mutex* m = [] {
    // A child made by fork() while another thread was inside the stand-in must find the lock
    // free, since the tests' forked children call the stand-in again: taken around the fork,
    // released on both sides.
    pthread_atfork([] { state_mutex().lock(); }, [] { state_mutex().unlock(); },
                   [] { state_mutex().unlock(); });
    return new std::mutex;
  }();
  return *m;
}

// Splits at commas and drops empty items: "a,,b," gives "a" and "b". The loop condition admits
// start == size, which is where a trailing comma leaves it; the search then finds nothing and the
// loop ends.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find(',', start);
    const std::string item = text.substr(start, end == std::string::npos ? end : end - start);
    if (!item.empty()) {
      items.push_back(item);
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return items;
}

void AddRule(State& s, const std::string& function, unsigned nth, rtError_t result) {
  s.rules[function].push_back({nth, result});
}

void Configure(State& s) {
  if (s.configured) {
    return;
  }
  s.configured = true;
  if (const char* results = std::getenv("STANDIN_RESULTS")) {
    for (const std::string& item : SplitList(results)) {
      const size_t equals = item.find('=');
      if (equals == std::string::npos) {
        continue;
      }
      std::string function = item.substr(0, equals);
      unsigned nth = 0;
      const size_t at = function.find('@');
      if (at != std::string::npos) {
        nth = static_cast<unsigned>(std::strtoul(function.c_str() + at + 1, nullptr, 10));
        function.resize(at);
      }
      AddRule(s, function, nth,
              static_cast<rtError_t>(std::strtol(item.c_str() + equals + 1, nullptr, 10)));
    }
  }
  if (const char* log = std::getenv("STANDIN_CALL_LOG")) {
    s.call_log = log;
  }
  if (const char* echo = std::getenv("STANDIN_ECHO")) {
    s.echo = std::strcmp(echo, "1") == 0;
  }
  if (const char* mode = std::getenv("STANDIN_SIMULATOR")) {
    if (std::strcmp(mode, "off") == 0) {
      s.mode = SimulatorMode::kOff;
    } else if (std::strcmp(mode, "sync") == 0) {
      s.mode = SimulatorMode::kSync;
    } else if (std::strcmp(mode, "launch") == 0) {
      s.mode = SimulatorMode::kLaunch;
    } else {
      // Said, so that a misspelt mode does not pass for the default unnoticed.
      std::fprintf(stderr,
                   "standin: STANDIN_SIMULATOR=\"%s\" is none of launch, sync and off; "
                   "the simulator runs in launch mode\n",
                   mode);
    }
  }
  if (const char* awaits = std::getenv("STANDIN_SYNC_AWAITS")) {
    for (const std::string& item : SplitList(awaits)) {
      const size_t colon = item.find(':');
      if (colon == std::string::npos) {
        continue;
      }
      AwaitRule rule;
      const std::string synced = item.substr(0, colon);
      rule.device = synced == "device";
      rule.synced = reinterpret_cast<rtStream_t>(
          static_cast<uintptr_t>(std::strtoull(synced.c_str(), nullptr, 0)));
      rule.awaited = reinterpret_cast<rtStream_t>(
          static_cast<uintptr_t>(std::strtoull(item.c_str() + colon + 1, nullptr, 0)));
      s.awaits.push_back(rule);
    }
  }
  if (const char* writer = std::getenv("STANDIN_WRITER")) {
    if (std::strcmp(writer, "offset") == 0) {
      s.writer = WriterMode::kOffset;
    } else if (std::strcmp(writer, "append") != 0) {
      std::fprintf(stderr,
                   "standin: STANDIN_WRITER=\"%s\" is neither append nor offset; the "
                   "simulator appends\n",
                   writer);
    }
  }
  if (const char* lines = std::getenv("STANDIN_TRACE_LINES")) {
    s.trace_lines = static_cast<unsigned>(std::strtoul(lines, nullptr, 10));
  }
  // The simulator writes where the collector reads, as the real one does.
  s.log_dir = vorkel::layout::PathSettingFromEnvironment(vorkel::layout::kCamodelLogVariable,
                                                         vorkel::layout::kDefaultCamodelLogPath);
  const char* files = std::getenv("STANDIN_CORE_FILES");
  s.core_files = files != nullptr ? SplitList(files) : vorkel::standin::DefaultCoreFiles();
}

// Opens the file anew for each text, so a file that has been removed in between is created again,
// and O_APPEND puts the text at the current end whoever wrote last. The directory must exist: when
// the open fails, the text is dropped.
void AppendToFile(const std::string& path, const std::string& text) {
  const vorkel::detail::UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd) {
    vorkel::detail::WriteAll(fd.get(), text.data(), text.size());
  }
}

// kOffset: the log's descriptor, opened on its first trace without O_APPEND and placed at the
// end of what the log already holds; -1 when it cannot be opened (tried again next time).
int OpenLog(State& s, const std::string& path) {
  auto it = s.open_logs.find(path);
  if (it != s.open_logs.end()) {
    return it->second;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || lseek(fd, 0, SEEK_END) < 0) {
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  s.open_logs.emplace(path, fd);
  return fd;
}

void WriteTrace(State& s, const PendingTrace& trace) {
  char stream_text[32];
  std::snprintf(stream_text, sizeof stream_text, "%p", trace.stream);
  for (const std::string& file : s.core_files) {
    const std::string path = s.log_dir + "/" + file;
    const std::string text =
        vorkel::standin::Trace(trace.kernel, trace.sequence, stream_text, file, s.trace_lines);
    if (s.writer == WriterMode::kOffset) {
      const int fd = OpenLog(s, path);
      if (fd >= 0) {
        vorkel::detail::WriteAll(fd, text.data(), text.size());
      }
    } else {
      AppendToFile(path, text);
    }
  }
}

// Writes a stream's waiting traces in launch order, then removes the stream's entry.
// rtDeviceSynchronize depends on that removal to finish its loop.
void FlushPending(State& s, rtStream_t stream) {
  auto it = s.pending.find(stream);
  if (it == s.pending.end()) {
    return;
  }
  for (const PendingTrace& trace : it->second) {
    WriteTrace(s, trace);
  }
  s.pending.erase(it);
}

std::condition_variable& launched() {
  static std::condition_variable* c = new std::condition_variable;
  return *c;
}

// Plays a synchronisation's wait for another stream's launch, when a rule asks for one: the
// stand-in's lock is let go meanwhile, as a runtime lets other threads launch.
void AwaitLaunch(State& s, std::unique_lock<std::mutex>& lock, bool device, rtStream_t stream) {
  for (AwaitRule& rule : s.awaits) {
    if (rule.used || rule.device != device || (!device && rule.synced != stream)) {
      continue;
    }
    rule.used = true;
    const uint64_t before = s.launches_on[rule.awaited];
    ++s.waiting_syncs;
    launched().wait_for(lock, std::chrono::seconds(20),
                        [&] { return s.launches_on[rule.awaited] > before; });
    --s.waiting_syncs;
  }
}

// Books one call: counts it, keeps its arguments, and returns the result chosen for it.
rtError_t BookCall(State& s, const char* function, std::initializer_list<uint64_t> args) {
  // Must come before the rules are looked up, since the first call may be one that the environment
  // has a result for.
  Configure(s);
  const unsigned call = ++s.counts[function];
  rtError_t result = RT_ERROR_NONE;
  auto rules = s.rules.find(function);
  if (rules != s.rules.end()) {
    // A rule for this very call beats a rule for every call, whichever was added first; between
    // two of the same kind the later wins. With rules {0, 7} and {2, 9}, calls 1, 2 and 3 return
    // 7, 9 and 7.
    bool specific = false;
    for (const ResultRule& rule : rules->second) {
      if (rule.nth == call) {
        result = rule.result;
        specific = true;
      } else if (rule.nth == 0 && !specific) {
        result = rule.result;
      }
    }
  }
  standin_call_t record{};
  for (uint64_t value : args) {
    // Arguments beyond STANDIN_MAX_ARGS are left out of the record, and so out of the call log;
    // the longest list passed here has seven.
    if (record.count < STANDIN_MAX_ARGS) {
      record.args[record.count++] = value;
    }
  }
  s.last_calls[function] = record;
  if (s.echo) {
    std::fprintf(stderr, "standin: %s -> %d\n", function, result);
  }
  if (!s.call_log.empty()) {
    std::string line = function;
    char item[32];
    for (unsigned i = 0; i < record.count; ++i) {
      std::snprintf(item, sizeof item, " 0x%" PRIx64, record.args[i]);
      line += item;
    }
    std::snprintf(item, sizeof item, " -> %d\n", result);
    line += item;
    AppendToFile(s.call_log, line);
  }
  return result;
}

uint64_t Arg(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// The counter is raised before use, so the first handle is 0x7e570010 and the second 0x7e570020.
// standin_reset leaves the counter alone, which keeps handles distinct for the whole process.
void* NextHandle(State& s) {
  // Handles are opaque to the application and the collector; distinct values suffice.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(0x7e570000u + 0x10u * ++s.handles));
}

// Shared body of the two binary registrations. The output is written only on success, so after a
// chosen failure the caller's variable keeps its old value; a null output pointer is accepted and
// uses up no handle.
rtError_t Register(const char* function, const rtDevBinary_t* bin, void** handle) {
  std::lock_guard<std::mutex> lock(state_mutex());
  State& s = state();
  const rtError_t result = BookCall(s, function, {Arg(bin), Arg(handle)});
  if (result == RT_ERROR_NONE && handle != nullptr) {
    *handle = NextHandle(s);
  }
  return result;
}

void Launch(State& s, std::string kernel, rtStream_t stream) {
  const PendingTrace trace{std::move(kernel), s.launches++, stream};
  ++s.launches_on[stream];
  launched().notify_all();
  if (s.mode == SimulatorMode::kLaunch) {
    WriteTrace(s, trace);
  } else if (s.mode == SimulatorMode::kSync) {
    s.pending[stream].push_back(trace);
  }
}

std::string StubKernel(const State& s, const void* stub) {
  auto it = s.stub_names.find(stub);
  if (it != s.stub_names.end()) {
    return it->second;
  }
  return vorkel::standin::StubKernelName(stub);
}

}  // namespace

extern "C" {

rtError_t rtDevBinaryRegister(const rtDevBinary_t* bin, void** handle) {
  return Register("rtDevBinaryRegister", bin, handle);
}

rtError_t rtRegisterAllKernel(const rtDevBinary_t* bin, void** handle) {
  return Register("rtRegisterAllKernel", bin, handle);
}

rtError_t rtFunctionRegister(void* bin_handle, const void* stub_func, const char_t* name,
                             const void* info, uint32_t mode) {
  std::lock_guard<std::mutex> lock(state_mutex());
  State& s = state();
  const rtError_t result = BookCall(s, "rtFunctionRegister",
                                    {Arg(bin_handle), Arg(stub_func), Arg(name), Arg(info), mode});
  if (result == RT_ERROR_NONE && name != nullptr) {
    // The name is copied, so the caller's buffer need not outlive the call. A second registration
    // of the same stub replaces the name for later launches.
    s.stub_names[stub_func] = name;
  }
  return result;
}

rtError_t rtKernelLaunch(const void* stub_func, uint32_t block_dim, void* args, uint32_t args_size,
                         rtSmDesc_t* sm_desc, rtStream_t stream) {
  // The lock is held until the trace is written. In launch mode this keeps traces of concurrent
  // launches from interleaving and makes their order in each log file the order of their sequence
  // numbers.
  std::lock_guard<std::mutex> lock(state_mutex());
  State& s = state();
  const rtError_t result =
      BookCall(s, "rtKernelLaunch",
               {Arg(stub_func), block_dim, Arg(args), args_size, Arg(sm_desc), Arg(stream)});
  if (result == RT_ERROR_NONE) {
    Launch(s, StubKernel(s, stub_func), stream);
  }
  return result;
}

rtError_t rtKernelLaunchWithHandleV2(void* handle, uint64_t tiling_key, uint32_t block_dim,
                                     rtArgsEx_t* args_ex, rtSmDesc_t* sm_desc, rtStream_t stream,
                                     const rtTaskCfgInfo_t* task_cfg) {
  std::lock_guard<std::mutex> lock(state_mutex());
  State& s = state();
  const rtError_t result = BookCall(
      s, "rtKernelLaunchWithHandleV2",
      {Arg(handle), tiling_key, block_dim, Arg(args_ex), Arg(sm_desc), Arg(stream), Arg(task_cfg)});
  if (result == RT_ERROR_NONE) {
    // The trace name is built from the handle and tiling key, so names given to rtFunctionRegister
    // play no part here.
    Launch(s, vorkel::standin::HandleKernelName(handle, tiling_key), stream);
  }
  return result;
}

rtError_t rtKernelLaunchWithFlagV2(const void* stub_func, uint32_t block_dim, rtArgsEx_t* args_ex,
                                   rtSmDesc_t* sm_desc, rtStream_t stream, uint32_t flags,
                                   const rtTaskCfgInfo_t* task_cfg) {
  std::lock_guard<std::mutex> lock(state_mutex());
  State& s = state();
  const rtError_t result = BookCall(
      s, "rtKernelLaunchWithFlagV2",
      {Arg(stub_func), block_dim, Arg(args_ex), Arg(sm_desc), Arg(stream), flags, Arg(task_cfg)});
  if (result == RT_ERROR_NONE) {
    Launch(s, StubKernel(s, stub_func), stream);
  }
  return result;
}

rtError_t rtStreamSynchronize(rtStream_t stream) {
  std::unique_lock<std::mutex> lock(state_mutex());
  State& s = state();
  const rtError_t result = BookCall(s, "rtStreamSynchronize", {Arg(stream)});
  if (result == RT_ERROR_NONE) {
    AwaitLaunch(s, lock, false, stream);
    FlushPending(s, stream);
  }
  return result;
}

rtError_t rtStreamSynchronizeWithTimeout(rtStream_t stream, int32_t timeout) {
  std::lock_guard<std::mutex> lock(state_mutex());
  State& s = state();
  const rtError_t result =
      BookCall(s, "rtStreamSynchronizeWithTimeout",
               {Arg(stream), static_cast<uint64_t>(static_cast<uint32_t>(timeout))});
  // A chosen timeout still brings the stream's traces out, so a test can have log text to collect
  // although the call reports RT_ERROR_STREAM_SYNC_TIMEOUT. Any other error leaves them pending.
  if (result == RT_ERROR_NONE || result == RT_ERROR_STREAM_SYNC_TIMEOUT) {
    FlushPending(s, stream);
  }
  return result;
}

rtError_t rtDeviceSynchronize(void) {
  std::unique_lock<std::mutex> lock(state_mutex());
  State& s = state();
  const rtError_t result = BookCall(s, "rtDeviceSynchronize", {});
  if (result == RT_ERROR_NONE) {
    AwaitLaunch(s, lock, true, nullptr);
    while (!s.pending.empty()) {
      FlushPending(s, s.pending.begin()->first);
    }
  }
  return result;
}

void standin_set_result(const char* function, unsigned nth, rtError_t result) {
  std::lock_guard<std::mutex> lock(state_mutex());
  State& s = state();
  // Loads the environment's rules first, so that this one is added after them and wins over an
  // earlier rule of the same kind.
  Configure(s);
  // Turns the relative number into an absolute one: after 3 calls, nth 2 is stored as 5. Zero is
  // kept as it is, because it means every call.
  AddRule(s, function, nth == 0 ? 0 : s.counts[function] + nth, result);
}

void standin_reset(void) {
  std::lock_guard<std::mutex> lock(state_mutex());
  State& s = state();
  // Configuring before clearing matters when this is the first call: otherwise the environment's
  // rules would be loaded afterwards and survive the reset. Stub names, handles and the launch
  // count are kept, so sequence numbers go on rising.
  Configure(s);
  s.rules.clear();
  s.counts.clear();
  s.last_calls.clear();
  s.pending.clear();
}

unsigned standin_call_count(const char* function) {
  std::lock_guard<std::mutex> lock(state_mutex());
  auto it = state().counts.find(function);
  // Looks up without inserting, so asking about a function that was never called gives 0 and adds
  // no entry.
  return it == state().counts.end() ? 0 : it->second;
}

// On a return of 0, out is left untouched. The record is a copy, so later calls do not alter it.
int standin_last_call(const char* function, standin_call_t* out) {
  std::lock_guard<std::mutex> lock(state_mutex());
  auto it = state().last_calls.find(function);
  if (it == state().last_calls.end()) {
    return 0;
  }
  *out = it->second;
  return 1;
}

unsigned standin_waiting_syncs(void) {
  std::lock_guard<std::mutex> lock(state_mutex());
  return state().waiting_syncs;
}

uint64_t standin_launch_count(void) {
  std::lock_guard<std::mutex> lock(state_mutex());
  // Unlike the per-function counts this is not cleared by standin_reset, so a test should compare
  // it with a value taken earlier rather than expect 0.
  return state().launches;
}

}  // extern "C"
