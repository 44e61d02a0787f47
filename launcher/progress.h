// The status line of a long run: while the program runs, one line on the terminal kept up to
// date with the kernels collected, the bytes of their traces, the last kernel and the time
// elapsed, read from the collector's manifest as it grows.
//
// Only for a person watching: it is drawn only when standard error is a terminal whose
// foreground the launcher holds, and it never reaches a file or a pipe.
#ifndef VORKEL_LAUNCHER_PROGRESS_H_
#define VORKEL_LAUNCHER_PROGRESS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "launcher/clock.h"
#include "report/snapshot.h"

namespace vorkel::launcher {

// What the manifest has told of the run so far.
struct ProgressCounts {
  uint64_t kernels = 0;   // kernel records of launches collected, the unnamed included
  uint64_t filtered = 0;  // launches the selection left out
  uint64_t bytes = 0;     // of their traces, uncompressed
  std::string last;       // the last kernel directory
};

// The line for those counts after `elapsed_ns`, cut to `width` columns (0: not cut).
std::string ProgressLine(const ProgressCounts& counts, int64_t elapsed_ns, bool manifest,
                         size_t width);

class Progress {
 public:
  // Draws nothing unless `wanted` and standard error is a terminal. `manifest` is the file to
  // follow (none: the run keeps none), `before` the file as it stood before the program began.
  Progress(bool wanted, std::optional<std::filesystem::path> manifest,
           const std::optional<FileStamp>& before);
  ~Progress() { Clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Reads what the manifest gained and redraws the line.
  void Update();
  // Erases the line, so that what follows (the summary) starts on a clean line.
  void Clear();

 private:
  void Read();

  bool active_ = false;
  std::optional<std::filesystem::path> manifest_;
  uint64_t offset_ = 0;
  std::string partial_;  // a line not yet ended
  ProgressCounts counts_;
  int64_t start_ns_ = MonotonicNs();
  std::string shown_;
};

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_PROGRESS_H_
