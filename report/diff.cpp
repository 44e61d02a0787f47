#include "report/diff.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <system_error>
#include <tuple>
#include <utility>

#include "contract/data_layout.h"
#include "report/format.h"
#include "report/saturating.h"
#include "report/summary.h"
#include "report/trace_file.h"
#include "utils/content_hash.h"

namespace vorkel::launcher {

namespace fs = std::filesystem;

namespace {

Failure Trouble(const std::string& message) {
  return Failure{message, kDiffTrouble};
}

// One side of the comparison: its summary and its binaries' hashes.
struct Side {
  Summary summary;
  std::vector<ComparedBinary> binaries;
};

Result<Side> ReadSide(const fs::path& directory) {
  std::error_code error;
  const std::string name = directory.string();
  if (!fs::exists(directory, error)) {
    return Trouble("no data directory at '" + name + "'");
  }
  if (!fs::is_directory(directory, error)) {
    return Trouble("'" + name + "' is not a directory");
  }
  Side side{Summarise(directory, std::nullopt, nullptr), {}};
  const Summary& s = side.summary;
  if (s.manifest_refused) {
    return Trouble(*s.manifest_refused);
  }
  if (!s.unreadable.empty()) {
    return Trouble("'" + name + "' cannot be read whole: " + s.unreadable.front() +
                   (s.unreadable.size() > 1
                        ? " (and " + std::to_string(s.unreadable.size() - 1) + " more)"
                        : std::string()));
  }
  const fs::path manifest = directory / layout::kManifestFileName;
  if (!s.run && fs::file_size(manifest, error) > 0 && !error) {
    return Trouble("'" + name + "': its manifest " + manifest.string() + " holds no run record");
  }
  // Anything else in it but nothing of a collection: a directory given by mistake.
  if (!s.run && s.kernels.empty() && s.binaries.empty() && s.earlier_kernels.empty() &&
      fs::directory_iterator(directory, error) != fs::directory_iterator()) {
    return Trouble("'" + name +
                   "' is not a data directory: it holds no manifest, device binary or kernel "
                   "directory");
  }
  // Only the dumps that stand in the directory as regular files: one the manifest lists may
  // have been deleted since, or replaced by a pipe that no one writes.
  for (const FileEntry& b : s.binaries) {
    if (!b.on_disk) {
      continue;
    }
    const std::optional<uint64_t> hash = HashOfFile(directory / b.name);
    if (!hash) {
      return Trouble("'" + (directory / b.name).string() + "' cannot be read");
    }
    side.binaries.push_back({b.name, b.size, utils::HashText(*hash)});
  }
  return side;
}

ComparedRun Describe(const fs::path& path, const Side& side) {
  const Summary& s = side.summary;
  ComparedRun run;
  run.path = s.data_path.empty() ? path : s.data_path;
  run.manifest = s.run.has_value();
  run.manifest_line = DescribeManifest(s);
  run.launches = s.totals.launches;
  run.kernels = s.totals.kernels;
  run.trace_bytes = s.totals.trace_bytes;
  run.binaries = s.binaries.size();
  run.binary_bytes = s.totals.binary_bytes;
  return run;
}

// Every kernel of a run under its launch key, in launch order.
std::vector<std::pair<LaunchKey, const KernelDirectory*>> Keyed(const Summary& s) {
  std::map<std::pair<bool, std::string>, uint64_t> seen;
  std::vector<std::pair<LaunchKey, const KernelDirectory*>> keyed;
  for (const KernelDirectory& k : s.kernels) {
    const std::string kernel = k.unnamed ? std::string() : k.kernel;
    const uint64_t nth = seen[{k.unnamed, kernel}]++;
    keyed.push_back({LaunchKey{k.unnamed, kernel, nth}, &k});
  }
  return keyed;
}

ComparedKernel Compared(const LaunchKey& key, const KernelDirectory& k) {
  return {key, k.directory, k.size};
}

// The hash of the trace in kernel log file `f` of kernel `k` under `root`: the manifest's, or
// taken from the file.
std::optional<std::string> TraceHash(const fs::path& root, const KernelDirectory& k,
                                     const FileEntry& f) {
  const std::optional<uint64_t> hash = f.hash ? f.hash : HashOfTrace(root / k.directory / f.name);
  if (!hash) {
    return std::nullopt;
  }
  return utils::HashText(*hash);
}

// The log files of two matched kernels, file by file, into the comparison.
std::optional<Failure> CompareFiles(const LaunchKey& key, const fs::path& a_root,
                                    const KernelDirectory& a, const fs::path& b_root,
                                    const KernelDirectory& b, Comparison& c) {
  std::map<std::string, std::pair<const FileEntry*, const FileEntry*>> files;
  // A kernel log file is its log's, compressed or not, and its size that of the trace it
  // holds, so that a run collected with compression compares with one collected without.
  const auto log_name = [](const std::string& name) {
    return IsCompressedName(name) ? name.substr(0, name.size() - layout::kCompressedSuffix.size())
                                  : name;
  };
  for (const FileEntry& f : a.files) {
    files[log_name(f.name)].first = &f;
  }
  for (const FileEntry& f : b.files) {
    files[log_name(f.name)].second = &f;
  }
  for (const auto& [file, entries] : files) {
    const auto size = [](const FileEntry* f) {
      return f != nullptr ? std::optional<uint64_t>(f->size) : std::nullopt;
    };
    const std::optional<uint64_t> a_size = size(entries.first);
    const std::optional<uint64_t> b_size = size(entries.second);
    const uint64_t before = a_size.value_or(0);
    const uint64_t after = b_size.value_or(0);
    SizeChange change{
        key,          a.directory, b.directory, file, a_size, b_size, SignedChange(before, after),
        std::nullopt, "",          ""};
    // An empty file that the other run lacks is a difference all the same.
    if (before == after && a_size.has_value() == b_size.has_value()) {
      if (!a_size || before == 0) {
        continue;
      }
      const std::optional<std::string> a_hash = TraceHash(a_root, a, *entries.first);
      const std::optional<std::string> b_hash = TraceHash(b_root, b, *entries.second);
      for (const auto& [hash, root, k, f] : {std::tuple(&a_hash, &a_root, &a, entries.first),
                                             std::tuple(&b_hash, &b_root, &b, entries.second)}) {
        if (!*hash) {
          return Trouble("'" + (*root / k->directory / f->name).string() + "' cannot be read");
        }
      }
      if (*a_hash != *b_hash) {
        change.relative_pct = 0;
        change.a_hash = *a_hash;
        change.b_hash = *b_hash;
        c.contents.push_back(std::move(change));
      }
      continue;
    }
    if (before > 0) {
      change.relative_pct = 100.0 * static_cast<double>(change.delta) / static_cast<double>(before);
    }
    // A file that one side lacks is no change of size, whatever the threshold.
    if (a_size && b_size && change.relative_pct &&
        std::fabs(*change.relative_pct) <= c.threshold_pct) {
      ++c.within_threshold;
    } else {
      c.changed.push_back(std::move(change));
    }
  }
  return std::nullopt;
}

// Each kernel name's launches and trace bytes in both runs, and what changed in them, from the
// comparison's lists: the named by name, the unnamed last.
std::vector<NameTotals> TotalsByName(const Summary& a, const Summary& b, const Comparison& c) {
  std::map<std::pair<bool, std::string>, NameTotals> names;
  const auto at = [&names](bool unnamed, const std::string& kernel) -> NameTotals& {
    NameTotals& t = names[{unnamed, unnamed ? std::string() : kernel}];
    t.unnamed = unnamed;
    t.kernel = unnamed ? std::string() : kernel;
    return t;
  };
  for (const KernelDirectory& k : a.kernels) {
    NameTotals& t = at(k.unnamed, k.kernel);
    ++t.a_launches;
    AddTo(t.a_bytes, k.size);
  }
  for (const KernelDirectory& k : b.kernels) {
    NameTotals& t = at(k.unnamed, k.kernel);
    ++t.b_launches;
    AddTo(t.b_bytes, k.size);
  }
  for (const ComparedKernel& k : c.only_a) {
    ++at(k.key.unnamed, k.key.kernel).only_a;
  }
  for (const ComparedKernel& k : c.only_b) {
    ++at(k.key.unnamed, k.key.kernel).only_b;
  }
  for (const SizeChange& change : c.changed) {
    ++at(change.key.unnamed, change.key.kernel).sizes_changed;
  }
  for (const SizeChange& change : c.contents) {
    ++at(change.key.unnamed, change.key.kernel).contents_changed;
  }
  std::vector<NameTotals> totals;
  for (auto& [name, t] : names) {
    totals.push_back(std::move(t));
  }
  return totals;
}

// Binaries by content: each of A's finds one of B's with the same hash, or stays A's own.
void CompareBinaries(const std::vector<ComparedBinary>& a, const std::vector<ComparedBinary>& b,
                     Comparison& c) {
  std::map<std::string, std::vector<const ComparedBinary*>> unmatched;
  for (const ComparedBinary& binary : b) {
    unmatched[binary.hash].push_back(&binary);
  }
  for (const ComparedBinary& binary : a) {
    auto& candidates = unmatched[binary.hash];
    if (candidates.empty()) {
      c.binaries_only_a.push_back(binary);
    } else {
      candidates.erase(candidates.begin());
      ++c.binaries_same;
    }
  }
  for (const ComparedBinary& binary : b) {
    const auto& left = unmatched[binary.hash];
    if (std::find(left.begin(), left.end(), &binary) != left.end()) {
      c.binaries_only_b.push_back(binary);
    }
  }
}

}  // namespace

Result<Comparison> CompareRuns(const fs::path& a_path, const fs::path& b_path,
                               double threshold_pct) {
  const Result<Side> a = ReadSide(a_path);
  if (!a) {
    return a.failure();
  }
  const Result<Side> b = ReadSide(b_path);
  if (!b) {
    return b.failure();
  }
  Comparison c;
  c.a = Describe(a_path, *a);
  c.b = Describe(b_path, *b);
  c.threshold_pct = threshold_pct;

  std::map<LaunchKey, const KernelDirectory*> in_b;
  for (const auto& [key, k] : Keyed(b->summary)) {
    in_b.emplace(key, k);
  }
  for (const auto& [key, k] : Keyed(a->summary)) {
    const auto match = in_b.find(key);
    if (match == in_b.end()) {
      c.only_a.push_back(Compared(key, *k));
      continue;
    }
    ++c.matched;
    if (std::optional<Failure> trouble = CompareFiles(key, a_path, *k, b_path, *match->second, c)) {
      return *trouble;
    }
    in_b.erase(match);
  }
  for (const auto& [key, k] : Keyed(b->summary)) {
    if (in_b.count(key) != 0) {
      c.only_b.push_back(Compared(key, *k));
    }
  }
  // The largest change first, however it goes; among equals, in A's launch order.
  std::stable_sort(c.changed.begin(), c.changed.end(),
                   [](const SizeChange& x, const SizeChange& y) {
                     return Magnitude(x.delta) > Magnitude(y.delta);
                   });
  CompareBinaries(a->binaries, b->binaries, c);
  c.names = TotalsByName(a->summary, b->summary, c);
  return c;
}

}  // namespace vorkel::launcher
