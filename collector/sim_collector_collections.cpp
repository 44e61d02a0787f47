// The collector's (SimCollector's) collections: which launches a synchronisation hands over to
// the splitter (sections/splitter.h), in which order, and what the manifest says about them.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/log.h"
#include "base/printable.h"
#include "collector/lifecycle.h"
#include "collector/sim_collector.h"
#include "collector/window_order.h"
#include "contract/data_layout.h"
#include "sections/log_split.h"
#include "utils/directory_lock.h"

namespace collect = vorkel::collect;
namespace sections = vorkel::sections;

namespace {

// Carries out the collections the sequencer hands over, on whichever call's thread it picks.
// A failure stays here, as a WARNING, whoever asked: the runtime's C interface cannot carry it.
void RunCollections(const collect::CollectionBatch& batch, const char* by,
                    collect::ReadingWindow* reading) noexcept {
  SimCollector* const c = SimCollector::Existing();
  if (c == nullptr || batch.empty()) {
    return;
  }
  const char* const operation = batch.front().all_streams ? "DumpAllLogs" : "DumpSimulatorLogs";
  try {
    collect::AssumeCollectionTurn();  // the sequencer's runner has it
    c->RunBatch(batch, by, reading);
  } catch (const std::exception& e) {
    VORKEL_WARNING("%s failed: %s", operation, e.what());
  } catch (...) {
    VORKEL_WARNING("%s failed", operation);
  }
}

// Names the kernels whose sections may not be their own, once per collection and reason. A
// kernel handed out after an unsure one may be handed the section next to its own, since
// sections are handed out by position: it is unsure too.
// Puts `launch` among a part's launches where the runtime took it: among those of its own
// stream, in launch order (a part of every stream keeps its streams' launches together, as it
// was taken); at the end when the part holds none of its stream.
void InsertInStreamOrder(std::vector<Collector::Launch>& part, const Collector::Launch& launch) {
  auto at = part.end();
  for (auto it = part.begin(); it != part.end(); ++it) {
    if (it->stream != launch.stream) {
      continue;
    }
    if (it->sequence > launch.sequence) {
      at = it;
      break;
    }
    at = std::next(it);
  }
  part.insert(at, launch);
}

void WarnUnsure(std::vector<Collector::Launch>& launches, bool shifted) {
  vorkel::utils::FirstNameList during_sync;
  vorkel::utils::FirstNameList overlapping;
  vorkel::utils::FirstNameList after;
  vorkel::utils::FirstNameList concurrent;
  for (Collector::Launch& launch : launches) {
    const auto name = [&launch] { return launch.UniqueName(); };
    if (shifted && launch.unsure == collect::Unsure::kNo) {
      launch.unsure = collect::Unsure::kAfterUnsure;
      after.AddMade(name);
    }
    shifted = shifted || launch.unsure != collect::Unsure::kNo;
    if (launch.unsure == collect::Unsure::kConcurrentLaunches) {
      concurrent.AddMade(name);
    }
    if (launch.unsure == collect::Unsure::kLaunchDuringSync) {
      during_sync.AddMade(name);
    } else if (launch.unsure == collect::Unsure::kOverlappingSyncs) {
      overlapping.AddMade(name);
    }
  }
  if (!during_sync.empty()) {
    VORKEL_WARNING(
        "%zu kernels were launched while their stream was being synchronised: %s are handed "
        "this synchronisation's sections, which may belong to the next one",
        during_sync.size(), during_sync.Text().c_str());
  }
  if (!overlapping.empty()) {
    VORKEL_WARNING(
        "Synchronisations were inside the runtime at the same time, so the order in which "
        "the simulator wrote their sections is not known: %zu kernels (%s) are handed out in "
        "the order the synchronisations returned",
        overlapping.size(), overlapping.Text().c_str());
  }
  if (!concurrent.empty()) {
    VORKEL_WARNING(
        "%zu kernels (%s) were launched on one stream by several threads at the same time: "
        "the runtime may have taken them in another order than they were recorded",
        concurrent.size(), concurrent.Text().c_str());
  }
  if (!after.empty()) {
    VORKEL_WARNING(
        "%zu kernels (%s) are handed out after kernels whose sections may not be their own: "
        "by position, their sections may be their neighbours'",
        after.size(), after.Text().c_str());
  }
}

}  // namespace

void SimCollector::InstallRunner() {
  collect::Sequencer::Get().SetRunner(&RunCollections);
}

void SimCollector::DumpSimulatorLogs(rtStream_t stream) {
  CollectStream(stream, "DumpSimulatorLogs");
}

void SimCollector::DumpAllLogs() {
  CollectAll("DumpAllLogs");
}

void SimCollector::CollectStream(rtStream_t stream, const char* trigger) {
  collect::CollectionRequest request;
  request.trigger = trigger;
  request.stream = stream;
  collect::Sequencer::Get().Request(request, trigger);
}

void SimCollector::CollectAll(const char* trigger) {
  collect::CollectionRequest request;
  request.trigger = trigger;
  request.all_streams = true;
  collect::Sequencer::Get().Request(request, trigger);
}

void SimCollector::RunBatch(const collect::CollectionBatch& batch, const char* carried_out_by,
                            collect::ReadingWindow* reading) {
  if (batch.empty()) {
    return;
  }
  const collect::CollectionRequest& first = batch.front();
  std::vector<Launch> launches;
  const bool order_unknown = collect::Sequencer::Get().finding();
  const bool launch_order = collect::Sequencer::Get().order() == collect::SectionOrder::kLaunch;
  // The reading window: the launches to hand out and the logs' new content are taken while
  // nothing writes the logs, and nothing more. In launch order the logs hold every stream's
  // sections in launch order, so a stream's kernels can only be handed their sections together
  // with the other streams' kernels launched before them. The window holds every launch back
  // then: it only unlinks the launches from their records, and they are copied out and put in
  // order once the launches go on.
  std::vector<std::vector<Launch>> parts;
  Detached detached;
  if (launch_order) {
    detached = DetachAllLaunches();
  } else {
    parts.reserve(batch.size());
    for (const collect::CollectionRequest& request : batch) {
      parts.push_back(TakeCovered(request));
    }
  }
  size_t taken_launches = detached.size();
  for (const std::vector<Launch>& part : parts) {
    taken_launches += part.size();
  }
  TakenLogs taken = TakeLogs(taken_launches);
  if (taken.staged && reading != nullptr) {
    reading->End();
  }
  if (launch_order) {
    launches = Gather(std::move(detached));
    for (const collect::CollectionRequest& request : batch) {
      const bool own = request.all_streams ||
                       std::any_of(launches.begin(), launches.end(),
                                   [&](const Launch& l) { return l.stream == request.stream; });
      if (!own) {
        VORKEL_DEBUG("Nothing to dump for stream %p", request.stream);
      }
    }
    for (Launch& launch : launches) {
      launch.set_collected_by(first.trigger);
      // Only at the end of a process whose synchronisations never told the order.
      if (order_unknown) {
        launch.unsure = collect::Unsure::kOrderNotFound;
      }
    }
    if (order_unknown && !launches.empty()) {
      VORKEL_WARNING(
          "The simulator's section order was never found from the logs; %zu kernels are "
          "handed out in launch order, which may not be the simulator's",
          launches.size());
    }
  } else {
    // Several requests are one collection, in the order in which the simulator wrote their
    // sections: each one's kernels receive the sections that follow the ones before it.
    for (size_t r = 0; r < batch.size(); ++r) {
      if (parts[r].empty() && !batch[r].all_streams) {
        VORKEL_DEBUG("Nothing to dump for stream %p", batch[r].stream);
      }
      for (Launch& launch : parts[r]) {
        launch.set_collected_by(batch[r].trigger);
      }
    }
    SettleLaunchesDuringSync(batch, parts);
    OrderOverlappingParts(batch, parts);
    // The first part is taken as it is (often the only one, and as long as every pending
    // launch): its memory is not held twice.
    for (std::vector<Launch>& part : parts) {
      if (launches.empty()) {
        launches.swap(part);
      } else {
        launches.insert(launches.end(), std::make_move_iterator(part.begin()),
                        std::make_move_iterator(part.end()));
      }
      std::vector<Launch>().swap(part);
    }
  }
  // A launch handed out as possibly covered that was not leaves its section for the next
  // collection, where it stands first: that collection's kernels are unsure too. A collection
  // with no kernel leaves the logs as they are, so the mark waits for one that has.
  WarnUnsure(launches, unsure_carry_);
  unsure_carry_ = (launches.empty() && unsure_carry_) ||
                  std::any_of(launches.begin(), launches.end(), [](const Launch& l) {
                    return l.unsure == collect::Unsure::kLaunchDuringSync ||
                           l.unsure == collect::Unsure::kConcurrentLaunches;
                  });
  const rtStream_t* const stream =
      batch.size() == 1 && !first.all_streams ? &first.stream : nullptr;
  Collect(std::move(launches), stream, {first.trigger, carried_out_by, batch.size()},
          std::move(taken));
}

SimCollector::TakenLogs SimCollector::TakeLogs(size_t launches) {
  TakenLogs taken;
  // Nothing to hand out, or logs that are another process's: nothing is read from them.
  if ((launches == 0 && splitter_->unsettled() == 0) || !OwnsLogDirectory()) {
    taken.staged = true;
    return taken;
  }
  descendants_.BeforeRead();
  taken.staged = splitter_->Stage(launches + splitter_->unsettled());
  if (taken.staged) {
    taken.descendants = descendants_.AfterRead();
  }
  return taken;
}

void SimCollector::ReturnStaged() {
  splitter_->Unstage();
}

void SimCollector::SettleLaunchesDuringSync(const collect::CollectionBatch& batch,
                                            std::vector<std::vector<Launch>>& parts) {
  // The launches that overlapped their stream's synchronisation were covered by it or not.
  // The runtime takes a stream's launches in order, so the covered ones are the earliest of
  // them, and the number of sections the synchronisation wrote tells how many: the sections
  // within its call's window when no other synchronisation overlapped it, or, when it is
  // the collection's only one, every new section. The others are offered to the stream's
  // next synchronisation in the collection, or wait for a later one.
  bool any = false;
  for (const std::vector<Launch>& part : parts) {
    for (const Launch& launch : part) {
      if (launch.unsure == collect::Unsure::kConcurrentLaunches) {
        return;  // launches racing on a stream: their order is not the record's
      }
      any = any || launch.unsure == collect::Unsure::kLaunchDuringSync;
    }
  }
  if (!any) {
    return;
  }
  const auto extents = splitter_->NewSectionExtents();
  if (!extents || extents->empty()) {
    return;
  }
  // The sections of `log` that lie within [from, to]; the same count in every log, or none.
  const auto sections_within =
      [&](const collect::CollectionRequest* request) -> std::optional<size_t> {
    std::optional<size_t> count;
    for (const auto& [log, sections] : *extents) {
      size_t n = sections.size();
      if (request != nullptr) {
        const uint64_t from = request->window->Before(log);
        const uint64_t to = request->window->After(log);
        n = static_cast<size_t>(std::count_if(
            sections.begin(), sections.end(),
            [&](const sections::SectionExtent& e) { return e.begin >= from && e.end <= to; }));
      }
      if (count && *count != n) {
        return std::nullopt;
      }
      count = n;
    }
    return count;
  };
  std::vector<Launch> carried;
  size_t stopped = parts.size();  // where the counts stopped telling which were covered
  for (size_t r = 0; r < parts.size(); ++r) {
    const collect::CollectionRequest& request = batch[r];
    std::vector<Launch>& part = parts[r];
    // Launches the synchronisations before this one did not cover, offered to this one.
    std::vector<Launch> offered;
    for (Launch& launch : carried) {
      // A synchronisation of every stream (the device's, or the end's collection of
      // everything) covers every stream's launches: what it does not take here would go back
      // to the registry after the last collection and be lost.
      const bool same = request.all_streams || launch.stream == request.stream;
      if (same && launch.sequence < request.recorded_before) {
        launch.unsure = collect::Unsure::kNo;
        offered.push_back(launch);
      } else if (same && launch.start_epoch < request.begun_before) {
        launch.unsure = collect::Unsure::kLaunchDuringSync;
        offered.push_back(launch);
      }
    }
    carried.erase(std::remove_if(carried.begin(), carried.end(),
                                 [&](const Launch& l) {
                                   return std::any_of(
                                       offered.begin(), offered.end(),
                                       [&](const Launch& o) { return o.sequence == l.sequence; });
                                 }),
                  carried.end());
    for (const Launch& launch : offered) {
      InsertInStreamOrder(part, launch);
    }
    // The part's unsure launches, all of one stream for the count to say which they are.
    std::vector<size_t> unsure;
    bool mixed = false;
    for (size_t i = 0; i < part.size(); ++i) {
      if (part[i].unsure == collect::Unsure::kLaunchDuringSync) {
        if (!unsure.empty() && part[i].stream != part[unsure.front()].stream) {
          mixed = true;  // left as they are: unsure, and said
          break;
        }
        unsure.push_back(i);
      }
    }
    if (mixed) {
      stopped = r;
      break;
    }
    if (unsure.empty()) {
      continue;
    }
    const size_t certain = part.size() - unsure.size();
    std::optional<size_t> written;
    if (!request.overlapped && request.window != nullptr) {
      written = sections_within(&request);
    } else if (parts.size() == 1) {
      written = sections_within(nullptr);
    }
    if (!written || *written < certain || *written > part.size()) {
      stopped = r;
      break;
    }
    // The earliest of them were covered; the others leave the part, keeping its order.
    const size_t covered = *written - certain;
    std::vector<Launch> kept;
    kept.reserve(*written);
    for (size_t i = 0, seen = 0; i < part.size(); ++i) {
      if (part[i].unsure != collect::Unsure::kLaunchDuringSync) {
        kept.push_back(part[i]);
      } else if (seen++ < covered) {
        part[i].unsure = collect::Unsure::kNo;
        kept.push_back(part[i]);
      } else {
        carried.push_back(part[i]);
      }
    }
    part = std::move(kept);
  }
  // Launches carried from an earlier part when the counts stopped telling: a later request of
  // the batch that covers their stream takes them, unsure as they are; none, and they wait.
  if (stopped < parts.size() && !carried.empty()) {
    std::vector<Launch> waiting;
    for (Launch& launch : carried) {
      std::vector<Launch>* into = nullptr;
      for (size_t r = parts.size(); r > stopped && into == nullptr; --r) {
        if (batch[r - 1].all_streams || batch[r - 1].stream == launch.stream) {
          into = &parts[r - 1];
        }
      }
      if (into != nullptr) {
        InsertInStreamOrder(*into, launch);
      } else {
        waiting.push_back(launch);
      }
    }
    carried = std::move(waiting);
  }
  if (!carried.empty()) {
    VORKEL_DEBUG(
        "%zu launches on stream %p came too late for its synchronisation; they wait "
        "for the next one",
        carried.size(), carried.front().stream);
    Return(std::move(carried));
  }
}

void SimCollector::OrderOverlappingParts(const collect::CollectionBatch& batch,
                                         std::vector<std::vector<Launch>>& parts) {
  size_t overlapped = 0;
  bool during_sync = false;
  for (size_t r = 0; r < batch.size(); ++r) {
    overlapped += batch[r].overlapped && !parts[r].empty() ? 1 : 0;
    for (const Launch& launch : parts[r]) {
      during_sync = during_sync || launch.unsure == collect::Unsure::kLaunchDuringSync;
    }
  }
  if (overlapped < 2) {
    return;
  }
  // Synchronisations that were inside the runtime at the same time wrote in an order nobody
  // saw. Each one's sections lie within the logs' sizes before and after its runtime call:
  // a call whose window holds exactly as many sections, not yet told whose, as it has
  // kernels must have written just those. Telling them so, one after another, gives every
  // part its place; when that fails in any log, the parts keep the order in which their
  // calls returned, and their kernels are marked unsure.
  std::optional<std::vector<size_t>> order;
  if (!during_sync) {
    order = OrderByWindows(batch, parts);
  }
  if (order) {
    std::vector<std::vector<Launch>> ordered;
    ordered.reserve(parts.size());
    for (const size_t r : *order) {
      ordered.push_back(std::move(parts[r]));
    }
    parts = std::move(ordered);
    return;
  }
  for (size_t r = 0; r < batch.size(); ++r) {
    for (Launch& launch : parts[r]) {
      if (batch[r].overlapped && launch.unsure == collect::Unsure::kNo) {
        launch.unsure = collect::Unsure::kOverlappingSyncs;
      }
    }
  }
}

std::optional<std::vector<size_t>> SimCollector::OrderByWindows(
    const collect::CollectionBatch& batch, const std::vector<std::vector<Launch>>& parts) {
  // A part's sections lie within its call's window only when no other call of the batch may
  // have written them: one stream per part, none of the device. Two parts of one stream are
  // apart, since the caller hands no batch here in which a launch overlapped a
  // synchronisation of its stream: every launch of the later part entered the runtime after
  // the earlier synchronisation had left it, so only the later one can have written it.
  for (size_t r = 0; r < batch.size(); ++r) {
    if (batch[r].window == nullptr || (!parts[r].empty() && batch[r].all_streams)) {
      return std::nullopt;
    }
  }
  const auto extents = splitter_->NewSectionExtents();
  if (!extents || extents->empty()) {
    return std::nullopt;
  }
  // Each log's windows, and the orders each log leaves. An order is told when one log leaves
  // it alone and every other log allows it too: every log was written in the same order.
  std::vector<std::vector<collect::RunWindow>> windows;
  std::optional<std::vector<size_t>> told;
  for (const auto& [log, sections] : *extents) {
    std::vector<collect::RunWindow>& runs = windows.emplace_back(parts.size());
    for (size_t r = 0; r < parts.size(); ++r) {
      runs[r] = {parts[r].size(), batch[r].window->Before(log), batch[r].window->After(log)};
    }
    collect::WindowOrders orders = collect::FindWindowOrders(sections, runs, 2);
    if (orders.orders.empty() && !orders.exhausted) {
      return std::nullopt;  // no order fits this log: left for the positional hand-out
    }
    if (!told && !orders.exhausted && orders.orders.size() == 1) {
      told = std::move(orders.orders.front());
    }
  }
  if (!told) {
    return std::nullopt;
  }
  size_t log = 0;
  for (const auto& [name, sections] : *extents) {
    if (!collect::FitsWindows(sections, windows[log++], *told)) {
      return std::nullopt;
    }
  }
  for (size_t r = 0; r < parts.size(); ++r) {
    if (parts[r].empty()) {
      told->push_back(r);
    }
  }
  return told;
}

std::map<std::string, uint64_t> SimCollector::LogSizes() const {
  return splitter_->LogSizes();
}

void SimCollector::Collect(std::vector<Launch> launches, const rtStream_t* stream,
                           const CollectionCall& call, TakenLogs taken) {
  // What an earlier collection could not place yet is tried again whenever there is a
  // collection to run; with nothing at all to do, no directory is opened.
  if (launches.empty() && splitter_->unsettled() == 0) {
    return;
  }
  // The logs of a directory another collector owns hold its launches' sections as well as
  // these: none of them is this process's to hand out.
  if (!OwnsLogDirectory()) {
    // Counted at the end among those never collected; nothing more is kept of them.
    if (manifest_ != nullptr) {
      for (const Launch& launch : launches) {
        ++refused_[{launch.stream, launch.kernel_name}];
      }
    }
    return;
  }
  const int64_t start_ns = collect::WallClockNs();
  const int64_t steady_start = collect::SteadyClockNs();
  // The section engine asks for each launch's handover as the round that hands it out
  // begins, so that the names of only a round of launches are held at once; the manifest
  // keeps each launch handed over until it is settled, which may be collections later.
  const rtStream_t* previous = nullptr;
  const auto handover = [&](size_t i) REQUIRES(collect::collection_turn) {
    const Launch& launch = launches[i];
    if (previous == nullptr || *previous != launch.stream) {
      VORKEL_DEBUG("Dumping results for stream %p", launch.stream);
    }
    previous = &launch.stream;
    std::string unique_name = launch.UniqueName();
    VORKEL_DEBUG("Dump results for kernel %s", unique_name.c_str());
    if (manifest_ != nullptr) {
      handed_over_.emplace(launch.sequence, launch);
    }
    return sections::Handover{launch.sequence, vorkel::layout::KernelDirectoryName(unique_name),
                              launch.selected()};
  };
  // The manifest takes the settled launches a round at a time and writes them out, so that
  // neither the report nor the manifest's pending lines grow with the number of launches;
  // once a forked descendant may have written into the logs read, the rest wait to be marked.
  std::vector<sections::SettledLaunch> unmarked;
  const sections::CollectionReport report = splitter_->Collect(
      launches.size(), handover,
      [&](std::vector<sections::SettledLaunch>& settled) REQUIRES(collect::collection_turn) {
        if (manifest_ == nullptr) {
          return;
        }
        const bool may_find = taken.staged ? !taken.descendants.empty() : descendants_.MayFind();
        if (unmarked.empty() && !may_find) {
          RecordSettled(settled, call.trigger, start_ns);
          return;
        }
        std::move(settled.begin(), settled.end(), std::back_inserter(unmarked));
      });
  const std::vector<collect::DescendantLaunches> descendants = MarkDescendants(
      launches, taken.staged ? std::move(taken.descendants) : descendants_.AfterRead());
  RecordSettled(unmarked, call.trigger, start_ns);
  if (manifest_ != nullptr) {
    manifest_->Collection({call.trigger, call.carried_out_by, call.requests}, stream, start_ns,
                          collect::SteadyClockNs() - steady_start, launches.size(), report,
                          LaunchPathSoFar(), descendants);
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

void SimCollector::RecordSettled(const std::vector<sections::SettledLaunch>& launches,
                                 const char* trigger, int64_t when_ns) {
  if (manifest_ == nullptr) {
    return;
  }
  clock_->Calibrate();
  for (const sections::SettledLaunch& settled : launches) {
    const auto it = handed_over_.find(settled.id);
    if (it != handed_over_.end()) {
      const char* const by =
          it->second.collected_by() != nullptr ? it->second.collected_by() : trigger;
      const auto unsure = unsure_.find(settled.id);
      manifest_->Kernel(it->second, settled,
                        {by, when_ns, unsure != unsure_.end() ? &unsure->second : nullptr},
                        *clock_);
      handed_over_.erase(it);
      if (unsure != unsure_.end()) {
        unsure_.erase(unsure);
      }
    }
  }
  manifest_->Flush();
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
    const std::vector<Launch>& launches, std::vector<collect::DescendantLaunches> found) {
  if (!descendants_.watching() && !descendants_untold_said_) {
    descendants_untold_said_ = true;
    VORKEL_WARNING(
        "The page on which forked processes count their launches could not be made: sections "
        "that a child of this program writes into the simulator logs cannot be told apart");
  }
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
  vorkel::utils::FirstNameList kernels;
  if (manifest_ != nullptr) {
    for (const auto& [sequence, launch] : handed_over_) {
      if (!launch.selected()) {
        continue;
      }
      kernels.AddMade(
          [&launch = launch] { return vorkel::layout::KernelDirectoryName(launch.UniqueName()); });
      std::vector<pid_t>& marked = unsure_[sequence];
      std::vector<pid_t> merged;
      std::set_union(marked.begin(), marked.end(), pids.begin(), pids.end(),
                     std::back_inserter(merged));
      marked = std::move(merged);
    }
  } else {
    for (const Launch& launch : launches) {
      if (launch.selected()) {
        kernels.AddMade([&] { return vorkel::layout::KernelDirectoryName(launch.UniqueName()); });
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
      counted.c_str(), kernels.Text().c_str(), one ? "its own" : "theirs",
      manifest_ == nullptr  ? ""
      : kernels.size() == 1 ? " (the manifest marks it)"
                            : " (the manifest marks them)",
      repeats < collect::kRepeatedDescendantWarnings
          ? ""
          : "; the collections after this one that find the same are not said again, until a "
            "launch call or an end changes it");
  return found;
}

collect::Manifest::LaunchPath SimCollector::LaunchPathSoFar() const {
  const collect::LaunchPathCost::Sampled sampled = collect::LaunchPathCost::Get().Read();
  return {sampled.calls, clock_->ToNs(sampled.ticks)};
}

void SimCollector::FinishManifest(const char* trigger, bool quiet) {
  if (manifest_ == nullptr) {
    return;
  }
  // By stream and kernel name, as the manifest's kernel records count the collected ones.
  // What a collection still running on another thread holds (the launches handed over, and
  // those refused) is its own to describe: read only when Seal found none running.
  LaunchGroups by;
  size_t uncollected = 0;
  const auto count = [&](const Launch& launch) {
    ++by[{launch.stream, launch.kernel_name}];
    ++uncollected;
  };
  if (quiet) {
    collect::AssumeCollectionTurn();  // Seal gave it to the caller
    for (const auto& [sequence, launch] : handed_over_) {
      count(launch);
    }
    for (const auto& [key, launches] : refused_) {
      by[key] += launches;
      uncollected += launches;
    }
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
  manifest_->End(trigger, uncollected, LaunchPathSoFar(), groups);
  manifest_->Flush();
}

void SimCollector::DumpLog(const std::filesystem::path& f,
                           const std::vector<std::string>& kernel_list) const {
  VORKEL_CHECK(!f.empty());
  VORKEL_CHECK(!kernel_list.empty());
  VORKEL_CHECK(!args_.data_path.empty());
  if (sections::SplitLog(args_.data_dir, f, kernel_list)) {
    sections::EmptyLog(f);
  }
}
