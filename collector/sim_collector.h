// The one collector of the process: the registry plus the settings, the binary dump and the
// collection of the simulator's logs.
#ifndef VORKEL_COLLECTOR_SIM_COLLECTOR_H_
#define VORKEL_COLLECTOR_SIM_COLLECTOR_H_

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "collector/collector.h"
#include "runtime/runtime_types.h"

struct SimCollectorArgs {
  std::string data_path;         // VORKEL_DATA_PATH, "/tmp/vorkel" by default
  std::string camodel_log_path;  // VORKEL_CAMODEL_LOG, "." by default
};

class SimCollector : public Collector {
 public:
  // Returns the one collector, creating it on first use. Never null.
  static SimCollector* get();

  SimCollector();
  ~SimCollector();
  SimCollector(const SimCollector&) = delete;
  SimCollector& operator=(const SimCollector&) = delete;

  // Reads VORKEL_LOG_LEVEL, VORKEL_DATA_PATH and VORKEL_CAMODEL_LOG.
  void SetArguments();

  // Writes a registered device binary into the data directory.
  void DumpBinary(const rtDevBinary_t* binary) const;

  // Splits the simulator's logs among the kernels launched on `stream` since its last
  // collection, then forgets those launches.
  void DumpSimulatorLogs(rtStream_t stream);

  // Collects every stream that has recorded launches, in ascending handle order.
  void DumpAllLogs();

  // Cuts one simulator log file into the kernel directories of `kernel_list`, in order.
  void DumpLog(const std::filesystem::path& f, const std::vector<std::string>& kernel_list) const;

  const SimCollectorArgs& args() const { return args_; }

 private:
  SimCollectorArgs args_;
  // Serialises collections, file work included.
  std::mutex collection_mutex_;
  // Streams whose last collection failed, in the order they failed. Their kernels' sections
  // still stand at the head of the shared log files, so the next collection of any stream
  // hands those kernels over first. Guarded by collection_mutex_.
  std::vector<rtStream_t> uncollected_streams_;
};

// The collector, or null before the first creation and after Unload. Published with release
// ordering and read with acquire ordering.
extern SimCollector* collector;

#endif  // VORKEL_COLLECTOR_SIM_COLLECTOR_H_
