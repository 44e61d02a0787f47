// Two runs compared: their kernels matched by kernel name and the how-many-th launch of that
// name it was, so that one launch more early in a run does not shift every later match; their
// device binaries matched by content, whatever time-stamped names they were dumped under; and
// the trace sizes of each matched kernel's log files set side by side.
#ifndef VORKEL_REPORT_DIFF_H_
#define VORKEL_REPORT_DIFF_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "report/result.h"

namespace vorkel::launcher {

// The exit statuses of a comparison, as diff gives them.
inline constexpr int kSameRuns = 0;
inline constexpr int kDifferentRuns = 1;
inline constexpr int kDiffTrouble = 2;  // a directory missing, unreadable or not a data directory

// A launch's place for matching: its kernel name (none for a launch that could not be named)
// and how many launches of that name came before it in its run.
struct LaunchKey {
  bool unnamed = false;
  std::string kernel;
  uint64_t nth = 0;
  bool operator<(const LaunchKey& o) const {
    return unnamed != o.unnamed ? unnamed < o.unnamed
           : kernel != o.kernel ? kernel < o.kernel
                                : nth < o.nth;
  }
};

struct ComparedKernel {
  LaunchKey key;
  std::string directory;
  uint64_t bytes = 0;
};

// A log file of a matched kernel whose trace is not the same in both runs: its size changed,
// or (in Comparison::contents) its content at the same size.
struct SizeChange {
  LaunchKey key;
  std::string a_directory;
  std::string b_directory;
  std::string file;
  std::optional<uint64_t> a_bytes;  // none: no such file in that run
  std::optional<uint64_t> b_bytes;
  int64_t delta = 0;
  std::optional<double> relative_pct;  // none when it grew from nothing
  std::string a_hash;                  // of the traces, for a change of content alone
  std::string b_hash;
};

// One kernel name's launches in both runs, and what changed in them.
struct NameTotals {
  bool unnamed = false;
  std::string kernel;
  size_t a_launches = 0;
  size_t b_launches = 0;
  uint64_t a_bytes = 0;
  uint64_t b_bytes = 0;
  size_t only_a = 0;
  size_t only_b = 0;
  size_t sizes_changed = 0;     // log files whose size changed beyond the threshold
  size_t contents_changed = 0;  // log files of the same size whose traces differ
};

struct ComparedBinary {
  std::string name;
  uint64_t size = 0;
  std::string hash;  // of the content
};

// One run as read for the comparison.
struct ComparedRun {
  std::filesystem::path path;
  bool manifest = false;  // read from the manifest, else from the directory alone
  std::string manifest_line;
  size_t launches = 0;
  size_t kernels = 0;
  uint64_t trace_bytes = 0;
  size_t binaries = 0;
  uint64_t binary_bytes = 0;
};

struct Comparison {
  ComparedRun a;
  ComparedRun b;
  double threshold_pct = 0;
  size_t matched = 0;
  std::vector<ComparedKernel> only_a;  // in launch order
  std::vector<ComparedKernel> only_b;
  std::vector<SizeChange> changed;  // beyond the threshold, the largest change first
  size_t within_threshold = 0;      // changes of at most the threshold, not listed
  // Log files of the same size in both runs whose traces differ (by their hashes), in A's
  // launch order: however small the threshold, a change of content is one.
  std::vector<SizeChange> contents;
  std::vector<NameTotals> names;  // by kernel name, the unnamed last
  size_t binaries_same = 0;
  std::vector<ComparedBinary> binaries_only_a;
  std::vector<ComparedBinary> binaries_only_b;

  bool Different() const {
    return !only_a.empty() || !only_b.empty() || !changed.empty() || !contents.empty() ||
           !binaries_only_a.empty() || !binaries_only_b.empty();
  }
};

// Reads both data directories (the manifest's last run, else the directory alone) and compares
// them. A change in a log file's size counts when it is more than `threshold_pct` percent of
// its size in A (a file that grows from nothing always counts). A log file of the same size in
// both is compared by the hash of its trace: the manifest's, recorded while the section was
// copied, or else taken from the file (decompressed when it is compressed). Fails, with
// kDiffTrouble, when either is missing, is not a data directory, or cannot be read whole (a
// manifest line that does not parse, a kernel log file that cannot be hashed, included).
Result<Comparison> CompareRuns(const std::filesystem::path& a, const std::filesystem::path& b,
                               double threshold_pct);

// The text lists at most `limit` entries of each list (kernels of one run alone, size changes,
// content changes, kernel names) and says how many more there are; the counts are of all.
std::string FormatComparisonText(const Comparison& comparison, size_t limit);
std::string FormatComparisonJson(const Comparison& comparison);

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_DIFF_H_
