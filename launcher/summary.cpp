#include "launcher/summary.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>
#include <system_error>

#include "utils/data_layout.h"

namespace vorkel::collect {

namespace fs = std::filesystem;

namespace {

using layout::kMarker;

int64_t Nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Binary names carry the dump time in nanoseconds: a shorter number is an earlier dump, and
// numbers of one length order as text, whatever their size.
bool DumpedBefore(const FileEntry& a, const FileEntry& b) {
  return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
}

bool LaunchedBefore(const KernelDirectory& a, const KernelDirectory& b) {
  return a.counter != b.counter ? a.counter < b.counter : a.directory < b.directory;
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

class Scanner {
 public:
  explicit Scanner(std::vector<std::string>* problems) : problems_(problems) {}

  void Problem(const fs::path& path, const std::error_code& error) {
    problems_->push_back(path.string() + ": " + error.message());
  }

  // The entries of one directory, by name; what cannot be read is noted as a problem.
  std::vector<fs::directory_entry> List(const fs::path& directory) {
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    fs::directory_iterator it(directory, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      entries.push_back(*it);
    }
    if (error) {
      Problem(directory, error);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename() < b.path().filename();
    });
    return entries;
  }

  bool IsRegular(const fs::directory_entry& entry) {
    std::error_code error;
    return entry.is_regular_file(error);  // follows a symbolic link, as the collector does
  }

  bool IsDirectory(const fs::directory_entry& entry) {
    std::error_code error;
    return entry.is_directory(error);
  }

  uint64_t Size(const fs::directory_entry& entry) {
    std::error_code error;
    const uintmax_t size = fs::file_size(entry.path(), error);
    if (error) {
      Problem(entry.path(), error);
      return 0;
    }
    return size;
  }

  std::vector<FileEntry> RegularFiles(const fs::path& directory) {
    std::vector<FileEntry> files;
    for (const fs::directory_entry& entry : List(directory)) {
      if (IsRegular(entry)) {
        files.push_back({entry.path().filename().string(), Size(entry)});
      }
    }
    return files;
  }

 private:
  std::vector<std::string>* problems_;
};

std::optional<FileStamp> Stamp(const fs::path& path) {
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0) {
    return std::nullopt;
  }
  FileStamp stamp;
  stamp.device = s.st_dev;
  stamp.inode = s.st_ino;
  stamp.size = s.st_size;
  stamp.modified_ns = Nanoseconds(s.st_mtim);
  stamp.changed_ns = Nanoseconds(s.st_ctim);
  return stamp;
}

std::map<std::string, FileStamp> Stamps(const fs::path& directory) {
  std::map<std::string, FileStamp> stamps;
  std::error_code error;
  fs::directory_iterator it(directory, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (auto stamp = Stamp(it->path())) {
      stamps[it->path().filename().string()] = *stamp;
    }
  }
  return stamps;
}

// A kernel directory that was there before and in which no file was written since.
bool Untouched(const Snapshot& before, const std::string& name, const fs::path& directory) {
  auto it = before.kernel_directories.find(name);
  return it != before.kernel_directories.end() && it->second == Stamps(directory);
}

std::vector<FileEntry> NonEmptySimulatorLogs(Scanner& scanner, const fs::path& directory) {
  std::vector<FileEntry> logs;
  for (const FileEntry& file : scanner.RegularFiles(directory)) {
    if (layout::IsSimulatorLog(file.name) && file.size > 0) {
      logs.push_back(file);
    }
  }
  return logs;
}

std::vector<std::string> WithSizes(const std::vector<FileEntry>& files) {
  std::vector<std::string> items;
  for (const FileEntry& f : files) {
    items.push_back(f.name + " (" + Plural(f.size, "byte", "bytes") + ")");
  }
  return items;
}

void Warn(Summary& s, std::string kind, std::string message, std::vector<std::string> items) {
  s.warnings.push_back({std::move(kind), std::move(message), std::move(items)});
}

// One warning for all the `items` of a kind, when there are any; the message begins with their
// number and the noun that suits it.
void WarnAbout(Summary& s, const char* kind, std::vector<std::string> items, const char* one,
               const char* many, const std::string& why) {
  if (!items.empty()) {
    // Counted first: C++ fixes no order among a call's arguments, and the items may be moved
    // away before their number is taken.
    std::string message = Plural(items.size(), one, many) + why;
    Warn(s, kind, std::move(message), std::move(items));
  }
}

void CheckKernels(Summary& s, bool report_only) {
  std::vector<std::string> empty;
  std::vector<std::string> unterminated;
  std::map<uint64_t, std::vector<std::string>> by_counter;
  for (const KernelDirectory& k : s.kernels) {
    if (k.Empty()) {
      empty.push_back(k.directory);
    }
    for (const std::string& file : k.unterminated) {
      unterminated.push_back(k.directory + "/" + file);
    }
    by_counter[k.counter].push_back(k.directory);
  }
  std::vector<std::string> shared;
  for (const auto& [counter, directories] : by_counter) {
    if (directories.size() > 1) {
      std::string item = std::to_string(counter) + ":";
      for (const std::string& d : directories) {
        item += " " + d;
      }
      shared.push_back(item);
    }
  }
  WarnAbout(s, "empty_kernels", std::move(empty), "kernel holds", "kernels hold",
            " only empty log files or none: the simulator wrote fewer traces than there were "
            "launches, or the collection of another stream used them up");
  WarnAbout(s, "unterminated_traces", std::move(unterminated), "kernel log file does",
            "kernel log files do",
            " not end with a \"+++++\" line: a trace was cut short, or the traces do not line "
            "up with the launches");
  WarnAbout(s, "shared_counters", std::move(shared), "launch counter is", "launch counters are",
            std::string(" shared by more than one kernel directory: ") +
                (report_only ? "more than one run wrote into this data directory"
                             : "more than one process of the program collected into it"));
}

}  // namespace

bool ParseKernelDirectory(const std::string& name, std::string* kernel, uint64_t* counter) {
  return layout::ParseUniqueName(name, kernel, counter);
}

std::optional<bool> EndsWithMarker(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  int64_t end = static_cast<int64_t>(in.tellg());
  if (end < 0) {
    return std::nullopt;
  }
  char last = 0;
  if (end > 0 && in.seekg(end - 1) && in.get(last) && last == '\n') {
    --end;
  }
  // Backwards through the last line in blocks, however long it is; `carry` keeps the start
  // of the block read before so that a marker across two blocks is found.
  constexpr int64_t kBlock = 64 * 1024;
  std::string block;
  std::string carry;
  while (end > 0) {
    const int64_t start = end > kBlock ? end - kBlock : 0;
    block.resize(static_cast<size_t>(end - start));
    in.clear();
    if (!in.seekg(start) || !in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
      return std::nullopt;
    }
    const size_t line_feed = block.rfind('\n');
    std::string window =
        (line_feed == std::string::npos ? block : block.substr(line_feed + 1)) + carry;
    if (window.find(kMarker) != std::string::npos) {
      return true;
    }
    if (line_feed != std::string::npos) {
      return false;
    }
    carry = window.substr(0, std::min(window.size(), kMarker.size() - 1));
    end = start;
  }
  return false;
}

namespace {

// File times come from a clock that advances in ticks of a few milliseconds: a file that the
// program rewrote within the tick of its last earlier write would keep every stamp. Waiting
// until that clock has passed the newest stamp taken makes any later write visible. Stamps
// far in the future (a clock set back) are not waited for.
void WaitPastStamps(const Snapshot& snapshot) {
  int64_t newest = 0;
  for (const auto& [directory, files] : snapshot.kernel_directories) {
    for (const auto& [name, stamp] : files) {
      newest = std::max({newest, stamp.modified_ns, stamp.changed_ns});
    }
  }
  constexpr int64_t kLongestWait = 100 * 1000000;
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (newest < Nanoseconds(now) || newest - Nanoseconds(now) > kLongestWait) {
    return;
  }
  do {
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
  } while (Nanoseconds(now) <= newest);
}

}  // namespace

Snapshot TakeSnapshot(const fs::path& data_path, const fs::path& camodel_log_path) {
  Snapshot snapshot;
  std::vector<std::string> ignored;
  Scanner scanner(&ignored);
  std::error_code error;
  if (fs::is_directory(data_path, error)) {
    for (const fs::directory_entry& entry : scanner.List(data_path)) {
      const std::string name = entry.path().filename().string();
      std::string kernel;
      uint64_t counter = 0;
      if (layout::IsBinaryFileName(name) && scanner.IsRegular(entry)) {
        snapshot.binaries.insert(name);
      } else if (ParseKernelDirectory(name, &kernel, &counter) && scanner.IsDirectory(entry)) {
        snapshot.kernel_directories[name] = Stamps(entry.path());
      }
    }
  }
  if (fs::is_directory(camodel_log_path, error)) {
    snapshot.simulator_logs = NonEmptySimulatorLogs(scanner, camodel_log_path);
  }
  WaitPastStamps(snapshot);
  return snapshot;
}

Summary Summarise(const fs::path& data_path, const std::optional<fs::path>& camodel_log_path,
                  const Snapshot* before) {
  Summary s;
  std::error_code error;
  s.data_path = fs::absolute(data_path, error);
  if (error) {
    s.data_path = data_path;
  }
  if (camodel_log_path) {
    s.camodel_log_path = fs::absolute(*camodel_log_path, error);
    if (error) {
      s.camodel_log_path = camodel_log_path;
    }
  }
  std::vector<std::string> problems;
  Scanner scanner(&problems);

  s.data_path_exists = fs::is_directory(data_path, error);
  if (s.data_path_exists) {
    for (const fs::directory_entry& entry : scanner.List(data_path)) {
      const std::string name = entry.path().filename().string();
      KernelDirectory k;
      if (layout::IsBinaryFileName(name) && scanner.IsRegular(entry)) {
        if (before != nullptr && before->binaries.count(name) != 0) {
          ++s.earlier_binaries;
        } else {
          s.binaries.push_back({name, scanner.Size(entry)});
        }
      } else if (ParseKernelDirectory(name, &k.kernel, &k.counter) && scanner.IsDirectory(entry)) {
        k.directory = name;
        k.files = scanner.RegularFiles(entry.path());
        for (const FileEntry& f : k.files) {
          k.size += f.size;
          if (f.size == 0) {
            continue;
          }
          const std::optional<bool> closed = EndsWithMarker(entry.path() / f.name);
          if (!closed) {
            problems.push_back((entry.path() / f.name).string() + ": cannot be read");
          } else if (!*closed) {
            k.unterminated.push_back(f.name);
          }
        }
        const bool earlier = before != nullptr && Untouched(*before, name, entry.path());
        (earlier ? s.earlier_kernels : s.kernels).push_back(std::move(k));
      }
    }
  } else if (fs::exists(data_path, error)) {
    problems.push_back(data_path.string() + ": not a directory");
  }
  std::sort(s.binaries.begin(), s.binaries.end(), DumpedBefore);
  std::sort(s.kernels.begin(), s.kernels.end(), LaunchedBefore);
  std::sort(s.earlier_kernels.begin(), s.earlier_kernels.end(), LaunchedBefore);

  if (camodel_log_path && fs::is_directory(*camodel_log_path, error)) {
    s.uncollected_logs = NonEmptySimulatorLogs(scanner, *camodel_log_path);
  }

  const bool nothing = s.binaries.empty() && s.kernels.empty();
  if (nothing && before != nullptr) {
    Warn(s, "nothing_collected",
         s.data_path_exists ? "nothing was collected in this run: the program registered no "
                              "device binary and synchronised no launch"
                            : "nothing was collected: the data directory was never created, so "
                              "the program registered no device binary",
         {});
  } else if (nothing && s.data_path_exists && s.earlier_kernels.empty()) {
    Warn(s, "nothing_collected", "the data directory holds no device binary and no kernel", {});
  }
  CheckKernels(s, before == nullptr);
  WarnAbout(s, "uncollected_logs", WithSizes(s.uncollected_logs), "simulator log file still holds",
            "simulator log files still hold",
            " data: launches that were never synchronised were not collected");
  if (before != nullptr) {
    WarnAbout(s, "logs_before_start", WithSizes(before->simulator_logs), "simulator log file",
              "simulator log files",
              " already held data before the program started: the first kernels collected "
              "received it as theirs");
  }
  std::vector<std::string> earlier;
  for (const KernelDirectory& k : s.earlier_kernels) {
    earlier.push_back(k.directory);
  }
  WarnAbout(s, "earlier_kernels", std::move(earlier), "kernel directory was",
            "kernel directories were",
            " left in this data directory by an earlier run (not listed above)");
  WarnAbout(s, "unreadable", std::move(problems), "path", "paths", " could not be read");
  return s;
}

}  // namespace vorkel::collect
