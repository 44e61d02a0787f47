#include "launcher/guard.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/printable.h"
#include "contract/data_layout.h"
#include "report/scan.h"
#include "report/words.h"
#include "utils/directory_lock.h"
#include "utils/shared_directory.h"

namespace vorkel::launcher {

namespace fs = std::filesystem;

namespace {

using utils::FirstNames;

// Told by what it holds, not by the shape of its name alone: a user's own `backup_1` or
// `old_run_2024` is a kernel directory's name, but holds no kernel log file.
bool IsCollectedOutput(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  std::error_code error;
  if (name == layout::kManifestFileName || layout::IsBinaryFileName(name)) {
    return entry.is_regular_file(error);
  }
  return layout::IsKernelDirectoryName(name) && !entry.is_symlink(error) &&
         entry.is_directory(error) && HoldsKernelFiles(entry.path());
}

// The first bytes of every manifest line: a record.
constexpr std::string_view kRecordStart = "{\"type\":";

bool IsRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

bool BeginsWith(const fs::path& path, std::string_view start) {
  std::ifstream in(path, std::ios::binary);
  std::string head(start.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return in && head == start;
}

// Why `entry`, named as collected output, is not what a run of the collector made; "" when it
// is.
std::string NotMadeByACollection(const fs::path& entry) {
  const std::string name = entry.filename().string();
  std::error_code error;
  const fs::file_type type = fs::symlink_status(entry, error).type();
  if (type == fs::file_type::symlink) {
    return "it is a symbolic link";
  }
  if (name == layout::kManifestFileName || layout::IsBinaryFileName(name)) {
    if (type != fs::file_type::regular) {
      return "it is not a regular file";
    }
    if (name == layout::kManifestFileName && fs::file_size(entry, error) > 0 &&
        !BeginsWith(entry, kRecordStart)) {
      return "it does not begin with a manifest record";
    }
    return "";
  }
  for (fs::directory_iterator it(entry, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    std::string file = it->path().filename().string();
    if (file.size() > layout::kCompressedSuffix.size() &&
        file.compare(file.size() - layout::kCompressedSuffix.size(), std::string::npos,
                     layout::kCompressedSuffix.data()) == 0) {
      file.resize(file.size() - layout::kCompressedSuffix.size());
    }
    if (!layout::IsSimulatorLog(file) || !IsRegularFile(it->path())) {
      return "it holds '" + it->path().filename().string() +
             "', which the collector does not write";
    }
  }
  return error ? error.message() : "";
}

}  // namespace

std::optional<Failure> RefuseUntrustedDefault(const fs::path& data_path) {
  // O_DIRECTORY makes the open fail on anything but a directory. The descriptor serves the check
  // alone and is closed right after it; an empty reason means no objection.
  const int directory = open(data_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    return Failure{"cannot open the data directory '" + data_path.string() +
                   "': " + std::strerror(errno)};
  }
  const std::string why = utils::SharedDirectoryDistrust(data_path.c_str(), directory);
  close(directory);
  if (why.empty()) {
    return std::nullopt;
  }
  return Failure{"the shared default data directory '" + data_path.string() +
                 "' is not used: " + why + "; choose a directory of your own with --data-path or " +
                 layout::kDataPathVariable};
}

namespace {

// Locks `directory` for this launcher until it ends with the lock file there, never waiting;
// `held` receives the locked descriptor. `refusal` is the failure's text after "another
// vorkel-collect (pid N)". A lock file that a refused launcher took away after this one opened
// it locks nothing that others see: the lock is taken again on the file of that name, or, when
// the directory keeps changing under it, refused.
std::optional<Failure> LockWithFile(const fs::path& directory_path, const std::string& what,
                                    const std::string& refusal, int* held) {
  const std::string lock = (directory_path / layout::kLockFileName).string();
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int directory = open(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
      return Failure{"cannot lock " + what + " '" + directory_path.string() +
                     "': " + std::strerror(errno)};
    }
    // Held, and left open, until the launcher ends; the program does not inherit it.
    const int fd =
        openat(directory, layout::kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    const int open_errno = errno;
    if (fd < 0) {
      close(directory);
      return Failure{"cannot lock " + what + " with '" + lock + "': " +
                     (open_errno == ELOOP ? "it is a symbolic link" : std::strerror(open_errno))};
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int lock_errno = errno;
      char holder[32] = {};
      const ssize_t got = pread(fd, holder, sizeof holder - 1, 0);
      close(fd);
      close(directory);
      if (lock_errno != EWOULDBLOCK) {
        return Failure{"cannot lock " + what + " with '" + lock +
                       "': " + std::strerror(lock_errno)};
      }
      std::string pid(holder, got > 0 ? static_cast<size_t>(got) : 0);
      pid.erase(std::find(pid.begin(), pid.end(), '\n'), pid.end());
      return Failure{"another vorkel-collect" + (pid.empty() ? "" : " (pid " + pid + ")") + " " +
                     refusal};
    }
    struct stat locked {};
    struct stat named {};
    const bool same = fstat(fd, &locked) == 0 &&
                      fstatat(directory, layout::kLockFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
    close(directory);
    if (!same) {
      close(fd);
      continue;
    }
    // Who holds it, for the next launcher's message.
    const std::string self = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, self.data(), self.size(), 0) < 0) {
      // The lock holds all the same; only the message of a launcher refused would lack the pid.
    }
    *held = fd;
    return std::nullopt;
  }
  return Failure{"cannot lock " + what + " with '" + lock +
                 "': other launchers keep making and removing it; start one at a time"};
}

// How MPI ranks each get a directory of their own, for the refusals of a shared one.
const char kOwnLogDirectoryHint[] =
    "each run needs a simulator log directory of its own (MPI ranks too: for example "
    "--camodel-log 'logs/rank%q{OMPI_COMM_WORLD_RANK}')";

}  // namespace

std::optional<Failure> LockDataDirectory(const fs::path& data_path, int* held) {
  return LockWithFile(data_path, "the data directory",
                      "is collecting into '" + data_path.string() +
                          "'; wait for it to end, or collect into another directory",
                      held);
}

std::optional<Failure> GuardCamodelLogDirectory(const fs::path& camodel_log_path,
                                                const fs::path& data_path, bool made_at_start,
                                                int* held) {
  struct stat log_directory {};
  if (stat(camodel_log_path.c_str(), &log_directory) != 0) {
    const int error = errno;
    if (error == ENOENT && made_at_start) {
      return std::nullopt;  // the simulator makes it; its collector locks it then
    }
    return Failure{"the simulator log directory '" + camodel_log_path.string() + "' " +
                   (error == ENOENT ? std::string("does not exist")
                                    : "cannot be looked at: " + std::string(std::strerror(error))) +
                   ": make it before the run, or give --camodel-log-made-at-start when the "
                   "simulator makes it when it starts"};
  }
  if (!S_ISDIR(log_directory.st_mode)) {
    return Failure{"the simulator log directory '" + camodel_log_path.string() +
                   "' is not a directory"};
  }
  // One directory for both: its lock is taken already.
  struct stat data_directory {};
  const bool one_directory = stat(data_path.c_str(), &data_directory) == 0 &&
                             data_directory.st_dev == log_directory.st_dev &&
                             data_directory.st_ino == log_directory.st_ino;
  if (!one_directory) {
    if (std::optional<Failure> refused =
            LockWithFile(camodel_log_path, "the simulator log directory",
                         "is collecting from the simulator log directory '" +
                             camodel_log_path.string() + "'; " + kOwnLogDirectoryHint,
                         held)) {
      return refused;
    }
  }
  // A collector that no launcher started (a bare preload) holds the directory itself. It is
  // only looked up, never taken: taken even for a moment, it could turn away the collector
  // of a run that is starting.
  if (const std::optional<pid_t> holder = utils::DirectoryLockHolder(log_directory)) {
    return Failure{"the simulator log directory '" + camodel_log_path.string() +
                   "' is held by the collector of process " + std::to_string(*holder) + "; " +
                   kOwnLogDirectoryHint};
  }
  return std::nullopt;
}

std::optional<Failure> RefuseEarlierOutput(const fs::path& data_path, bool force,
                                           std::vector<fs::path>* earlier) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::directory_iterator it(data_path, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    if (IsCollectedOutput(*it)) {
      found.push_back(it->path().filename().string());
    }
  }
  if (found.empty()) {
    return std::nullopt;
  }
  std::sort(found.begin(), found.end());
  if (!force) {
    return Failure{"the data directory '" + data_path.string() +
                   "' already holds collected output (" + FirstNames(found) +
                   "); collect into another directory, add to it with --append, or replace it "
                   "with -f (--force)"};
  }
  for (const std::string& name : found) {
    const fs::path entry = data_path / name;
    if (const std::string why = NotMadeByACollection(entry); !why.empty()) {
      return Failure{"-f (--force) replaces only what vorkel-collect made, and '" + entry.string() +
                     "' is not: " + why +
                     "; remove it yourself, or collect into another directory"};
    }
    earlier->push_back(entry);
  }
  return std::nullopt;
}

std::optional<Failure> ReplaceEarlierOutput(const std::vector<fs::path>& earlier) {
  for (const fs::path& entry : earlier) {
    std::error_code error;
    fs::remove_all(entry, error);
    if (error) {
      return Failure{"cannot remove the earlier output '" + entry.string() +
                     "': " + error.message()};
    }
  }
  return std::nullopt;
}

// `clear` wins over `keep`: with both set the logs are emptied, with `keep` alone they stay, and
// with neither the run is refused. Without logs holding data, neither matters.
std::optional<Failure> GuardSimulatorLogs(const fs::path& camodel_log_path, bool clear, bool keep) {
  const std::vector<FileEntry> logs = SimulatorLogsHoldingData(camodel_log_path);
  if (logs.empty() || (keep && !clear)) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const FileEntry& log : logs) {
    names.push_back(log.name);
  }
  if (!clear) {
    return Failure{Count(logs.size(), "simulator log file", "simulator log files") + " in '" +
                   camodel_log_path.string() + "' already " +
                   (logs.size() == 1 ? "holds" : "hold") + " data (" + FirstNames(names) +
                   "), which the first kernels would take for theirs; empty them first with "
                   "--clear-logs, or keep them with --append"};
  }
  // Opening with O_TRUNC does the emptying. The first log that cannot be opened ends the loop,
  // with those before it already emptied. O_NONBLOCK keeps the open from waiting if the name turns
  // out to be a pipe without a reader.
  for (const FileEntry& log : logs) {
    const fs::path path = camodel_log_path / log.name;
    // Never through a link: what it leads to is not the simulator's log.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      return Failure{"cannot empty the simulator log '" + path.string() +
                     "': " + (errno == ELOOP ? "it is a symbolic link" : std::strerror(errno))};
    }
    close(fd);
  }
  return std::nullopt;
}

}  // namespace vorkel::launcher
