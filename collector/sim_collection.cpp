// The collector's collections: which launches a synchronisation hands over, in which order,
// and what the manifest says about them.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/log.h"
#include "collector/log_split.h"
#include "collector/sim_collector.h"
#include "utils/check.h"
#include "utils/data_layout.h"
#include "utils/directory_lock.h"
#include "utils/printable.h"

namespace collect = vorkel::collect;

void SimCollector::DumpSimulatorLogs(rtStream_t stream) {
  CollectStream(stream, "DumpSimulatorLogs");
}

void SimCollector::DumpAllLogs() {
  CollectAll("DumpAllLogs");
}

void SimCollector::CollectStream(rtStream_t stream, const char* trigger) {
  const collect::Sequencer::Hold hold = collect::Sequencer::Get().Collection();
  // In launch order the logs hold every stream's sections in launch order, so a stream's
  // kernels can only be handed their sections together with the other streams' kernels
  // launched before them.
  if (collect::Sequencer::Get().order() == collect::SectionOrder::kLaunch) {
    Collect(TakeAllLaunches(), &stream, trigger);
  } else {
    Collect(TakeLaunches({stream}), &stream, trigger);
  }
}

void SimCollector::CollectAll(const char* trigger) {
  const collect::Sequencer::Hold hold = collect::Sequencer::Get().Collection();
  // Several streams are one collection: each stream's kernels receive the sections that follow
  // the streams before it, not logs the first stream's collection has already emptied.
  if (collect::Sequencer::Get().order() == collect::SectionOrder::kLaunch) {
    Collect(TakeAllLaunches(), nullptr, trigger);
  } else {
    Collect(TakeLaunches(PendingStreams()), nullptr, trigger);
  }
}

void SimCollector::Collect(std::vector<Launch> launches, const rtStream_t* stream,
                           const char* trigger) {
  const bool own_stream_pending =
      stream != nullptr && std::any_of(launches.begin(), launches.end(),
                                       [&](const Launch& l) { return l.call.stream == *stream; });
  if (stream != nullptr && !own_stream_pending) {
    VORKEL_DEBUG("Nothing to dump for stream %p", *stream);
  }
  // What an earlier collection could not place yet is tried again whenever there is a
  // collection to run; with nothing at all to do, no directory is opened.
  if (launches.empty() && collection_->unsettled() == 0) {
    return;
  }
  // The logs of a directory another collector owns hold its launches' sections as well as
  // these: none of them is this process's to hand out.
  if (!OwnsLogDirectory()) {
    // Counted at the end among those never collected; nothing more is kept of them.
    if (manifest_ != nullptr) {
      refused_launches_.insert(refused_launches_.end(), launches.begin(), launches.end());
    }
    return;
  }
  std::vector<collect::Handover> handovers;
  handovers.reserve(launches.size());
  const rtStream_t* previous = nullptr;
  for (const Launch& launch : launches) {
    if (previous == nullptr || *previous != launch.call.stream) {
      VORKEL_DEBUG("Dumping results for stream %p", launch.call.stream);
    }
    previous = &launch.call.stream;
    std::string unique_name = launch.UniqueName();
    VORKEL_DEBUG("Dump results for kernel %s", unique_name.c_str());
    handovers.push_back(
        {launch.sequence, vorkel::layout::KernelDirectoryName(unique_name), launch.selected()});
  }
  // The manifest describes each launch once it is settled, which may be collections later.
  if (manifest_ != nullptr) {
    for (Launch& launch : launches) {
      handed_over_.emplace(launch.sequence, std::move(launch));
    }
  }
  const int64_t start_ns = collect::WallClockNs();
  const int64_t steady_start = collect::SteadyClockNs();
  descendants_.BeforeRead();
  const collect::CollectionReport report = collection_->Collect(handovers);
  const std::vector<collect::DescendantLaunches> descendants = MarkDescendants(handovers);
  RecordSettled(report, trigger, start_ns);
  if (manifest_ != nullptr) {
    manifest_->Collection(trigger, stream, start_ns, collect::SteadyClockNs() - steady_start,
                          handovers.size(), report, descendants);
    manifest_->Flush();
  }
}

bool SimCollector::OwnsLogDirectory() {
  if (log_lock_ || log_refused_) {
    return !log_refused_;
  }
  vorkel::detail::UniqueFd dir(
      open(args_.camodel_log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!dir) {
    return true;  // the collection says what is wrong with the directory, as it always did
  }
  switch (vorkel::utils::LockDirectory(dir.get())) {
    case vorkel::utils::DirectoryLock::kTaken:
      log_lock_ = std::move(dir);
      return true;
    case vorkel::utils::DirectoryLock::kFailed:
      VORKEL_DEBUG("Cannot lock simulator log directory %s: %s", args_.camodel_log_dir.c_str(),
                   vorkel::detail::ErrorText(errno).c_str());
      return true;
    case vorkel::utils::DirectoryLock::kHeld:
      break;
  }
  struct stat st {};
  const std::optional<pid_t> holder =
      fstat(dir.get(), &st) == 0 ? vorkel::utils::DirectoryLockHolder(st) : std::nullopt;
  const std::string who = holder ? "process " + std::to_string(*holder) : "another process";
  VORKEL_WARNING(
      "Simulator log directory %s is held by the collector of %s: its logs hold that "
      "process's sections too, so this process collects nothing from it; give each process "
      "a log directory of its own",
      args_.camodel_log_dir.c_str(), who.c_str());
  log_refused_ = true;
  return false;
}

void SimCollector::RecordSettled(const collect::CollectionReport& report, const char* trigger,
                                 int64_t when_ns) {
  if (manifest_ == nullptr) {
    return;
  }
  clock_->Calibrate();
  for (const collect::SettledLaunch& settled : report.settled) {
    const auto it = handed_over_.find(settled.id);
    if (it != handed_over_.end()) {
      const auto unsure = unsure_.find(settled.id);
      manifest_->Kernel(it->second, settled,
                        {trigger, when_ns, unsure != unsure_.end() ? &unsure->second : nullptr},
                        *clock_);
      handed_over_.erase(it);
      if (unsure != unsure_.end()) {
        unsure_.erase(unsure);
      }
    }
  }
}

namespace {

// "1234 (2 launch calls, ended)", for each descendant.
std::string DescribeDescendants(const std::vector<collect::DescendantLaunches>& descendants) {
  std::string text;
  for (const collect::DescendantLaunches& d : descendants) {
    text += text.empty() ? "" : ", ";
    text += d.pid != 0 ? std::to_string(d.pid)
                       : "beyond the " + std::to_string(collect::kDescendantSlots) + " told apart";
    text += " (" + std::to_string(d.launch_calls) +
            (d.launch_calls == 1 ? " launch call" : " launch calls") +
            (d.pid == 0 ? ")"
             : d.ended  ? ", ended)"
                        : ", running)");
  }
  return text;
}

}  // namespace

std::vector<collect::DescendantLaunches> SimCollector::MarkDescendants(
    const std::vector<collect::Handover>& handovers) {
  if (!descendants_.watching() && !descendants_untold_said_) {
    descendants_untold_said_ = true;
    VORKEL_WARNING(
        "The page on which forked processes count their launches could not be made: sections "
        "that a child of this program writes into the simulator logs cannot be told apart");
  }
  std::vector<collect::DescendantLaunches> found = descendants_.AfterRead();
  if (found.empty()) {
    return found;
  }
  std::vector<pid_t> pids;
  for (const collect::DescendantLaunches& d : found) {
    pids.push_back(d.pid);
  }
  std::sort(pids.begin(), pids.end());
  // With the manifest, every launch handed over and not yet described: this collection's and
  // those still waiting for a log since an earlier one, which may be given a section read now.
  std::vector<std::string> kernels;
  if (manifest_ != nullptr) {
    for (const auto& [sequence, launch] : handed_over_) {
      if (!launch.selected()) {
        continue;
      }
      kernels.push_back(vorkel::layout::KernelDirectoryName(launch.UniqueName()));
      std::vector<pid_t>& marked = unsure_[sequence];
      std::vector<pid_t> merged;
      std::set_union(marked.begin(), marked.end(), pids.begin(), pids.end(),
                     std::back_inserter(merged));
      marked = std::move(merged);
    }
  } else {
    for (const collect::Handover& h : handovers) {
      if (h.keep) {
        kernels.push_back(h.directory);
      }
    }
  }
  // A long-lived descendant that launches no more is said only so often in a row; its
  // collections are marked all the same.
  const size_t repeats = descendants_.repeats();
  if (repeats > collect::kRepeatedDescendantWarnings) {
    return found;
  }
  const bool one = found.size() == 1;
  const std::string counted =
      kernels.size() == 1 ? "kernel" : std::to_string(kernels.size()) + " kernels";
  VORKEL_WARNING(
      "Forked %s %s of this program launched kernels whose sections %s simulator writes into "
      "the logs this collection read: the sections handed to %s %s may be %s; that attribution "
      "is unsure%s%s",
      one ? "process" : "processes", DescribeDescendants(found).c_str(), one ? "its" : "their",
      counted.c_str(), vorkel::utils::FirstNames(kernels).c_str(), one ? "its own" : "theirs",
      manifest_ == nullptr  ? ""
      : kernels.size() == 1 ? " (the manifest marks it)"
                            : " (the manifest marks them)",
      repeats < collect::kRepeatedDescendantWarnings
          ? ""
          : "; the collections after this one that find the same are not said again, until a "
            "launch call or an end changes it");
  return found;
}

void SimCollector::FinishManifest(const char* trigger) {
  if (manifest_ == nullptr) {
    return;
  }
  // By stream and kernel name, as the manifest's kernel records count the collected ones.
  std::map<std::pair<rtStream_t, const std::string*>, size_t> by;
  size_t uncollected = 0;
  const auto count = [&](const Launch& launch) {
    ++by[{launch.call.stream, launch.kernel_name}];
    ++uncollected;
  };
  for (const auto& [sequence, launch] : handed_over_) {
    count(launch);
  }
  for (const Launch& launch : refused_launches_) {
    count(launch);
  }
  for (const rtStream_t stream : PendingStreams()) {
    for (const Launch& launch : TakeLaunches({stream})) {
      count(launch);
    }
  }
  std::vector<collect::Manifest::Uncollected> groups;
  for (const auto& [key, launches] : by) {
    groups.push_back({key.first, key.second, launches});
  }
  manifest_->End(trigger, uncollected, groups);
  manifest_->Flush();
}

void SimCollector::DumpLog(const std::filesystem::path& f,
                           const std::vector<std::string>& kernel_list) const {
  VORKEL_CHECK(!f.empty());
  VORKEL_CHECK(!kernel_list.empty());
  VORKEL_CHECK(!args_.data_path.empty());
  if (collect::SplitLog(args_.data_dir, f, kernel_list)) {
    collect::EmptyLog(f);
  }
}
