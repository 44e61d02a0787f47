// A host program for the hardening tests: it plays the runtime calls given on its command line,
// like the scenario host, and adds what those tests need of a program's own life: threads that
// go on launching while the program ends, children made by fork(), and a working directory
// that changes. It links against the stand-in runtime; tests run it with the collector
// preloaded.
//
// Every runtime call is printed as the stand-in's call log writes it,
// "<function> 0x<argument>... -> <result>"; a forked child's lines begin with "child ".
//
// Commands (STUB and SLOT are small indices, STREAM a small index):
//   bin SLOT FILE          rtDevBinaryRegister, the handle kept in SLOT
//   func STUB NAME         rtFunctionRegister under the binary of slot 0
//   launch STUB STREAM     rtKernelLaunch
//   sync STREAM | devsync  rtStreamSynchronize | rtDeviceSynchronize
//   loop STUB STREAM       a detached thread launches STUB on STREAM and synchronises STREAM,
//                          over and over, until "stop" (or for as long as the process lives);
//                          while a child of "fork" runs, it begins no new launch
//   stop                   stops that thread and waits until it has stopped; prints how many
//                          launches it made
//   fork DIR STUB STREAM   fork(): the child changes to DIR, launches STUB on STREAM,
//                          synchronises STREAM and ends with exit(0); the parent prints
//                          "forked child PID", waits for it and prints "child exited with
//                          status N" (or "child ended by signal N")
//   fork-sync DIR STREAM   the same, but the child launches nothing: it only synchronises
//   fork-grandchild DIR STUB STREAM
//                          the same, but the child forks a grandchild that does the work and
//                          prints "forked grandchild PID", waits for it, and ends
//   spawn DIR STUB STREAM  the child of "fork", which after its synchronisation waits until
//                          "reap"; the parent prints "forked child PID" once the child has
//                          synchronised, and goes on
//   reap                   ends the child of "spawn" and waits for it, as "fork" does
//   fork-in-sync DIR STUB STREAM
//                          the same, made while the looping thread is inside its
//                          synchronisation; prints "fork inside a synchronisation: 1" when the
//                          fork came before that synchronisation returned, else 0
//   fork-in-held-sync DIR STUB STREAM
//                          the same, made while the looping thread's synchronisation is held
//                          inside the runtime by the holding layer (holding_runtime.cpp), which
//                          must be preloaded; released once the child has ended
//   chdir PATH | print TEXT | sleep MS
// The program returns from main after the last command, whatever still runs.
#include <dlfcn.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/runtime_types.h"
#include "tests/support/hosts.h"

namespace {

constexpr int kSlots = 64;
char stubs[kSlots];
void* handles[kSlots];
constexpr uint32_t kBlockDim = 0x20;

// What the looping thread shares with the main thread. Trivially destructible, since the
// thread may still run while the process ends.
std::atomic<bool> loop_stop{false};
// Set while a forked child runs: the looping thread finishes the synchronisation it is in and
// begins no other until the child has ended, so that a run makes a few launches per fork.
std::atomic<bool> loop_waits{false};
std::atomic<bool> loop_running{false};
std::atomic<uint64_t> loop_launches{0};
std::atomic<uint64_t> syncs_begun{0};
std::atomic<uint64_t> syncs_done{0};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "hardening_host: %s\n", why.c_str());
  std::exit(100);
}

// A slot or stub index: a decimal number below kSlots.
int Index(const char* text) {
  char* end = nullptr;
  const unsigned long index = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || index >= kSlots) {
    Usage(std::string("not an index: ") + text);
  }
  return static_cast<int>(index);
}

// One call line, "<prefix><function> 0x<arg>... -> <result>", written with one write() so that
// the lines of the threads and of a forked child never mix.
void Report(const char* prefix, const char* call, std::initializer_list<uint64_t> args,
            rtError_t result) {
  std::string line = std::string(prefix) + call;
  char item[32];
  for (uint64_t value : args) {
    std::snprintf(item, sizeof item, " 0x%" PRIx64, value);
    line += item;
  }
  std::snprintf(item, sizeof item, " -> %d\n", result);
  line += item;
  ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;
}

void Say(const std::string& text) {
  const std::string line = text + "\n";
  ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;
}

uint64_t A(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

rtError_t Launch(const char* prefix, int stub, rtStream_t stream) {
  const rtError_t r = rtKernelLaunch(&stubs[stub], kBlockDim, nullptr, 0, nullptr, stream);
  Report(prefix, "rtKernelLaunch", {A(&stubs[stub]), kBlockDim, 0, 0, 0, A(stream)}, r);
  return r;
}

rtError_t Sync(const char* prefix, rtStream_t stream) {
  const rtError_t r = rtStreamSynchronize(stream);
  Report(prefix, "rtStreamSynchronize", {A(stream)}, r);
  return r;
}

void SleepMs(unsigned long ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void Loop(int stub, rtStream_t stream) {
  while (!loop_stop.load()) {
    if (loop_waits.load()) {
      SleepMs(1);
      continue;
    }
    Launch("", stub, stream);
    loop_launches.fetch_add(1);
    syncs_begun.fetch_add(1);
    Sync("", stream);
    syncs_done.fetch_add(1);
  }
  loop_running.store(false);
}

// True in a child of "fork".
std::atomic<bool> forked_child{false};

// What a forked child does.
enum class ChildWork { kLaunch, kSyncOnly, kGrandchild };

// The status line of a child that `status` describes.
std::string Ended(int status) {
  return WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                           : "ended by signal " + std::to_string(WTERMSIG(status));
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The child of "fork": one launch (none for kSyncOnly) and one synchronisation, or a grandchild
// that makes them; then a normal end, which runs the library's unload in the child. With
// `ready`, it writes one byte there after its synchronisation and waits until the parent
// closes `hold`.
[[noreturn]] void Child(const std::string& dir, int stub, rtStream_t stream, ChildWork work,
                        int ready = -1, int hold = -1) {
  forked_child.store(true);
  // What the parent had buffered is the parent's to write.
  __fpurge(stdout);
  if (chdir(dir.c_str()) != 0) {
    _exit(101);
  }
  if (work == ChildWork::kGrandchild) {
    const pid_t pid = fork();
    if (pid < 0) {
      _exit(102);
    }
    if (pid == 0) {
      Child(".", stub, stream, ChildWork::kLaunch);
    }
    Say("forked grandchild " + std::to_string(pid));
    Say("grandchild " + Ended(WaitFor(pid)));
    std::exit(0);
  }
  if (work == ChildWork::kLaunch) {
    Launch("child ", stub, stream);
  }
  Sync("child ", stream);
  if (ready >= 0) {
    const char byte = 1;
    ssize_t ignored = write(ready, &byte, 1);
    (void)ignored;
    char none;
    while (read(hold, &none, 1) < 0 && errno == EINTR) {
    }
  }
  std::exit(0);
}

// The child of "spawn" while it waits, and the end of the pipe that holds it.
pid_t spawned = -1;
int spawned_hold = -1;

void Spawn(const std::string& dir, int stub, rtStream_t stream) {
  int ready[2];
  int hold[2];
  if (pipe(ready) != 0 || pipe(hold) != 0) {
    Usage(std::string("no pipe: ") + std::strerror(errno));
  }
  const pid_t pid = fork();
  if (pid < 0) {
    Usage(std::string("fork failed: ") + std::strerror(errno));
  }
  if (pid == 0) {
    close(ready[0]);
    close(hold[1]);
    Child(dir, stub, stream, ChildWork::kLaunch, ready[1], hold[0]);
  }
  close(ready[1]);
  close(hold[0]);
  char byte;
  while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  spawned = pid;
  spawned_hold = hold[1];
  Say("forked child " + std::to_string(pid));
}

void Reap() {
  if (spawned < 0) {
    Usage("reap needs a child of spawn");
  }
  close(spawned_hold);
  Say("child " + Ended(WaitFor(spawned)));
  spawned = -1;
}

// Where the looping thread is when "fork" forks.
enum class ForkAt { kAnyTime, kInSync, kInHeldSync };

// The holding layer's control `name`.
template <typename Function>
Function* HoldingControl(const char* name) {
  auto* function = reinterpret_cast<Function*>(dlsym(RTLD_DEFAULT, name));
  if (function == nullptr) {
    Usage(std::string("fork-in-held-sync needs the holding runtime preloaded: no ") + name);
  }
  return function;
}

void Fork(const std::string& dir, int stub, rtStream_t stream, ForkAt at,
          ChildWork work = ChildWork::kLaunch) {
  uint64_t done_before = 0;
  void (*release)() = nullptr;
  if (at == ForkAt::kInHeldSync) {
    HoldingControl<void()>("vorkel_holding_runtime_hold")();
    auto* held = HoldingControl<int()>("vorkel_holding_runtime_held");
    release = HoldingControl<void()>("vorkel_holding_runtime_release");
    while (held() == 0) {
      if (!loop_running.load()) {
        Usage("fork-in-held-sync needs a looping thread");
      }
      SleepMs(1);
    }
  }
  const bool in_sync = at == ForkAt::kInSync;
  if (in_sync) {
    // Inside: the thread has begun one more synchronisation than it finished.
    for (;;) {
      done_before = syncs_done.load();
      if (syncs_begun.load() == done_before + 1) {
        break;
      }
      if (!loop_running.load()) {
        Usage("fork-in-sync needs a looping thread");
      }
      sched_yield();
    }
  }
  const pid_t pid = fork();
  if (pid < 0) {
    Usage(std::string("fork failed: ") + std::strerror(errno));
  }
  if (pid == 0) {
    Child(dir, stub, stream, work);
  }
  loop_waits.store(true);
  if (in_sync) {
    Say(std::string("fork inside a synchronisation: ") +
        (syncs_done.load() == done_before ? "1" : "0"));
  }
  Say("forked child " + std::to_string(pid));
  const int status = WaitFor(pid);
  loop_waits.store(false);
  if (release != nullptr) {
    release();
  }
  Say("child " + Ended(status));
}

const rtDevBinary_t* Load(const char* path) {
  const rtDevBinary_t* binary = vorkel::test::LoadDeviceBinary(path);
  if (binary == nullptr || binary->length == 0) {
    Usage(std::string("cannot read ") + path);
  }
  return binary;
}

}  // namespace

// Asked by LeakSanitizer, in a build with it, before its check at the end of the process. A
// child of fork() holds memory that only the parent's other threads refer to (from their
// stacks, inside the runtime and the collector); those threads do not exist in the child, so
// the check would report that memory as leaked. The collector's leaks are the parent's check
// to find.
extern "C" int __lsan_is_turned_off() {
  return forked_child.load() ? 1 : 0;
}

int main(int argc, char** argv) {
  // The commands and their operands, word by word.
  char** const end = argv + argc;
  char** word = argv + 1;
  auto next = [&]() -> const char* {
    if (word == end) {
      Usage("missing operand");
    }
    return *word++;
  };
  auto stream = [&] { return vorkel::test::StreamHandle(Index(next())); };
  while (word != end) {
    const std::string command = next();
    if (command == "bin") {
      void** handle = &handles[Index(next())];
      const rtDevBinary_t* bin = Load(next());
      Report("", "rtDevBinaryRegister", {A(bin), A(handle)}, rtDevBinaryRegister(bin, handle));
    } else if (command == "func") {
      const void* stub = &stubs[Index(next())];
      const char* name = next();
      Report("", "rtFunctionRegister", {A(handles[0]), A(stub), A(name), 0, 0},
             rtFunctionRegister(handles[0], stub, name, nullptr, 0));
    } else if (command == "launch") {
      const int stub = Index(next());
      Launch("", stub, stream());
    } else if (command == "sync") {
      Sync("", stream());
    } else if (command == "devsync") {
      Report("", "rtDeviceSynchronize", {}, rtDeviceSynchronize());
    } else if (command == "loop") {
      const int stub = Index(next());
      const rtStream_t s = stream();
      loop_stop.store(false);
      loop_running.store(true);
      std::thread(Loop, stub, s).detach();
    } else if (command == "stop") {
      loop_stop.store(true);
      while (loop_running.load()) {
        SleepMs(1);
      }
      Say("loop stopped after " + std::to_string(loop_launches.load()) + " launches");
    } else if (command == "fork" || command == "fork-in-sync" || command == "fork-in-held-sync") {
      const std::string dir = next();
      const int stub = Index(next());
      const ForkAt at = command == "fork"           ? ForkAt::kAnyTime
                        : command == "fork-in-sync" ? ForkAt::kInSync
                                                    : ForkAt::kInHeldSync;
      Fork(dir, stub, stream(), at);
    } else if (command == "fork-sync") {
      const std::string dir = next();
      Fork(dir, 0, stream(), ForkAt::kAnyTime, ChildWork::kSyncOnly);
    } else if (command == "fork-grandchild") {
      const std::string dir = next();
      const int stub = Index(next());
      Fork(dir, stub, stream(), ForkAt::kAnyTime, ChildWork::kGrandchild);
    } else if (command == "spawn") {
      const std::string dir = next();
      const int stub = Index(next());
      Spawn(dir, stub, stream());
    } else if (command == "reap") {
      Reap();
    } else if (command == "chdir") {
      const char* path = next();
      if (chdir(path) != 0) {
        Usage(std::string("cannot change to ") + path + ": " + std::strerror(errno));
      }
      Say(std::string("chdir ") + path);
    } else if (command == "print") {
      Say(next());
    } else if (command == "sleep") {
      SleepMs(std::strtoul(next(), nullptr, 10));
    } else {
      Usage("unknown command " + command);
    }
  }
  return 0;
}
