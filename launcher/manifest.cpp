#include "launcher/manifest.h"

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
#include "launcher/saturating.h"
#include "launcher/scan.h"

namespace vorkel::launcher {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

// Field readers that never throw: a record written by another version of the collector, or
// damaged, gives what it has, and a field of the wrong type counts as missing.
std::string Text(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<uint64_t> Unsigned(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) {
    return std::nullopt;
  }
  return it->get<uint64_t>();
}

std::optional<int64_t> Signed(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) {
    return std::nullopt;
  }
  return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
}

std::vector<std::string> Texts(const Json& object, const char* key) {
  std::vector<std::string> texts;
  const auto it = object.find(key);
  if (it != object.end() && it->is_array()) {
    for (const Json& item : *it) {
      texts.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    }
  }
  return texts;
}

const Json& Member(const Json& object, const char* key) {
  static const Json kNone;
  const auto it = object.find(key);
  return it != object.end() ? *it : kNone;
}

// One run record and the lines after it, up to the next run record.
struct Block {
  RunRecord run;
  std::vector<FileEntry> binaries;
  std::vector<KernelDirectory> kernels;
};

RunRecord ReadRun(const Json& line) {
  RunRecord run;
  run.pid = Signed(line, "pid").value_or(0);
  run.host = Text(line, "host");
  run.start = Text(line, "start");
  run.version = Text(line, "version");
  run.section_order = Text(line, "section_order");
  run.argv = Texts(line, "argv");
  run.start_ns = Signed(line, "start_ns");
  const Json& selection = Member(Member(line, "settings"), "selection");
  for (auto [key, setting] : {std::make_pair(layout::kKernelFilterKey, &run.kernel_filter),
                              std::make_pair(layout::kKernelExcludeKey, &run.kernel_exclude)}) {
    const Json& value = Member(selection, key);
    if (value.is_string()) {
      *setting = value.get<std::string>();
    }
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

KernelDirectory ReadKernel(const Json& line) {
  KernelDirectory k;
  k.directory = Text(line, "dir");
  const Json& kernel = Member(line, "kernel");
  const std::optional<uint64_t> launch = Unsigned(line, "launch");
  k.unnamed = Text(line, "status") == "unnamed" || !kernel.is_string() || !launch;
  k.filtered = Text(line, "status") == "filtered";
  if (!k.unnamed) {
    k.kernel = kernel.get<std::string>();
    k.counter = *launch;
  }
  k.sequence = Unsigned(line, "sequence");
  k.stream = Text(line, "stream");
  k.api = Text(line, "api");
  k.collected_by = Text(line, "collected_by");
  k.duration_ns = Signed(line, "duration_ns");
  k.start_ns = Signed(line, "start_ns");
  k.status = Text(line, "status");
  const Json& descendants = Member(line, layout::kDescendantsKey);
  if (descendants.is_array()) {
    for (const Json& pid : descendants) {
      if (pid.is_number_integer()) {
        k.descendants.push_back(pid.get<int64_t>());
      }
    }
  }
  const Json& files = Member(line, "files");
  if (files.is_array()) {
    for (const Json& f : files) {
      if (!f.is_object()) {
        continue;
      }
      FileEntry file;
      // A compressed file is named apart from its log, and is smaller than its trace.
      file.name = Text(f, "file");
      if (file.name.empty()) {
        file.name = Text(f, "name");
      }
      file.size = Unsigned(f, "bytes").value_or(0);
      file.stored = Unsigned(f, "stored").value_or(file.size);
      file.state = Text(f, "state");
      file.cause = Text(f, "cause");
      file.hash = HashValue(Text(f, layout::kManifestFileHash));
      AddTo(k.size, file.size);
      const Json& marker = Member(f, "marker");
      if (file.size > 0 && marker.is_boolean() && !marker.get<bool>()) {
        k.unterminated.push_back(file.name);
      }
      k.files.push_back(std::move(file));
    }
  }
  // As a directory lists them, so that both ways of reading a kernel show it alike.
  std::sort(k.files.begin(), k.files.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
  std::sort(k.unterminated.begin(), k.unterminated.end());
  return k;
}

// The collector's own time in the launch path so far, which collection and end records carry.
void ReadLaunchPath(const Json& line, RunRecord& run) {
  const Json& cost = Member(line, layout::kManifestLaunchPath);
  if (!cost.is_object()) {
    return;
  }
  run.launch_path_sampled = Unsigned(cost, layout::kManifestLaunchPathSampled).value_or(0);
  run.launch_path_sampled_ns = Signed(cost, layout::kManifestLaunchPathNs).value_or(0);
  run.launch_path_every = Unsigned(cost, layout::kManifestLaunchPathEvery).value_or(0);
}

void ReadCollection(const Json& line, RunRecord& run) {
  ++run.collections;
  AddTo(run.collection_ns, Signed(line, "duration_ns").value_or(0));
  ReadLaunchPath(line, run);
  if (const std::optional<int64_t> start = Signed(line, "start_ns")) {
    run.collection_calls.push_back(
        {Text(line, "trigger"), Text(line, "stream"), *start,
         Signed(line, "duration_ns").value_or(0), Unsigned(line, "kernels").value_or(0),
         Unsigned(line, "settled").value_or(0), Unsigned(line, "bytes").value_or(0)});
  }
  const Json& left_over = Member(line, "left_over");
  if (left_over.is_object()) {
    for (auto it = left_over.begin(); it != left_over.end(); ++it) {
      if (it->is_number_unsigned() && it->get<uint64_t>() > 0) {
        AddTo(run.left_over[it.key()], it->get<uint64_t>());
      }
    }
  }
  const Json& descendants = Member(line, layout::kDescendantsKey);
  if (descendants.is_array()) {
    for (const Json& d : descendants) {
      if (d.is_object()) {
        if (const std::optional<int64_t> pid = Signed(d, layout::kDescendantPidKey)) {
          uint64_t& calls = run.descendant_launch_calls[*pid];
          calls = std::max(calls, Unsigned(d, layout::kDescendantLaunchCallsKey).value_or(0));
        }
      }
    }
  }
}

void ReadSync(const Json& line, RunRecord& run) {
  const std::string stream = Text(line, "stream");
  if (stream.empty()) {
    ++run.device_synchronisations;
  } else {
    ++run.stream_synchronisations[stream];
  }
  AddTo(run.synchronisation_ns, Signed(line, "duration_ns").value_or(0));
  if (const std::optional<int64_t> start = Signed(line, "start_ns")) {
    run.syncs.push_back({Text(line, "api"), stream, *start, Signed(line, "duration_ns").value_or(0),
                         Signed(line, "result").value_or(0)});
  }
}

// One "unwritten" record on what the earlier ones said: the last one tells whether the records
// came after all.
void ReadUnwritten(const Json& line, std::optional<UnwrittenRecords>& into) {
  UnwrittenRecords& u = into ? *into : into.emplace();
  u.cause = Text(line, "cause");
  u.reason = Text(line, "reason");
  u.resumed = Member(line, "until_ns").is_number();
  u.waiting = std::max(u.waiting, Unsigned(line, "waiting").value_or(0));
  u.left_out = std::max(u.left_out, Unsigned(line, "left_out").value_or(0));
}

// Adds one record to the block it belongs to; false when it is not one that can be read.
bool Add(const Json& line, Block& block) {
  const std::string type = Text(line, "type");
  if (type == "kernel") {
    KernelDirectory k = ReadKernel(line);
    if (k.directory.empty()) {
      return false;
    }
    if (k.filtered) {
      ++block.run.filtered;
      if (!k.unnamed) {
        block.run.filtered_kernels.insert(k.kernel);
      }
      if (const std::string by = Text(line, "filtered_by"); !by.empty()) {
        AddTo(block.run.filtered_by[by], uint64_t{1});
      }
      block.run.filtered_groups.push_back({k.stream, k.unnamed, k.kernel, 1});
    } else {
      block.kernels.push_back(std::move(k));
    }
  } else if (type == "binary") {
    FileEntry binary;
    binary.name = Text(line, "file");
    binary.size = Unsigned(line, "size").value_or(0);
    // A dump's own name, directly in the data directory: never a path that leads elsewhere.
    if (!layout::IsBinaryFileName(binary.name)) {
      return false;
    }
    block.binaries.push_back(std::move(binary));
  } else if (type == "collection") {
    ReadCollection(line, block.run);
  } else if (type == "sync") {
    ReadSync(line, block.run);
  } else if (type == layout::kUnwrittenRecordType) {
    ReadUnwritten(line, block.run.unwritten);
  } else if (type == layout::kOrderRecordType) {
    block.run.found_order = Text(line, "order");
    block.run.found_by = Text(line, "found_by");
  } else if (type == "end") {
    block.run.end_trigger = Text(line, "trigger");
    block.run.uncollected = Unsigned(line, "uncollected").value_or(0);
    block.run.uncollected_by.clear();
    const Json& groups = Member(line, "uncollected_by");
    for (const Json& group : groups.is_array() ? groups : Json::array()) {
      if (!group.is_object()) {
        continue;
      }
      const Json& kernel = Member(group, "kernel");
      block.run.uncollected_by.push_back({Text(group, "stream"), !kernel.is_string(),
                                          kernel.is_string() ? kernel.get<std::string>() : "",
                                          Unsigned(group, "launches").value_or(0)});
    }
    block.run.end_ns = Signed(line, "time_ns");
    ReadLaunchPath(line, block.run);
  }
  // Records of a kind this launcher does not know are another collector's news: passed over.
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
    } else if (Text(line, "type") == "run") {
      read.blocks.push_back({ReadRun(line), {}, {}});
      latest[read.blocks.back().run.pid] = read.blocks.size() - 1;
    } else if (const std::optional<int64_t> pid = Signed(line, "pid")) {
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
  if (line.is_discarded() || !line.is_object() || Text(line, "type") != "kernel") {
    return std::nullopt;
  }
  return ReadKernel(line);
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
