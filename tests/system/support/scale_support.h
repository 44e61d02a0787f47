// What the scale tests read back after a host ran with the collector preloaded: the kernel log
// files of the data directory and the records of its manifest. Header-only.
#ifndef VORKEL_TESTS_SYSTEM_SUPPORT_SCALE_SUPPORT_H_
#define VORKEL_TESTS_SYSTEM_SUPPORT_SCALE_SUPPORT_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "contract/manifest_format.h"
#include "tests/support/read_json.h"

namespace vorkel::scale {

using vorkel::test::Json;
using vorkel::test::ManifestRecords;

// The section order and the stand-in simulator's mode that goes with it.
struct Mode {
  const char* name;
  const char* section_order;
  const char* simulator;
};
const Mode kModes[] = {{"LaunchOrder", "launch", "launch"}, {"StreamOrder", "stream", "sync"}};

// Every file in the kernel directories (each directory directly in the data directory), by
// "<directory>/<file>", with its size; a kernel directory without files is listed as
// "<directory>/" of size 0, so that no directory goes unseen.
inline std::map<std::string, uintmax_t> KernelFiles(const std::filesystem::path& data) {
  std::map<std::string, uintmax_t> files;
  for (const auto& directory : std::filesystem::directory_iterator(data)) {
    if (!directory.is_directory()) {
      continue;
    }
    const std::string name = directory.path().filename().string();
    bool any = false;
    for (const auto& file : std::filesystem::directory_iterator(directory.path())) {
      files[name + "/" + file.path().filename().string()] =
          file.is_regular_file() ? file.file_size() : 0;
      any = true;
    }
    if (!any) {
      files[name + "/"] = 0;
    }
  }
  return files;
}

// The bytes the kernel log files take: the sum of their sizes.
inline uintmax_t DiskUse(const std::map<std::string, uintmax_t>& files) {
  uintmax_t sum = 0;
  for (const auto& [name, size] : files) {
    sum += size;
  }
  return sum;
}

// The manifest's "kernel" records by their "dir".
inline std::map<std::string, Json> KernelRecords(const std::vector<Json>& records,
                                                 std::string* problems) {
  std::map<std::string, Json> kernels;
  for (const Json& record : records) {
    if (manifest::TypeOf(record) != manifest::RecordType::kKernel) {
      continue;
    }
    const std::string dir = vorkel::test::Text(record.at(manifest::key::kDir));
    if (!kernels.emplace(dir, record).second) {
      *problems += "two kernel records for " + dir + "\n";
    }
  }
  return kernels;
}

}  // namespace vorkel::scale

#endif  // VORKEL_TESTS_SYSTEM_SUPPORT_SCALE_SUPPORT_H_
