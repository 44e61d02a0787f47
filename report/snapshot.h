// A collection's files as the reading room finds them: each file read back, with what the
// manifest tells of it, and the stamps of what the data directory and the simulator's logs
// held before the program started, which the launcher takes before it lets the program run.
#ifndef VORKEL_REPORT_SNAPSHOT_H_
#define VORKEL_REPORT_SNAPSHOT_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorkel::launcher {

struct FileEntry {
  std::string name;
  uint64_t size = 0;
  uint64_t disk = 0;  // the space it takes on disk, as found there
  // The file's own size: `size` for a plain file, less for a compressed kernel log file
  // ("<log>.zst"), whose `size` is that of the trace it holds.
  uint64_t stored = 0;
  // A kernel log file's fate as the manifest tells it: "written", "empty" (its simulator log
  // held no section for the launch) or "dropped" (its section could not be placed and was
  // given up); empty when the file was read from the data directory alone.
  std::string state;
  // Why a dropped section could not be placed, when the manifest names it
  // (manifest::Cause's words); else empty.
  std::string cause;
  // The hash of the trace it holds (utils::ContentHash), as the manifest recorded it when the
  // section was written; none without one.
  std::optional<uint64_t> hash;
  // Found as a regular file where it should stand: a device binary that the manifest lists may
  // have been deleted since, or replaced by something else.
  bool on_disk = false;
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
  // The manifest as it stood: what this run appends begins at `manifest.size`.
  std::optional<FileStamp> manifest;
};

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_SNAPSHOT_H_
