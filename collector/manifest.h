// The manifest: a JSON Lines record of the run in the data directory ("launches.jsonl"), one
// object per line, each with a "type": "run" once, "binary" per dumped device binary, "sync"
// per synchronisation call, "kernel" per launch a collection handed over, "collection" per
// collection, "end" when the process ends through SIGUSR1 or its unload. Appended and flushed
// after every collection, so that a process that is killed keeps what was collected. Every
// record carries the process id ("pid") after its type: processes that collect into one data
// directory at once append their records in turns, and a reader tells them apart by it.
// A record is in the file whole or not at all: records that cannot be written (a full file
// system, the file size limit) wait and are written once they can, and an "unwritten" record
// (manifest::RecordType::kUnwritten) says that they waited, and why. Every record, key and
// word comes from contract/manifest_format.h.
//
// Opt-in (VORKEL_MANIFEST=1): without it nothing is written. Internal to the library; the JSON
// library stays hidden behind the export list like every other dependency.
#ifndef VORKEL_COLLECTOR_MANIFEST_H_
#define VORKEL_COLLECTOR_MANIFEST_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "collector/collector.h"
#include "collector/descendants.h"
#include "collector/launch_clock.h"
#include "sections/splitter.h"

namespace vorkel::collect {

// The section engine's accounts of a collection, which the manifest records.
using sections::CollectionReport;
using sections::FileOutcome;
using sections::LogAccount;
using sections::SettledLaunch;

class Manifest {
 public:
  struct Settings {
    std::string data_path;
    std::string camodel_log_path;
    int32_t log_level = 0;
    std::string section_order;
    std::map<std::string, std::string> environment;  // the collector's own variables as set
    // The kernel selection in effect, as given; unset when not in effect (also when a setting
    // could not be used, and so everything is collected).
    std::optional<std::string> kernel_filter;
    std::optional<std::string> kernel_exclude;
    std::optional<uint64_t> launch_skip;
    std::optional<uint64_t> launch_count;
  };
  // Who asked for a collection and who carried it out: a collection asked for while other
  // calls were writing the simulator's logs is carried out by the last of them.
  struct CollectionCall {
    const char* trigger;         // what asked first: the entry point, "SIGUSR1" or "unload"
    const char* carried_out_by;  // the call on whose thread it ran
    size_t requests;             // how many requests it carried out at once
  };
  struct Collected {
    const char* trigger;  // the entry point, "SIGUSR1" or "unload"
    int64_t when_ns;      // when the collection started
    // The forked descendants whose sections it may have been given; null or empty: none.
    const std::vector<pid_t>* descendants = nullptr;
  };

  // At most this many bytes of records wait for the manifest to be writable.
  static constexpr size_t kPendingLimit = size_t{64} << 20;
  // Kept free below the file size limit for the record that says the manifest reached it.
  static constexpr uint64_t kLimitNoteRoom = 1024;

  Manifest(std::string data_path, bool shared_default);

  void Run(const Settings& settings);
  void Binary(const std::string& path, uint64_t size, const void* handle, const char* api);
  void Sync(const char* api, const rtStream_t* stream, int64_t start_ns, int64_t duration_ns,
            int32_t result);
  void Kernel(const Collector::Launch& launch, const SettledLaunch& settled,
              const Collected& collected, const TickClock& clock);
  // The collector's own time in the launch path so far, on the sampled calls
  // (LaunchPathCost): written with every collection and the end, the latest holding all.
  struct LaunchPath {
    uint64_t sampled = 0;
    int64_t sampled_ns = 0;
  };
  // `descendants`: the forked descendants whose sections the collection may have read.
  void Collection(const CollectionCall& call, const rtStream_t* stream, int64_t start_ns,
                  int64_t duration_ns, size_t kernels, const CollectionReport& report,
                  const LaunchPath& launch_path,
                  const std::vector<DescendantLaunches>& descendants = {});
  // The launches never collected, by stream and kernel name (null: unnamed launches), so that
  // a reader counts them where it counts the collected ones.
  struct Uncollected {
    rtStream_t stream;
    const std::string* kernel;
    size_t launches;
  };
  // VORKEL_SECTION_ORDER=auto: the order the logs told, and at which synchronisation.
  void OrderFound(const char* order, const char* api);
  void End(const char* trigger, size_t uncollected, const LaunchPath& launch_path,
           const std::vector<Uncollected>& by = {});

  // Appends what is pending to the manifest file, in whole lines only. What cannot be written
  // yet (the data directory does not exist yet, the file system is full, the file size limit
  // is reached) stays pending for the next flush.
  void Flush() EXCLUDES(mutex_);

 private:
  // Since when, and why, the records could not be written.
  struct Stall {
    int error = 0;
    int64_t since_ns = 0;
    uint64_t waiting = 0;  // the most records that waited at once
  };

  void Append(const std::string& line) EXCLUDES(mutex_);
  std::string UnwrittenLine(const Stall& stall, bool resumed) const REQUIRES(mutex_);
  // Writes the longest run of whole pending lines that fits; false when some could not be.
  bool WritePending(int fd, int* error) REQUIRES(mutex_);

  const std::string data_path_;
  const bool shared_default_;
  const int64_t pid_;
  Mutex mutex_;
  std::string pending_ GUARDED_BY(mutex_);
  bool warned_ GUARDED_BY(mutex_) = false;
  bool dropping_ GUARDED_BY(mutex_) = false;  // records are being left out, and that was said
  uint64_t left_out_ GUARDED_BY(mutex_) = 0;  // records left out so far
  bool written_ GUARDED_BY(mutex_) = false;   // the run record, always the first, is in the file
  std::optional<Stall> stall_ GUARDED_BY(mutex_);
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_MANIFEST_H_
