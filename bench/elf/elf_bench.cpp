// The reader on the largest object file the system ships, through its exported ProcessObject and
// through the core as the kernel registry calls it, against binutils listing the same file's
// symbols (`readelf -s`, the whole process from spawn to exit). Both are timed by the
// wall clock, since readelf's work happens in another process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "elf/elf.h"
#include "elf/elf_reader.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Gives an empty path when no .o file larger than zero bytes turns up. A root that cannot be
// opened, or an error while advancing, ends that root's walk and the next root is tried. Where two
// roots lead to the same folder, the strict size comparison keeps the path found first.
fs::path LargestObject() {
  fs::path largest;
  uintmax_t largest_size = 0;
  for (const char* root : {"/usr/lib", "/usr/lib64", "/lib", "/lib64", "/usr/local/lib"}) {
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->path().extension() != ".o" || !it->is_regular_file(error)) {
        continue;
      }
      const uintmax_t size = it->file_size(error);
      // On failure file_size returns the largest uintmax_t, so without the error test a file that
      // cannot be sized would win.
      if (!error && size > largest_size) {
        largest_size = size;
        largest = it->path();
      }
      // The loop condition tests the same variable, so a failed file_size must not be taken for a
      // failed walk.
      error.clear();
    }
  }
  return largest;
}

void ProcessObject(benchmark::State& state, std::string image) {
  size_t kernels = 0;
  for (auto _ : state) {
    // Both arrays that come back, the section headers and the entries, belong to the caller;
    // freeing them is part of the timed work.
    vorkel::elf::rtElfData elf_data{};
    elf_data.size = image.size();
    vorkel::elf::KernelEntry* entries = vorkel::elf::ProcessObject(image.data(), &elf_data);
    benchmark::DoNotOptimize(entries);
    kernels = elf_data.kernel_num;
    delete[] elf_data.section_headers;
    delete[] entries;
  }
  state.counters["kernels"] = static_cast<double>(kernels);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}

// The core as the kernel registry calls it: the names only, read in place.
void ReadKernelNames(benchmark::State& state, std::string image) {
  size_t kernels = 0;
  for (auto _ : state) {
    const vorkel::elf::KernelNames names = vorkel::elf::ReadKernelNames(image);
    benchmark::DoNotOptimize(names.names.data());
    kernels = names.names.size();
  }
  state.counters["kernels"] = static_cast<double>(kernels);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}

// Takes the path by value because argv needs writable characters. It sets no byte count, so only
// its time compares with the two readers.
void Readelf(benchmark::State& state, std::string path) {
  char program[] = "readelf";
  char option[] = "-s";
  std::vector<char*> argv = {program, option, path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t child = 0;
    if (posix_spawnp(&child, program, &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("readelf cannot be started");
      break;
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A spawn can report success although the program could not be executed; the child then exits
    // with 127 and is caught here.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("readelf failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const fs::path object = LargestObject();
  if (object.empty()) {
    std::fprintf(stderr, "no object file found in the library folders\n");
    return 1;
  }
  std::ifstream in(object, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::printf("largest object: %s (%zu bytes)\n", object.c_str(), bytes.str().size());
  // Registered at run time because the image and the path are known only after the search. The
  // file is already in memory by then, so the readers' figures contain no disk read.
  benchmark::RegisterBenchmark("ProcessObject", ProcessObject, bytes.str())->UseRealTime();
  benchmark::RegisterBenchmark("ReadKernelNames", ReadKernelNames, bytes.str())->UseRealTime();
  benchmark::RegisterBenchmark("readelf_s", Readelf, object.string())->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
