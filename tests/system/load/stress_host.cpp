// A host program that puts the collector under load: many threads register device binaries
// and kernels, launch on streams and synchronise streams and the device at the same time,
// against the stand-in runtime with its simulator in "sync" mode. Tests run it with the
// collector preloaded.
//
//   vorkel_stress_host exact STREAMS REGISTRARS ROUNDS OBJECT_DIR
//   vorkel_stress_host signal STREAMS REGISTRARS OBJECT_DIR
//
// Stream s is owned by one thread, which launches on it and synchronises it, in its program
// order; stream 0 is the null stream, stream s > 0 has the handle 0x5000 + 0x100 * s, so that
// ascending indices are ascending handles. OBJECT_DIR holds "stream_<s>.o", whose kernels are
// named s<s>h_1, s<s>h_2 and s<s>h_3 (tiling keys 1 to 3). Every round of a stream thread
// registers a new stub named s<s>_l<round> and launches it; every fifth round also registers
// the stream's binary as a whole and launches one of its kernels by handle and tiling key.
// Registrar threads register stubs that are never launched and dump binaries meanwhile.
//
// "exact" plays a fixed number of rounds in a way whose outcome the test can predict
// exactly (see Gate below), then prints each stream's launches in launch order as
//   L <stream> <collector's kernel name> <stand-in's kernel name> <t|p>
// where t means the launch's kernel directory must hold its own trace and p that no
// synchronisation the host saw succeed collected it, and a line of figures "F name=value...".
// Any runtime result other than 0 is printed as "E <call> <result>" and makes the exit status 1.
//
// "signal" runs without any such order until the process is ended, by SIGUSR1 from outside:
// it prints "ready" once every stream thread has launched, "L <kernel name>" after each
// accepted launch by stub, and "sync <s>"/"synced <s>" and "devsync"/"devsynced" around
// every synchronisation.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/runtime_types.h"
#include "tests/support/hosts.h"

namespace {

// Rounds of a stream thread in "signal" mode: far more than a run lasts.
constexpr int kSignalRounds = 200000;
// Registrations of a registrar thread in "signal" mode: each one dumps a file.
constexpr int kSignalRegistrations = 300;

rtStream_t StreamHandle(int s) {
  return vorkel::test::StreamHandle(s == 0 ? -1 : s);
}

std::atomic<unsigned long> calls{0};
std::atomic<unsigned long> failures{0};
std::atomic<unsigned long> binaries{0};

rtError_t Checked(const char* call, rtError_t result) {
  calls.fetch_add(1, std::memory_order_relaxed);
  if (result != RT_ERROR_NONE) {
    failures.fetch_add(1, std::memory_order_relaxed);
    std::printf("E %s %d\n", call, result);
  }
  return result;
}

void RegisterBinary(const rtDevBinary_t* binary, bool whole, void** handle) {
  const rtError_t result =
      whole ? rtRegisterAllKernel(binary, handle) : rtDevBinaryRegister(binary, handle);
  if (Checked(whole ? "rtRegisterAllKernel" : "rtDevBinaryRegister", result) == RT_ERROR_NONE) {
    binaries.fetch_add(1, std::memory_order_relaxed);
  }
}

// Launches take the gate shared and a device synchronisation takes it alone, so that no
// launch is between the runtime and the collector's record while the device is synchronised:
// the stand-in's device synchronisation writes the traces of every stream that it accepted a
// launch on, and a launch that the collector had not recorded yet would leave a trace without
// its kernel in the collection's list. Writers go first, or the launching threads would keep
// a device synchronisation waiting.
class Gate {
 public:
  Gate() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~Gate() { pthread_rwlock_destroy(&lock_); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

struct SharedHold {
  explicit SharedHold(Gate& gate) : gate_(gate) { gate_.lock_shared(); }
  ~SharedHold() { gate_.unlock_shared(); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;
  Gate& gate_;
};

struct LaunchEntry {
  std::string collector_name;
  std::string standin_name;
  char expect = 'p';  // 'p' not collected yet, 't' its own trace
};

struct Stream {
  int index = 0;
  rtStream_t handle = nullptr;
  const rtDevBinary_t* binary = nullptr;
  std::vector<char> stubs;
  std::vector<std::string> stub_names;
  // Written by the owning thread with the gate held shared, and by a device synchronisation
  // with the gate held alone.
  std::vector<LaunchEntry> launches;
  size_t collected = 0;  // launches before this index have been collected
  unsigned long syncs = 0;
};

std::string StubName(const Stream& stream, int round) {
  return "s" + std::to_string(stream.index) + "_l" + std::to_string(round);
}

void RegisterStub(const Stream& stream, int round, const std::string& name) {
  Checked("rtFunctionRegister",
          rtFunctionRegister(nullptr, &stream.stubs[round], name.c_str(), nullptr, 0));
}

// Launches the stub of `round`: by rtKernelLaunch in even rounds, by rtKernelLaunchWithFlagV2
// in odd ones.
rtError_t LaunchStub(const Stream& stream, int round) {
  const void* stub = &stream.stubs[round];
  return round % 2 == 0 ? Checked("rtKernelLaunch",
                                  rtKernelLaunch(stub, 1, nullptr, 0, nullptr, stream.handle))
                        : Checked("rtKernelLaunchWithFlagV2",
                                  rtKernelLaunchWithFlagV2(stub, 1, nullptr, nullptr, stream.handle,
                                                           0, nullptr));
}

struct Figures {
  std::atomic<unsigned long> by_stub{0};
  std::atomic<unsigned long> by_handle{0};
  std::atomic<unsigned long> stream_syncs{0};
  std::atomic<unsigned long> device_syncs{0};
};

class Exact {
 public:
  Exact(std::vector<Stream>& streams, int rounds) : streams_(streams), rounds_(rounds) {}

  const Figures& figures() const { return figures_; }

  void RunStream(Stream& stream) {
    for (int round = 0; round < rounds_; ++round) {
      stream.stub_names[round] = StubName(stream, round);
      RegisterStub(stream, round, stream.stub_names[round]);
      LaunchByStub(stream, round);
      if (round % 5 == 2) {
        void* handle = nullptr;
        RegisterBinary(stream.binary, true, &handle);
        LaunchByHandle(stream, handle, 1 + (round / 5) % 3);
      }
      if (round % 7 == 3) {
        void* handle = nullptr;
        RegisterBinary(stream.binary, false, &handle);
      }
      if (round % 8 == 7) {
        SynchroniseStream(stream);
      }
      if (stream.index % 4 == 0 && round % 40 == 20 + stream.index % 16) {
        SynchroniseDevice();
      }
    }
    SynchroniseStream(stream);
  }

 private:
  void LaunchByStub(Stream& stream, int round) {
    SharedHold hold(gate_);
    if (LaunchStub(stream, round) == RT_ERROR_NONE) {
      stream.launches.push_back({stream.stub_names[round], stream.stub_names[round]});
      figures_.by_stub.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void LaunchByHandle(Stream& stream, void* handle, uint64_t key) {
    SharedHold hold(gate_);
    const rtError_t result = Checked(
        "rtKernelLaunchWithHandleV2",
        rtKernelLaunchWithHandleV2(handle, key, 1, nullptr, nullptr, stream.handle, nullptr));
    if (result == RT_ERROR_NONE) {
      stream.launches.push_back({"s" + std::to_string(stream.index) + "h_" + std::to_string(key),
                                 vorkel::standin::HandleKernelName(handle, key)});
      figures_.by_handle.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Stream synchronisations exclude each other (the simulator's log files are shared by all
  // streams: a collection assigns their sections to the one stream it collects, so another
  // stream's traces must not be written into them meanwhile) and device synchronisations.
  void SynchroniseStream(Stream& stream) {
    SharedHold hold(gate_);
    std::lock_guard<std::mutex> serial(sync_mutex_);
    const rtError_t result =
        stream.syncs++ % 2 == 0 ? Checked("rtStreamSynchronize", rtStreamSynchronize(stream.handle))
                                : Checked("rtStreamSynchronizeWithTimeout",
                                          rtStreamSynchronizeWithTimeout(stream.handle, 1000));
    if (result == RT_ERROR_NONE) {
      for (size_t i = stream.collected; i < stream.launches.size(); ++i) {
        stream.launches[i].expect = 't';
      }
      stream.collected = stream.launches.size();
    }
    figures_.stream_syncs.fetch_add(1, std::memory_order_relaxed);
  }

  // The stand-in writes the traces of every stream with launches in ascending handle order,
  // and the collector hands those streams over in the same order, as one collection: every
  // kernel receives its own trace.
  void SynchroniseDevice() {
    std::lock_guard<Gate> alone(gate_);
    if (Checked("rtDeviceSynchronize", rtDeviceSynchronize()) == RT_ERROR_NONE) {
      for (Stream& stream : streams_) {
        for (size_t i = stream.collected; i < stream.launches.size(); ++i) {
          stream.launches[i].expect = 't';
        }
        stream.collected = stream.launches.size();
      }
    }
    figures_.device_syncs.fetch_add(1, std::memory_order_relaxed);
  }

  std::vector<Stream>& streams_;
  const int rounds_;
  Gate gate_;
  std::mutex sync_mutex_;
  Figures figures_;
};

// Registers stubs that are never launched and binaries of every stream, while the streams
// launch and synchronise.
void RunRegistrar(int index, std::vector<char>& stubs,
                  const std::vector<const rtDevBinary_t*>& objects, int registrations) {
  for (int i = 0; i < registrations; ++i) {
    const std::string name = "r" + std::to_string(index) + "_" + std::to_string(i);
    Checked("rtFunctionRegister", rtFunctionRegister(nullptr, &stubs[i], name.c_str(), nullptr, 0));
    void* handle = nullptr;
    RegisterBinary(objects[static_cast<size_t>(index + i) % objects.size()], i % 2 == 0, &handle);
  }
}

// "signal" mode: as many rounds as the run lasts, in no order between the threads.
void RunStreamFree(Stream& stream, std::atomic<int>& started) {
  for (int round = 0; round < kSignalRounds; ++round) {
    const std::string name = StubName(stream, round);
    RegisterStub(stream, round, name);
    if (LaunchStub(stream, round) == RT_ERROR_NONE) {
      std::printf("L %s\n", name.c_str());
    }
    if (round == 0) {
      started.fetch_add(1);
    }
    if (round % 5 == 2) {
      void* handle = nullptr;
      RegisterBinary(stream.binary, true, &handle);
      Checked("rtKernelLaunchWithHandleV2",
              rtKernelLaunchWithHandleV2(handle, 1 + round % 3, 1, nullptr, nullptr, stream.handle,
                                         nullptr));
    }
    if (round % 8 == 7) {
      std::printf("sync %d\n", stream.index);
      Checked("rtStreamSynchronize", rtStreamSynchronize(stream.handle));
      std::printf("synced %d\n", stream.index);
    }
  }
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: vorkel_stress_host exact STREAMS REGISTRARS ROUNDS OBJECT_DIR\n"
               "       vorkel_stress_host signal STREAMS REGISTRARS OBJECT_DIR\n");
  std::exit(100);
}

int Positive(const char* text) {
  const int value = std::atoi(text);
  if (value <= 0) {
    Usage();
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    Usage();
  }
  const std::string mode = argv[1];
  const bool exact = mode == "exact";
  if ((!exact && mode != "signal") || argc != (exact ? 6 : 5)) {
    Usage();
  }
  const int stream_count = Positive(argv[2]);
  const int registrar_count = std::atoi(argv[3]);
  const int rounds = exact ? Positive(argv[4]) : kSignalRounds;
  const std::string object_dir = argv[exact ? 5 : 4];

  std::vector<const rtDevBinary_t*> objects;
  for (int s = 0; s < stream_count; ++s) {
    const std::string path = object_dir + "/stream_" + std::to_string(s) + ".o";
    const rtDevBinary_t* binary = vorkel::test::LoadDeviceBinary(path.c_str());
    if (binary == nullptr || binary->length == 0) {
      std::fprintf(stderr, "vorkel_stress_host: cannot read %s\n", path.c_str());
      return 100;
    }
    objects.push_back(binary);
  }
  std::vector<Stream> streams(static_cast<size_t>(stream_count));
  for (int s = 0; s < stream_count; ++s) {
    Stream& stream = streams[static_cast<size_t>(s)];
    stream.index = s;
    stream.handle = StreamHandle(s);
    stream.binary = objects[static_cast<size_t>(s)];
    stream.stubs.resize(static_cast<size_t>(rounds));
    if (exact) {
      stream.stub_names.resize(static_cast<size_t>(rounds));
    }
  }
  const int registrations = exact ? rounds : kSignalRegistrations;
  std::vector<std::vector<char>> registrar_stubs(static_cast<size_t>(registrar_count),
                                                 std::vector<char>(registrations));

  // Every thread starts its work at once.
  std::atomic<int> waiting{stream_count + registrar_count};
  auto start_together = [&waiting] {
    waiting.fetch_sub(1);
    while (waiting.load() > 0) {
      sched_yield();
    }
  };
  std::vector<std::thread> threads;
  for (int j = 0; j < registrar_count; ++j) {
    threads.emplace_back([&, j] {
      start_together();
      RunRegistrar(j, registrar_stubs[static_cast<size_t>(j)], objects, registrations);
    });
  }

  if (!exact) {
    std::atomic<int> started{0};
    for (Stream& stream : streams) {
      threads.emplace_back([&] {
        start_together();
        RunStreamFree(stream, started);
      });
    }
    while (started.load() < stream_count) {
      usleep(1000);
    }
    std::thread device([] {
      for (;;) {
        std::printf("devsync\n");
        Checked("rtDeviceSynchronize", rtDeviceSynchronize());
        std::printf("devsynced\n");
        usleep(500);
      }
    });
    std::printf("ready\n");
    // SIGUSR1 ends the process; the threads never finish before it does.
    device.join();
    return 1;
  }

  Exact run(streams, rounds);
  for (Stream& stream : streams) {
    threads.emplace_back([&] {
      start_together();
      run.RunStream(stream);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  unsigned long launches = 0;
  for (const Stream& stream : streams) {
    for (const LaunchEntry& launch : stream.launches) {
      std::printf("L %d %s %s %c\n", stream.index, launch.collector_name.c_str(),
                  launch.standin_name.c_str(), launch.expect);
      ++launches;
    }
  }
  std::printf(
      "F streams=%d registrars=%d rounds=%d launches=%lu by_stub=%lu by_handle=%lu "
      "stream_syncs=%lu device_syncs=%lu binaries=%lu calls=%lu failures=%lu\n",
      stream_count, registrar_count, rounds, launches, run.figures().by_stub.load(),
      run.figures().by_handle.load(), run.figures().stream_syncs.load(),
      run.figures().device_syncs.load(), binaries.load(), calls.load(), failures.load());
  return failures.load() == 0 ? 0 : 1;
}
