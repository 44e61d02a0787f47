#include "report/manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "contract/data_layout.h"
#include "contract/manifest_format.h"
#include "report/saturating.h"
#include "report/scan.h"

namespace vorkel::launcher {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

namespace key = manifest::key;
using manifest::LaunchStatus;
using manifest::RecordType;

// One run record and the lines after it, up to the next run record.
struct Block {
  RunRecord run;
  std::vector<FileEntry> binaries;
  std::vector<KernelDirectory> kernels;
};

RunRecord ReadRun(const manifest::RunRecord& record) {
  RunRecord run;
  run.pid = record.pid.value_or(0);
  run.host = record.host;
  run.start = record.start;
  run.version = record.version;
  run.section_order = record.section_order;
  run.argv = record.argv;
  run.start_ns = record.start_ns;
  if (record.settings) {
    run.kernel_filter = record.settings->selection.kernel_filter;
    run.kernel_exclude = record.settings->selection.kernel_exclude;
  }
  return run;
}

// A hash as the manifest writes it (utils::HashText); none for anything else.
std::optional<uint64_t> HashValue(const std::string& text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.size() != 16 || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// A word of the manifest as the summary keeps it: empty for none.
template <typename E>
std::string WordText(const std::optional<E>& word) {
  return word ? manifest::Text(*word) : std::string();
}

// Takes the record's texts: a long run's manifest holds millions of them.
KernelDirectory ReadKernel(manifest::KernelRecord&& record) {
  KernelDirectory k;
  k.directory = std::move(record.dir);
  k.unnamed = record.status == LaunchStatus::kUnnamed || !record.kernel || !record.launch;
  k.filtered = record.status == LaunchStatus::kFiltered;
  if (!k.unnamed) {
    k.kernel = std::move(*record.kernel);
    k.counter = *record.launch;
  }
  k.sequence = record.sequence;
  k.stream = std::move(record.stream);
  k.api = std::move(record.api).value_or(std::string());
  k.collected_by = std::move(record.collected_by);
  k.duration_ns = record.duration_ns;
  k.start_ns = record.start_ns;
  k.status = WordText(record.status);
  k.descendants = std::move(record.descendants);
  k.files.reserve(record.files.size());
  for (manifest::FileRecord& f : record.files) {
    FileEntry file;
    // A compressed file is named apart from its log, and is smaller than its trace.
    file.name = std::move(!f.file.empty() ? f.file : f.name);
    file.size = f.bytes;
    file.stored = f.stored.value_or(file.size);
    file.state = WordText(f.state);
    file.cause = WordText(f.cause);
    file.hash = HashValue(f.hash);
    AddTo(k.size, file.size);
    if (file.size > 0 && f.marker == false) {
      k.unterminated.push_back(file.name);
    }
    k.files.push_back(std::move(file));
  }
  // As a directory lists them, so that both ways of reading a kernel show it alike.
  std::sort(k.files.begin(), k.files.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
  std::sort(k.unterminated.begin(), k.unterminated.end());
  return k;
}

// The collector's own time in the launch path so far, which collection and end records carry.
void ReadLaunchPath(const std::optional<manifest::LaunchPathRecord>& cost, RunRecord& run) {
  if (!cost) {
    return;
  }
  run.launch_path_sampled = cost->sampled;
  run.launch_path_sampled_ns = cost->sampled_ns;
  run.launch_path_every = cost->one_in;
}

void ReadCollection(const manifest::CollectionRecord& c, RunRecord& run) {
  ++run.collections;
  AddTo(run.collection_ns, c.duration_ns);
  ReadLaunchPath(c.launch_path, run);
  if (c.start_ns) {
    run.collection_calls.push_back({c.trigger, c.stream.value_or(std::string()), *c.start_ns,
                                    c.duration_ns, c.kernels, c.settled, c.bytes});
  }
  for (const auto& [log, sections] : c.left_over) {
    if (sections > 0) {
      AddTo(run.left_over[log], sections);
    }
  }
  for (const manifest::DescendantRecord& d : c.descendants) {
    uint64_t& calls = run.descendant_launch_calls[d.pid];
    calls = std::max(calls, d.launch_calls);
  }
}

void ReadSync(const manifest::SyncRecord& sync, RunRecord& run) {
  const std::string stream = sync.stream.value_or(std::string());
  if (stream.empty()) {
    ++run.device_synchronisations;
  } else {
    ++run.stream_synchronisations[stream];
  }
  AddTo(run.synchronisation_ns, sync.duration_ns);
  if (sync.start_ns) {
    run.syncs.push_back({sync.api, stream, *sync.start_ns, sync.duration_ns, sync.result});
  }
}

// One "unwritten" record on what the earlier ones said: the last one tells whether the records
// came after all.
void ReadUnwritten(const manifest::UnwrittenRecord& record, std::optional<UnwrittenRecords>& into) {
  UnwrittenRecords& u = into ? *into : into.emplace();
  u.cause = WordText(record.cause);
  u.reason = record.reason;
  u.resumed = record.until_ns.has_value();
  u.waiting = std::max(u.waiting, record.waiting);
  u.left_out = std::max(u.left_out, record.left_out);
}

void ReadEnd(const manifest::EndRecord& end, RunRecord& run) {
  run.end_trigger = end.trigger;
  run.uncollected = end.uncollected;
  run.uncollected_by.clear();
  for (const manifest::UncollectedRecord& group :
       end.uncollected_by.value_or(std::vector<manifest::UncollectedRecord>())) {
    run.uncollected_by.push_back(
        {group.stream, !group.kernel, group.kernel.value_or(std::string()), group.launches});
  }
  run.end_ns = end.time_ns;
  ReadLaunchPath(end.launch_path, run);
}

// Adds one record to the block it belongs to; false when it is not one that can be read.
bool Add(const Json& line, Block& block) {
  const std::optional<RecordType> type = manifest::TypeOf(line);
  if (!type) {
    // Records of a kind this launcher does not know are another collector's news: passed over.
    return true;
  }
  switch (*type) {
    case RecordType::kKernel: {
      manifest::KernelRecord record = manifest::DecodeKernel(line);
      const std::optional<manifest::FilteredBy> filtered_by = record.filtered_by;
      KernelDirectory k = ReadKernel(std::move(record));
      if (k.directory.empty()) {
        return false;
      }
      if (k.filtered) {
        ++block.run.filtered;
        if (!k.unnamed) {
          block.run.filtered_kernels.insert(k.kernel);
        }
        if (filtered_by) {
          AddTo(block.run.filtered_by[manifest::Text(*filtered_by)], uint64_t{1});
        }
        block.run.filtered_groups.push_back({k.stream, k.unnamed, k.kernel, 1});
      } else {
        block.kernels.push_back(std::move(k));
      }
      break;
    }
    case RecordType::kBinary: {
      const manifest::BinaryRecord record = manifest::DecodeBinary(line);
      FileEntry binary;
      binary.name = record.file;
      binary.size = record.size;
      // A dump's own name, directly in the data directory: never a path that leads elsewhere.
      if (!layout::IsBinaryFileName(binary.name)) {
        return false;
      }
      block.binaries.push_back(std::move(binary));
      break;
    }
    case RecordType::kCollection:
      ReadCollection(manifest::DecodeCollection(line), block.run);
      break;
    case RecordType::kSync:
      ReadSync(manifest::DecodeSync(line), block.run);
      break;
    case RecordType::kUnwritten:
      ReadUnwritten(manifest::DecodeUnwritten(line), block.run.unwritten);
      break;
    case RecordType::kOrder: {
      const manifest::OrderRecord order = manifest::DecodeOrder(line);
      block.run.found_order = order.order;
      block.run.found_by = order.found_by;
      break;
    }
    case RecordType::kEnd:
      ReadEnd(manifest::DecodeEnd(line), block.run);
      break;
    case RecordType::kRun:
      break;  // each begins a block of its own
  }
  return true;
}

// The second and later blocks of one process (it ran the collector again after an exec)
// carry on the first.
void Merge(Block& into, Block&& block) {
  RunRecord& run = into.run;
  const RunRecord& more = block.run;
  if (more.unwritten) {
    run.unwritten = more.unwritten;
  }
  if (more.end_trigger) {
    run.end_trigger = more.end_trigger;
    run.uncollected = more.uncollected;
    run.uncollected_by = more.uncollected_by;
    run.end_ns = more.end_ns;
  }
  AddTo(run.filtered, more.filtered);
  run.filtered_kernels.insert(more.filtered_kernels.begin(), more.filtered_kernels.end());
  for (const auto& [by, n] : more.filtered_by) {
    AddTo(run.filtered_by[by], n);
  }
  run.filtered_groups.insert(run.filtered_groups.end(), more.filtered_groups.begin(),
                             more.filtered_groups.end());
  AddTo(run.collections, more.collections);
  AddTo(run.device_synchronisations, more.device_synchronisations);
  for (const auto& [stream, n] : more.stream_synchronisations) {
    AddTo(run.stream_synchronisations[stream], n);
  }
  AddTo(run.synchronisation_ns, more.synchronisation_ns);
  AddTo(run.collection_ns, more.collection_ns);
  // Each collector of the process measured its own launch calls.
  AddTo(run.launch_path_sampled, more.launch_path_sampled);
  AddTo(run.launch_path_sampled_ns, more.launch_path_sampled_ns);
  run.launch_path_every = std::max(run.launch_path_every, more.launch_path_every);
  for (const auto& [log, n] : more.left_over) {
    AddTo(run.left_over[log], n);
  }
  for (const auto& [pid, calls] : more.descendant_launch_calls) {
    run.descendant_launch_calls[pid] = std::max(run.descendant_launch_calls[pid], calls);
  }
  run.syncs.insert(run.syncs.end(), more.syncs.begin(), more.syncs.end());
  run.collection_calls.insert(run.collection_calls.end(), more.collection_calls.begin(),
                              more.collection_calls.end());
  std::move(block.binaries.begin(), block.binaries.end(), std::back_inserter(into.binaries));
  std::move(block.kernels.begin(), block.kernels.end(), std::back_inserter(into.kernels));
}

// The file opened where what it held before the run ends (at its start without `before`);
// nullopt, with the problem noted, when it cannot be read. Read a line at a time from there:
// a manifest of a long run holds hundreds of megabytes of records, never held whole.
std::optional<std::ifstream> OpenSince(const fs::path& file, const FileStamp* before,
                                       std::vector<std::string>& problems) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) {
    problems.push_back(file.string() + ": " + (error ? error.message() : "not a regular file"));
    return std::nullopt;
  }
  const uint64_t offset = StartOffset(file, before);
  std::ifstream in(file, std::ios::binary);
  if (!in || !in.seekg(static_cast<std::streamoff>(offset))) {
    problems.push_back(file.string() + ": cannot be read");
    return std::nullopt;
  }
  return in;
}

// The manifest's lines as blocks, and what of them could not be taken.
struct Blocks {
  std::vector<Block> blocks;
  size_t unreadable = 0;  // lines that are no record it can read
  size_t orphans = 0;     // records before any run record (of their process)
  bool torn = false;      // the last line has no line feed
  // The format of a run record that this launcher does not read: reading stopped there.
  std::optional<std::string> unknown_format;
};

// False when the stream could not be read to its end.
bool ReadBlocks(std::istream& in, Blocks& read) {
  // The latest run record of each process: a record that names its process belongs to that
  // process's run, also when other processes appended theirs in between. One that does not (a
  // manifest of an earlier version) belongs to the run record before it.
  std::map<int64_t, size_t> latest;
  std::string text;
  while (std::getline(in, text)) {
    if (in.eof()) {
      // No line feed ends it: a line being written, or one whose writer ended halfway.
      read.torn = !text.empty();
      break;
    }
    const Json line = Json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
      ++read.unreadable;
    } else if (manifest::TypeOf(line) == RecordType::kRun) {
      const manifest::RunRecord run = manifest::DecodeRun(line);
      // What follows a run record of another format may mean anything: nothing is taken.
      if (!manifest::KnownFormat(run.version)) {
        read.unknown_format = run.version;
        return true;
      }
      read.blocks.push_back({ReadRun(run), {}, {}});
      latest[read.blocks.back().run.pid] = read.blocks.size() - 1;
    } else if (const std::optional<int64_t> pid = manifest::read::Signed(line, key::kPid)) {
      const auto run = latest.find(*pid);
      if (run == latest.end()) {
        ++read.orphans;
      } else if (!Add(line, read.blocks[run->second])) {
        ++read.unreadable;
      }
    } else if (read.blocks.empty()) {
      ++read.orphans;
    } else if (!Add(line, read.blocks.back())) {
      ++read.unreadable;
    }
  }
  return !in.bad();
}

// The lines that could not be taken, among the problems.
void NoteUntaken(const fs::path& file, const Blocks& read, std::vector<std::string>& problems) {
  if (read.unreadable > 0) {
    problems.push_back(file.string() + ": " + std::to_string(read.unreadable) +
                       (read.unreadable == 1 ? " line is" : " lines are") +
                       " not a record it can read");
  }
  if (read.orphans > 0) {
    problems.push_back(file.string() + ": " + std::to_string(read.orphans) +
                       (read.orphans == 1 ? " record comes" : " records come") +
                       " before any run record");
  }
}

// The blocks of the run chosen, merged into one; with `pid`, the other processes' runs go to
// `result`.
std::optional<Block> ChooseRun(std::vector<Block>& blocks, std::optional<int64_t> pid,
                               ManifestRun& result) {
  const int64_t chosen = pid ? *pid : blocks.empty() ? 0 : blocks.back().run.pid;
  std::optional<Block> run;
  for (size_t i = 0; i < blocks.size(); ++i) {
    Block& block = blocks[i];
    // Without a pid only the last run is this run: an earlier one of the same process id
    // is another run that the system gave the same number.
    const bool ours = pid ? block.run.pid == chosen : i + 1 == blocks.size();
    if (ours) {
      if (!run) {
        run = std::move(block);
      } else {
        Merge(*run, std::move(block));
      }
    } else if (pid) {
      result.others.push_back({block.run.pid, block.run.argv, block.kernels.size()});
      for (const KernelDirectory& k : block.kernels) {
        result.other_directories.push_back(k.directory);
      }
    }
  }
  return run;
}

}  // namespace

uint64_t StartOffset(const fs::path& file, const FileStamp* before) {
  const std::optional<FileStamp> now = Stamp(file);
  if (before == nullptr || !now || now->device != before->device || now->inode != before->inode ||
      now->size < before->size) {
    return 0;
  }
  return static_cast<uint64_t>(before->size);
}

std::string ManifestName(const std::string& name) {
  // Plain ASCII, as nearly every name is, reads back as it was written.
  if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) {
    return name;
  }
  return Json::parse(Json(name).dump(-1, ' ', false, Json::error_handler_t::replace))
      .get<std::string>();
}

std::optional<KernelDirectory> ReadKernelLine(const std::string& text) {
  const Json line = Json::parse(text, nullptr, false);
  if (line.is_discarded() || manifest::TypeOf(line) != RecordType::kKernel) {
    return std::nullopt;
  }
  return ReadKernel(manifest::DecodeKernel(line));
}

std::optional<ManifestRun> ReadManifest(const fs::path& file, const FileStamp* before,
                                        std::optional<int64_t> pid) {
  // None only when there is no such file: one that cannot even be looked at (a link loop, a
  // directory that may not be searched) is read, and fails with its reason.
  struct stat s {};
  if (::stat(file.c_str(), &s) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return std::nullopt;
  }
  ManifestRun result;
  std::optional<std::ifstream> in = OpenSince(file, before, result.problems);
  if (!in) {
    return result;
  }
  Blocks read;
  if (!ReadBlocks(*in, read)) {
    result.problems.push_back(file.string() + ": cannot be read");
    return result;
  }
  if (read.unknown_format) {
    result.refused = file.string() + ": its format, version '" + *read.unknown_format +
                     "', is not one this launcher reads (it reads version '" + manifest::kFormat +
                     "')";
    return result;
  }
  NoteUntaken(file, read, result.problems);
  std::optional<Block> run = ChooseRun(read.blocks, pid, result);
  if (run) {
    run->run.manifest = file;
    run->run.runs = read.blocks.size();
    run->run.torn_last_line = read.torn;
    // Grown a record at a time: for a long run, a third of it would be room never used.
    run->kernels.shrink_to_fit();
    // Kernel records are written as each launch is settled, which need not be in launch order.
    std::stable_sort(run->kernels.begin(), run->kernels.end(),
                     [](const KernelDirectory& a, const KernelDirectory& b) {
                       return a.sequence.value_or(UINT64_MAX) < b.sequence.value_or(UINT64_MAX);
                     });
    result.run = std::move(run->run);
    result.binaries = std::move(run->binaries);
    result.kernels = std::move(run->kernels);
  }
  return result;
}

}  // namespace vorkel::launcher
