/*
 * Compares two collected runs, A and B, and renders the result as text or JSON. CompareRuns reads
 * each directory into a Side, pairs kernels by name and by how many launches of that name came
 * before, compares the log sizes of each pair, and pairs device binaries by content hash. Reading
 * stops at the first failure, A before B, so a Comparison exists only when both sides were read.
 * The two Format functions work from that Comparison alone and read no files. The pairing holds
 * pointers into both sides, so these must stay in place until the lists are filled.
 */
#include "launcher/diff.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "launcher/format.h"
#include "launcher/json_values.h"
#include "launcher/summary.h"
#include "launcher/trace_file.h"
#include "launcher/words.h"
#include "utils/data_layout.h"

namespace vorkel::launcher {

namespace fs = std::filesystem;

namespace {

// Gives a failure of the comparison the code kDiffTrouble. Runs that were read and differ are no
// failure: they come back as a Comparison.
Failure Trouble(const std::string& message) {
  return Failure{message, kDiffTrouble};
}

// A 64-bit FNV-1a hash of the file's content, in hex: device binaries are told apart by what
// they hold, and one byte changed anywhere changes it. Nullopt when it cannot be read.
std::optional<std::string> ContentHash(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  // The FNV-1a offset basis, which is also the result for an empty file.
  uint64_t hash = 14695981039346656037ull;
  char block[64 * 1024];
  // The last block is usually short: read then fails, but gcount still tells how many bytes
  // arrived, and they must be hashed too. A file of 70000 bytes takes one full block of 65536 and
  // one of 4464.
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      // Without the cast, bytes from 0x80 up would be sign-extended where char is signed and flip
      // the upper bits of the hash. The product wraps modulo 2^64, as FNV-1a intends.
      hash = (hash ^ static_cast<unsigned char>(block[i])) * 1099511628211ull;
    }
  }
  // The loop ends on a read error just as it does at the end of the file; without this check the
  // hash of a part would pass for that of the whole.
  if (in.bad()) {
    return std::nullopt;
  }
  // Sixteen hex digits, zero-padded to one length, and the terminating null.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(text);
}

// One side of the comparison: its summary and its binaries' hashes.
struct Side {
  Summary summary;
  std::vector<ComparedBinary> binaries;
};

// Reads one directory into a Side or refuses it. A partial reading would show up as missing
// kernels or changed sizes, so a summary with unreadable items ends the comparison. The cheap
// checks come first; the binaries are hashed only once the directory has passed as a run.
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
  // The message names the first unreadable item and counts the rest: three of them give the first
  // and "(and 2 more)".
  if (!s.unreadable.empty()) {
    return Trouble("'" + name + "' cannot be read whole: " + s.unreadable.front() +
                   (s.unreadable.size() > 1
                        ? " (and " + std::to_string(s.unreadable.size() - 1) + " more)"
                        : std::string()));
  }
  const fs::path manifest = directory / layout::kManifestFileName;
  // file_size sets or clears the error before it is tested, so the order of the conditions
  // matters: for a missing manifest the call fails and the branch is not taken. A missing or empty
  // manifest is accepted here, and the run is judged by its directory alone.
  if (!s.run && fs::file_size(manifest, error) > 0 && !error) {
    return Trouble("'" + name + "': its manifest " + manifest.string() + " holds no run record");
  }
  // Anything else in it but nothing of a collection: a directory given by mistake.
  if (!s.run && s.kernels.empty() && s.binaries.empty() && s.earlier_kernels.empty() &&
      fs::directory_iterator(directory, error) != fs::directory_iterator()) {
    // An empty directory does not get here, because its iterator equals the end iterator; it is
    // compared as a run that collected nothing.
    return Trouble("'" + name +
                   "' is not a data directory: it holds no manifest, device binary or kernel "
                   "directory");
  }
  for (const FileEntry& b : s.binaries) {
    const std::optional<std::string> hash = ContentHash(directory / b.name);
    if (!hash) {
      return Trouble("'" + (directory / b.name).string() + "' cannot be read");
    }
    side.binaries.push_back({b.name, b.size, *hash});
  }
  return side;
}

// Reduces a side to the figures the report shows. The summary's own path wins over the one passed
// in, which serves only when the summary has none.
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
  // Launches counted so far under each name. The flag is part of the key, so unnamed kernels are
  // not counted together with a named one, even if that name were empty.
  std::map<std::pair<bool, std::string>, uint64_t> seen;
  std::vector<std::pair<LaunchKey, const KernelDirectory*>> keyed;
  for (const KernelDirectory& k : s.kernels) {
    const std::string kernel = k.unnamed ? std::string() : k.kernel;
    // Takes the count before this launch, then adds one: the launches Add, Mul, Add get Add 0, Mul
    // 0 and Add 1. An extra Add early in one run therefore shifts the pairing of the later ones.
    const uint64_t nth = seen[{k.unnamed, kernel}]++;
    // The pointer leads into the summary's own list, so the summary must outlive the result.
    keyed.push_back({LaunchKey{k.unnamed, kernel, nth}, &k});
  }
  return keyed;
}

ComparedKernel Compared(const LaunchKey& key, const KernelDirectory& k) {
  return {key, k.directory, k.size};
}

// The log files of two matched kernels, file by file, into the comparison.
void CompareFiles(const LaunchKey& key, const KernelDirectory& a, const KernelDirectory& b,
                  Comparison& c) {
  // Each file's size in A and in B. A side that lacks the file keeps nullopt, which the report
  // shows as "none", apart from a size of zero.
  std::map<std::string, std::pair<std::optional<uint64_t>, std::optional<uint64_t>>> files;
  // A kernel log file is its log's, compressed or not, and its size that of the trace it
  // holds, so that a run collected with compression compares with one collected without.
  const auto log_name = [](const std::string& name) {
    return IsCompressedName(name) ? name.substr(0, name.size() - layout::kCompressedSuffix.size())
                                  : name;
  };
  for (const FileEntry& f : a.files) {
    files[log_name(f.name)].first = f.size;
  }
  for (const FileEntry& f : b.files) {
    files[log_name(f.name)].second = f.size;
  }
  for (const auto& [file, sizes] : files) {
    // A missing file counts as zero bytes, so one that is missing on one side and empty on the
    // other is no change.
    const uint64_t before = sizes.first.value_or(0);
    const uint64_t after = sizes.second.value_or(0);
    if (before == after) {
      continue;
    }
    // Both sizes are made signed before the subtraction: going from 100 to 40 must give -60, where
    // unsigned arithmetic would wrap to a huge number.
    SizeChange change{key,
                      a.directory,
                      b.directory,
                      file,
                      sizes.first,
                      sizes.second,
                      static_cast<int64_t>(after) - static_cast<int64_t>(before),
                      std::nullopt};
    // With nothing before there is no base for a percentage. The value then stays unset, and the
    // change is listed whatever the threshold.
    if (before > 0) {
      change.relative_pct = 100.0 * static_cast<double>(change.delta) / static_cast<double>(before);
    }
    // The bound is inclusive and works in both directions: with a threshold of 5, going from 1000
    // to 1050 is exactly 5% and is only counted, while 1000 to 940 is -6% and is listed.
    if (change.relative_pct && std::fabs(*change.relative_pct) <= c.threshold_pct) {
      ++c.within_threshold;
    } else {
      c.changed.push_back(std::move(change));
    }
  }
}

// Binaries by content: each of A's finds one of B's with the same hash, or stays A's own.
void CompareBinaries(const std::vector<ComparedBinary>& a, const std::vector<ComparedBinary>& b,
                     Comparison& c) {
  // B's binaries that are still free, by hash. Each hash has a list, because the same content can
  // occur under several names and each copy may serve only one of A's.
  std::map<std::string, std::vector<const ComparedBinary*>> unmatched;
  for (const ComparedBinary& binary : b) {
    unmatched[binary.hash].push_back(&binary);
  }
  for (const ComparedBinary& binary : a) {
    auto& candidates = unmatched[binary.hash];
    if (candidates.empty()) {
      c.binaries_only_a.push_back(binary);
    } else {
      // Taking the candidate out keeps the pairing one to one: with two copies in A and one in B,
      // the first copy matches and the second is only in A.
      candidates.erase(candidates.begin());
      ++c.binaries_same;
    }
  }
  for (const ComparedBinary& binary : b) {
    const auto& left = unmatched[binary.hash];
    // Compared by address, not by content, so that only the copies left over count. Walking B's
    // list rather than the map reports them in B's order.
    if (std::find(left.begin(), left.end(), &binary) != left.end()) {
      c.binaries_only_b.push_back(binary);
    }
  }
}

// "add_custom#1": the kernel name and how many launches of it came before.
std::string KeyText(const LaunchKey& key) {
  return KernelLabel(key.kernel, key.unnamed) + "#" + std::to_string(key.nth);
}

// to_string already writes a minus, so only the plus is added; zero gets no sign.
std::string Signed(int64_t n) {
  return (n > 0 ? "+" : "") + std::to_string(n);
}

// Unset means that A had no bytes to measure against, so a file that was there but empty also
// reads "new".
std::string Percent(const std::optional<double>& pct) {
  if (!pct) {
    return "new";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f%%", *pct);
  return text;
}

std::string SizeOrNone(const std::optional<uint64_t>& bytes) {
  return bytes ? Bytes(*bytes) : std::string("none");
}

// An empty list prints nothing, not even its heading; the line of counts before it already says
// zero.
void AppendKernels(std::string& out, const char* heading, const std::vector<ComparedKernel>& list) {
  if (list.empty()) {
    return;
  }
  out += std::string("  ") + heading + ":\n";
  for (const ComparedKernel& k : list) {
    out += "    " + KeyText(k.key) + "  " + Printable(k.directory) + "  " + Size(k.bytes) + "\n";
  }
}

void AppendBinaries(std::string& out, const char* heading,
                    const std::vector<ComparedBinary>& list) {
  for (const ComparedBinary& b : list) {
    out += std::string("    ") + heading + ": " + Printable(b.name) + " (" + Size(b.size) +
           ", content " + b.hash + ")\n";
  }
}

std::string RunLine(const char* which, const ComparedRun& r) {
  return std::string("  ") + which + ": " + Printable(r.path.string()) + "\n     " +
         (r.manifest ? "manifest: " + r.manifest_line
                     : std::string("no manifest; read from the "
                                   "directory alone")) +
         "\n     " + Count(r.launches, "launch", "launches") + ", " +
         Count(r.kernels, "kernel directory", "kernel directories") + ", " + Size(r.trace_bytes) +
         " of traces, " + Count(r.binaries, "device binary", "device binaries") + "\n";
}

// With sizes set, both ends and the difference are written as bytes, otherwise as plain counts: 3
// and 5 give "3 -> 5 (+2)".
std::string Change(uint64_t a, uint64_t b, bool sizes) {
  const int64_t delta = static_cast<int64_t>(b) - static_cast<int64_t>(a);
  const std::string from = sizes ? Size(a) : std::to_string(a);
  const std::string to = sizes ? Size(b) : std::to_string(b);
  if (delta == 0) {
    return from + ", the same";
  }
  return from + " -> " + to + " (" + (sizes ? Signed(delta) + " bytes" : Signed(delta)) + ")";
}

using Json = nlohmann::ordered_json;

// An unnamed kernel gets null for its name, so that a reader cannot take it for one with an empty
// name. The nth value counts from zero, as in the text.
Json KeyJson(const LaunchKey& key) {
  return {{"kernel", key.unnamed ? Json() : Json(key.kernel)},
          {"unnamed", key.unnamed},
          {"nth", key.nth}};
}

Json KernelsJson(const std::vector<ComparedKernel>& list) {
  // Made an array explicitly, so that an empty list is written as [] and not as null.
  Json array = Json::array();
  for (const ComparedKernel& k : list) {
    // Starting from the key's object puts the key's fields first, since ordered_json keeps the
    // order of insertion.
    Json item = KeyJson(k.key);
    item["directory"] = k.directory;
    item["bytes"] = k.bytes;
    array.push_back(std::move(item));
  }
  return array;
}

Json BinariesJson(const std::vector<ComparedBinary>& list) {
  Json array = Json::array();
  for (const ComparedBinary& b : list) {
    array.push_back({{"name", b.name}, {"size", b.size}, {"hash", b.hash}});
  }
  return array;
}

Json RunJson(const ComparedRun& r) {
  return {{"path", r.path.string()},       {"manifest", r.manifest},       {"launches", r.launches},
          {"kernels", r.kernels},          {"trace_bytes", r.trace_bytes}, {"binaries", r.binaries},
          {"binary_bytes", r.binary_bytes}};
}

}  // namespace

// Matches kernels in three passes: index B by launch key, walk A and take each match out of the
// index, then walk B for what is left. The threshold only decides whether a changed file is listed
// or counted, not which kernels match.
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
    CompareFiles(key, *k, *match->second, c);
    // Once the loop is done, the index holds just the launches of B that A has no partner for.
    in_b.erase(match);
  }
  // Walks B's launches again rather than the index, which is ordered by key, so that the list
  // comes out in B's launch order.
  for (const auto& [key, k] : Keyed(b->summary)) {
    if (in_b.count(key) != 0) {
      c.only_b.push_back(Compared(key, *k));
    }
  }
  // The largest change first, however it goes; among equals, in A's launch order.
  std::stable_sort(c.changed.begin(), c.changed.end(),
                   [](const SizeChange& x, const SizeChange& y) {
                     return std::llabs(x.delta) > std::llabs(y.delta);
                   });
  CompareBinaries(a->binaries, b->binaries, c);
  return c;
}

std::string FormatComparisonText(const Comparison& c) {
  std::string out =
      "vorkel-collect: comparison of two runs\n" + RunLine("A", c.a) + RunLine("B", c.b);
  out += "  kernels: " + std::to_string(c.matched) +
         " matched by kernel name and launch of that name, " + std::to_string(c.only_a.size()) +
         " only in A, " + std::to_string(c.only_b.size()) + " only in B\n";
  AppendKernels(out, "only in A", c.only_a);
  AppendKernels(out, "only in B", c.only_b);
  char threshold[32];
  // %g drops trailing zeros: 5.0 is written as "5%" and 0.5 as "0.5%".
  std::snprintf(threshold, sizeof threshold, "%g%%", c.threshold_pct);
  out += "  trace sizes: " + Count(c.changed.size(), "log file changed", "log files changed") +
         " by more than " + threshold;
  if (c.within_threshold > 0) {
    out += ", " + std::to_string(c.within_threshold) + " more within it";
  }
  // The heading relies on CompareRuns having sorted the list; nothing is sorted here.
  out += c.changed.empty() ? "\n" : ", the largest change first:\n";
  for (const SizeChange& change : c.changed) {
    // B's directory is written only when its name differs from A's.
    out += "    " + KeyText(change.key) + "  " + Printable(change.a_directory) +
           (change.a_directory == change.b_directory ? std::string()
                                                     : " -> " + Printable(change.b_directory)) +
           "  " + Printable(change.file) + "  " + SizeOrNone(change.a_bytes) + " -> " +
           SizeOrNone(change.b_bytes) + "  " + Signed(change.delta) + " (" +
           Percent(change.relative_pct) + ")\n";
  }
  out += "  device binaries: " + std::to_string(c.binaries_same) + " the same by content, " +
         std::to_string(c.binaries_only_a.size()) + " only in A, " +
         std::to_string(c.binaries_only_b.size()) + " only in B\n";
  AppendBinaries(out, "only in A", c.binaries_only_a);
  AppendBinaries(out, "only in B", c.binaries_only_b);
  out += "  totals: launches " + Change(c.a.launches, c.b.launches, false) + "; traces " +
         Change(c.a.trace_bytes, c.b.trace_bytes, true) + "; device binaries " +
         Change(c.a.binaries, c.b.binaries, false) + "\n";
  out += c.Different() ? "  result: the runs differ\n" : "  result: the same\n";
  return out;
}

std::string FormatComparisonJson(const Comparison& c) {
  Json changed = Json::array();
  for (const SizeChange& change : c.changed) {
    Json item = KeyJson(change.key);
    item["a_directory"] = change.a_directory;
    item["b_directory"] = change.b_directory;
    item["file"] = change.file;
    item["a_bytes"] = ValueOrNull<Json>(change.a_bytes);
    item["b_bytes"] = ValueOrNull<Json>(change.b_bytes);
    item["delta"] = change.delta;
    item["relative_pct"] = ValueOrNull<Json>(change.relative_pct);
    changed.push_back(std::move(item));
  }
  const Json document = {
      {"version", VORKEL_VERSION},
      {"a", RunJson(c.a)},
      {"b", RunJson(c.b)},
      {"different", c.Different()},
      {"threshold_pct", c.threshold_pct},
      {"matched", c.matched},
      {"only_in_a", KernelsJson(c.only_a)},
      {"only_in_b", KernelsJson(c.only_b)},
      {"changed", std::move(changed)},
      {"within_threshold", c.within_threshold},
      {"binaries",
       {{"same", c.binaries_same},
        {"only_in_a", BinariesJson(c.binaries_only_a)},
        {"only_in_b", BinariesJson(c.binaries_only_b)}}},
  };
  // The replace handler writes U+FFFD for a name that is not valid UTF-8, where the default
  // handler would throw.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace vorkel::launcher
