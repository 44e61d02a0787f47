#include "sections/splitter.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/check.h"
#include "base/file_io.h"
#include "base/log.h"
#include "contract/data_layout.h"
#include "sections/kernel_files.h"
#include "sections/log_pass.h"

namespace vorkel::sections {
namespace {

using detail::JoinPath;

}  // namespace

Splitter::Splitter(std::string data_path, std::string camodel_log_path, bool shared_default,
                   size_t block_size)
    : data_path_(std::move(data_path)),
      camodel_log_path_(std::move(camodel_log_path)),
      shared_default_(shared_default),
      block_size_(block_size) {}

Splitter::~Splitter() = default;

CompressingSink* Splitter::Compressor() {
  if (compression_ && compressor_ == nullptr) {
    // The collecting thread compresses alone, small sections whole: the threads are the
    // pool's, for the sections large enough to gain from them.
    CompressionSettings here = *compression_;
    here.threads = 1;
    compressor_ = CompressingSink::Make(here);
    // What cannot compress writes plain: the traces matter more than their size.
    if (compressor_ == nullptr) {
      compression_.reset();
    }
  }
  return compressor_.get();
}

CompressionPool* Splitter::Pool() {
  if (!pool_tried_) {
    pool_tried_ = true;
    if (Compressor() != nullptr && compression_->threads > 1) {
      pool_ = CompressionPool::Make(*compression_, static_cast<unsigned>(compression_->threads));
    }
  }
  return pool_.get();
}

namespace {

// Copies under way at once: a few saturate what the kernel copies in a second; more take the
// program's cores for nothing.
constexpr unsigned kCopyWorkers = 4;

}  // namespace

CopyPool* Splitter::Copier() {
  if (!copy_pool_tried_) {
    copy_pool_tried_ = true;
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned workers = std::min(kCopyWorkers, cores > 1 ? cores - 1 : 1);
    copy_pool_ = CopyPool::Make(workers);
    copy_pool_refused_ = copy_pool_ == nullptr;
  }
  return copy_pool_.get();
}

std::vector<std::string> Splitter::ListLogs() {
  DIR* dir = opendir(camodel_log_path_.c_str());
  if (dir == nullptr) {
    throw std::filesystem::filesystem_error("cannot read the simulator log directory",
                                            camodel_log_path_,
                                            std::error_code(errno, std::generic_category()));
  }
  std::vector<std::string> logs;
  errno = 0;
  for (const dirent* entry; (entry = readdir(dir)) != nullptr; errno = 0) {
    const std::string name = entry->d_name;
    if (!layout::IsSimulatorLog(name)) {
      continue;
    }
    // Only regular files are split: a pipe, a device, a socket or a directory under a log's
    // name would stall or fail the collection, and holds no sections it could account for.
    struct stat st {};
    if (fstatat(dirfd(dir), name.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode)) {
      if (skipped_.insert(name).second) {
        VORKEL_WARNING("%s is not a regular file; it is not collected",
                       JoinPath(camodel_log_path_, name).c_str());
      }
      continue;
    }
    logs.push_back(name);
  }
  const int error = errno;
  closedir(dir);
  if (error != 0) {
    throw std::filesystem::filesystem_error("cannot read the simulator log directory",
                                            camodel_log_path_,
                                            std::error_code(error, std::generic_category()));
  }
  return logs;
}

void Splitter::Settle(uint64_t id, FileOutcome outcome, CollectionReport* report) {
  const auto it = launches_.find(id);
  if (it == launches_.end()) {
    return;
  }
  it->second.files.push_back(std::move(outcome));
  Release(it, report);
}

void Splitter::Release(std::map<uint64_t, Unsettled>::iterator it, CollectionReport* report) {
  if (--it->second.owed == 0) {
    SettledLaunch settled{
        it->first, std::move(it->second.directory), std::move(it->second.files), {}};
    if (const KernelDirectories::Made* made = directories_.Find(settled.directory)) {
      if (made->name != settled.directory) {
        settled.instead_of = std::move(settled.directory);
        settled.directory = made->name;
      }
      directories_.Forget(settled.instead_of.empty() ? settled.directory : settled.instead_of);
    }
    report->settled.push_back(std::move(settled));
    ++report->settled_count;
    launches_.erase(it);
  }
}

void Splitter::Forget(const std::string& log, LogState& state, const char* why,
                      CollectionReport* report) {
  const std::string path = JoinPath(camodel_log_path_, log);
  for (const Kept& k : state.kept) {
    VORKEL_WARNING("The section of simulator log %s kept for %s (%llu bytes) is lost: the log %s",
                   path.c_str(), launches_.at(k.id).directory.c_str(),
                   static_cast<unsigned long long>(k.end - k.begin), why);
    Settle(k.id, {log, FileOutcome::State::kDropped, 0, false, "", 0}, report);
  }
  state.kept.clear();
}

std::map<std::string, uint64_t> Splitter::LogSizes() const {
  std::map<std::string, uint64_t> sizes;
  DIR* dir = opendir(camodel_log_path_.c_str());
  if (dir == nullptr) {
    return sizes;
  }
  for (const dirent* entry; (entry = readdir(dir)) != nullptr;) {
    struct stat st {};
    if (layout::IsSimulatorLog(entry->d_name) && fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 &&
        S_ISREG(st.st_mode)) {
      sizes.emplace(entry->d_name, static_cast<uint64_t>(st.st_size));
    }
  }
  closedir(dir);
  return sizes;
}

std::optional<std::map<std::string, std::vector<SectionExtent>>> Splitter::NewSectionExtents() {
  if (unsettled() != 0) {
    return std::nullopt;
  }
  std::vector<std::string> logs;
  try {
    logs = staged_logs_ ? *staged_logs_ : ListLogs();
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
  std::map<std::string, std::vector<SectionExtent>> extents;
  for (const std::string& log : logs) {
    const auto it = logs_.find(log);
    const LogState none;
    const LogState& state = it != logs_.end() ? it->second : none;
    // Staged: the log's sections stand in its staging file, told where they stood in the
    // log, which is what the logs' sizes around a call are measured in.
    if (state.from_staging &&
        (!state.staged_now || state.stage_error != 0 || state.offset != state.staged_base)) {
      return std::nullopt;
    }
    const uint64_t offset = state.offset;
    const Source source = OpenSource(log, state);
    struct stat st {};
    if (source.fd < 0 || fstat(source.fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < offset) {
      return std::nullopt;
    }
    SectionReader reader(source.fd, offset, block_size_, source.end);
    std::vector<SectionExtent>& sections = extents[log];
    SectionExtent extent;
    for (SectionReader::Status status;
         (status = reader.Next(nullptr, &extent)) != SectionReader::Status::kEnd;) {
      if (status == SectionReader::Status::kError) {
        return std::nullopt;
      }
      if (state.from_staging) {
        extent.begin = extent.begin - state.staged_base + state.staged_from;
        extent.end = extent.end - state.staged_base + state.staged_from;
      }
      sections.push_back(extent);
    }
  }
  return extents;
}

std::optional<size_t> Splitter::NewSections() {
  const auto extents = NewSectionExtents();
  if (!extents) {
    return std::nullopt;
  }
  std::optional<size_t> count;
  for (const auto& [log, sections] : *extents) {
    if (count && *count != sections.size()) {
      return std::nullopt;
    }
    count = sections.size();
  }
  return count;
}

void Splitter::Deliver(CollectionReport* report, const SettledSink& sink) {
  if (sink && !report->settled.empty()) {
    sink(report->settled);
    report->settled.clear();
  }
}

const Handover& Splitter::Fresh(size_t i) {
  if (i < leftover_.size()) {
    return leftover_[i];
  }
  const size_t given = i - leftover_.size();
  VORKEL_CHECK(given >= made_from_);
  MakeFresh(i + 1);
  return made_[given - made_from_];
}

void Splitter::MakeFresh(size_t end) {
  while (leftover_.size() + made_from_ + made_.size() < end) {
    made_.push_back((*make_)(made_from_ + made_.size()));
  }
}

CollectionReport Splitter::Collect(const std::vector<Handover>& launches, const SettledSink& sink) {
  return Collect(
      launches.size(), [&launches](size_t i) { return launches[i]; }, sink);
}

CollectionReport Splitter::Collect(size_t count, const HandoverMaker& make,
                                   const SettledSink& sink) {
  if (staging_ && !staged_logs_) {
    Stage(count + unsettled());
  }
  std::vector<std::string> logs;
  try {
    // What was staged is read from the staging files, whatever the directory holds now.
    logs = staged_logs_ ? std::move(*staged_logs_) : ListLogs();
    staged_logs_.reset();
  } catch (const std::filesystem::filesystem_error& e) {
    unassigned_.reserve(unassigned_.size() + count);
    for (size_t i = 0; i < count; ++i) {
      unassigned_.push_back(make(i));
    }
    if (e.code() == std::errc::no_such_file_or_directory) {
      unassigned_without_directory_ = unassigned_.size();
    }
    throw;
  }
  CollectionReport report;
  keep_warnings_ = 0;
  // The compression workers, when this collection makes them, stop with it; the fresh
  // launches are the caller's and this collection's only.
  struct End {
    Splitter& owner;
    ~End() {
      owner.pool_.reset();
      owner.pool_tried_ = false;
      owner.copy_pool_.reset();
      owner.copy_pool_tried_ = false;
      owner.copy_pool_refused_ = false;
      owner.leftover_.clear();
      owner.make_ = nullptr;
      owner.made_.clear();
      owner.made_from_ = 0;
      owner.fresh_count_ = 0;
      owner.without_directory_ = 0;
    }
  } end{*this};
  leftover_ = std::move(unassigned_);
  unassigned_.clear();
  make_ = &make;
  fresh_count_ = leftover_.size() + count;
  without_directory_ = unassigned_without_directory_;
  unassigned_without_directory_ = 0;
  // A log that has gone takes what it kept with it; the launches that waited for it get
  // nothing more from it.
  const std::set<std::string> present(logs.begin(), logs.end());
  for (auto it = logs_.begin(); it != logs_.end();) {
    if (present.count(it->first) != 0) {
      ++it;
      continue;
    }
    Forget(it->first, it->second, "has gone", &report);
    for (const Waiting& w : it->second.waiting) {
      Release(launches_.find(w.id), &report);
    }
    it = logs_.erase(it);
  }
  Deliver(&report, sink);
  const DataDirectory data(data_path_, shared_default_, &directories_);
  std::vector<LogPass> passes;
  passes.reserve(logs.size());
  for (const std::string& log : logs) {
    passes.emplace_back(*this, data, log, logs_[log], &report);
  }
  // Round by round, each log hands its sections to the round's launches; those that no log
  // owes anything then are settled and handed on. The first round also retries what the logs
  // kept and serves the launches that waited for a log, even with no fresh launch at all.
  size_t begin = 0;
  do {
    const size_t round_end = std::min(fresh_count_, begin + kRoundLaunches);
    // The handovers behind this round go; the round's own are made.
    const size_t behind = begin > leftover_.size() ? begin - leftover_.size() : 0;
    if (behind > made_from_) {
      const size_t gone = std::min(behind - made_from_, made_.size());
      made_.erase(made_.begin(), made_.begin() + static_cast<std::ptrdiff_t>(gone));
      made_from_ += gone;
    }
    MakeFresh(round_end);
    // Each is held once more than the logs it waits for, so that one that no log owes
    // anything (no log at all) settles at the end of its round, with no files.
    for (size_t i = begin; i < round_end; ++i) {
      const Handover& h = Fresh(i);
      launches_[h.id] = {h.directory, h.keep, passes.size() + 1, {}};
    }
    for (LogPass& pass : passes) {
      pass.Round(round_end, round_end == fresh_count_);
    }
    for (size_t i = begin; i < round_end; ++i) {
      Release(launches_.find(Fresh(i).id), &report);
    }
    Deliver(&report, sink);
    begin = round_end;
  } while (begin < fresh_count_);
  DropStagingWhenDone();
  if (keep_warnings_ > kDetailedKeepWarnings) {
    VORKEL_WARNING(
        "%u more sections could not be placed in this collection; they stay in their "
        "logs for the next one",
        keep_warnings_ - kDetailedKeepWarnings);
  }
  return report;
}

}  // namespace vorkel::sections
