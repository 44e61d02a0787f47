// Reading the collector's manifest back: the JSON Lines record it keeps of a run in the data
// directory (VORKEL_MANIFEST=1). Like the scan, nothing here judges what it finds.
#ifndef VORKEL_REPORT_MANIFEST_H_
#define VORKEL_REPORT_MANIFEST_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "report/summary.h"

namespace vorkel::launcher {

// The records of one run, as the manifest holds them.
struct ManifestRun {
  // The run chosen, when the part read holds one.
  std::optional<RunRecord> run;
  std::vector<FileEntry> binaries;       // in dump order
  std::vector<KernelDirectory> kernels;  // in launch order; no disk figures
  // The runs of other processes, and the kernel directories they name.
  std::vector<OtherRun> others;
  std::vector<std::string> other_directories;
  std::vector<std::string> problems;  // what could not be read, and why
  // A run record of a format this launcher does not read, in one line naming the file: then
  // nothing else of the file is taken.
  std::optional<std::string> refused;
};

// A name as the collector's manifest gives it: the collector writes each byte of a name that is
// not UTF-8 as U+FFFD, while the directory on disk keeps its bytes. Made with the JSON
// library's own replacement, the collector's, so that a directory on disk is told by the name
// the manifest has for it.
std::string ManifestName(const std::string& name);

// One line of a manifest, when it is a kernel record, read as ReadManifest reads it.
std::optional<KernelDirectory> ReadKernelLine(const std::string& line);

// Where reading `file` starts: past what it held before the run (`before`), when it is still
// that file; else 0.
uint64_t StartOffset(const std::filesystem::path& file, const FileStamp* before);

// Reads `file`; nullopt when there is none. With `before` (the file as it stood before the
// program started) only what was appended since is read. A line belongs to the run record
// before it; with `pid` the run is every record of that process, without it the last run
// record in the file. A last line without its line feed was cut short and is skipped. A run
// record of a format it does not know (manifest::KnownFormat) refuses the file.
std::optional<ManifestRun> ReadManifest(const std::filesystem::path& file, const FileStamp* before,
                                        std::optional<int64_t> pid);

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_MANIFEST_H_
