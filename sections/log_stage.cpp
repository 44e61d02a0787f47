// Staging (see splitter.h): the part of a collection that runs while nothing writes the
// simulator's logs takes each log's new content out into a staging file of the splitter's own
// and empties the log, so that the split, the naming and the writing of the kernel files run
// afterwards while the logs are written again.
//
// A staging file is unnamed (O_TMPFILE) and lives in the log directory: nothing of it is ever
// seen in a directory, it goes with the process, and on the log's own file system the kernel
// copies into it without the bytes passing through the process (or shares the log's blocks).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/log.h"
#include "base/printable.h"
#include "sections/splitter.h"

namespace vorkel::sections {
namespace {

using detail::JoinPath;
using detail::UniqueFd;

// Appends bytes [begin, end) of the file open at `from` to the end of the staging file open at
// `to`, as they are. Returns 0, or the error number of what failed.
int Append(int from, uint64_t begin, uint64_t end, int to, size_t block_size) {
  if (lseek(to, 0, SEEK_END) < 0) {
    return errno;
  }
  KernelLogSink sink(to, /*as_is=*/true);
  KernelCopy copy;
  sink.Copy(from, {begin, end, false, false}, block_size, &copy);
  return sink.error();
}

uint64_t SizeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

Splitter::Source Splitter::OpenSource(const std::string& log, const LogState& state) const {
  Source source;
  if (state.from_staging) {
    source.fd = staging_file_.get();
    source.end = state.staged_end;
    return source;
  }
  // Not blocking on open: only regular files are collected, and whatever else takes a log's
  // name between the listing and here must not stall the application's synchronisation.
  source.owned.Reset(
      ::open(JoinPath(camodel_log_path_, log).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  source.fd = source.owned.get();
  return source;
}

bool Splitter::Stage(size_t kernels) {
  staged_logs_.reset();
  bool staged_before = false;
  for (auto& [log, state] : logs_) {
    state.staged_now = false;
    state.stage_error = 0;
    staged_before = staged_before || state.HoldsStaged();
  }
  std::vector<std::string> logs;
  try {
    logs = ListLogs();
  } catch (const std::filesystem::filesystem_error&) {
    return false;  // the collection meets it again and says so, reading in place
  }
  // What the staging file still holds comes before the logs' content: then the logs are
  // staged whatever their size, so that their runs go on there.
  if (!staged_before) {
    uint64_t bytes = 0;  // the data to copy: a hole (a writer without O_APPEND) is none
    for (const std::string& log : logs) {
      struct stat st {};
      if (stat(JoinPath(camodel_log_path_, log).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        bytes += static_cast<uint64_t>(st.st_blocks) * 512 < static_cast<uint64_t>(st.st_size)
                     ? static_cast<uint64_t>(st.st_blocks) * 512
                     : static_cast<uint64_t>(st.st_size);
      }
    }
    if (bytes > kStagedAlways && bytes / std::max<size_t>(kernels, 1) >= kStagedBytesPerKernel) {
      DropStagingWhenDone();           // nothing in it is owed: every log is read in place
      staged_logs_ = std::move(logs);  // by the collection that follows
      return false;
    }
  }
  bool staged = true;
  for (const std::string& log : logs) {
    staged = StageLog(log, logs_[log]) && staged;
  }
  staged_logs_ = std::move(logs);
  return staged;
}

bool Splitter::StageLog(const std::string& log, LogState& state) {
  // What the log itself still holds to be handed out (a section kept there, content it could
  // not be emptied of) is read there, until none is left.
  if (!state.from_staging && (state.offset != 0 || !state.kept.empty() || !state.waiting.empty())) {
    return false;
  }
  const std::string path = JoinPath(camodel_log_path_, log);
  const UniqueFd in(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in || fstat(in.get(), &st) != 0) {
    return Unstaged(state, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return Unstaged(state, EINVAL);
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (!staging_file_) {
    staging_file_.Reset(::open(camodel_log_path_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!staging_file_) {
      return Unstaged(state, errno);
    }
  }
  const int staging = staging_file_.get();
  const uint64_t base = SizeOf(staging);
  // What of the log's run is still to be handed out goes first, so that its run goes on with
  // the log's new content. The sections it keeps stay where they are.
  const uint64_t unread =
      state.from_staging && state.staged_end > state.offset ? state.staged_end - state.offset : 0;
  int error =
      unread != 0 ? Append(staging, state.offset, state.staged_end, staging, block_size_) : 0;
  const uint64_t from = state.emptied ? DataStart(in.get(), size, state, path) : 0;
  if (error == 0 && from < size) {
    error = Append(in.get(), from, size, staging, block_size_);
  }
  // Grown meanwhile, by a process other than the calls held back: the emptying would take
  // what came after the copy with it.
  if (error == 0 && (fstat(in.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != size)) {
    error = EAGAIN;
  }
  if (error == 0 && size > 0 && ftruncate(in.get(), 0) != 0) {
    error = errno;
  }
  if (error != 0) {
    // The log keeps all of it. What the copy left past the staging file's end belongs to no
    // run, whether or not it can be cut off.
    if (ftruncate(staging, static_cast<off_t>(base)) != 0) {
      VORKEL_DEBUG("Cannot cut staging file back: %s", detail::ErrorText(errno).c_str());
    }
    return Unstaged(state, error);
  }
  state.from_staging = true;
  state.offset = base;
  state.staged_end = SizeOf(staging);
  state.fingerprint.reset();
  state.emptied = state.emptied || size > 0;
  state.staged_now = true;
  state.staged_base = base + unread;
  state.staged_from = from;
  return true;
}

bool Splitter::Unstaged(LogState& state, int error) {
  if (!state.from_staging) {
    return false;  // read in place, as without staging
  }
  if (state.HoldsStaged()) {
    // What the staging file holds comes before what the log holds: until the log can be
    // staged again, the launches wait for it.
    state.stage_error = error;
    return true;
  }
  // Nothing staged is still to be handed out: the log is read in place from now on.
  state.ReadInPlace();
  return false;
}

void Splitter::DropStagingWhenDone() {
  for (const auto& [log, state] : logs_) {
    if (state.HoldsStaged()) {
      return;
    }
  }
  staging_file_.Reset();
  for (auto& [log, state] : logs_) {
    if (state.from_staging) {
      state.ReadInPlace();
    }
  }
}

uint64_t Splitter::DataStart(int fd, uint64_t size, LogState& state,
                             const std::string& path) const {
  uint64_t at = 0;
  const off_t data = lseek(fd, 0, SEEK_DATA);
  if (data > 0) {
    at = static_cast<uint64_t>(data);
  } else if (data < 0 && errno == ENXIO) {
    at = size;  // all of it is hole
  }
  std::unique_ptr<char[]> block(new char[block_size_]);
  while (at < size) {
    const ssize_t n = pread(fd, block.get(), block_size_, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // the reading proper meets the failure and says so
    }
    const char* const begin = block.get();
    const char* p = begin;
    while (p < begin + n && *p == '\0') {
      ++p;
    }
    at += static_cast<uint64_t>(p - begin);
    if (p < begin + n) {
      break;
    }
  }
  if (at != 0 && !state.hole_said) {
    state.hole_said = true;
    VORKEL_WARNING(
        "Simulator log %s grew back at its old offset after it was emptied: the simulator keeps "
        "it open without O_APPEND, so each emptying leaves a hole before its next trace (%llu "
        "bytes this time); the holes of this log are skipped, never copied into a kernel log "
        "file",
        path.c_str(), static_cast<unsigned long long>(at));
  }
  return at;
}

void Splitter::Unstage() {
  for (auto& [log, state] : logs_) {
    if (!state.HoldsStaged()) {
      continue;  // all of its run was handed out
    }
    // What the log holds now comes after its run: staged behind it, so that one copy back puts
    // all of it in its order.
    const std::string path = JoinPath(camodel_log_path_, log);
    const bool staged = StageLog(log, state) && state.stage_error == 0;
    const UniqueFd out(staged ? ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    int error = staged ? (out ? 0 : errno) : (state.stage_error != 0 ? state.stage_error : EIO);
    std::vector<Kept> kept = state.kept;
    std::sort(kept.begin(), kept.end(),
              [](const Kept& a, const Kept& b) { return a.begin < b.begin; });
    KernelLogSink sink(out.get(), /*as_is=*/true);
    KernelCopy copy;
    for (const Kept& k : kept) {
      if (error == 0 &&
          !sink.Copy(staging_file_.get(), {k.begin, k.end, false, false}, block_size_, &copy)) {
        error = sink.error();
      }
    }
    if (error == 0 && state.offset < state.staged_end &&
        !sink.Copy(staging_file_.get(), {state.offset, state.staged_end, false, false}, block_size_,
                   &copy)) {
      error = sink.error();
    }
    if (error == 0) {
      continue;
    }
    const std::string why =
        "could not be put back from the staging file at the end (" + detail::ErrorText(error) + ")";
    for (const Kept& k : kept) {
      const auto it = launches_.find(k.id);
      VORKEL_WARNING("The section of simulator log %s kept for %s (%llu bytes) is lost: it %s",
                     path.c_str(),
                     it != launches_.end() ? it->second.directory.c_str() : "a kernel",
                     static_cast<unsigned long long>(k.end - k.begin), why.c_str());
    }
    if (state.offset < state.staged_end) {
      // They hold the sections of the launches still waiting for this log, if any.
      utils::FirstNameList waiting;
      for (const Waiting& w : state.waiting) {
        const auto it = launches_.find(w.id);
        waiting.Add(it != launches_.end() ? it->second.directory : "a kernel");
      }
      VORKEL_WARNING(
          "The %llu bytes of simulator log %s not handed out yet are lost%s%s%s: they %s",
          static_cast<unsigned long long>(state.staged_end - state.offset), path.c_str(),
          waiting.empty() ? "" : " (the sections of ", waiting.Text().c_str(),
          waiting.empty() ? "" : ")", why.c_str());
    }
  }
  staging_file_.Reset();
}

}  // namespace vorkel::sections
