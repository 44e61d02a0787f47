// A run laid out by hand as the collector leaves one: device binaries, a kernel directory per
// launch with its log files, and the manifest's records of it all, for tests that need a run
// of a given shape (thousands of launches, a kernel that grew, a launch more) without running
// a program for it.
#ifndef VORKEL_TESTS_SUPPORT_SYNTHETIC_RUN_H_
#define VORKEL_TESTS_SUPPORT_SYNTHETIC_RUN_H_

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "contract/data_layout.h"
#include "tests/support/child.h"
#include "tests/support/hosts.h"
#include "tests/support/manifest_records.h"

namespace vorkel::test {

struct SyntheticLaunch {
  std::string kernel;  // may be "": a kernel called ""
  bool unnamed = false;
  int stream = 0;                                       // the hosts' stream index
  std::vector<std::pair<std::string, uint64_t>> files;  // log name and trace bytes
  int64_t start_ns = 0;                                 // from the run's start
  int64_t duration_ns = 1000;
};

struct SyntheticRun {
  std::vector<SyntheticLaunch> launches;
  std::vector<std::string> binaries;  // their contents
  uint64_t first_binary_number = 1000;
  bool manifest = true;
  // Kernel log files as compression leaves them: "<log>.zst" on disk, one zstd frame of the
  // trace, and the manifest's entries carry both sizes.
  bool compressed = false;
  int64_t pid = 4242;
  int64_t origin_ns = 1700000000000000000;  // the run's start on the collector's clock

  // The directory a launch gets: named ones "<kernel>_<counter>" with the counter over named
  // launches only, unnamed ones "unnamed-launch-<K>".
  std::vector<std::string> Directories() const {
    std::vector<std::string> names;
    uint32_t counter = 0;
    uint64_t unnamed = 0;
    for (const SyntheticLaunch& l : launches) {
      names.push_back(l.unnamed
                          ? layout::UnnamedDirectoryName(unnamed++)
                          : layout::KernelDirectoryName(layout::UniqueName(l.kernel, counter++)));
    }
    return names;
  }

  void Write(const std::filesystem::path& data) const {
    namespace fs = std::filesystem;
    fs::create_directories(data);
    Json run = RunLine(pid);
    run[manifest::key::kStartNs] = origin_ns;
    std::vector<Json> records = {run};
    for (size_t i = 0; i < binaries.size(); ++i) {
      const std::string name = layout::BinaryFileName(first_binary_number + i);
      WriteFile(data / name, binaries[i]);
      records.push_back(BinaryLine(name, binaries[i].size()));
    }
    const std::vector<std::string> directories = Directories();
    uint64_t counter = 0;
    for (size_t i = 0; i < launches.size(); ++i) {
      const SyntheticLaunch& l = launches[i];
      fs::create_directories(data / directories[i]);
      std::vector<ManifestFile> files;
      for (const auto& [log, bytes] : l.files) {
        const std::string trace(bytes, 'x');
        WriteFile(data / directories[i] / (compressed ? log + ".zst" : log),
                  compressed ? Frame(trace) : trace);
        files.push_back(Written(log, bytes));
      }
      Json line = KernelLine(directories[i], l.unnamed ? "" : "named", counter, i,
                             StreamText(l.stream), files, l.duration_ns);
      line[manifest::key::kStartNs] = origin_ns + l.start_ns;
      if (!l.unnamed) {
        line[manifest::key::kKernel] = l.kernel;
        line[manifest::key::kLaunch] = counter++;
      }
      if (compressed) {
        for (Json& f : line[manifest::key::kFiles]) {
          f[manifest::key::kFile] = f[manifest::key::kName].get<std::string>() + ".zst";
          f[manifest::key::kStored] =
              Frame(std::string(f[manifest::key::kBytes].get<uint64_t>(), 'x')).size();
        }
      }
      records.push_back(std::move(line));
    }
    Json end = EndLine("unload");
    int64_t last = 0;
    for (const SyntheticLaunch& l : launches) {
      last = std::max(last, l.start_ns + l.duration_ns);
    }
    end["time_ns"] = origin_ns + last + 1000;
    records.push_back(std::move(end));
    if (manifest) {
      WriteFile(data / layout::kManifestFileName, Lines(records));
    }
  }
};

}  // namespace vorkel::test

#endif  // VORKEL_TESTS_SUPPORT_SYNTHETIC_RUN_H_
