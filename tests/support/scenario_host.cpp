// A host program for tests: it plays a scenario of runtime calls given on its command line,
// in order, and prints each call with its arguments and result on standard output. It links
// against the stand-in runtime; tests run it with the collector preloaded.
//
// Commands (STREAM is a small index, or "null"; STUB and SLOT are small indices):
//   bin SLOT FILE | bin-null SLOT | bin-nullhandle FILE     rtDevBinaryRegister
//   all SLOT FILE | all-null SLOT | all-nullhandle FILE     rtRegisterAllKernel
// Each runtime call is printed as "<function> 0x<argument>... -> <result>".
//   func STUB NAME | func-null NAME | func-nullname STUB    rtFunctionRegister
//   launch STUB STREAM | launch-null STREAM                  rtKernelLaunch
//   flaunch STUB STREAM                                      rtKernelLaunchWithFlagV2
//   hlaunch SLOT KEY STREAM | hlaunch-null KEY STREAM        rtKernelLaunchWithHandleV2
//   sync STREAM | tsync STREAM TIMEOUT | devsync             synchronisations
//   result FUNCTION NTH VALUE    make the NTH next call of FUNCTION return VALUE (0: every)
//   race-func N                  N threads register stubs 0..N-1 (names race_I) at once
//   raise SIGNAL                 send SIGNAL (USR1, TERM, ...) to this process
//   sleep MS | print TEXT | exit CODE
// Changes of the host's surroundings between two calls, for tests that take a fault away (or
// make one) while the collector keeps what it could not place; a change that fails ends the
// host with status 100:
//   remove PATH                  remove PATH and everything in it (a link, not its target)
//   mkdir PATH | chmod MODE PATH  make a directory; set PATH's permissions (octal MODE)
//   nofile FREE | nofile max     limit open descriptors so that FREE more can be opened, or
//                                raise the limit back to the hard limit; prints the limit
//   remount-rw PATH              make the file system mounted at PATH writable again
//   fsize BYTES | fsize max      set the soft file size limit (RLIMIT_FSIZE), or raise it back
//                                to the hard limit; prints the limit
//   fill PATH                    write PATH until its file system is full (ENOSPC)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/runtime_types.h"
#include "standin/standin_control.h"
#include "tests/support/hosts.h"

namespace {

constexpr int kSlots = 64;
char stubs[kSlots];
void* handles[kSlots];

// Distinctive values for the arguments that the collector only passes through, so that a
// test can see that each one reached the runtime unchanged.
void* const kArgs = reinterpret_cast<void*>(0xa1a1a1a1);
rtSmDesc_t* const kSmDesc = reinterpret_cast<rtSmDesc_t*>(0x5d5d5d5d);
rtArgsEx_t* const kArgsEx = reinterpret_cast<rtArgsEx_t*>(0xe7e7e7e7);
const rtTaskCfgInfo_t* const kTaskCfg = reinterpret_cast<const rtTaskCfgInfo_t*>(0x7c7c7c7c);
const void* const kInfo = reinterpret_cast<const void*>(0x1f1f1f1f);
constexpr uint32_t kBlockDim = 0xb10cd1u;
constexpr uint32_t kArgsSize = 0xfffffff0u;
constexpr uint32_t kMode = 0xffffffffu;
constexpr uint32_t kFlags = 0x80000001u;

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "scenario_host: %s\n", why.c_str());
  std::exit(100);
}

int Index(const char* text) {
  const int index = std::atoi(text);
  if (index < 0 || index >= kSlots) {
    Usage(std::string("index out of range: ") + text);
  }
  return index;
}

rtStream_t Stream(const char* text) {
  if (std::strcmp(text, "null") == 0) {
    return nullptr;
  }
  return vorkel::test::StreamHandle(Index(text));
}

const rtDevBinary_t* Load(const char* path) {
  const rtDevBinary_t* binary = vorkel::test::LoadDeviceBinary(path);
  if (binary == nullptr) {
    Usage(std::string("cannot read ") + path);
  }
  return binary;
}

int Signal(const char* name) {
  static const struct {
    const char* name;
    int number;
  } kSignals[] = {{"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM},
                  {"INT", SIGINT},   {"KILL", SIGKILL}, {"SEGV", SIGSEGV}};
  for (const auto& s : kSignals) {
    if (std::strcmp(s.name, name) == 0) {
      return s.number;
    }
  }
  Usage(std::string("unknown signal ") + name);
}

// Prints a call with the exact values it passed, in the stand-in's call-log format
// ("<function> 0x<arg>... -> <result>"), so that a test can compare what the host passed
// with what the runtime received.
void Report(const char* call, std::initializer_list<uint64_t> args, rtError_t result) {
  std::string line = call;
  char item[32];
  for (uint64_t value : args) {
    std::snprintf(item, sizeof item, " 0x%" PRIx64, value);
    line += item;
  }
  std::printf("%s -> %d\n", line.c_str(), result);
}

uint64_t A(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// Ends the host when a change of its surroundings failed: the test that asked for it would
// otherwise check a fault that was never made or never taken away.
void Changed(const std::string& what, bool done) {
  if (!done) {
    Usage("cannot " + what + ": " + std::strerror(errno));
  }
}

// The soft limit on open descriptors under which exactly `spare` more can be opened: a new
// descriptor takes the lowest free number, and numbers from the limit on are refused.
rlim_t LimitLeaving(unsigned long spare) {
  std::set<long> used;
  DIR* dir = opendir("/proc/self/fd");
  Changed("list /proc/self/fd", dir != nullptr);
  for (const dirent* entry; (entry = readdir(dir)) != nullptr;) {
    if (entry->d_name[0] != '.' && std::atol(entry->d_name) != dirfd(dir)) {
      used.insert(std::atol(entry->d_name));
    }
  }
  closedir(dir);
  rlim_t limit = 0;
  for (unsigned long below = 0;; ++limit) {
    if (used.count(static_cast<long>(limit)) == 0) {
      if (below == spare) {
        return limit;
      }
      ++below;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<const char*> words(argv + 1, argv + argc);
  size_t i = 0;
  auto next = [&]() -> const char* {
    if (i >= words.size()) {
      Usage("missing operand");
    }
    return words[i++];
  };
  while (i < words.size()) {
    const std::string command = next();
    if (command == "bin" || command == "all" || command == "bin-null" || command == "all-null" ||
        command == "bin-nullhandle" || command == "all-nullhandle") {
      const bool whole = command.rfind("all", 0) == 0;
      const bool null_bin = command.find("-null") != std::string::npos &&
                            command.find("-nullhandle") == std::string::npos;
      const bool null_handle = command.find("-nullhandle") != std::string::npos;
      void** handle = null_handle ? nullptr : &handles[Index(next())];
      const rtDevBinary_t* bin = null_bin ? nullptr : Load(next());
      const char* function = whole ? "rtRegisterAllKernel" : "rtDevBinaryRegister";
      const rtError_t r =
          whole ? rtRegisterAllKernel(bin, handle) : rtDevBinaryRegister(bin, handle);
      Report(function, {A(bin), A(handle)}, r);
    } else if (command == "func" || command == "func-null" || command == "func-nullname") {
      const void* stub = command == "func-null" ? nullptr : &stubs[Index(next())];
      const char* name = command == "func-nullname" ? nullptr : next();
      const rtError_t r = rtFunctionRegister(handles[0], stub, name, kInfo, kMode);
      Report("rtFunctionRegister", {A(handles[0]), A(stub), A(name), A(kInfo), kMode}, r);
    } else if (command == "launch" || command == "launch-null") {
      const void* stub = command == "launch-null" ? nullptr : &stubs[Index(next())];
      const rtStream_t stream = Stream(next());
      const rtError_t r = rtKernelLaunch(stub, kBlockDim, kArgs, kArgsSize, kSmDesc, stream);
      Report("rtKernelLaunch", {A(stub), kBlockDim, A(kArgs), kArgsSize, A(kSmDesc), A(stream)}, r);
    } else if (command == "flaunch") {
      const void* stub = &stubs[Index(next())];
      const rtStream_t stream = Stream(next());
      const rtError_t r =
          rtKernelLaunchWithFlagV2(stub, kBlockDim, kArgsEx, kSmDesc, stream, kFlags, kTaskCfg);
      Report("rtKernelLaunchWithFlagV2",
             {A(stub), kBlockDim, A(kArgsEx), A(kSmDesc), A(stream), kFlags, A(kTaskCfg)}, r);
    } else if (command == "hlaunch" || command == "hlaunch-null") {
      void* handle = command == "hlaunch" ? handles[Index(next())] : nullptr;
      const uint64_t key = std::strtoull(next(), nullptr, 0);
      const rtStream_t stream = Stream(next());
      const rtError_t r =
          rtKernelLaunchWithHandleV2(handle, key, kBlockDim, kArgsEx, kSmDesc, stream, kTaskCfg);
      Report("rtKernelLaunchWithHandleV2",
             {A(handle), key, kBlockDim, A(kArgsEx), A(kSmDesc), A(stream), A(kTaskCfg)}, r);
    } else if (command == "sync") {
      const rtStream_t stream = Stream(next());
      Report("rtStreamSynchronize", {A(stream)}, rtStreamSynchronize(stream));
    } else if (command == "tsync") {
      const rtStream_t stream = Stream(next());
      const auto timeout = static_cast<int32_t>(std::strtol(next(), nullptr, 0));
      Report("rtStreamSynchronizeWithTimeout", {A(stream), static_cast<uint32_t>(timeout)},
             rtStreamSynchronizeWithTimeout(stream, timeout));
    } else if (command == "devsync") {
      Report("rtDeviceSynchronize", {}, rtDeviceSynchronize());
    } else if (command == "result") {
      const char* function = next();
      const auto nth = static_cast<unsigned>(std::strtoul(next(), nullptr, 10));
      standin_set_result(function, nth, static_cast<rtError_t>(std::strtol(next(), nullptr, 10)));
    } else if (command == "race-func") {
      const int threads = Index(next());
      std::atomic<int> ready{0};
      std::vector<std::thread> pool;
      std::vector<std::string> names(static_cast<size_t>(threads));
      for (int t = 0; t < threads; ++t) {
        names[static_cast<size_t>(t)] = "race_" + std::to_string(t);
        pool.emplace_back([&, t] {
          ready.fetch_add(1);
          while (ready.load() < threads) {
          }
          rtFunctionRegister(handles[0], &stubs[t], names[static_cast<size_t>(t)].c_str(), kInfo,
                             kMode);
        });
      }
      for (std::thread& thread : pool) {
        thread.join();
      }
      std::printf("race-func %d\n", threads);
    } else if (command == "raise") {
      kill(getpid(), Signal(next()));
      // A signal the process survives lets the scenario go on; wait long enough for a
      // relayed request to end the process first.
      usleep(100 * 1000);
    } else if (command == "sleep") {
      // The whole time, also when a signal interrupts the wait: a relayed SIGUSR1 then ends
      // the process while it still sleeps.
      const unsigned long ms = std::strtoul(next(), nullptr, 10);
      timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
      while (nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
    } else if (command == "print") {
      std::printf("%s\n", next());
    } else if (command == "exit") {
      std::exit(std::atoi(next()));
    } else if (command == "remove") {
      const std::string path = next();
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      errno = ec.value();
      Changed("remove " + path, !ec);
    } else if (command == "mkdir") {
      const std::string path = next();
      Changed("make " + path, mkdir(path.c_str(), 0755) == 0);
    } else if (command == "chmod") {
      const auto mode = static_cast<mode_t>(std::strtoul(next(), nullptr, 8));
      const std::string path = next();
      Changed("change the permissions of " + path, chmod(path.c_str(), mode) == 0);
    } else if (command == "nofile") {
      const std::string spare = next();
      rlimit limit{};
      Changed("read the descriptor limit", getrlimit(RLIMIT_NOFILE, &limit) == 0);
      limit.rlim_cur =
          spare == "max" ? limit.rlim_max : LimitLeaving(std::strtoul(spare.c_str(), nullptr, 10));
      Changed("set the descriptor limit", setrlimit(RLIMIT_NOFILE, &limit) == 0);
      std::printf("nofile %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
    } else if (command == "fsize") {
      const std::string bytes = next();
      rlimit limit{};
      Changed("read the file size limit", getrlimit(RLIMIT_FSIZE, &limit) == 0);
      limit.rlim_cur = bytes == "max" ? limit.rlim_max : std::strtoull(bytes.c_str(), nullptr, 10);
      Changed("set the file size limit", setrlimit(RLIMIT_FSIZE, &limit) == 0);
      std::printf("fsize %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
    } else if (command == "fill") {
      const std::string path = next();
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      Changed("make " + path, fd >= 0);
      static const char kBlock[65536] = {};
      ssize_t n = 0;
      while ((n = write(fd, kBlock, sizeof kBlock)) > 0 || (n < 0 && errno == EINTR)) {
      }
      const int error = errno;
      close(fd);
      errno = error;
      Changed("fill the file system of " + path, error == ENOSPC);
    } else if (command == "remount-rw") {
      const std::string path = next();
      Changed("remount " + path + " writable",
              mount(nullptr, path.c_str(), nullptr, MS_REMOUNT, nullptr) == 0);
    } else {
      Usage("unknown command " + command);
    }
  }
  return 0;
}
