// A host program for tests: it plays a scenario of runtime calls given on its command line,
// in order, and prints each call with its arguments and result on standard output. It links
// against the stand-in runtime; tests run it with the collector preloaded.
//
// Commands (STREAM is a small index, or "null"; STUB and SLOT are small indices):
//   bin SLOT FILE | bin-null SLOT | bin-nullhandle FILE     rtDevBinaryRegister
//   all SLOT FILE | all-null SLOT | all-nullhandle FILE     rtRegisterAllKernel
//   func STUB NAME | func-null NAME | func-nullname STUB    rtFunctionRegister
//   launch STUB STREAM | launch-null STREAM                  rtKernelLaunch
//   flaunch STUB STREAM                                      rtKernelLaunchWithFlagV2
//   hlaunch SLOT KEY STREAM | hlaunch-null KEY STREAM        rtKernelLaunchWithHandleV2
//   sync STREAM | tsync STREAM TIMEOUT | devsync             synchronisations
//   result FUNCTION NTH VALUE    make the NTH next call of FUNCTION return VALUE (0: every)
//   raise SIGNAL                 send SIGNAL (USR1, TERM, ...) to this process
//   sleep MS | print TEXT | exit CODE
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/runtime_types.h"
#include "standin/standin_control.h"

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

struct Binary {
  std::vector<char> bytes;
  rtDevBinary_t descriptor{};
};
std::vector<Binary*> binaries;  // kept for the life of the process, as a runtime expects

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
  // Ascending indices give ascending handle values.
  return reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(0x5000 + 0x100 * Index(text)));
}

const rtDevBinary_t* Load(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Usage(std::string("cannot read ") + path);
  }
  auto* binary = new Binary;
  binary->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  binary->descriptor.magic = 0x43554245;
  binary->descriptor.data = binary->bytes.data();
  binary->descriptor.length = binary->bytes.size();
  binaries.push_back(binary);
  return &binary->descriptor;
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

void Report(const char* call, const std::string& args, rtError_t result) {
  std::printf("%s(%s) -> %d\n", call, args.c_str(), result);
}

std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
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
    if (command == "bin" || command == "all") {
      const int slot = Index(next());
      const rtDevBinary_t* bin = Load(next());
      const rtError_t r = command == "bin" ? rtDevBinaryRegister(bin, &handles[slot])
                                           : rtRegisterAllKernel(bin, &handles[slot]);
      Report(command == "bin" ? "rtDevBinaryRegister" : "rtRegisterAllKernel",
             "slot " + std::to_string(slot) + " handle " + Hex(handles[slot]), r);
    } else if (command == "bin-null" || command == "all-null") {
      const int slot = Index(next());
      const rtError_t r = command == "bin-null" ? rtDevBinaryRegister(nullptr, &handles[slot])
                                                : rtRegisterAllKernel(nullptr, &handles[slot]);
      Report(command.c_str(), "slot " + std::to_string(slot), r);
    } else if (command == "bin-nullhandle" || command == "all-nullhandle") {
      const rtDevBinary_t* bin = Load(next());
      const rtError_t r = command == "bin-nullhandle" ? rtDevBinaryRegister(bin, nullptr)
                                                      : rtRegisterAllKernel(bin, nullptr);
      Report(command.c_str(), "", r);
    } else if (command == "func") {
      const int stub = Index(next());
      const char* name = next();
      Report("rtFunctionRegister", std::to_string(stub) + " " + name,
             rtFunctionRegister(handles[0], &stubs[stub], name, kInfo, kMode));
    } else if (command == "func-null") {
      const char* name = next();
      Report("rtFunctionRegister", std::string("null ") + name,
             rtFunctionRegister(handles[0], nullptr, name, kInfo, kMode));
    } else if (command == "func-nullname") {
      const int stub = Index(next());
      Report("rtFunctionRegister", std::to_string(stub) + " null",
             rtFunctionRegister(handles[0], &stubs[stub], nullptr, kInfo, kMode));
    } else if (command == "launch" || command == "flaunch") {
      const int stub = Index(next());
      const char* stream_text = next();
      const rtStream_t stream = Stream(stream_text);
      const rtError_t r =
          command == "launch"
              ? rtKernelLaunch(&stubs[stub], kBlockDim, kArgs, kArgsSize, kSmDesc, stream)
              : rtKernelLaunchWithFlagV2(&stubs[stub], kBlockDim, kArgsEx, kSmDesc, stream, kFlags,
                                         kTaskCfg);
      Report(command == "launch" ? "rtKernelLaunch" : "rtKernelLaunchWithFlagV2",
             std::to_string(stub) + " " + stream_text, r);
    } else if (command == "launch-null") {
      const char* stream_text = next();
      Report("rtKernelLaunch", std::string("null ") + stream_text,
             rtKernelLaunch(nullptr, kBlockDim, kArgs, kArgsSize, kSmDesc, Stream(stream_text)));
    } else if (command == "hlaunch" || command == "hlaunch-null") {
      void* handle = command == "hlaunch" ? handles[Index(next())] : nullptr;
      const uint64_t key = std::strtoull(next(), nullptr, 0);
      const char* stream_text = next();
      Report("rtKernelLaunchWithHandleV2",
             Hex(handle) + " " + std::to_string(key) + " " + stream_text,
             rtKernelLaunchWithHandleV2(handle, key, kBlockDim, kArgsEx, kSmDesc,
                                        Stream(stream_text), kTaskCfg));
    } else if (command == "sync") {
      const char* stream_text = next();
      Report("rtStreamSynchronize", stream_text, rtStreamSynchronize(Stream(stream_text)));
    } else if (command == "tsync") {
      const char* stream_text = next();
      const auto timeout = static_cast<int32_t>(std::strtol(next(), nullptr, 0));
      Report("rtStreamSynchronizeWithTimeout",
             std::string(stream_text) + " " + std::to_string(timeout),
             rtStreamSynchronizeWithTimeout(Stream(stream_text), timeout));
    } else if (command == "devsync") {
      Report("rtDeviceSynchronize", "", rtDeviceSynchronize());
    } else if (command == "result") {
      const char* function = next();
      const auto nth = static_cast<unsigned>(std::strtoul(next(), nullptr, 10));
      standin_set_result(function, nth, static_cast<rtError_t>(std::strtol(next(), nullptr, 10)));
    } else if (command == "raise") {
      kill(getpid(), Signal(next()));
      // A signal the process survives lets the scenario go on; wait long enough for a
      // relayed request to end the process first.
      usleep(100 * 1000);
    } else if (command == "sleep") {
      usleep(static_cast<useconds_t>(std::strtoul(next(), nullptr, 10)) * 1000u);
    } else if (command == "print") {
      std::printf("%s\n", next());
    } else if (command == "exit") {
      std::exit(std::atoi(next()));
    } else {
      Usage("unknown command " + command);
    }
  }
  for (Binary* binary : binaries) {
    delete binary;
  }
  return 0;
}
