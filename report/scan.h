// Reading a collection back: the data directory's device binaries and kernel directories with
// their log files, the simulator's log files, and the snapshot of all that before a run. Each
// log file's trace is read by report/trace_file.h. Nothing here judges what it finds;
// report/checks.h does.
#ifndef VORKEL_REPORT_SCAN_H_
#define VORKEL_REPORT_SCAN_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "report/snapshot.h"

namespace vorkel::launcher {

// Declared only: the guards and the run's set-up take stamps and snapshots without the summary.
struct Summary;  // report/summary.h

// Whether a directory of a kernel directory's name is one: it holds a kernel log file
// (layout::IsKernelLogFileName), or nothing at all. One that holds only other files is a
// user's own (`backup_1`, `old_run_2024`), whatever its name.
bool HoldsKernelFiles(const std::filesystem::path& directory);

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

// The summary's data without its warnings: everything but `warnings` and `program`. With
// `before`, what it already held is set apart (earlier binaries and kernels) and the logs
// that held data then are carried over. The log files of the kernel directories named in
// `described` (those a manifest tells of, by the manifest's names for them) are not read, only
// sized.
Summary Scan(const std::filesystem::path& data_path,
             const std::optional<std::filesystem::path>& camodel_log_path, const Snapshot* before,
             const std::set<std::string>* described = nullptr);

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_SCAN_H_
