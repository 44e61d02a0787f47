/*
 * Plain text and directory parsing that turns what a run left behind into values a test can
 * compare. The string functions take whole texts and keep no state between calls, so they can be
 * used in any order. The two directory scans share the name rules of the data layout, and a
 * directory that cannot be opened gives them an empty result instead of an exception. Figures
 * writes straight to standard output.
 */
#include "tests/system/support/robust_support.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "contract/data_layout.h"

namespace fs = std::filesystem;
namespace layout = vorkel::layout;

namespace vorkel::robust {

bool IsUnsureAttributionWarning(const std::string& message) {
  for (const char* fragment : {"launched while their stream was being synchronised",
                               "Synchronisations were inside the runtime at the same time",
                               "launched on one stream by several threads at the same time",
                               "handed out after kernels whose sections may not be their own",
                               "section order was never found from the logs"}) {
    if (message.find(fragment) != std::string::npos) {
      return true;
    }
  }
  return false;
}

long long TraceSequence(const std::string& content, const std::string& kernel) {
  const std::string prefix = kernel + " launch ";
  // The prefix includes " launch ", so kernel "matmul" does not match a trace that begins with
  // "matmul_f32 launch 3".
  if (content.compare(0, prefix.size(), prefix) != 0) {
    return -1;
  }
  size_t end = prefix.size();
  while (end < content.size() && content[end] >= '0' && content[end] <= '9') {
    ++end;
  }
  // Eighteen digits always fit in a long long, so std::stoll below cannot throw for range. For
  // "softmax launch 42" the prefix takes 15 characters, end stops at 17 and the result is 42.
  if (end == prefix.size() || end - prefix.size() > 18) {
    return -1;
  }
  return std::stoll(content.substr(prefix.size(), end - prefix.size()));
}

std::vector<std::string> SplitSections(const std::string& log) {
  std::vector<std::string> sections;
  std::string section;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // The end lies one past the line feed, or at the end of the log when the last line has none,
    // so start advances on every pass.
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string line = log.substr(start, end - start);
    section += line;
    if (line.find(layout::kMarker) != std::string::npos) {
      sections.push_back(std::move(section));
      // A moved-from string has an unspecified value; clearing it makes the next section start
      // empty.
      section.clear();
    }
    start = end;
  }
  if (!section.empty()) {
    sections.push_back(std::move(section));
  }
  return sections;
}

std::vector<std::string> CallLines(const std::string& text) {
  std::vector<std::string> calls;
  for (const std::string& line : vorkel::test::SplitLines(text)) {
    // Searching backwards from position 0 can match only at the start of the line.
    if (line.rfind("rt", 0) == 0 && line.find(" -> ") != std::string::npos) {
      calls.push_back(line);
    }
  }
  return calls;
}

std::vector<std::string> SanitizerReports(const std::string& err) {
  static const char* const kMarks[] = {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer",
                                       "runtime error:"};
  std::vector<std::string> reports;
  for (const std::string& line : vorkel::test::SplitLines(err)) {
    for (const char* mark : kMarks) {
      if (line.find(mark) != std::string::npos) {
        reports.push_back(line);
        // A line holding several marks is reported once.
        break;
      }
    }
  }
  return reports;
}

std::map<std::string, KernelDirectory> KernelDirectories(const fs::path& data_dir) {
  std::map<std::string, KernelDirectory> directories;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(data_dir, ec)) {
    const std::string name = entry.path().filename().string();
    KernelDirectory directory;
    uint64_t number = 0;
    // The range check comes before the cast to uint32_t, which would otherwise wrap a larger
    // number to a wrong launch.
    if (!entry.is_directory() || !layout::ParseUniqueName(name, &directory.kernel, &number) ||
        number > UINT32_MAX) {
      continue;
    }
    directory.number = static_cast<uint32_t>(number);
    directory.path = entry.path();
    directories.emplace(name, std::move(directory));
  }
  return directories;
}

// The paths come in the directory iterator's order, which is unspecified.
std::vector<fs::path> DumpFiles(const fs::path& data_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(data_dir, ec)) {
    if (entry.is_regular_file() && layout::IsBinaryFileName(entry.path().filename().string())) {
      files.push_back(entry.path());
    }
  }
  return files;
}

void Figures(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Text beyond 1023 characters is cut off, never written past the buffer.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::printf("[ figures  ] %s\n", text);
  std::fflush(stdout);
}

std::string StreamObjectDir() {
  return VORKEL_TEST_STREAM_OBJECT_DIR;
}

std::string StreamObject(int stream) {
  return StreamObjectDir() + "/stream_" + std::to_string(stream) + ".o";
}

}  // namespace vorkel::robust
