#include "collector/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "base/file_io.h"
#include "base/log.h"
#include "contract/data_layout.h"
#include "contract/manifest_format.h"
#include "utils/content_hash.h"
#include "utils/data_directory.h"

namespace vorkel::collect {
namespace {

using manifest::Line;

// Handles and streams as the runtime's opaque pointers, "0x…" (the null stream is "0x0").
std::string PointerText(const void* p) {
  char text[2 + 16] = {'0', 'x'};
  char* const end =
      std::to_chars(text + 2, text + sizeof text, reinterpret_cast<uintptr_t>(p), 16).ptr;
  return std::string(text, static_cast<size_t>(end - text));
}

std::string IsoTime(int64_t ns) {
  const time_t seconds = static_cast<time_t>(ns / 1000000000);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ns % 1000000000 / 1000000));
  return text;
}

std::vector<std::string> CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\0', start);
    argv.push_back(all.substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? all.size() : end + 1;
  }
  return argv;
}

manifest::FileState StateOf(FileOutcome::State state) {
  switch (state) {
    case FileOutcome::State::kWritten:
      return manifest::FileState::kWritten;
    case FileOutcome::State::kEmpty:
      return manifest::FileState::kEmpty;
    case FileOutcome::State::kDropped:
      return manifest::FileState::kDropped;
    case FileOutcome::State::kFiltered:
      return manifest::FileState::kFiltered;
  }
  return manifest::FileState::kWritten;
}

// The manifest's word for why a kernel's attribution is unsure; none when it is sure.
std::optional<manifest::UnsureReason> UnsureReasonOf(collect::Unsure unsure) {
  switch (unsure) {
    case collect::Unsure::kLaunchDuringSync:
      return manifest::UnsureReason::kLaunchDuringSync;
    case collect::Unsure::kOverlappingSyncs:
      return manifest::UnsureReason::kOverlappingSyncs;
    case collect::Unsure::kAfterUnsure:
      return manifest::UnsureReason::kAfterUnsure;
    case collect::Unsure::kConcurrentLaunches:
      return manifest::UnsureReason::kConcurrentLaunches;
    case collect::Unsure::kOrderNotFound:
      return manifest::UnsureReason::kOrderNotFound;
    case collect::Unsure::kNo:
      break;
  }
  return std::nullopt;
}

// The manifest's name for the setting that left a launch out; none when none did.
std::optional<manifest::FilteredBy> FilteredByOf(collect::LeftOutBy by) {
  switch (by) {
    case collect::LeftOutBy::kNothing:
      return std::nullopt;
    case collect::LeftOutBy::kKernelFilter:
      return manifest::FilteredBy::kKernelFilter;
    case collect::LeftOutBy::kKernelExclude:
      return manifest::FilteredBy::kKernelExclude;
    case collect::LeftOutBy::kLaunchSkip:
      return manifest::FilteredBy::kLaunchSkip;
    case collect::LeftOutBy::kLaunchCount:
      return manifest::FilteredBy::kLaunchCount;
  }
  return std::nullopt;
}

std::optional<std::string> PointerOrNull(const rtStream_t* stream) {
  return stream != nullptr ? std::optional<std::string>(PointerText(*stream)) : std::nullopt;
}

}  // namespace

Manifest::Manifest(std::string data_path, bool shared_default)
    : data_path_(std::move(data_path)),
      shared_default_(shared_default),
      pid_(static_cast<int64_t>(getpid())) {}

void Manifest::Append(const std::string& line) {
  MutexLock lock(mutex_);
  // Lines wait only while the manifest cannot be written; a data directory that never comes
  // must not make them take the process's memory. Whole lines are left out, never part of one.
  if (pending_.size() + line.size() > kPendingLimit) {
    ++left_out_;
    if (!dropping_) {
      VORKEL_WARNING(
          "The manifest %s/%s has not been written for %zu bytes of records; later records "
          "are left out until it can be",
          data_path_.c_str(), layout::kManifestFileName, pending_.size());
      dropping_ = true;
    }
    return;
  }
  pending_ += line;
}

void Manifest::Run(const Settings& settings) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  manifest::RunRecord run;
  run.pid = pid_;
  run.host = host;
  run.start_ns = WallClockNs();
  run.start = IsoTime(*run.start_ns);
  run.argv = CommandLine();
  run.section_order = settings.section_order;
  manifest::RunSettings& s = run.settings.emplace();
  s.log_level = settings.log_level;
  s.data_path = settings.data_path;
  s.camodel_log_path = settings.camodel_log_path;
  s.section_order = settings.section_order;
  s.selection = {settings.kernel_filter, settings.kernel_exclude, settings.launch_skip,
                 settings.launch_count};
  run.environment = settings.environment;
  Append(Line(manifest::Encode(run)));
}

void Manifest::Binary(const std::string& path, uint64_t size, const void* handle, const char* api) {
  const size_t slash = path.rfind('/');
  manifest::BinaryRecord binary;
  binary.pid = pid_;
  binary.file = slash == std::string::npos ? path : path.substr(slash + 1);
  binary.path = path;
  binary.size = size;
  if (handle != nullptr) {
    binary.handle = PointerText(handle);
  }
  binary.api = api;
  Append(Line(manifest::Encode(binary)));
}

void Manifest::Sync(const char* api, const rtStream_t* stream, int64_t start_ns,
                    int64_t duration_ns, int32_t result) {
  Append(Line(manifest::Encode(
      manifest::SyncRecord{pid_, api, PointerOrNull(stream), start_ns, duration_ns, result})));
}

void Manifest::Kernel(const Collector::Launch& launch, const SettledLaunch& settled,
                      const Collected& collected, const TickClock& clock) {
  manifest::KernelRecord k;
  k.pid = pid_;
  k.dir = settled.directory;
  k.instead_of = settled.instead_of;
  if (launch.named()) {
    k.kernel = *launch.kernel_name;
    k.launch = launch.number;
  }
  k.sequence = launch.sequence;
  k.stream = PointerText(launch.stream);
  if (launch.api() != nullptr) {
    k.api = launch.api();
  }
  k.status = !launch.named()     ? manifest::LaunchStatus::kUnnamed
             : launch.selected() ? manifest::LaunchStatus::kCollected
                                 : manifest::LaunchStatus::kFiltered;
  k.filtered_by = FilteredByOf(launch.left_out_by);
  if (!launch.by_handle) {
    k.stub = PointerText(launch.stub());
  } else {
    k.handle = PointerText(launch.handle());
    k.tiling_key = launch.tiling_key;
  }
  if (launch.has_block_dim) {
    k.block_dim = launch.block_dim;
  }
  if (launch.start_ticks != 0) {
    k.start_ns = clock.ToWallNs(launch.start_ticks);
    k.duration_ns = clock.ToNs(launch.duration_ticks);
  }
  k.collected_by = collected.trigger;
  k.unsure = UnsureReasonOf(launch.unsure);
  k.collected_ns = collected.when_ns;
  if (collected.descendants != nullptr) {
    k.descendants.assign(collected.descendants->begin(), collected.descendants->end());
  }
  k.files.reserve(settled.files.size());
  for (const FileOutcome& f : settled.files) {
    manifest::FileRecord& file = k.files.emplace_back();
    file.name = f.log;
    file.bytes = f.bytes;
    file.marker = f.marker;
    file.state = StateOf(f.state);
    if (f.state == FileOutcome::State::kDropped) {
      file.cause = manifest::WriteFailureCause(f.error);
    }
    if (!f.file.empty() && f.file != f.log) {
      // Compressed: the kernel log file's own name and its size on disk.
      file.file = f.file;
      file.stored = f.stored;
    }
    if (f.hash) {
      file.hash = utils::HashText(*f.hash);
    }
  }
  Append(Line(manifest::Encode(k)));
}

namespace {

manifest::LaunchPathRecord LaunchPathRecord(const Manifest::LaunchPath& launch_path) {
  return {launch_path.sampled, launch_path.sampled_ns, kLaunchSampleEvery};
}

}  // namespace

void Manifest::Collection(const CollectionCall& call, const rtStream_t* stream, int64_t start_ns,
                          int64_t duration_ns, size_t kernels, const CollectionReport& report,
                          const LaunchPath& launch_path,
                          const std::vector<DescendantLaunches>& descendants) {
  manifest::CollectionRecord collection;
  collection.pid = pid_;
  collection.stream = PointerOrNull(stream);
  collection.trigger = call.trigger;
  collection.carried_out_by = call.carried_out_by;
  collection.requests = call.requests;
  collection.start_ns = start_ns;
  collection.duration_ns = duration_ns;
  collection.kernels = kernels;
  collection.settled = report.settled_count;
  collection.bytes = report.bytes;
  for (const LogAccount& log : report.logs) {
    collection.logs.push_back({log.log, log.sections, log.kernels, log.left_over, log.emptied});
    collection.left_over.emplace_back(log.log, log.left_over);
  }
  collection.launch_path = LaunchPathRecord(launch_path);
  for (const DescendantLaunches& d : descendants) {
    collection.descendants.push_back({d.pid, d.launch_calls, d.ended});
  }
  Append(Line(manifest::Encode(collection)));
}

void Manifest::OrderFound(const char* order, const char* api) {
  Append(Line(manifest::Encode(manifest::OrderRecord{pid_, order, api, WallClockNs()})));
}

void Manifest::End(const char* trigger, size_t uncollected, const LaunchPath& launch_path,
                   const std::vector<Uncollected>& by) {
  manifest::EndRecord end;
  end.pid = pid_;
  end.trigger = trigger;
  end.time_ns = WallClockNs();
  end.uncollected = uncollected;
  std::vector<manifest::UncollectedRecord>& groups = end.uncollected_by.emplace();
  for (const Uncollected& u : by) {
    groups.push_back({PointerText(u.stream),
                      u.kernel != nullptr ? std::optional<std::string>(*u.kernel) : std::nullopt,
                      u.launches});
  }
  end.launch_path = LaunchPathRecord(launch_path);
  Append(Line(manifest::Encode(end)));
}

namespace {

// Appends the longest run of whole lines of `text` that `fd` takes, leaving `keep_free` bytes
// below the file size limit, and returns its length. A record is in the file whole or not at
// all: a write that stops within a line (a file system that filled up meanwhile) is cut back
// to the last whole line, unless another process has appended since, whose records are not
// ours to cut. `*error` says why not all of `text` was written.
size_t AppendWholeLines(int fd, std::string_view text, uint64_t keep_free, int* error) {
  *error = 0;
  size_t take = text.size();
  const uint64_t room = detail::RoomBeforeSizeLimit(fd);
  if (room != UINT64_MAX) {
    const uint64_t usable = room > keep_free ? room - keep_free : 0;
    if (usable < take) {
      const size_t last =
          usable == 0 ? std::string_view::npos : text.rfind('\n', static_cast<size_t>(usable) - 1);
      take = last == std::string_view::npos ? 0 : last + 1;
      *error = EFBIG;
    }
  }
  size_t written = 0;
  if (take > 0) {
    if (const int failed = detail::WriteAll(fd, text.data(), take, &written); failed != 0) {
      *error = failed;
    }
  }
  if (written == take) {
    return take;
  }
  const size_t last = written == 0 ? std::string_view::npos : text.rfind('\n', written - 1);
  const size_t whole = last == std::string_view::npos ? 0 : last + 1;
  if (whole < written) {
    struct stat st {};
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (end >= 0 && fstat(fd, &st) == 0 && st.st_size == end) {
      (void)!ftruncate(fd, end - static_cast<off_t>(written - whole));
    }
  }
  return whole;
}

}  // namespace

std::string Manifest::UnwrittenLine(const Stall& stall, bool resumed) const {
  manifest::UnwrittenRecord unwritten;
  unwritten.pid = pid_;
  unwritten.cause = manifest::WriteFailureCause(stall.error);
  unwritten.reason = detail::ErrorText(stall.error);
  unwritten.since_ns = stall.since_ns;
  if (resumed) {
    unwritten.until_ns = WallClockNs();
  }
  unwritten.waiting = stall.waiting;
  unwritten.left_out = left_out_;
  return Line(manifest::Encode(unwritten));
}

bool Manifest::WritePending(int fd, int* error) {
  const size_t written = AppendWholeLines(fd, pending_, kLimitNoteRoom, error);
  written_ = written_ || written > 0;
  pending_.erase(0, written);
  dropping_ = dropping_ && !pending_.empty();
  return *error == 0;
}

void Manifest::Flush() {
  MutexLock lock(mutex_);
  if (pending_.empty()) {
    return;
  }
  // Opened anew for every flush and appended to, never through a link planted in the data
  // directory; one write keeps the lines of one flush together.
  const utils::OpenedDirectory opened = utils::OpenDataDirectory(data_path_, shared_default_);
  const detail::UniqueFd& dir = opened.fd;
  detail::UniqueFd file;
  if (dir) {
    file.Reset(openat(dir.get(), layout::kManifestFileName,
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  }
  if (!file) {
    // The data directory appears with the first dump or the launcher; until then the lines
    // wait here.
    if (dir && !warned_) {
      VORKEL_WARNING("Cannot write the manifest %s/%s: %s; it is tried again later",
                     data_path_.c_str(), layout::kManifestFileName, std::strerror(errno));
      warned_ = true;
    }
    return;
  }
  int error = 0;
  if (WritePending(file.get(), &error)) {
    if (!stall_) {
      return;
    }
    // The records that waited are in the file now: said after them, so that a reader knows
    // that they came late and why.
    pending_ = UnwrittenLine(*stall_, true);
    stall_.reset();
    if (WritePending(file.get(), &error)) {
      return;
    }
  }
  const auto waiting = static_cast<uint64_t>(std::count(pending_.begin(), pending_.end(), '\n'));
  if (stall_) {
    stall_->waiting = std::max(stall_->waiting, waiting);
    return;
  }
  stall_ = Stall{error, WallClockNs(), waiting};
  VORKEL_WARNING(
      "Cannot write the manifest %s/%s: %s; its records wait (%zu bytes now) and are written "
      "once they can be",
      data_path_.c_str(), layout::kManifestFileName, detail::ErrorText(error).c_str(),
      pending_.size());
  // Said in the file at once, when it still takes so short a record (below the file size
  // limit there is room kept for it), so that a reader knows even if the records never come.
  // Only after the run record: a record before its process's run belongs to no run.
  if (written_) {
    int note_error = 0;
    AppendWholeLines(file.get(), UnwrittenLine(*stall_, false), 0, &note_error);
  }
}

}  // namespace vorkel::collect
