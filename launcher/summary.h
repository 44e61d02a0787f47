// What a collection left behind: the data directory read back, and the checks that tell a
// user whether the traces line up with the launches.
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

namespace vorkel::collect {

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

// How the program under the launcher ended.
struct ProgramOutcome {
  std::vector<std::string> argv;
  int exit_code = 0;  // when it exited
  int signal = 0;     // when a signal ended it, else 0
  int Status() const { return signal != 0 ? 128 + signal : exit_code; }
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

  std::vector<FileEntry> binaries;               // in dump order
  size_t earlier_binaries = 0;                   // left by an earlier run, not listed
  std::vector<KernelDirectory> kernels;          // in launch order
  std::vector<KernelDirectory> earlier_kernels;  // left by an earlier run
  std::vector<FileEntry> uncollected_logs;       // simulator logs still holding data
  std::vector<Warning> warnings;
};

// Splits "name_123" into its kernel name and launch counter; false for any other name.
bool ParseKernelDirectory(const std::string& name, std::string* kernel, uint64_t* counter);

// True when the file's last line (a final line feed aside) holds the marker "+++++";
// nullopt when the file cannot be read.
std::optional<bool> EndsWithMarker(const std::filesystem::path& path);

Snapshot TakeSnapshot(const std::filesystem::path& data_path,
                      const std::filesystem::path& camodel_log_path);

// Reads the data directory and, when given, the simulator log directory. With `before`
// (the launcher's own run) what was already there is told apart from what this run wrote;
// without it (a report on a directory alone) two kernel directories sharing one launch
// counter are the sign that more than one run wrote into it.
Summary Summarise(const std::filesystem::path& data_path,
                  const std::optional<std::filesystem::path>& camodel_log_path,
                  const Snapshot* before);

std::string FormatText(const Summary& summary);
std::string FormatJson(const Summary& summary);

}  // namespace vorkel::collect

#endif  // VORKEL_LAUNCHER_SUMMARY_H_
