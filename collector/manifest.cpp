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
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/file_io.h"
#include "base/log.h"
#include "contract/data_layout.h"
#include "utils/content_hash.h"
#include "utils/data_directory.h"

namespace vorkel::collect {
namespace {

// Keys stay in the order written, which reads best, and small objects keep their members in one
// block rather than a node each.
using json = nlohmann::ordered_json;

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

const char* StateText(FileOutcome::State state) {
  switch (state) {
    case FileOutcome::State::kWritten:
      return "written";
    case FileOutcome::State::kEmpty:
      return "empty";
    case FileOutcome::State::kDropped:
      return "dropped";
    case FileOutcome::State::kFiltered:
      return "filtered";
  }
  return "written";
}

// Names come from the application and from device binaries and need not be UTF-8; bytes that
// are not become U+FFFD, so that every line stays valid JSON.
std::string Line(const json& object) {
  return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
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

namespace {

// The selection's settings in effect, by the name the run record gives each.
json SelectionSettings(const Manifest::Settings& settings) {
  json selection = json::object();
  if (settings.kernel_filter) {
    selection[layout::kKernelFilterKey] = *settings.kernel_filter;
  }
  if (settings.kernel_exclude) {
    selection[layout::kKernelExcludeKey] = *settings.kernel_exclude;
  }
  if (settings.launch_skip) {
    selection[layout::kLaunchSkipKey] = *settings.launch_skip;
  }
  if (settings.launch_count) {
    selection[layout::kLaunchCountKey] = *settings.launch_count;
  }
  return selection;
}

}  // namespace

void Manifest::Run(const Settings& settings) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const int64_t now = WallClockNs();
  json run = {{"type", "run"},
              {"pid", pid_},
              {"host", host},
              {"start_ns", now},
              {"start", IsoTime(now)},
              {"argv", CommandLine()},
              {"version", VORKEL_VERSION},
              {"section_order", settings.section_order},
              {"settings",
               {{"log_level", settings.log_level},
                {"data_path", settings.data_path},
                {"camodel_log_path", settings.camodel_log_path},
                {"section_order", settings.section_order},
                {"manifest", true},
                {"selection", SelectionSettings(settings)}}},
              {"environment", settings.environment}};
  Append(Line(run));
}

void Manifest::Binary(const std::string& path, uint64_t size, const void* handle, const char* api) {
  const size_t slash = path.rfind('/');
  json binary = {{"type", "binary"},
                 {"pid", pid_},
                 {"file", slash == std::string::npos ? path : path.substr(slash + 1)},
                 {"path", path},
                 {"size", size},
                 {"handle", handle != nullptr ? json(PointerText(handle)) : json(nullptr)},
                 {"api", api}};
  Append(Line(binary));
}

void Manifest::Sync(const char* api, const rtStream_t* stream, int64_t start_ns,
                    int64_t duration_ns, int32_t result) {
  json sync = {{"type", "sync"},
               {"pid", pid_},
               {"api", api},
               {"stream", stream != nullptr ? json(PointerText(*stream)) : json(nullptr)},
               {"start_ns", start_ns},
               {"duration_ns", duration_ns},
               {"result", result}};
  Append(Line(sync));
}

void Manifest::Kernel(const Collector::Launch& launch, const SettledLaunch& settled,
                      const Collected& collected, const TickClock& clock) {
  // A collection writes one of these per kernel: the members are placed one after another
  // into room made for them, which costs a fraction of building the object from a list. Each
  // key is written once below, so none needs the search for an earlier one that emplace
  // makes (the object's members are a vector).
  const Collector::LaunchCall& call = launch.call;
  json kernel(json::value_t::object);
  json::object_t::Container& k = kernel.get_ref<json::object_t&>();
  k.reserve(18);
  k.emplace_back("type", "kernel");
  k.emplace_back("pid", pid_);
  k.emplace_back("dir", settled.directory);
  if (!settled.instead_of.empty()) {
    // Another's directory stood at the launch's own name: "dir" is the displaced one.
    k.emplace_back("instead_of", settled.instead_of);
  }
  k.emplace_back("kernel", launch.named() ? json(*launch.kernel_name) : json(nullptr));
  k.emplace_back("launch", launch.named() ? json(launch.number) : json(nullptr));
  k.emplace_back("sequence", launch.sequence);
  k.emplace_back("stream", PointerText(call.stream));
  k.emplace_back("api", call.api != nullptr ? json(call.api) : json(nullptr));
  k.emplace_back("status", !launch.named()     ? "unnamed"
                           : launch.selected() ? "collected"
                                               : "filtered");
  if (const char* by = vorkel::collect::LeftOutByKey(launch.left_out_by)) {
    k.emplace_back("filtered_by", by);
  }
  if (!call.by_handle) {
    k.emplace_back("stub", PointerText(call.stub));
  } else {
    k.emplace_back("handle", PointerText(call.handle));
    k.emplace_back("tiling_key", call.tiling_key);
  }
  if (call.has_block_dim) {
    k.emplace_back("block_dim", call.block_dim);
  }
  if (call.start_ticks != 0) {
    k.emplace_back("start_ns", clock.ToWallNs(call.start_ticks));
    k.emplace_back("duration_ns", clock.ToNs(call.duration_ticks));
  }
  k.emplace_back("collected_by", collected.trigger);
  if (const char* unsure = UnsureName(launch.unsure)) {
    k.emplace_back("unsure", unsure);
  }
  k.emplace_back("collected_ns", collected.when_ns);
  if (collected.descendants != nullptr && !collected.descendants->empty()) {
    k.emplace_back(layout::kDescendantsKey, *collected.descendants);
  }
  json files(json::value_t::array);
  json::array_t& list = files.get_ref<json::array_t&>();
  list.reserve(settled.files.size());
  for (const FileOutcome& f : settled.files) {
    json file(json::value_t::object);
    json::object_t::Container& o = file.get_ref<json::object_t&>();
    o.reserve(7);
    o.emplace_back("name", f.log);
    o.emplace_back("bytes", f.bytes);
    o.emplace_back("marker", f.marker);
    o.emplace_back("state", StateText(f.state));
    if (const char* cause = layout::WriteFailureCause(f.error);
        f.state == FileOutcome::State::kDropped && cause != nullptr) {
      o.emplace_back("cause", cause);
    }
    if (!f.file.empty() && f.file != f.log) {
      // Compressed: the kernel log file's own name and its size on disk.
      o.emplace_back("file", f.file);
      o.emplace_back("stored", f.stored);
    }
    if (f.hash) {
      o.emplace_back(layout::kManifestFileHash, utils::HashText(*f.hash));
    }
    list.push_back(std::move(file));
  }
  k.emplace_back("files", std::move(files));
  Append(Line(kernel));
}

namespace {

json LaunchPathJson(const Manifest::LaunchPath& launch_path) {
  return {{layout::kManifestLaunchPathSampled, launch_path.sampled},
          {layout::kManifestLaunchPathNs, launch_path.sampled_ns},
          {layout::kManifestLaunchPathEvery, kLaunchSampleEvery}};
}

}  // namespace

void Manifest::Collection(const CollectionCall& call, const rtStream_t* stream, int64_t start_ns,
                          int64_t duration_ns, size_t kernels, const CollectionReport& report,
                          const LaunchPath& launch_path,
                          const std::vector<DescendantLaunches>& descendants) {
  json logs = json::array();
  json left_over = json::object();
  for (const LogAccount& log : report.logs) {
    logs.push_back({{"name", log.log},
                    {"sections", log.sections},
                    {"kernels", log.kernels},
                    {"left_over", log.left_over},
                    {"emptied", log.emptied}});
    left_over[log.log] = log.left_over;
  }
  json collection = {{"type", "collection"},
                     {"pid", pid_},
                     {"stream", stream != nullptr ? json(PointerText(*stream)) : json(nullptr)},
                     {"trigger", call.trigger},
                     {"carried_out_by", call.carried_out_by},
                     {"requests", call.requests},
                     {"start_ns", start_ns},
                     {"duration_ns", duration_ns},
                     {"kernels", kernels},
                     {"settled", report.settled_count},
                     {"bytes", report.bytes},
                     {"left_over", std::move(left_over)},
                     {"logs", std::move(logs)},
                     {layout::kManifestLaunchPath, LaunchPathJson(launch_path)}};
  if (!descendants.empty()) {
    json list = json::array();
    for (const DescendantLaunches& d : descendants) {
      list.push_back({{layout::kDescendantPidKey, d.pid},
                      {layout::kDescendantLaunchCallsKey, d.launch_calls},
                      {layout::kDescendantEndedKey, d.ended}});
    }
    collection[layout::kDescendantsKey] = std::move(list);
  }
  Append(Line(collection));
}

void Manifest::OrderFound(const char* order, const char* api) {
  Append(Line({{"type", layout::kOrderRecordType},
               {"pid", pid_},
               {"order", order},
               {"found_by", api},
               {"time_ns", WallClockNs()}}));
}

void Manifest::End(const char* trigger, size_t uncollected, const LaunchPath& launch_path,
                   const std::vector<Uncollected>& by) {
  json groups(json::value_t::array);
  for (const Uncollected& u : by) {
    groups.push_back({{"stream", PointerText(u.stream)},
                      {"kernel", u.kernel != nullptr ? json(*u.kernel) : json(nullptr)},
                      {"launches", u.launches}});
  }
  Append(Line({{"type", "end"},
               {"pid", pid_},
               {"trigger", trigger},
               {"time_ns", WallClockNs()},
               {"uncollected", uncollected},
               {"uncollected_by", std::move(groups)},
               {layout::kManifestLaunchPath, LaunchPathJson(launch_path)}}));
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
  const char* cause = layout::WriteFailureCause(stall.error);
  return Line({{"type", layout::kUnwrittenRecordType},
               {"pid", pid_},
               {"cause", cause != nullptr ? json(cause) : json(nullptr)},
               {"reason", detail::ErrorText(stall.error)},
               {"since_ns", stall.since_ns},
               {"until_ns", resumed ? json(WallClockNs()) : json(nullptr)},
               {"waiting", stall.waiting},
               {"left_out", left_out_}});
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
