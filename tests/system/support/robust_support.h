// Helpers of the robustness tests: the traces that the stand-in simulator writes, the call
// lines that the hosts print, the kernel directories that the collector makes, and the
// figures the tests print.
#ifndef VORKEL_TESTS_SYSTEM_SUPPORT_ROBUST_SUPPORT_H_
#define VORKEL_TESTS_SYSTEM_SUPPORT_ROBUST_SUPPORT_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/hosts.h"

namespace vorkel::robust {

// True in a build with sanitizers, where every child runs several times slower.
constexpr bool kSanitized = VORKEL_TEST_SANITIZED != 0;

// The stand-in's sequence number of the launch whose trace `content` begins with, or -1 when
// it does not begin with a trace of `kernel`.
long long TraceSequence(const std::string& content, const std::string& kernel);

// True for the collector's WARNING messages that name kernels whose sections may not be their
// own, because calls overlapped so that the simulator's order could not be told.
bool IsUnsureAttributionWarning(const std::string& message);

// The sections of a log's or a kernel log file's content, as the collector cuts them: lines up
// to and including each line that holds the marker, and what follows the last one as a section
// of its own. Byte for byte: the sections put together are `log` again (a tail without a line
// feed stays without one).
std::vector<std::string> SplitSections(const std::string& log);

// The lines of `text` that report runtime calls, "rt<function> 0x<argument>... -> <result>",
// in order: what a host printed, or the stand-in's call log.
std::vector<std::string> CallLines(const std::string& text);

// The lines of `err` in which a sanitizer reported a fault.
std::vector<std::string> SanitizerReports(const std::string& err);

// A kernel directory of the data directory: its unique name split into the kernel name and
// the launch number after the last "_".
struct KernelDirectory {
  std::string kernel;
  uint32_t number = 0;
  std::filesystem::path path;
};

// Every directory directly in `data_dir` whose name ends in "_" and digits, by name.
std::map<std::string, KernelDirectory> KernelDirectories(const std::filesystem::path& data_dir);

// The regular files directly in `data_dir` named "object_" + digits + ".o".
std::vector<std::filesystem::path> DumpFiles(const std::filesystem::path& data_dir);

// Prints one line of figures, so that a reader of the test's output sees what was held.
void Figures(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A compiled stream object of the stress host, by stream index.
std::string StreamObject(int stream);
std::string StreamObjectDir();

}  // namespace vorkel::robust

#endif  // VORKEL_TESTS_SYSTEM_SUPPORT_ROBUST_SUPPORT_H_
