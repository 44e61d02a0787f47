// The one collector of the process, the façade behind the entry points: the registry
// (Collector) plus the settings, the binary dump and the collections of the simulator's logs
// (sim_collector_collections.cpp), which the splitter (sections/splitter.h) carries out.
#ifndef VORKEL_COLLECTOR_SIM_COLLECTOR_H_
#define VORKEL_COLLECTOR_SIM_COLLECTOR_H_

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "collector/collector.h"
#include "collector/descendants.h"
#include "collector/launch_clock.h"
#include "collector/manifest.h"
#include "collector/sequencer.h"
#include "device/runtime_types.h"
#include "sections/splitter.h"

struct SimCollectorArgs {
  std::string data_path;         // VORKEL_DATA_PATH, "/tmp/vorkel" by default
  std::string camodel_log_path;  // VORKEL_CAMODEL_LOG, "." by default
  // The two paths as the collector uses them: made absolute, once, when they are read.
  std::string data_dir;
  std::string camodel_log_dir;
  // VORKEL_DATA_PATH is not set: the data directory is the default under the shared /tmp.
  bool shared_default_data_path = false;
  // VORKEL_SECTION_ORDER: "stream" (the default) or "launch".
  vorkel::collect::SectionOrder section_order = vorkel::collect::SectionOrder::kStream;
  bool manifest = false;  // VORKEL_MANIFEST=1
};

class SimCollector : public Collector {
 public:
  // Returns the one collector, creating it on first use. Never null.
  static SimCollector* get();
  // The collector when there is one, without creating it; null before the first creation.
  static SimCollector* Existing();

  SimCollector();
  ~SimCollector();
  SimCollector(const SimCollector&) = delete;
  SimCollector& operator=(const SimCollector&) = delete;

  // Reads VORKEL_LOG_LEVEL, VORKEL_DATA_PATH and VORKEL_CAMODEL_LOG, and the opt-in settings.
  void SetArguments();

  // Writes a registered device binary into the data directory.
  void DumpBinary(const rtDevBinary_t* binary) const;
  // The same, returning the dump file's path, or nothing when no dump was written.
  std::optional<std::string> WriteBinaryDump(const rtDevBinary_t* binary) const;

  // Splits the simulator's logs among the kernels launched on `stream` since its last
  // collection (in launch order: among every stream's kernels launched so far), then forgets
  // those launches.
  void DumpSimulatorLogs(rtStream_t stream);

  // Collects every stream that has recorded launches, in ascending handle order (in launch
  // order: in the order of the launches), as one collection.
  void DumpAllLogs();

  // Cuts one simulator log file into the kernel directories of `kernel_list`, in order.
  void DumpLog(const std::filesystem::path& f, const std::vector<std::string>& kernel_list) const;

  // Collections asked for outside an entry point's frame, naming what asked: carried out now
  // when no call writes the simulator's logs, else by the last such call to finish.
  void CollectStream(rtStream_t stream, const char* trigger);
  void CollectAll(const char* trigger);

  // Carries out one batch of collections that the sequencer hands over, on the thread of
  // the call `carried_out_by`, with the collection turn: the sequencer runs one batch at a
  // time. `reading`, the window during which the calls writing the logs wait, is ended once
  // the launches and the logs' new content are taken (null: the caller holds the writers
  // back itself, see Sequencer::Seal).
  void RunBatch(const vorkel::collect::CollectionBatch& batch, const char* carried_out_by,
                vorkel::collect::ReadingWindow* reading = nullptr)
      REQUIRES(vorkel::collect::collection_turn);

  // At the end of the process, with the collection turn and nothing writing the logs: what the
  // logs' staging files still hold goes back into the logs (see Splitter::Unstage).
  void ReturnStaged() REQUIRES(vorkel::collect::collection_turn);

  // The library's unload: ends the collector's work, and destroys it unless other threads may
  // still be inside it.
  static void Unload();

  // Ends the manifest, when there is one, saying what ended the run and how many launches were
  // never collected. `quiet`: no collection can be running meanwhile (see Sequencer::Seal).
  void FinishManifest(const char* trigger, bool quiet = true);

  // Launches recorded and not yet taken by a collection.
  bool HasPendingLaunches() { return !PendingStreams().empty(); }
  // The simulator logs' sizes now, by name (see Splitter::LogSizes).
  std::map<std::string, uint64_t> LogSizes() const;

  const SimCollectorArgs& args() const { return args_; }
  // The launch clock's readings in nanoseconds (the manifest on only).
  vorkel::collect::TickClock& clock() { return *clock_; }
  // Null unless VORKEL_MANIFEST=1.
  vorkel::collect::Manifest* manifest() const { return manifest_.get(); }

 private:
  // Tells, by the sections the logs hold, which of the launches that overlapped their
  // stream's synchronisation it covered; gives the others back to the registry.
  void SettleLaunchesDuringSync(const vorkel::collect::CollectionBatch& batch,
                                std::vector<std::vector<Launch>>& parts)
      REQUIRES(vorkel::collect::collection_turn);
  // Puts the parts of overlapping synchronisations in the order in which the simulator wrote
  // them, where the logs tell it; marks their kernels unsure where they do not.
  void OrderOverlappingParts(const vorkel::collect::CollectionBatch& batch,
                             std::vector<std::vector<Launch>>& parts);
  std::optional<std::vector<size_t>> OrderByWindows(const vorkel::collect::CollectionBatch& batch,
                                                    const std::vector<std::vector<Launch>>& parts);
  // Makes the sequencer hand its batches to this process's collector.
  static void InstallRunner();
  using CollectionCall = vorkel::collect::Manifest::CollectionCall;
  // What a collection took from the logs during its reading window.
  struct TakenLogs {
    bool staged = false;  // nothing is read from the logs themselves any more
    // Staged: the forked descendants whose sections may be among those taken, found as soon as
    // they were (see MarkDescendants).
    std::vector<vorkel::collect::DescendantLaunches> descendants;
  };
  // Takes the logs' new content into the splitter's staging files when there is anything to
  // hand out and the log directory is this process's; then marks the descendants' count.
  TakenLogs TakeLogs(size_t launches) REQUIRES(vorkel::collect::collection_turn);
  void Collect(std::vector<Launch> launches, const rtStream_t* stream, const CollectionCall& call,
               TakenLogs taken) REQUIRES(vorkel::collect::collection_turn);
  // Whether this collector may collect from the simulator log directory: it holds its lock,
  // or the lock cannot be had there (no such directory yet, a file system without locks).
  // Another process holding it is said once, and from then on nothing is collected from it.
  bool OwnsLogDirectory() REQUIRES(vorkel::collect::collection_turn);
  // Writes the manifest's record of each launch in `launches`, and flushes them.
  void RecordSettled(const std::vector<vorkel::sections::SettledLaunch>& launches,
                     const char* trigger, int64_t when_ns)
      REQUIRES(vorkel::collect::collection_turn);
  // After a collection has read the logs: the forked descendants whose sections it may have
  // read. Its kernels, and those handed over earlier that still wait for a section, are then
  // marked for the manifest and named in a WARNING.
  std::vector<vorkel::collect::DescendantLaunches> MarkDescendants(
      const std::vector<Launch>& launches, std::vector<vorkel::collect::DescendantLaunches> found)
      REQUIRES(vorkel::collect::collection_turn);
  // The collector's own time in the launch path so far, on the calls sampled; with the manifest.
  vorkel::collect::Manifest::LaunchPath LaunchPathSoFar() const;

  SimCollectorArgs args_;
  vorkel::collect::Selection selection_;
  std::unique_ptr<vorkel::sections::Splitter> splitter_;
  std::unique_ptr<vorkel::collect::Manifest> manifest_;
  // Turns the launch path's clock readings into nanoseconds; made with the manifest.
  std::unique_ptr<vorkel::collect::TickClock> clock_;
  // Launches a collection has handed over that some log still owes a section, by sequence:
  // the manifest describes them once they are settled.
  std::map<uint64_t, Launch> handed_over_ GUARDED_BY(vorkel::collect::collection_turn);
  // The last collection handed out launches that may or may not have been covered: the
  // next one's sections may be shifted by one of theirs.
  bool unsure_carry_ GUARDED_BY(vorkel::collect::collection_turn) = false;
  // The program's forked descendants that launch, as the collections have accounted for them;
  // and the launches handed over whose sections may be theirs, by sequence, with their process
  // ids, until the manifest describes them (the manifest on only).
  vorkel::collect::DescendantWatch descendants_ GUARDED_BY(vorkel::collect::collection_turn);
  std::map<uint64_t, std::vector<pid_t>> unsure_ GUARDED_BY(vorkel::collect::collection_turn);
  bool descendants_untold_said_ GUARDED_BY(vorkel::collect::collection_turn) = false;
  // The simulator log directory, open and locked for the collector's life (see
  // utils/directory_lock.h), once it could be; `log_refused_` once another process was found
  // holding it, with the launches not collected for that.
  vorkel::detail::UniqueFd log_lock_ GUARDED_BY(vorkel::collect::collection_turn);
  bool log_refused_ GUARDED_BY(vorkel::collect::collection_turn) = false;
  // Launches by stream and kernel name (null: unnamed), as the manifest's end counts those
  // never collected.
  using LaunchGroups = std::map<std::pair<rtStream_t, const std::string*>, size_t>;
  LaunchGroups refused_ GUARDED_BY(vorkel::collect::collection_turn);
};

// The collector, or null before the first creation and after Unload. Published with release
// ordering and read with acquire ordering.
extern SimCollector* collector;

// Inline: every launch asks, some more than once.
inline SimCollector* SimCollector::Existing() {
  return __atomic_load_n(&collector, __ATOMIC_ACQUIRE);
}

#endif  // VORKEL_COLLECTOR_SIM_COLLECTOR_H_
