#include "collector/manifest.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "collector/log.h"
#include "utils/data_directory.h"
#include "utils/data_layout.h"
#include "utils/file_io.h"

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
  std::lock_guard<std::mutex> lock(mutex_);
  // Lines wait only while the manifest cannot be written; a data directory that never comes
  // must not make them take the process's memory. Whole lines are left out, never part of one.
  if (pending_.size() + line.size() > kPendingLimit) {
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
                {"manifest", true}}},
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
  k.emplace_back("kernel", launch.named() ? json(*launch.kernel_name) : json(nullptr));
  k.emplace_back("launch", launch.named() ? json(launch.number) : json(nullptr));
  k.emplace_back("sequence", launch.sequence);
  k.emplace_back("stream", PointerText(call.stream));
  k.emplace_back("api", call.api != nullptr ? json(call.api) : json(nullptr));
  k.emplace_back("status", !launch.named()   ? "unnamed"
                           : launch.selected ? "collected"
                                             : "filtered");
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
    o.reserve(6);
    o.emplace_back("name", f.log);
    o.emplace_back("bytes", f.bytes);
    o.emplace_back("marker", f.marker);
    o.emplace_back("state", StateText(f.state));
    if (!f.file.empty() && f.file != f.log) {
      // Compressed: the kernel log file's own name and its size on disk.
      o.emplace_back("file", f.file);
      o.emplace_back("stored", f.stored);
    }
    list.push_back(std::move(file));
  }
  k.emplace_back("files", std::move(files));
  Append(Line(kernel));
}

void Manifest::Collection(const char* trigger, const rtStream_t* stream, int64_t start_ns,
                          int64_t duration_ns, size_t kernels, const CollectionReport& report,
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
                     {"trigger", trigger},
                     {"start_ns", start_ns},
                     {"duration_ns", duration_ns},
                     {"kernels", kernels},
                     {"settled", report.settled.size()},
                     {"bytes", report.bytes},
                     {"left_over", std::move(left_over)},
                     {"logs", std::move(logs)}};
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

void Manifest::End(const char* trigger, size_t uncollected) {
  Append(Line({{"type", "end"},
               {"pid", pid_},
               {"trigger", trigger},
               {"time_ns", WallClockNs()},
               {"uncollected", uncollected}}));
}

void Manifest::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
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
  // What a failed write leaves unwritten stays pending, so that the next flush goes on exactly
  // where this one stopped and no line is torn or written twice.
  size_t written = 0;
  int error = 0;
  while (written < pending_.size()) {
    const ssize_t n = ::write(file.get(), pending_.data() + written, pending_.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<size_t>(n);
  }
  pending_.erase(0, written);
  dropping_ = dropping_ && !pending_.empty();
  if (error != 0) {
    if (!warned_) {
      VORKEL_WARNING("Cannot write the manifest %s/%s: %s", data_path_.c_str(),
                     layout::kManifestFileName, std::strerror(error));
      warned_ = true;
    }
  }
}

}  // namespace vorkel::collect
