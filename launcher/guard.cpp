/*
 * Checks a data directory and the simulator's logs before a run, and empties the logs when asked
 * to. Each check returns nothing when the run may go on, or a Failure whose text names the path
 * concerned. RefuseUntrustedDefault belongs before LockDataDirectory, since locking creates a file
 * in the directory. The lock is the one thing that outlives its call: its descriptor stays open on
 * success, and closing it would let the lock go.
 */
#include "launcher/guard.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/scan.h"
#include "launcher/words.h"
#include "utils/data_layout.h"
#include "utils/printable.h"
#include "utils/shared_directory.h"

namespace vorkel::launcher {

namespace fs = std::filesystem;

namespace {

using utils::FirstNames;

// The manifest and binary dumps count by name alone, but a kernel directory's name counts only on
// a directory. If its type cannot be read, the entry does not count, and nothing is thrown.
bool IsCollectedOutput(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  std::error_code error;
  if (name == layout::kManifestFileName || layout::IsBinaryFileName(name)) {
    return true;
  }
  return layout::IsKernelDirectoryName(name) && entry.is_directory(error);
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

std::optional<Failure> LockDataDirectory(const fs::path& data_path) {
  // The lock file is opened relative to this descriptor, so the directory's path is not looked up
  // a second time.
  const int directory = open(data_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    return Failure{"cannot lock the data directory '" + data_path.string() +
                   "': " + std::strerror(errno)};
  }
  // Held, and left open, until the launcher ends; the program does not inherit it.
  const int fd = openat(directory, kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  // Saved at once, as close() may overwrite errno before the message is made.
  const int open_errno = errno;
  close(directory);
  const std::string lock = (data_path / kLockFileName).string();
  if (fd < 0) {
    return Failure{"cannot lock the data directory with '" + lock + "': " +
                   (open_errno == ELOOP ? "it is a symbolic link" : std::strerror(open_errno))};
  }
  // LOCK_NB makes a held lock fail with EWOULDBLOCK instead of waiting. The lock belongs to this
  // open of the file, so a second call in the same process would be refused too.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int lock_errno = errno;
    char holder[32] = {};
    const ssize_t got = pread(fd, holder, sizeof holder - 1, 0);
    close(fd);
    if (lock_errno != EWOULDBLOCK) {
      return Failure{"cannot lock the data directory with '" + lock +
                     "': " + std::strerror(lock_errno)};
    }
    // The file holds a line such as "4711\n", cut at the newline here. If the read failed or the
    // file is still empty, the message leaves the pid out.
    std::string pid(holder, got > 0 ? static_cast<size_t>(got) : 0);
    pid.erase(std::find(pid.begin(), pid.end(), '\n'), pid.end());
    return Failure{"another vorkel-collect" + (pid.empty() ? "" : " (pid " + pid + ")") +
                   " is collecting into '" + data_path.string() +
                   "'; wait for it to end, or collect into another directory"};
  }
  // Who holds it, for the next launcher's message.
  const std::string self = std::to_string(getpid()) + "\n";
  // Written only once the lock is held, so a launcher that is refused leaves the holder's pid in
  // place; the open above has no O_TRUNC for the same reason.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, self.data(), self.size(), 0) < 0) {
    // The lock holds all the same; only the message of a launcher refused would lack the pid.
  }
  return std::nullopt;
}

// Uses the error-code forms, so nothing is thrown: a directory that cannot be read, or does not
// exist, counts as holding no output, and an error midway keeps the names found up to then.
std::optional<Failure> RefuseEarlierOutput(const fs::path& data_path) {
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
  // Directory order is arbitrary; sorted, the message names the same files each time.
  std::sort(found.begin(), found.end());
  return Failure{"the data directory '" + data_path.string() +
                 "' already holds collected output (" + FirstNames(found) +
                 "); collect into another directory, or add to it with --append"};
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
