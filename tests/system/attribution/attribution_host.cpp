// A host program for the attribution tests: it plays the steps given on its command line
// against the stand-in runtime, in order, some of them on several threads at once, and prints
// one line per step. Each launch step names the kernel as the stand-in simulator names it in
// its traces, so that a test knows whose trace is whose without knowing the stand-in's
// addresses and handles.
//
// Steps (STREAM is a small index or "null"; STUB and SLOT are small indices):
//   func STUB NAME              rtFunctionRegister of the binary in slot 0 (NAME is raw bytes)
//   all SLOT FILE               rtRegisterAllKernel: the collector learns its kernels' names
//   bin SLOT FILE               rtDevBinaryRegister: a handle whose kernels stay unknown
//   launch STUB STREAM          rtKernelLaunch
//   launch-null STREAM          rtKernelLaunch of a null stub
//   hlaunch SLOT KEY STREAM     rtKernelLaunchWithHandleV2
//   hlaunch-null KEY STREAM     rtKernelLaunchWithHandleV2 of a null handle
//   sync STREAM | devsync       synchronisations
//   cross SYNCED STUB OTHER AWAITED  one thread synchronises SYNCED ("device": the device),
//                               which the stand-in makes wait for a launch on AWAITED
//                               (STANDIN_SYNC_AWAITS); once it waits, this thread launches
//                               STUB on OTHER and synchronises OTHER ("none": neither), then
//                               launches STUB on AWAITED; then both threads are joined
//   exit-syncing N STUB STREAM DIR US  another thread launches STUB N times on STREAM and
//                               synchronises it; this thread calls exit(0) US microseconds
//                               after DIR appears (the first kernel directory of that
//                               synchronisation's collection), while it collects
//   rename FROM TO              rename a file or directory between two steps
//   usr1                        send SIGUSR1 to this process and wait for what it does
//   race N STUB STREAM          one thread launches STUB N times on STREAM while another
//                               synchronises STREAM whenever a launch has been made since
//                               its last synchronisation; then one more synchronisation
//   load THREADS N STREAMS EVERY  THREADS threads at once, thread T launching stub T N times
//                               on stream T % STREAMS and synchronising that stream after
//                               every EVERY launches; then a device synchronisation
// Exit status: 0, 1 when a runtime call failed, 100 for a bad command line.
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/runtime_types.h"
#include "standin/standin_control.h"
#include "tests/support/hosts.h"

namespace {

constexpr int kSlots = 64;
char stubs[kSlots];
std::string stub_names[kSlots];
bool stub_named[kSlots];
void* handles[kSlots];

std::atomic<unsigned> failures{0};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "attribution_host: %s\n", why.c_str());
  std::exit(100);
}

int Index(const char* text) {
  char* end = nullptr;
  const long index = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || index < 0 || index >= kSlots) {
    Usage(std::string("not an index: ") + text);
  }
  return static_cast<int>(index);
}

unsigned long Count(const char* text) {
  char* end = nullptr;
  const unsigned long count = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0') {
    Usage(std::string("not a count: ") + text);
  }
  return count;
}

rtStream_t Stream(const char* text) {
  return std::strcmp(text, "null") == 0 ? nullptr : vorkel::test::StreamHandle(Index(text));
}

rtError_t Check(rtError_t result) {
  if (result != RT_ERROR_NONE) {
    failures.fetch_add(1);
  }
  return result;
}

const rtDevBinary_t* Load(const char* path) {
  const rtDevBinary_t* binary = vorkel::test::LoadDeviceBinary(path);
  if (binary == nullptr) {
    Usage(std::string("cannot read ") + path);
  }
  return binary;
}

// The kernel of a launch of `stub` as the stand-in names it in its traces.
std::string StubKernel(int stub) {
  return stub_named[stub] ? stub_names[stub] : vorkel::standin::StubKernelName(&stubs[stub]);
}

rtError_t LaunchStub(const void* stub, rtStream_t stream) {
  return Check(rtKernelLaunch(stub, 1, nullptr, 0, nullptr, stream));
}

void SleepUs(long us) {
  timespec left{us / 1000000, (us % 1000000) * 1000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void Race(unsigned long launches, int stub, rtStream_t stream) {
  const unsigned failed_before = failures.load();
  std::atomic<bool> done{false};
  std::atomic<unsigned long> launched{0};
  std::atomic<unsigned long> syncs{0};
  // The synchronising thread starts a synchronisation as soon as there is a launch it has not
  // seen: the next launch is then often on its way while the collection runs. Synchronising
  // more often than that would only find nothing to collect, and keep the launching thread
  // from its stream's lock.
  std::thread syncer([&] {
    unsigned long seen = 0;
    while (!done.load()) {
      if (launched.load() == seen) {
        sched_yield();
        continue;
      }
      seen = launched.load();
      Check(rtStreamSynchronize(stream));
      syncs.fetch_add(1);
    }
  });
  for (unsigned long i = 0; i < launches; ++i) {
    LaunchStub(&stubs[stub], stream);
    launched.fetch_add(1);
    // Bursts of launches give collections of one launch and of several.
    if (i % 4 == 3) {
      SleepUs(50);
    }
  }
  done.store(true);
  syncer.join();
  Check(rtStreamSynchronize(stream));
  std::printf("race %lu %d -> %u syncs %lu kernel %s\n", launches, stub,
              failures.load() - failed_before, syncs.load() + 1, StubKernel(stub).c_str());
}

void Load(int threads, unsigned long launches, int streams, unsigned long every) {
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const rtStream_t stream = vorkel::test::StreamHandle(t % streams);
      ready.fetch_add(1);
      while (ready.load() < threads) {
        sched_yield();
      }
      for (unsigned long i = 1; i <= launches; ++i) {
        LaunchStub(&stubs[t], stream);
        if (every != 0 && i % every == 0) {
          Check(rtStreamSynchronize(stream));
        }
      }
    });
  }
  for (std::thread& thread : pool) {
    thread.join();
  }
  Check(rtDeviceSynchronize());
  std::printf("load %d %lu %d %lu -> done\n", threads, launches, streams, every);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int i = 1;
  auto next = [&]() -> const char* {
    if (i >= argc) {
      Usage("missing operand");
    }
    return argv[i++];
  };
  while (i < argc) {
    const std::string step = next();
    if (step == "func") {
      const int stub = Index(next());
      const char* name = next();
      const rtError_t r = Check(rtFunctionRegister(handles[0], &stubs[stub], name, nullptr, 0));
      if (r == RT_ERROR_NONE) {
        stub_names[stub] = name;
        stub_named[stub] = true;
      }
      std::printf("func %d -> %d\n", stub, r);
    } else if (step == "all" || step == "bin") {
      const int slot = Index(next());
      const rtDevBinary_t* bin = Load(next());
      const rtError_t r = Check(step == "all" ? rtRegisterAllKernel(bin, &handles[slot])
                                              : rtDevBinaryRegister(bin, &handles[slot]));
      std::printf("%s %d -> %d handle %p\n", step.c_str(), slot, r, handles[slot]);
    } else if (step == "launch") {
      const int stub = Index(next());
      const char* stream = next();
      std::printf("launch %d %s -> %d kernel %s\n", stub, stream,
                  LaunchStub(&stubs[stub], Stream(stream)), StubKernel(stub).c_str());
    } else if (step == "launch-null") {
      const char* stream = next();
      std::printf("launch-null %s -> %d kernel %s\n", stream, LaunchStub(nullptr, Stream(stream)),
                  vorkel::standin::StubKernelName(nullptr).c_str());
    } else if (step == "hlaunch" || step == "hlaunch-null") {
      void* handle = step == "hlaunch" ? handles[Index(next())] : nullptr;
      const uint64_t key = std::strtoull(next(), nullptr, 10);
      const char* stream = next();
      const rtError_t r = Check(
          rtKernelLaunchWithHandleV2(handle, key, 1, nullptr, nullptr, Stream(stream), nullptr));
      std::printf("%s %s -> %d kernel %s\n", step.c_str(), stream, r,
                  vorkel::standin::HandleKernelName(handle, key).c_str());
    } else if (step == "sync") {
      const char* stream = next();
      std::printf("sync %s -> %d\n", stream, Check(rtStreamSynchronize(Stream(stream))));
    } else if (step == "devsync") {
      std::printf("devsync -> %d\n", Check(rtDeviceSynchronize()));
    } else if (step == "cross") {
      const std::string synced = next();
      const int stub = Index(next());
      const std::string other = next();
      const char* awaited = next();
      std::thread waiter([&] {
        const rtError_t r = synced == "device" ? Check(rtDeviceSynchronize())
                                               : Check(rtStreamSynchronize(Stream(synced.c_str())));
        std::printf("cross sync %s -> %d\n", synced.c_str(), r);
      });
      while (standin_waiting_syncs() == 0) {
        SleepUs(100);
      }
      if (other != "none") {
        std::printf("cross launch %d %s -> %d kernel %s\n", stub, other.c_str(),
                    LaunchStub(&stubs[stub], Stream(other.c_str())), StubKernel(stub).c_str());
        std::printf("cross sync %s -> %d\n", other.c_str(),
                    Check(rtStreamSynchronize(Stream(other.c_str()))));
      }
      std::printf("cross launch %d %s -> %d kernel %s\n", stub, awaited,
                  LaunchStub(&stubs[stub], Stream(awaited)), StubKernel(stub).c_str());
      waiter.join();
    } else if (step == "exit-syncing") {
      const unsigned long launches = Count(next());
      const int stub = Index(next());
      const rtStream_t stream = Stream(next());
      const std::string first_directory = next();
      const unsigned long delay_us = Count(next());
      std::atomic<bool> syncing{false};
      // Left running: exit() ends the process under it.
      std::thread([&, launches, stub, stream] {
        for (unsigned long n = 0; n < launches; ++n) {
          LaunchStub(&stubs[stub], stream);
        }
        syncing.store(true);
        Check(rtStreamSynchronize(stream));
      }).detach();
      while (!syncing.load()) {
        sched_yield();
      }
      // The collection has begun once its first kernel directory is there, however slow the
      // machine: the exit is timed from then.
      for (int polls = 0; polls < 200000 && access(first_directory.c_str(), F_OK) != 0; ++polls) {
        SleepUs(50);
      }
      SleepUs(static_cast<long>(delay_us));
      std::exit(0);
    } else if (step == "rename") {
      const char* from = next();
      const char* to = next();
      std::printf("rename -> %d\n", std::rename(from, to));
    } else if (step == "usr1") {
      std::printf("usr1\n");
      kill(getpid(), SIGUSR1);
      // The collector's relay collects and ends the process; a process without it has ended
      // already.
      SleepUs(10 * 1000 * 1000);
      std::printf("usr1 -> still running\n");
    } else if (step == "race") {
      const unsigned long launches = Count(next());
      const int stub = Index(next());
      Race(launches, stub, Stream(next()));
    } else if (step == "load") {
      const int threads = Index(next());
      const unsigned long launches = Count(next());
      const int streams = Index(next());
      const unsigned long every = Count(next());
      if (streams == 0) {
        Usage("load needs a stream");
      }
      Load(threads, launches, streams, every);
    } else {
      Usage("unknown step " + step);
    }
  }
  if (failures.load() != 0) {
    std::printf("%u runtime calls failed\n", failures.load());
    return 1;
  }
  return 0;
}
