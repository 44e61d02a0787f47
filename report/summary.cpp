#include "report/summary.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "contract/data_layout.h"
#include "contract/manifest_format.h"
#include "report/checks.h"
#include "report/manifest.h"
#include "report/saturating.h"
#include "report/scan.h"

namespace vorkel::launcher {

namespace {

std::set<std::string> DirectorySet(const std::vector<KernelDirectory>& kernels) {
  const std::vector<std::string> names = DirectoryNames(kernels);
  return {names.begin(), names.end()};
}

// The kernel directories the scan found, by the name the manifest gives each (ManifestName):
// the same name unless it is not UTF-8. A directory of that very name comes first.
std::map<std::string, const KernelDirectory*> ByManifestName(const Summary& s) {
  std::map<std::string, const KernelDirectory*> on_disk;
  for (const auto* list : {&s.kernels, &s.earlier_kernels}) {
    for (const KernelDirectory& k : *list) {
      on_disk.emplace(ManifestName(k.directory), &k);
    }
  }
  for (const auto* list : {&s.kernels, &s.earlier_kernels}) {
    for (const KernelDirectory& k : *list) {
      on_disk[k.directory] = &k;
    }
  }
  return on_disk;
}

// The manifest's kernels, and the directories of other processes, under the names their
// directories have on disk, with their space there.
void NameAsOnDisk(const Summary& s, ManifestRun& m) {
  const std::map<std::string, const KernelDirectory*> on_disk = ByManifestName(s);
  for (KernelDirectory& k : m.kernels) {
    const auto it = on_disk.find(k.directory);
    if (it != on_disk.end()) {
      k.directory = it->second->directory;
      k.disk = it->second->disk;
    }
  }
  for (std::string& directory : m.other_directories) {
    const auto it = on_disk.find(directory);
    if (it != on_disk.end()) {
      directory = it->second->directory;
    }
  }
}

// The kernels and binaries of the manifest's run take the place of those the scan found; the
// scan gives them their space on disk, and tells what else the data directory holds.
void ApplyManifest(Summary& s, ManifestRun&& m) {
  s.unreadable.insert(s.unreadable.end(), m.problems.begin(), m.problems.end());
  if (m.refused) {
    s.unreadable.push_back(*m.refused);
    s.manifest_refused = std::move(m.refused);
  }
  s.other_runs = std::move(m.others);
  if (!m.run) {
    return;  // no run of the program's own: the data directory tells what there is
  }
  s.run = std::move(m.run);

  NameAsOnDisk(s, m);
  const std::set<std::string> recorded = DirectorySet(m.kernels);
  const std::set<std::string> others(m.other_directories.begin(), m.other_directories.end());
  std::vector<KernelDirectory> earlier;
  for (KernelDirectory& k : s.earlier_kernels) {
    if (recorded.count(k.directory) == 0) {
      earlier.push_back(std::move(k));
    }
  }
  for (KernelDirectory& k : s.kernels) {
    if (recorded.count(k.directory) != 0) {
      continue;
    }
    if (!s.after_run) {
      earlier.push_back(std::move(k));  // on its own a report cannot tell when it was written
    } else if (others.count(k.directory) == 0) {
      s.unrecorded_kernels.push_back(k.directory);
    }
  }
  s.earlier_kernels = std::move(earlier);
  s.kernels = std::move(m.kernels);

  std::map<std::string, uint64_t> binaries_on_disk;
  for (const FileEntry& b : s.binaries) {
    binaries_on_disk[b.name] = b.disk;
  }
  for (FileEntry& b : m.binaries) {
    const auto it = binaries_on_disk.find(b.name);
    if (it != binaries_on_disk.end()) {
      b.disk = it->second;
      b.on_disk = true;
      binaries_on_disk.erase(it);
    }
  }
  if (!s.after_run) {
    s.earlier_binaries += binaries_on_disk.size();
  }
  s.binaries = std::move(m.binaries);
}

// A stream handle's value, for ordering: "0x5000" before "0x10000".
uint64_t HandleValue(const std::string& stream) {
  return std::strtoull(stream.c_str(), nullptr, 16);
}

// One kernel directory counted in the totals.
void AddToTotals(Totals& t, const KernelDirectory& k) {
  ++t.kernels;
  t.collected += k.Empty() ? 0 : 1;
  t.unnamed += k.unnamed ? 1 : 0;
  t.files += k.files.size();
  t.dropped_sections += k.Dropped().size();
  AddTo(t.trace_bytes, k.size);
  AddTo(t.disk_bytes, k.disk);
  if (k.duration_ns) {
    ++t.timed_launches;
    AddTo(t.launch_ns, *k.duration_ns);
  }
}

// One kernel directory counted in a group of launches: a kernel name's or a stream's.
void AddToGroup(Group& g, const KernelDirectory& k) {
  ++g.launches;
  g.collected += k.Empty() ? 0 : 1;
  AddTo(g.bytes, k.size);
  g.largest = std::max(g.largest, k.size);
  if (k.duration_ns) {
    AddTo(g.launch_ns, *k.duration_ns);
    g.longest_ns = std::max(g.longest_ns, *k.duration_ns);
  }
}

// The kernel directories in the totals, in the groups of their names (in the order of their
// first launch) and in those of their streams.
void TallyKernels(Summary& s, std::map<std::string, Group>& streams) {
  // By name, and apart from every name the launches that have none.
  std::map<std::pair<bool, std::string>, size_t> name_index;
  for (const KernelDirectory& k : s.kernels) {
    AddToTotals(s.totals, k);
    const auto [at, added] = name_index.emplace(
        std::make_pair(k.unnamed, k.unnamed ? "" : k.kernel), s.by_kernel.size());
    if (added) {
      Group named;
      named.name = at->first.second;
      named.unnamed = k.unnamed;
      s.by_kernel.push_back(std::move(named));
    }
    AddToGroup(s.by_kernel[at->second], k);
    if (!k.stream.empty()) {
      AddToGroup(streams[k.stream], k);
    }
  }
}

// What the run record adds: the launches left out or never collected, and the
// synchronisations, of the device and of each stream.
void TallyRun(const RunRecord& run, Totals& t, std::map<std::string, Group>& streams) {
  t.filtered = run.filtered;
  AddTo(t.launches, run.uncollected);
  AddTo(t.launches, run.filtered);
  t.synchronisations = run.device_synchronisations;
  for (const auto& [stream, n] : run.stream_synchronisations) {
    AddTo(streams[stream].synchronisations, n);
    AddTo(t.synchronisations, n);
  }
  t.synchronisation_ns = run.synchronisation_ns;
  t.collections = run.collections;
  t.collection_ns = run.collection_ns;
  t.launch_path_sampled = run.launch_path_sampled;
  t.launch_path_every = run.launch_path_every;
  if (run.start_ns && run.end_ns && *run.end_ns >= *run.start_ns) {
    t.program_ns = *run.end_ns - *run.start_ns;
  }
}

// The collector's own time in all the launch calls, from the mean of those it measured: the
// timed calls, or where none were timed, the launches.
void EstimateLaunchPath(const RunRecord& run, Totals& t) {
  if (run.launch_path_sampled == 0) {
    return;
  }
  const size_t calls = t.timed_launches > 0 ? t.timed_launches : t.launches;
  const double mean = static_cast<double>(run.launch_path_sampled_ns) /
                      static_cast<double>(run.launch_path_sampled);
  t.launch_path_ns = static_cast<int64_t>(mean * static_cast<double>(calls));
}

// The launches that no kernel directory stands for, in the groups of their names and
// streams, as the totals count them: every view of the run gives one number of launches.
void TallyUncounted(const RunRecord& run, Summary& s, std::map<std::string, Group>& streams) {
  for (const auto* list : {&run.uncollected_by, &run.filtered_groups}) {
    for (const UncountedLaunches& u : *list) {
      auto named = std::find_if(s.by_kernel.begin(), s.by_kernel.end(), [&](const Group& g) {
        return g.unnamed == u.unnamed && (u.unnamed || g.name == u.kernel);
      });
      if (named == s.by_kernel.end()) {
        Group group;
        group.name = u.unnamed ? "" : u.kernel;
        group.unnamed = u.unnamed;
        named = s.by_kernel.insert(s.by_kernel.end(), std::move(group));
      }
      AddTo(named->launches, u.launches);
      if (!u.stream.empty()) {
        AddTo(streams[u.stream].launches, u.launches);
      }
    }
  }
}

// The kernel names most launched first, among equals the one launched first, as they came;
// the streams by handle.
void OrderGroups(Summary& s, std::map<std::string, Group>&& streams) {
  std::stable_sort(s.by_kernel.begin(), s.by_kernel.end(),
                   [](const Group& a, const Group& b) { return a.launches > b.launches; });
  for (auto& [stream, group] : streams) {
    group.name = stream;
    s.by_stream.push_back(std::move(group));
  }
  std::sort(s.by_stream.begin(), s.by_stream.end(), [](const Group& a, const Group& b) {
    return HandleValue(a.name) != HandleValue(b.name) ? HandleValue(a.name) < HandleValue(b.name)
                                                      : a.name < b.name;
  });
}

// The summary's totals, and its groups by kernel name and by stream.
void Tally(Summary& s) {
  std::map<std::string, Group> streams;
  TallyKernels(s, streams);
  for (const FileEntry& b : s.binaries) {
    AddTo(s.totals.binary_bytes, b.size);
    AddTo(s.totals.disk_bytes, b.disk);
  }
  s.totals.launches = s.totals.kernels;
  if (s.run) {
    TallyRun(*s.run, s.totals, streams);
    TallyUncounted(*s.run, s, streams);
    EstimateLaunchPath(*s.run, s.totals);
  }
  OrderGroups(s, std::move(streams));
}

}  // namespace

namespace {

// The files whose section was given up, for any cause (null) or for `cause`.
std::vector<std::string> DroppedFiles(const std::vector<FileEntry>& files,
                                      const std::string* cause) {
  std::vector<std::string> dropped;
  for (const FileEntry& f : files) {
    if (f.state == manifest::Text(manifest::FileState::kDropped) &&
        (cause == nullptr || f.cause == *cause)) {
      dropped.push_back(f.name);
    }
  }
  return dropped;
}

}  // namespace

std::vector<std::string> KernelDirectory::Dropped() const {
  return DroppedFiles(files, nullptr);
}

std::vector<std::string> KernelDirectory::Dropped(const std::string& cause) const {
  return DroppedFiles(files, &cause);
}

Summary Summarise(const std::filesystem::path& data_path,
                  const std::optional<std::filesystem::path>& camodel_log_path,
                  const Snapshot* before, const ProgramOutcome* program, bool manifest_kept) {
  const FileStamp* mark = before != nullptr && before->manifest ? &*before->manifest : nullptr;
  std::optional<int64_t> pid;
  if (program != nullptr) {
    pid = program->pid;
  }
  std::optional<ManifestRun> manifest =
      ReadManifest(data_path / layout::kManifestFileName, mark, pid);
  // The manifest tells each of its kernels' trace sizes and whether they end with a marker,
  // so that their files need not be read again (nor decompressed). Beside a run of the
  // program's own, the kernels of other processes' runs are not summarised at all: their files
  // need not be read either.
  std::set<std::string> described;
  if (manifest && manifest->run) {
    described = DirectorySet(manifest->kernels);
    described.insert(manifest->other_directories.begin(), manifest->other_directories.end());
  }
  Summary summary = Scan(data_path, camodel_log_path, before, &described);
  described = std::set<std::string>();  // no longer wanted: for a long run, a large set
  if (program != nullptr) {
    summary.program = *program;
  }
  struct statvfs space {};
  summary.data_file_system_full = summary.after_run && summary.data_path_exists &&
                                  statvfs(data_path.c_str(), &space) == 0 && space.f_bavail == 0;
  summary.manifest_kept = manifest_kept;
  if (manifest) {
    ApplyManifest(summary, std::move(*manifest));
  }
  Tally(summary);
  summary.warnings = Check(summary);
  return summary;
}

}  // namespace vorkel::launcher
