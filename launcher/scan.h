// Reading a collection back: the data directory's device binaries and kernel directories with
// their log files, the simulator's log files, and the snapshot of all that before a run.
// Nothing here judges what it finds; launcher/checks.h does.
#ifndef VORKEL_LAUNCHER_SCAN_H_
#define VORKEL_LAUNCHER_SCAN_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/summary.h"

namespace vorkel::launcher {

// Splits "name_123" into its kernel name and launch counter; false for any other name.
bool ParseKernelDirectory(const std::string& name, std::string* kernel, uint64_t* counter);

// True when the file's last line (a final line feed aside) holds the marker "+++++";
// nullopt when the file cannot be read.
std::optional<bool> EndsWithMarker(const std::filesystem::path& path);

// The file's identity, size and times; nullopt when there is none.
std::optional<FileStamp> Stamp(const std::filesystem::path& path);

// The simulator log files directly in `directory` that hold data; what cannot be read is
// passed over.
std::vector<FileEntry> SimulatorLogsHoldingData(const std::filesystem::path& directory);

// What the data directory and the simulator log directory hold before the program starts.
// Returns once the file system's clock has passed every stamp taken, so that any later
// write shows.
Snapshot TakeSnapshot(const std::filesystem::path& data_path,
                      const std::filesystem::path& camodel_log_path);

// The trace that a compressed kernel log file holds: its size, and whether its last line
// holds the marker; nullopt when the file is no complete zstd frame or cannot be read.
struct CompressedTrace {
  uint64_t bytes = 0;
  bool ends_with_marker = false;
};
std::optional<CompressedTrace> ReadCompressed(const std::filesystem::path& path);

// True for the name of a compressed kernel log file.
bool IsCompressedName(const std::string& name);

// The summary's data without its warnings: everything but `warnings` and `program`. With
// `before`, what it already held is set apart (earlier binaries and kernels) and the logs
// that held data then are carried over. The log files of the kernel directories named in
// `described` (those a manifest tells of) are not read, only sized.
Summary Scan(const std::filesystem::path& data_path,
             const std::optional<std::filesystem::path>& camodel_log_path, const Snapshot* before,
             const std::set<std::string>* described = nullptr);

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_SCAN_H_
