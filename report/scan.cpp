#include "report/scan.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "contract/data_layout.h"
#include "report/manifest.h"
#include "report/summary.h"
#include "report/trace_file.h"

namespace vorkel::launcher {

namespace fs = std::filesystem;

namespace {

int64_t Nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Names of one prefix that end in a decimal number, in the order of the numbers: a shorter
// number is a smaller one, and numbers of one length order as text, whatever their size.
bool NumberedBefore(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Binary names carry the dump time in nanoseconds.
bool DumpedBefore(const FileEntry& a, const FileEntry& b) {
  return NumberedBefore(a.name, b.name);
}

// Named kernels by launch counter; unnamed launches, which have none, after them in the order
// of their own numbers.
bool LaunchedBefore(const KernelDirectory& a, const KernelDirectory& b) {
  if (a.unnamed != b.unnamed) {
    return b.unnamed;
  }
  if (a.unnamed) {
    return NumberedBefore(a.directory, b.directory);
  }
  return a.counter != b.counter ? a.counter < b.counter : a.directory < b.directory;
}

// A kernel directory's name: a named launch's, with its kernel name and counter, or an
// unnamed launch's, or one displaced from either, which is told by the name it stands for.
bool KernelDirectoryName(const std::string& name, KernelDirectory* k) {
  std::string base = name;
  uint64_t pid = 0;
  layout::ParseDisplacedDirectoryName(name, &base, &pid);
  if (layout::ParseUniqueName(base, &k->kernel, &k->counter)) {
    return true;
  }
  k->unnamed = layout::IsUnnamedDirectoryName(base);
  return k->unnamed;
}

// The space a file takes on disk, as du counts it.
uint64_t Allocated(const struct stat& s) {
  return static_cast<uint64_t>(s.st_blocks) * 512;
}

// The path made absolute, or as it is when that cannot be done.
fs::path Absolute(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  return error ? path : absolute;
}

// Why `path` is no directory that can be listed; nullopt when it is one.
std::optional<std::string> NotADirectory(const fs::path& path) {
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0) {
    const int error = errno;
    return error == ENOENT ? "the directory does not exist"
                           : "cannot be read: " + std::string(std::strerror(error));
  }
  if (!S_ISDIR(s.st_mode)) {
    return std::string("not a directory");
  }
  return std::nullopt;
}

// Reads directories without ever failing: what cannot be read is noted among the problems.
class Scanner {
 public:
  explicit Scanner(std::vector<std::string>* problems) : problems_(problems) {}

  void Problem(const std::string& problem) { problems_->push_back(problem); }
  void Problem(const fs::path& path, const std::error_code& error) {
    Problem(path.string() + ": " + error.message());
  }

  // The entries of one directory, by name.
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
    // By name: the entries share their directory, so their whole paths order as their names,
    // without a name made anew for each of the comparisons.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().native() < b.path().native(); });
    return entries;
  }

  // The entry's status, following a symbolic link as the collector follows one; false when
  // there is none. One that cannot be looked at (a link loop) is noted; a link to nothing is
  // no entry at all.
  bool Status(const fs::directory_entry& entry, struct stat* s) { return Status(entry.path(), s); }
  bool Status(const fs::path& path, struct stat* s) {
    if (::stat(path.c_str(), s) == 0) {
      return true;
    }
    if (errno != ENOENT) {
      Problem(path, std::error_code(errno, std::generic_category()));
    }
    return false;
  }

  // The entry as a regular file, with its size; nullopt for anything else.
  std::optional<FileEntry> Regular(const fs::directory_entry& entry) {
    struct stat s {};
    if (!Status(entry, &s) || !S_ISREG(s.st_mode)) {
      return std::nullopt;
    }
    return Regular(entry.path().filename().string(), s);
  }

  static FileEntry Regular(const std::string& name, const struct stat& s) {
    FileEntry file;
    file.name = name;
    file.size = static_cast<uint64_t>(s.st_size);
    file.stored = file.size;
    file.disk = Allocated(s);
    file.on_disk = true;
    return file;
  }

  // The space the entry takes on disk when it is a directory; nullopt for anything else.
  std::optional<uint64_t> Directory(const fs::directory_entry& entry) {
    return Directory(entry.path());
  }
  std::optional<uint64_t> Directory(const fs::path& path) {
    struct stat s {};
    if (!Status(path, &s) || !S_ISDIR(s.st_mode)) {
      return std::nullopt;
    }
    return Allocated(s);
  }

  // Calls `each(name, status)` for every regular file in `directory`, each looked at relative
  // to the directory: a kernel directory is one of thousands, and resolving every file's whole
  // path again would cost more than the rest of reading it.
  template <typename Each>
  void EachRegularFile(const fs::path& directory, Each&& each) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
      Problem(directory, std::error_code(errno, std::generic_category()));
      return;
    }
    errno = 0;
    for (const dirent* entry; (entry = readdir(dir)) != nullptr; errno = 0) {
      const char* const name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        continue;
      }
      // Following a symbolic link, as the collector follows one.
      struct stat st {};
      if (fstatat(dirfd(dir), name, &st, 0) != 0) {
        if (errno != ENOENT) {
          Problem(directory / name, std::error_code(errno, std::generic_category()));
        }
        continue;
      }
      if (S_ISREG(st.st_mode)) {
        each(name, st);
      }
    }
    if (errno != 0) {
      Problem(directory, std::error_code(errno, std::generic_category()));
    }
    closedir(dir);
  }

  // The regular files in `directory`, by name.
  std::vector<FileEntry> RegularFiles(const fs::path& directory) {
    std::vector<FileEntry> files;
    EachRegularFile(directory, [&files](const char* name, const struct stat& st) {
      files.push_back(Regular(name, st));
    });
    std::sort(files.begin(), files.end(),
              [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
    return files;
  }

 private:
  std::vector<std::string>* problems_;
};

}  // namespace

bool HoldsKernelFiles(const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator it(directory, error);
  if (error || it == fs::directory_iterator()) {
    return true;  // nothing in it that would make it a user's
  }
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (layout::IsKernelLogFileName(it->path().filename().string())) {
      return true;
    }
  }
  return false;
}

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

namespace {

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
  // Only the simulator's names are looked at: the directory may be the program's own.
  for (const fs::directory_entry& entry : scanner.List(directory)) {
    if (!layout::IsSimulatorLog(entry.path().filename().string())) {
      continue;
    }
    if (std::optional<FileEntry> file = scanner.Regular(entry); file && file->size > 0) {
      logs.push_back(std::move(*file));
    }
  }
  return logs;
}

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

// A kernel directory's log files, their total size and those whose trace was cut short. With
// `read` false (the manifest describes the kernel) only its space on disk and the size of its
// files (a compressed file's as stored) are kept.
KernelDirectory ReadKernel(Scanner& scanner, const fs::path& directory, uint64_t disk,
                           KernelDirectory k, bool read) {
  k.directory = directory.filename().string();
  k.disk = disk;
  if (!read) {
    // The manifest's record of the kernel takes its place: only its space on disk is wanted,
    // and a hundred thousand lists of files made for nothing would be most of the memory used.
    scanner.EachRegularFile(directory, [&k](const char*, const struct stat& st) {
      k.disk += Allocated(st);
      k.size += static_cast<uint64_t>(st.st_size);
    });
    return k;
  }
  k.files = scanner.RegularFiles(directory);
  for (FileEntry& f : k.files) {
    k.disk += f.disk;
    if (f.size == 0) {
      continue;
    }
    std::optional<bool> closed;
    if (IsCompressedName(f.name)) {
      if (const std::optional<CompressedTrace> trace = ReadCompressed(directory / f.name)) {
        f.size = trace->bytes;
        closed = trace->bytes == 0 || trace->ends_with_marker;
      }
    } else {
      closed = EndsWithMarker(directory / f.name);
    }
    k.size += f.size;
    if (!closed) {
      scanner.Problem((directory / f.name).string() + ": cannot be read");
    } else if (!*closed) {
      k.unterminated.push_back(f.name);
    }
  }
  return k;
}

// What became of one kernel directory that a reader read.
struct ReadOutcome {
  bool directory = false;  // it is one: a kernel directory's name may stand for anything
  bool earlier = false;    // of an earlier run
  std::vector<std::string> problems;
};

// Reads the kernel directories found (`kernels`, their names parsed), each in its place,
// several at once: a run of a hundred thousand launches leaves as many directories, and
// reading their files one after another is mostly waiting on the file system. Each
// directory's problems are its own, told in the order found.
std::vector<ReadOutcome> ReadKernels(const fs::path& data_path,
                                     std::vector<KernelDirectory>& kernels, const Snapshot* before,
                                     const std::set<std::string>* described) {
  constexpr size_t kPerReader = 512;  // directories below which one reader is enough
  constexpr size_t kReaders = 8;
  const size_t readers = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()),
                                           kReaders, kernels.size() / kPerReader + 1});
  std::vector<ReadOutcome> outcomes(kernels.size());
  std::atomic<size_t> next{0};
  const auto read = [&] {
    for (size_t i; (i = next.fetch_add(1)) < kernels.size();) {
      KernelDirectory& k = kernels[i];
      ReadOutcome& outcome = outcomes[i];
      Scanner scanner(&outcome.problems);
      const fs::path path = data_path / k.directory;
      const bool unread = described == nullptr || described->count(ManifestName(k.directory)) == 0;
      if (unread && !HoldsKernelFiles(path)) {
        continue;  // a user's own directory
      }
      const std::optional<uint64_t> disk = scanner.Directory(path);
      if (!disk) {
        continue;
      }
      outcome.directory = true;
      outcome.earlier = before != nullptr && Untouched(*before, k.directory, path);
      k = ReadKernel(scanner, path, *disk, std::move(k), unread);
    }
  };
  std::vector<std::thread> threads;
  try {
    for (size_t i = 1; i < readers; ++i) {
      threads.emplace_back(read);
    }
  } catch (const std::system_error&) {
    // Fewer readers, or this one alone: the same result, later.
  }
  read();
  for (std::thread& t : threads) {
    t.join();
  }
  return outcomes;
}

// The binaries and kernel directories directly in the data directory, those of an earlier
// run (by `before`) set apart.
void ScanDataDirectory(Scanner& scanner, const fs::path& data_path, const Snapshot* before,
                       const std::set<std::string>* described, Summary& s) {
  std::vector<KernelDirectory> kernels;
  {
    const std::vector<fs::directory_entry> entries = scanner.List(data_path);
    kernels.reserve(entries.size());
    for (const fs::directory_entry& entry : entries) {
      const std::string name = entry.path().filename().string();
      KernelDirectory k;
      if (layout::IsBinaryFileName(name)) {
        if (std::optional<FileEntry> binary = scanner.Regular(entry)) {
          if (before != nullptr && before->binaries.count(name) != 0) {
            ++s.earlier_binaries;
          } else {
            s.binaries.push_back(std::move(*binary));
          }
        }
      } else if (KernelDirectoryName(name, &k)) {
        k.directory = name;
        kernels.push_back(std::move(k));
      }
    }
  }
  std::vector<ReadOutcome> outcomes = ReadKernels(data_path, kernels, before, described);
  // This run's kernels stay where they were read, in place: the others are taken out.
  size_t kept = 0;
  for (size_t i = 0; i < kernels.size(); ++i) {
    for (std::string& problem : outcomes[i].problems) {
      scanner.Problem(problem);
    }
    if (!outcomes[i].directory) {
      continue;
    }
    if (outcomes[i].earlier) {
      s.earlier_kernels.push_back(std::move(kernels[i]));
    } else if (kept != i) {
      kernels[kept++] = std::move(kernels[i]);
    } else {
      ++kept;
    }
  }
  kernels.resize(kept);
  s.kernels = std::move(kernels);
  std::sort(s.binaries.begin(), s.binaries.end(), DumpedBefore);
  std::sort(s.kernels.begin(), s.kernels.end(), LaunchedBefore);
  std::sort(s.earlier_kernels.begin(), s.earlier_kernels.end(), LaunchedBefore);
}

}  // namespace

std::vector<FileEntry> SimulatorLogsHoldingData(const fs::path& directory) {
  std::vector<std::string> ignored;
  Scanner scanner(&ignored);
  return NonEmptySimulatorLogs(scanner, directory);
}

Snapshot TakeSnapshot(const fs::path& data_path, const fs::path& camodel_log_path) {
  Snapshot snapshot;
  std::vector<std::string> ignored;
  Scanner scanner(&ignored);
  std::error_code error;
  if (fs::is_directory(data_path, error)) {
    for (const fs::directory_entry& entry : scanner.List(data_path)) {
      const std::string name = entry.path().filename().string();
      KernelDirectory k;
      if (layout::IsBinaryFileName(name) && scanner.Regular(entry)) {
        snapshot.binaries.insert(name);
      } else if (KernelDirectoryName(name, &k) && scanner.Directory(entry) &&
                 HoldsKernelFiles(entry.path())) {
        snapshot.kernel_directories[name] = Stamps(entry.path());
      }
    }
    snapshot.manifest = Stamp(data_path / layout::kManifestFileName);
  }
  if (fs::is_directory(camodel_log_path, error)) {
    snapshot.simulator_logs = NonEmptySimulatorLogs(scanner, camodel_log_path);
  }
  WaitPastStamps(snapshot);
  return snapshot;
}

Summary Scan(const fs::path& data_path, const std::optional<fs::path>& camodel_log_path,
             const Snapshot* before, const std::set<std::string>* described) {
  Summary s;
  s.data_path = Absolute(data_path);
  if (camodel_log_path) {
    s.camodel_log_path = Absolute(*camodel_log_path);
  }
  s.after_run = before != nullptr;
  if (before != nullptr) {
    s.logs_before_start = before->simulator_logs;
  }
  Scanner scanner(&s.unreadable);
  std::error_code error;
  s.data_path_exists = fs::is_directory(data_path, error);
  if (s.data_path_exists) {
    ScanDataDirectory(scanner, data_path, before, described, s);
  } else if (fs::exists(data_path, error)) {
    scanner.Problem(data_path.string() + ": not a directory");
  }
  if (camodel_log_path) {
    s.camodel_log_problem = NotADirectory(*camodel_log_path);
    if (!s.camodel_log_problem) {
      s.uncollected_logs = NonEmptySimulatorLogs(scanner, *camodel_log_path);
    }
  }
  return s;
}

}  // namespace vorkel::launcher
