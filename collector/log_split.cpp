#include "collector/log_split.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include "collector/log.h"
#include "utils/check.h"
#include "utils/data_layout.h"
#include "utils/file_io.h"

namespace fs = std::filesystem;

namespace vorkel::collect {
namespace {

using layout::kMarker;
constexpr size_t kMarkerLength = kMarker.size();

// Traces rarely hold '+', so the marker is searched with memchr, which skips plain text
// fastest. A block with many short runs of '+' would make that one call per run; after this
// many the rest of the block is searched with memmem, which is linear whatever the content.
constexpr size_t kMaxShortPlusRuns = 32;

std::error_code LastError() {
  return std::error_code(errno, std::generic_category());
}

using ::vorkel::detail::JoinPath;
using ::vorkel::detail::UniqueFd;
using ::vorkel::detail::WriteAll;

// One pass over one log file, handing each section to its kernel's log file.
class Splitter {
 public:
  Splitter(const std::string& data_path, const fs::path& f,
           const std::vector<std::string>& kernel_list)
      : data_path_(data_path),
        log_path_(f),
        log_name_(f.filename().string()),
        kernels_(kernel_list) {}

  bool Run(size_t block_size);

 private:
  bool KernelsLeft() const { return kernel_ < kernels_.size(); }
  void OpenKernelLog();
  void CloseKernelLog();
  void NextKernel();
  void Emit(const char* data, size_t size);
  void ProcessBlock(const char* block, size_t size);
  const char* FindMarker(const char* p, const char* end);

  const std::string& data_path_;
  const fs::path& log_path_;
  const std::string log_name_;
  const std::vector<std::string>& kernels_;

  size_t kernel_ = 0;        // the kernel whose section is being read
  UniqueFd output_;          // its kernel log file; invalid when it could not be created
  std::string output_path_;  // for the diagnostics
  bool all_outputs_made_ = true;
  bool in_marker_line_ = false;  // the current line holds the marker; its line feed ends it
  size_t plus_run_ = 0;          // '+' characters that ended the previous block's last line
};

bool Splitter::Run(size_t block_size) {
  // Not blocking on open: something other than a file (a pipe without a writer) must not
  // stall the application's synchronisation.
  UniqueFd input(open(log_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!input) {
    const std::error_code error = LastError();
    VORKEL_WARNING("Cannot open simulator log %s: %s; it is left as it is", log_path_.c_str(),
                   error.message().c_str());
    return false;
  }
  fcntl(input.get(), F_SETFL, fcntl(input.get(), F_GETFL) & ~O_NONBLOCK);
  posix_fadvise(input.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  const std::unique_ptr<char[]> block(new char[block_size]);
  bool read_whole = true;
  char last_byte = '\n';
  OpenKernelLog();
  // Once every kernel has its section, the rest of the log goes with the emptying: no need to
  // read it.
  while (KernelsLeft()) {
    const ssize_t n = read(input.get(), block.get(), block_size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const std::error_code error = LastError();
      VORKEL_WARNING("Cannot read simulator log %s: %s; it is left as it is", log_path_.c_str(),
                     error.message().c_str());
      read_whole = false;
      break;
    }
    if (n == 0) {
      break;
    }
    last_byte = block[n - 1];
    ProcessBlock(block.get(), static_cast<size_t>(n));
  }
  if (KernelsLeft()) {
    // The log's last line lacked its line feed: its copy is still a whole line.
    if (last_byte != '\n') {
      Emit("\n", 1);
    }
    // Every kernel past the end of the log still gets its directory and an empty file.
    while (KernelsLeft()) {
      NextKernel();
    }
  }
  return read_whole && all_outputs_made_;
}

void Splitter::OpenKernelLog() {
  const std::string directory =
      JoinPath(data_path_, layout::KernelDirectoryName(kernels_[kernel_]));
  // Whatever already stands at that path is used as it is; only a missing one is made.
  if (!fs::exists(fs::status(directory))) {
    fs::create_directory(directory);
  }
  output_path_ = JoinPath(directory, log_name_);
  output_.Reset(open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!output_) {
    const std::error_code error = LastError();
    VORKEL_WARNING("Cannot create kernel log file %s: %s; simulator log %s is left as it is",
                   output_path_.c_str(), error.message().c_str(), log_path_.c_str());
    all_outputs_made_ = false;
  }
}

void Splitter::CloseKernelLog() {
  if (!output_.Close()) {
    throw fs::filesystem_error("cannot close kernel log file", output_path_, LastError());
  }
}

void Splitter::NextKernel() {
  CloseKernelLog();
  ++kernel_;
  if (KernelsLeft()) {
    OpenKernelLog();
  }
}

void Splitter::Emit(const char* data, size_t size) {
  // A kernel log file that could not be created: its section is still read past, so that the
  // kernels after it receive their own sections.
  if (!output_) {
    return;
  }
  const int error = WriteAll(output_.get(), data, size);
  if (error != 0) {
    throw fs::filesystem_error("cannot write kernel log file", output_path_,
                               std::error_code(error, std::generic_category()));
  }
}

// Hands the block's bytes to the kernels in runs: everything up to the line feed of the next
// marker line goes to the current kernel in one write, and so on.
void Splitter::ProcessBlock(const char* block, size_t size) {
  const char* const end = block + size;
  const char* p = block;
  const char* run = block;
  while (p < end && KernelsLeft()) {
    if (!in_marker_line_) {
      p = FindMarker(p, end);
      if (p == end) {
        break;
      }
      in_marker_line_ = true;
    }
    const char* line_feed = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (line_feed == nullptr) {
      break;
    }
    p = line_feed + 1;
    Emit(run, p - run);
    run = p;
    in_marker_line_ = false;
    NextKernel();
  }
  if (KernelsLeft()) {
    Emit(run, end - run);
  }
}

// The first marker at or after `p` in this block, or `end`. A marker may straddle blocks: the
// '+' characters that ended the previous block count towards one at the block's start.
const char* Splitter::FindMarker(const char* p, const char* end) {
  if (plus_run_ > 0) {
    const char* q = p;
    while (q < end && *q == '+' && plus_run_ + static_cast<size_t>(q - p) < kMarkerLength) {
      ++q;
    }
    const size_t run = plus_run_ + static_cast<size_t>(q - p);
    plus_run_ = 0;
    if (run >= kMarkerLength) {
      return p;
    }
    if (q == end) {
      plus_run_ = run;
      return end;
    }
    p = q;
  }
  const char* search = p;
  for (size_t short_runs = 0; search < end; ++short_runs) {
    if (short_runs == kMaxShortPlusRuns) {
      const void* found = memmem(search, end - search, kMarker.data(), kMarkerLength);
      search = found != nullptr ? static_cast<const char*>(found) : end;
      break;
    }
    const char* plus = static_cast<const char*>(std::memchr(search, '+', end - search));
    if (plus == nullptr) {
      search = end;
      break;
    }
    const char* after = plus + 1;
    while (after < end && *after == '+') {
      ++after;
    }
    if (static_cast<size_t>(after - plus) >= kMarkerLength) {
      return plus;
    }
    search = after;
  }
  if (search != end) {
    return search;
  }
  // Remember a run of '+' that ends the block: the next block may complete the marker.
  const char* tail = end;
  while (tail > p && tail[-1] == '+') {
    --tail;
  }
  plus_run_ = static_cast<size_t>(end - tail);
  return end;
}

}  // namespace

bool SplitLog(const std::string& data_path, const fs::path& f,
              const std::vector<std::string>& kernel_list, size_t block_size) {
  VORKEL_CHECK(!data_path.empty());
  VORKEL_CHECK(!kernel_list.empty());
  VORKEL_CHECK(block_size > 0);
  return Splitter(data_path, f, kernel_list).Run(block_size);
}

void EmptyLog(const fs::path& f) {
  // Truncating in place keeps the file's name, owner and permissions. A log that has gone
  // since it was split is not made again.
  const int fd = open(f.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) {
      const std::error_code error = LastError();
      VORKEL_WARNING("Cannot empty simulator log %s: %s; its content will be split again",
                     f.c_str(), error.message().c_str());
    }
    return;
  }
  close(fd);
}

void CollectLogs(const std::string& data_path, const fs::path& camodel_log_dir,
                 const std::vector<std::string>& kernel_list, size_t block_size) {
  // A failed collection keeps the stream's record and hands the same kernels over again from
  // the first one, so it must leave every log file whole: the logs are emptied only after all
  // of them have been split.
  //
  // A name holding two of the log texts is split once: splitting it again before the emptying
  // would write the very same kernel log files.
  std::vector<fs::path> split_logs;
  for (const fs::directory_entry& entry : fs::directory_iterator(camodel_log_dir)) {
    if (layout::IsSimulatorLog(entry.path().filename().string()) &&
        SplitLog(data_path, entry.path(), kernel_list, block_size)) {
      split_logs.push_back(entry.path());
    }
  }
  for (const fs::path& log : split_logs) {
    EmptyLog(log);
  }
}

}  // namespace vorkel::collect
