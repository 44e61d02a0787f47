// The manifest: a JSON Lines record of the run in the data directory ("launches.jsonl"), one
// object per line, each with a "type": "run" once, "binary" per dumped device binary, "sync"
// per synchronisation call, "kernel" per launch a collection handed over, "collection" per
// collection, "end" when the process ends through SIGUSR1 or its unload. Appended and flushed
// after every collection, so that a process that is killed keeps what was collected. Every
// record carries the process id ("pid") after its type: processes that collect into one data
// directory at once append their records in turns, and a reader tells them apart by it.
//
// Opt-in (VORKEL_MANIFEST=1): without it nothing is written. Internal to the library; the JSON
// library stays hidden behind the export list like every other dependency.
#ifndef VORKEL_COLLECTOR_MANIFEST_H_
#define VORKEL_COLLECTOR_MANIFEST_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "collector/collection.h"
#include "collector/collector.h"
#include "collector/descendants.h"
#include "collector/launch_clock.h"

namespace vorkel::collect {

class Manifest {
 public:
  struct Settings {
    std::string data_path;
    std::string camodel_log_path;
    int32_t log_level = 0;
    std::string section_order;
    std::map<std::string, std::string> environment;  // the collector's own variables as set
  };
  struct Collected {
    const char* trigger;  // the entry point, "SIGUSR1" or "unload"
    int64_t when_ns;      // when the collection started
    // The forked descendants whose sections it may have been given; null or empty: none.
    const std::vector<pid_t>* descendants = nullptr;
  };

  // At most this many bytes of records wait for the manifest to be writable.
  static constexpr size_t kPendingLimit = size_t{64} << 20;

  Manifest(std::string data_path, bool shared_default);

  void Run(const Settings& settings);
  void Binary(const std::string& path, uint64_t size, const void* handle, const char* api);
  void Sync(const char* api, const rtStream_t* stream, int64_t start_ns, int64_t duration_ns,
            int32_t result);
  void Kernel(const Collector::Launch& launch, const SettledLaunch& settled,
              const Collected& collected, const TickClock& clock);
  // `descendants`: the forked descendants whose sections the collection may have read.
  void Collection(const char* trigger, const rtStream_t* stream, int64_t start_ns,
                  int64_t duration_ns, size_t kernels, const CollectionReport& report,
                  const std::vector<DescendantLaunches>& descendants = {});
  void End(const char* trigger, size_t uncollected);

  // Appends what is pending to the manifest file. What cannot be written yet (the data
  // directory does not exist yet) stays pending for the next flush.
  void Flush();

 private:
  void Append(const std::string& line);

  const std::string data_path_;
  const bool shared_default_;
  const int64_t pid_;
  std::mutex mutex_;  // guards pending_, warned_ and dropping_
  std::string pending_;
  bool warned_ = false;
  bool dropping_ = false;  // records are being left out, and that was said
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_MANIFEST_H_
