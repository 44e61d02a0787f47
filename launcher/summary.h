// What a collection left behind, as plain data: the data directory and the simulator's logs
// read back (launcher/scan.h), the warnings the checks draw from them (launcher/checks.h), and
// what was there before the program started. launcher/format.h renders it for people and
// scripts.
#ifndef VORKEL_LAUNCHER_SUMMARY_H_
#define VORKEL_LAUNCHER_SUMMARY_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/process.h"

namespace vorkel::launcher {

struct FileEntry {
  std::string name;
  uint64_t size = 0;
};

struct KernelDirectory {
  std::string directory;  // the unique name: kernel name, "_", launch counter
  std::string kernel;     // the part before the last "_"
  uint64_t counter = 0;   // the number after it
  std::vector<FileEntry> files;
  uint64_t size = 0;  // of all its log files
  // Non-empty log files whose last line is not a marker line: the trace was cut short.
  std::vector<std::string> unterminated;
  bool Empty() const { return size == 0; }
};

struct Warning {
  std::string kind;     // a stable word for scripts
  std::string message;  // for people
  std::vector<std::string> items;
};

// A file as it stood before the program started: a file whose stamp changed, or that is new,
// was written by this run. Identity, size and both times are compared, so a file rewritten
// within one tick of the file system's clock still counts as changed.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified_ns == o.modified_ns && changed_ns == o.changed_ns;
  }
};

// The data directory and the simulator's logs before the program started.
struct Snapshot {
  std::set<std::string> binaries;
  // Kernel directory name to its files' stamps.
  std::map<std::string, std::map<std::string, FileStamp>> kernel_directories;
  std::vector<FileEntry> simulator_logs;  // the non-empty ones
};

struct Summary {
  std::filesystem::path data_path;
  bool data_path_exists = false;
  std::optional<std::filesystem::path> camodel_log_path;
  std::optional<ProgramOutcome> program;
  // True when read against a snapshot taken before the launcher's own run; false for a
  // report on a data directory alone, which cannot tell what was there before.
  bool after_run = false;

  std::vector<FileEntry> binaries;               // in dump order
  size_t earlier_binaries = 0;                   // left by an earlier run, not listed
  std::vector<KernelDirectory> kernels;          // in launch order
  std::vector<KernelDirectory> earlier_kernels;  // left by an earlier run
  std::vector<FileEntry> uncollected_logs;       // simulator logs still holding data
  std::vector<FileEntry> logs_before_start;      // those that held data before the run
  std::vector<std::string> unreadable;           // paths that could not be read, and why
  std::vector<Warning> warnings;
};

// Reads the data directory and, when given, the simulator log directory, and checks what it
// found. With `before` (the launcher's own run) what was already there is told apart from
// what this run wrote; without it (a report on a directory alone) two kernel directories
// sharing one launch counter are the sign that more than one run wrote into it.
Summary Summarise(const std::filesystem::path& data_path,
                  const std::optional<std::filesystem::path>& camodel_log_path,
                  const Snapshot* before);

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_SUMMARY_H_
