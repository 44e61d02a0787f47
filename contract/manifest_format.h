// The manifest's format, in one place: the JSON Lines record of a run that the collector appends
// to layout::kManifestFileName (VORKEL_MANIFEST=1) and the launcher reads back. Every key, every
// word a member may hold and the format number are defined here once, with one encoder and one
// decoder per record type, so that the writer, the readers and the tests cannot drift apart.
//
// Each line is one object whose "type" (RecordType) comes first, then the writing process's id
// ("pid"; a manifest of an earlier version has none, and then a record belongs to the run
// record before it). The run record carries the format number under "version".
//
// Decoders never throw: a record written by another version of the collector, or damaged,
// gives what it has, and a member of the wrong type counts as missing. Header-only, with the
// standard library and the JSON library alone, so that the launcher and the tests use it
// without the collector.
#ifndef VORKEL_CONTRACT_MANIFEST_FORMAT_H_
#define VORKEL_CONTRACT_MANIFEST_FORMAT_H_

#include <errno.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorkel::manifest {

// Encoders keep the members in the order written, which reads best.
using Json = nlohmann::ordered_json;

// ---- The format number: the run record's "version". The collector wrote its own version
// there when this format was set, and keeps that text as the format's number. A run record
// without one is of this format: it is what manifests without it hold.
inline constexpr char kFormat[] = "0.1.0";

inline bool KnownFormat(std::string_view version) {
  return version.empty() || version == kFormat;
}

// ---- Keys.
namespace key {
inline constexpr char kType[] = "type";
inline constexpr char kPid[] = "pid";
// run
inline constexpr char kHost[] = "host";
inline constexpr char kStartNs[] = "start_ns";
inline constexpr char kStart[] = "start";
inline constexpr char kArgv[] = "argv";
inline constexpr char kVersion[] = "version";
inline constexpr char kSectionOrder[] = "section_order";
inline constexpr char kSettings[] = "settings";
inline constexpr char kLogLevel[] = "log_level";
inline constexpr char kDataPath[] = "data_path";
inline constexpr char kCamodelLogPath[] = "camodel_log_path";
inline constexpr char kManifest[] = "manifest";
inline constexpr char kSelection[] = "selection";
inline constexpr char kEnvironment[] = "environment";
// The run record's settings.selection, by the names of the four selection settings
// (FilteredBy's words).
// binary
inline constexpr char kFile[] = "file";
inline constexpr char kPath[] = "path";
inline constexpr char kSize[] = "size";
inline constexpr char kHandle[] = "handle";
inline constexpr char kApi[] = "api";
// sync
inline constexpr char kStream[] = "stream";
inline constexpr char kDurationNs[] = "duration_ns";
inline constexpr char kResult[] = "result";
// kernel
inline constexpr char kDir[] = "dir";
inline constexpr char kInsteadOf[] = "instead_of";
inline constexpr char kKernel[] = "kernel";
inline constexpr char kLaunch[] = "launch";
inline constexpr char kSequence[] = "sequence";
inline constexpr char kStatus[] = "status";
inline constexpr char kFilteredBy[] = "filtered_by";
inline constexpr char kStub[] = "stub";
inline constexpr char kTilingKey[] = "tiling_key";
inline constexpr char kBlockDim[] = "block_dim";
inline constexpr char kCollectedBy[] = "collected_by";
inline constexpr char kUnsure[] = "unsure";
inline constexpr char kCollectedNs[] = "collected_ns";
inline constexpr char kFiles[] = "files";
// a kernel record's file ("file" and "stored" only when compressed)
inline constexpr char kName[] = "name";
inline constexpr char kBytes[] = "bytes";
inline constexpr char kMarker[] = "marker";
inline constexpr char kState[] = "state";
inline constexpr char kCause[] = "cause";
inline constexpr char kStored[] = "stored";
// The hash of the section written (the trace, before any compression), as utils::HashText
// gives utils::ContentHash: taken while the section is copied, so that a comparison of two
// runs tells contents apart without reading them again.
inline constexpr char kHash[] = "hash";
// collection
inline constexpr char kTrigger[] = "trigger";
inline constexpr char kCarriedOutBy[] = "carried_out_by";
inline constexpr char kRequests[] = "requests";
inline constexpr char kKernels[] = "kernels";
inline constexpr char kSettled[] = "settled";
inline constexpr char kLeftOver[] = "left_over";
inline constexpr char kLogs[] = "logs";
inline constexpr char kSections[] = "sections";
inline constexpr char kEmptied[] = "emptied";
// The collector's own time in the launch path so far, in collection and end records, measured
// on one launch call in kLaunchPathEvery of each thread: the calls measured and their
// nanoseconds. The launcher estimates the whole from their mean.
inline constexpr char kLaunchPath[] = "launch_path";
inline constexpr char kLaunchPathSampled[] = "sampled";
inline constexpr char kLaunchPathNs[] = "sampled_ns";
inline constexpr char kLaunchPathEvery[] = "one_in";
// Forked descendants of the program that launched kernels while it collected: their simulator
// writes into the same logs, so the sections a collection then hands out may be theirs. A
// kernel record whose attribution they made unsure carries kDescendants, an array of their
// process ids; the record of each such collection carries kDescendants too, an array of
// objects, one per descendant, with its process id, its launch calls so far and whether it
// had ended before the collection read the logs. Process id 0 stands for the descendants
// beyond those the collector tells apart. Neither appears when no descendant launched.
inline constexpr char kDescendants[] = "descendants";
inline constexpr char kLaunchCalls[] = "launch_calls";
inline constexpr char kEnded[] = "ended";
// order
inline constexpr char kOrder[] = "order";
inline constexpr char kFoundBy[] = "found_by";
inline constexpr char kTimeNs[] = "time_ns";
// end
inline constexpr char kUncollected[] = "uncollected";
inline constexpr char kUncollectedBy[] = "uncollected_by";
inline constexpr char kLaunches[] = "launches";
// unwritten
inline constexpr char kReason[] = "reason";
inline constexpr char kSinceNs[] = "since_ns";
inline constexpr char kUntilNs[] = "until_ns";
inline constexpr char kWaiting[] = "waiting";
inline constexpr char kLeftOut[] = "left_out";
}  // namespace key

// ---- Words: each enum's texts, given once, read both ways by Text and Parse.

template <typename E>
struct Word {
  E value;
  const char* text;
};
template <typename E>
struct Vocabulary;  // specialised below: `static constexpr Word<E> kWords[]`

// The record types.
enum class RecordType { kRun, kBinary, kSync, kKernel, kCollection, kOrder, kEnd, kUnwritten };
template <>
struct Vocabulary<RecordType> {
  static constexpr Word<RecordType> kWords[] = {
      {RecordType::kRun, "run"},
      {RecordType::kBinary, "binary"},
      {RecordType::kSync, "sync"},
      {RecordType::kKernel, "kernel"},
      {RecordType::kCollection, "collection"},
      // VORKEL_SECTION_ORDER=auto: which order the logs told, and at which synchronisation,
      // once per process.
      {RecordType::kOrder, "order"},
      {RecordType::kEnd, "end"},
      // For one process, that its records could not be written from "since_ns" on, and why
      // ("cause", "reason"): written when that begins, when it fits ("until_ns" null), and
      // again once the records that waited are written, after them ("until_ns" set).
      // "waiting" records waited then; "left_out" were left out for good.
      {RecordType::kUnwritten, "unwritten"},
  };
};

// What became of a launch: collected, not named by the collector, or left out by the
// selection (numbered, but without a directory or a trace).
enum class LaunchStatus { kCollected, kUnnamed, kFiltered };
template <>
struct Vocabulary<LaunchStatus> {
  static constexpr Word<LaunchStatus> kWords[] = {
      {LaunchStatus::kCollected, "collected"},
      {LaunchStatus::kUnnamed, "unnamed"},
      {LaunchStatus::kFiltered, "filtered"},
  };
};

// A kernel log file's fate: written, empty (its simulator log held no section for the launch),
// dropped (its section could not be placed and was given up), or filtered (the launch was left
// out by the selection).
enum class FileState { kWritten, kEmpty, kDropped, kFiltered };
template <>
struct Vocabulary<FileState> {
  static constexpr Word<FileState> kWords[] = {
      {FileState::kWritten, "written"},
      {FileState::kEmpty, "empty"},
      {FileState::kDropped, "dropped"},
      {FileState::kFiltered, "filtered"},
  };
};

// Why a file of the data directory could not be written: in the "cause" of a kernel log file
// whose section was given up, and of the "unwritten" record. Only the causes that concern the
// data directory as a whole have a word; others are told in the WARNING alone.
enum class Cause { kFileSystemFull, kFileSizeLimit };
template <>
struct Vocabulary<Cause> {
  static constexpr Word<Cause> kWords[] = {
      {Cause::kFileSystemFull, "file_system_full"},  // ENOSPC, EDQUOT
      {Cause::kFileSizeLimit, "file_size_limit"},    // EFBIG: RLIMIT_FSIZE
  };
};

inline std::optional<Cause> WriteFailureCause(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return Cause::kFileSystemFull;
    case EFBIG:
      return Cause::kFileSizeLimit;
    default:
      return std::nullopt;
  }
}

// Why a kernel's attribution is unsure.
enum class UnsureReason {
  kLaunchDuringSync,
  kOverlappingSyncs,
  kAfterUnsure,
  kConcurrentLaunches,
  kOrderNotFound
};
template <>
struct Vocabulary<UnsureReason> {
  static constexpr Word<UnsureReason> kWords[] = {
      {UnsureReason::kLaunchDuringSync, "launch_during_sync"},
      {UnsureReason::kOverlappingSyncs, "overlapping_syncs"},
      {UnsureReason::kAfterUnsure, "after_unsure"},
      {UnsureReason::kConcurrentLaunches, "concurrent_launches"},
      {UnsureReason::kOrderNotFound, "order_not_found"},
  };
};

// The four selection settings, by the manifest's names for them: the keys of the run record's
// settings.selection, and the filtered_by of a launch that one of them left out.
enum class FilteredBy { kKernelFilter, kKernelExclude, kLaunchSkip, kLaunchCount };
template <>
struct Vocabulary<FilteredBy> {
  static constexpr Word<FilteredBy> kWords[] = {
      {FilteredBy::kKernelFilter, "kernel_filter"},
      {FilteredBy::kKernelExclude, "kernel_exclude"},
      {FilteredBy::kLaunchSkip, "launch_skip"},
      {FilteredBy::kLaunchCount, "launch_count"},
  };
};

// The section orders, as the run record's "section_order" and the order record's "order" give
// them (a run record's may also be layout::kAutoSectionOrder, as it was set).
enum class SectionOrder { kLaunch, kStream };
template <>
struct Vocabulary<SectionOrder> {
  static constexpr Word<SectionOrder> kWords[] = {
      {SectionOrder::kLaunch, "launch"},
      {SectionOrder::kStream, "stream"},
  };
};

template <typename E>
constexpr const char* Text(E value) {
  for (const Word<E>& word : Vocabulary<E>::kWords) {
    if (word.value == value) {
      return word.text;
    }
  }
  return "";
}

template <typename E>
std::optional<E> Parse(std::string_view text) {
  for (const Word<E>& word : Vocabulary<E>::kWords) {
    if (text == word.text) {
      return word.value;
    }
  }
  return std::nullopt;
}

// ---- Records. Optional members are those a record may lack: written only when they apply,
// or null.

struct Selection {
  std::optional<std::string> kernel_filter;
  std::optional<std::string> kernel_exclude;
  std::optional<uint64_t> launch_skip;
  std::optional<uint64_t> launch_count;
  bool operator==(const Selection& o) const {
    return kernel_filter == o.kernel_filter && kernel_exclude == o.kernel_exclude &&
           launch_skip == o.launch_skip && launch_count == o.launch_count;
  }
};

struct RunSettings {
  int64_t log_level = 0;
  std::string data_path;
  std::string camodel_log_path;
  std::string section_order;
  bool manifest = true;
  Selection selection;
  bool operator==(const RunSettings& o) const {
    return log_level == o.log_level && data_path == o.data_path &&
           camodel_log_path == o.camodel_log_path && section_order == o.section_order &&
           manifest == o.manifest && selection == o.selection;
  }
};

struct RunRecord {
  std::optional<int64_t> pid;
  std::string host;
  std::optional<int64_t> start_ns;
  std::string start;  // the same time, as UTC text
  std::vector<std::string> argv;
  std::string version = kFormat;  // the format number
  std::string section_order;
  std::optional<RunSettings> settings;
  std::optional<std::map<std::string, std::string>> environment;  // the collector's variables
  bool operator==(const RunRecord& o) const {
    return pid == o.pid && host == o.host && start_ns == o.start_ns && start == o.start &&
           argv == o.argv && version == o.version && section_order == o.section_order &&
           settings == o.settings && environment == o.environment;
  }
};

struct BinaryRecord {
  std::optional<int64_t> pid;
  std::string file;  // its name directly in the data directory
  std::string path;
  uint64_t size = 0;
  std::optional<std::string> handle;  // "0x..."; null when the runtime gave none
  std::string api;
  bool operator==(const BinaryRecord& o) const {
    return pid == o.pid && file == o.file && path == o.path && size == o.size &&
           handle == o.handle && api == o.api;
  }
};

struct SyncRecord {
  std::optional<int64_t> pid;
  std::string api;
  std::optional<std::string> stream;  // null: the whole device
  std::optional<int64_t> start_ns;
  int64_t duration_ns = 0;
  int64_t result = 0;  // the runtime's
  bool operator==(const SyncRecord& o) const {
    return pid == o.pid && api == o.api && stream == o.stream && start_ns == o.start_ns &&
           duration_ns == o.duration_ns && result == o.result;
  }
};

// One kernel log file of a kernel record.
struct FileRecord {
  std::string name;  // the simulator log's
  uint64_t bytes = 0;
  std::optional<bool> marker;  // the section ended with a marker line
  std::optional<FileState> state;
  std::optional<Cause> cause;  // a dropped section's, when it has a word
  // Compressed: the kernel log file's own name and its size on disk; empty otherwise.
  std::string file;
  std::optional<uint64_t> stored;
  std::string hash;  // key::kHash; empty without one
  bool operator==(const FileRecord& o) const {
    return name == o.name && bytes == o.bytes && marker == o.marker && state == o.state &&
           cause == o.cause && file == o.file && stored == o.stored && hash == o.hash;
  }
};

struct KernelRecord {
  std::optional<int64_t> pid;
  std::string dir;
  // Another's directory stood at the launch's own name: "dir" is the displaced one.
  std::string instead_of;
  std::optional<std::string> kernel;  // null for an unnamed launch
  std::optional<uint64_t> launch;     // the launch counter; null for an unnamed launch
  std::optional<uint64_t> sequence;   // the launch's place among all launches of the process
  std::string stream;
  std::optional<std::string> api;
  std::optional<LaunchStatus> status;
  std::optional<FilteredBy> filtered_by;
  std::optional<std::string> stub;  // launched by stub, or by handle and tiling key
  std::optional<std::string> handle;
  std::optional<uint64_t> tiling_key;
  std::optional<uint64_t> block_dim;
  std::optional<int64_t> start_ns;  // when its launch call began, and how long it took
  std::optional<int64_t> duration_ns;
  std::string collected_by;
  std::optional<UnsureReason> unsure;
  std::optional<int64_t> collected_ns;
  std::vector<int64_t> descendants;
  std::vector<FileRecord> files;
  bool operator==(const KernelRecord& o) const {
    return pid == o.pid && dir == o.dir && instead_of == o.instead_of && kernel == o.kernel &&
           launch == o.launch && sequence == o.sequence && stream == o.stream && api == o.api &&
           status == o.status && filtered_by == o.filtered_by && stub == o.stub &&
           handle == o.handle && tiling_key == o.tiling_key && block_dim == o.block_dim &&
           start_ns == o.start_ns && duration_ns == o.duration_ns &&
           collected_by == o.collected_by && unsure == o.unsure && collected_ns == o.collected_ns &&
           descendants == o.descendants && files == o.files;
  }
};

struct LaunchPathRecord {
  uint64_t sampled = 0;
  int64_t sampled_ns = 0;
  uint64_t one_in = 0;
  bool operator==(const LaunchPathRecord& o) const {
    return sampled == o.sampled && sampled_ns == o.sampled_ns && one_in == o.one_in;
  }
};

// One simulator log as a collection read it.
struct LogRecord {
  std::string name;
  uint64_t sections = 0;   // new sections read
  uint64_t kernels = 0;    // launches they were handed to
  uint64_t left_over = 0;  // sections beyond the last launch, emptied away
  bool emptied = false;
  bool operator==(const LogRecord& o) const {
    return name == o.name && sections == o.sections && kernels == o.kernels &&
           left_over == o.left_over && emptied == o.emptied;
  }
};

struct DescendantRecord {
  int64_t pid = 0;
  uint64_t launch_calls = 0;
  bool ended = false;
  bool operator==(const DescendantRecord& o) const {
    return pid == o.pid && launch_calls == o.launch_calls && ended == o.ended;
  }
};

struct CollectionRecord {
  std::optional<int64_t> pid;
  std::optional<std::string> stream;  // null: the whole device
  std::string trigger;                // what asked first: the entry point, "SIGUSR1" or "unload"
  std::string carried_out_by;         // the call on whose thread it ran
  uint64_t requests = 0;              // how many requests it carried out at once
  std::optional<int64_t> start_ns;
  int64_t duration_ns = 0;
  uint64_t kernels = 0;
  uint64_t settled = 0;
  uint64_t bytes = 0;
  // Sections left over, by log (the logs' left_over again, in their order).
  std::vector<std::pair<std::string, uint64_t>> left_over;
  std::vector<LogRecord> logs;
  std::optional<LaunchPathRecord> launch_path;
  std::vector<DescendantRecord> descendants;
  bool operator==(const CollectionRecord& o) const {
    return pid == o.pid && stream == o.stream && trigger == o.trigger &&
           carried_out_by == o.carried_out_by && requests == o.requests && start_ns == o.start_ns &&
           duration_ns == o.duration_ns && kernels == o.kernels && settled == o.settled &&
           bytes == o.bytes && left_over == o.left_over && logs == o.logs &&
           launch_path == o.launch_path && descendants == o.descendants;
  }
};

struct OrderRecord {
  std::optional<int64_t> pid;
  std::string order;  // SectionOrder's word
  std::string found_by;
  std::optional<int64_t> time_ns;
  bool operator==(const OrderRecord& o) const {
    return pid == o.pid && order == o.order && found_by == o.found_by && time_ns == o.time_ns;
  }
};

// Launches of one stream and kernel name never collected.
struct UncollectedRecord {
  std::string stream;
  std::optional<std::string> kernel;  // null: unnamed launches
  uint64_t launches = 0;
  bool operator==(const UncollectedRecord& o) const {
    return stream == o.stream && kernel == o.kernel && launches == o.launches;
  }
};

struct EndRecord {
  std::optional<int64_t> pid;
  std::string trigger;  // "unload", "SIGUSR1"
  std::optional<int64_t> time_ns;
  uint64_t uncollected = 0;
  std::optional<std::vector<UncollectedRecord>> uncollected_by;
  std::optional<LaunchPathRecord> launch_path;
  bool operator==(const EndRecord& o) const {
    return pid == o.pid && trigger == o.trigger && time_ns == o.time_ns &&
           uncollected == o.uncollected && uncollected_by == o.uncollected_by &&
           launch_path == o.launch_path;
  }
};

struct UnwrittenRecord {
  std::optional<int64_t> pid;
  std::optional<Cause> cause;  // null: one without a word
  std::string reason;          // the system's words
  int64_t since_ns = 0;
  std::optional<int64_t> until_ns;  // null while the records still wait
  uint64_t waiting = 0;             // the most records that waited at once
  uint64_t left_out = 0;            // records left out for good
  bool operator==(const UnwrittenRecord& o) const {
    return pid == o.pid && cause == o.cause && reason == o.reason && since_ns == o.since_ns &&
           until_ns == o.until_ns && waiting == o.waiting && left_out == o.left_out;
  }
};

// ---- Reading members, never throwing; J is any of the JSON library's value types.
namespace read {

template <typename J>
const J& Member(const J& object, const char* name) {
  static const J kNone;
  if (!object.is_object()) {
    return kNone;
  }
  const auto it = object.find(name);
  return it != object.end() ? *it : kNone;
}

template <typename J>
std::optional<std::string> OptionalText(const J& object, const char* name) {
  const J& value = Member(object, name);
  return value.is_string() ? std::optional<std::string>(value.template get<std::string>())
                           : std::nullopt;
}

template <typename J>
std::string Text(const J& object, const char* name) {
  return OptionalText(object, name).value_or(std::string());
}

template <typename J>
std::optional<uint64_t> Unsigned(const J& object, const char* name) {
  const J& value = Member(object, name);
  return value.is_number_unsigned() ? std::optional<uint64_t>(value.template get<uint64_t>())
                                    : std::nullopt;
}

template <typename J>
std::optional<int64_t> Signed(const J& object, const char* name) {
  const J& value = Member(object, name);
  if (!value.is_number_integer()) {
    return std::nullopt;
  }
  return value.is_number_unsigned() ? static_cast<int64_t>(value.template get<uint64_t>())
                                    : value.template get<int64_t>();
}

template <typename J>
std::optional<bool> Boolean(const J& object, const char* name) {
  const J& value = Member(object, name);
  return value.is_boolean() ? std::optional<bool>(value.template get<bool>()) : std::nullopt;
}

template <typename E, typename J>
std::optional<E> Word(const J& object, const char* name) {
  const std::optional<std::string> text = OptionalText(object, name);
  return text ? Parse<E>(*text) : std::nullopt;
}

}  // namespace read

// The record's type, when it is one this format has.
template <typename J>
std::optional<RecordType> TypeOf(const J& line) {
  return read::Word<RecordType>(line, key::kType);
}

// ---- Encoders: one object per record, its members in the order written.

namespace write {

inline Json TextOrNull(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Begins a record: its type, and its process id when it has one.
inline Json Record(RecordType type, const std::optional<int64_t>& pid) {
  Json record = {{key::kType, Text(type)}};
  if (pid) {
    record[key::kPid] = *pid;
  }
  return record;
}

inline Json LaunchPath(const LaunchPathRecord& p) {
  return {{key::kLaunchPathSampled, p.sampled},
          {key::kLaunchPathNs, p.sampled_ns},
          {key::kLaunchPathEvery, p.one_in}};
}

}  // namespace write

inline Json Encode(const RunRecord& r) {
  Json run = write::Record(RecordType::kRun, r.pid);
  run[key::kHost] = r.host;
  if (r.start_ns) {
    run[key::kStartNs] = *r.start_ns;
  }
  run[key::kStart] = r.start;
  run[key::kArgv] = r.argv;
  run[key::kVersion] = r.version;
  run[key::kSectionOrder] = r.section_order;
  if (r.settings) {
    const RunSettings& s = *r.settings;
    Json selection = Json::object();
    if (s.selection.kernel_filter) {
      selection[Text(FilteredBy::kKernelFilter)] = *s.selection.kernel_filter;
    }
    if (s.selection.kernel_exclude) {
      selection[Text(FilteredBy::kKernelExclude)] = *s.selection.kernel_exclude;
    }
    if (s.selection.launch_skip) {
      selection[Text(FilteredBy::kLaunchSkip)] = *s.selection.launch_skip;
    }
    if (s.selection.launch_count) {
      selection[Text(FilteredBy::kLaunchCount)] = *s.selection.launch_count;
    }
    run[key::kSettings] = {{key::kLogLevel, s.log_level},
                           {key::kDataPath, s.data_path},
                           {key::kCamodelLogPath, s.camodel_log_path},
                           {key::kSectionOrder, s.section_order},
                           {key::kManifest, s.manifest},
                           {key::kSelection, std::move(selection)}};
  }
  if (r.environment) {
    run[key::kEnvironment] = *r.environment;
  }
  return run;
}

inline Json Encode(const BinaryRecord& r) {
  Json binary = write::Record(RecordType::kBinary, r.pid);
  binary[key::kFile] = r.file;
  binary[key::kPath] = r.path;
  binary[key::kSize] = r.size;
  binary[key::kHandle] = write::TextOrNull(r.handle);
  binary[key::kApi] = r.api;
  return binary;
}

inline Json Encode(const SyncRecord& r) {
  Json sync = write::Record(RecordType::kSync, r.pid);
  sync[key::kApi] = r.api;
  sync[key::kStream] = write::TextOrNull(r.stream);
  if (r.start_ns) {
    sync[key::kStartNs] = *r.start_ns;
  }
  sync[key::kDurationNs] = r.duration_ns;
  sync[key::kResult] = r.result;
  return sync;
}

inline Json Encode(const FileRecord& f) {
  // A collection writes several of these per kernel: the members are placed one after another
  // into room made for them, which costs a fraction of building the object from a list.
  Json file(Json::value_t::object);
  Json::object_t::Container& o = file.get_ref<Json::object_t&>();
  o.reserve(8);
  o.emplace_back(key::kName, f.name);
  o.emplace_back(key::kBytes, f.bytes);
  if (f.marker) {
    o.emplace_back(key::kMarker, *f.marker);
  }
  if (f.state) {
    o.emplace_back(key::kState, Text(*f.state));
  }
  if (f.cause) {
    o.emplace_back(key::kCause, Text(*f.cause));
  }
  if (!f.file.empty()) {
    o.emplace_back(key::kFile, f.file);
    o.emplace_back(key::kStored, f.stored.value_or(0));
  }
  if (!f.hash.empty()) {
    o.emplace_back(key::kHash, f.hash);
  }
  return file;
}

inline Json Encode(const KernelRecord& r) {
  // A collection writes one of these per kernel, placed as the files are. Each key is written
  // once below, so none needs the search for an earlier one that emplace makes (the object's
  // members are a vector).
  Json kernel(Json::value_t::object);
  Json::object_t::Container& k = kernel.get_ref<Json::object_t&>();
  k.reserve(20);
  k.emplace_back(key::kType, Text(RecordType::kKernel));
  if (r.pid) {
    k.emplace_back(key::kPid, *r.pid);
  }
  k.emplace_back(key::kDir, r.dir);
  if (!r.instead_of.empty()) {
    k.emplace_back(key::kInsteadOf, r.instead_of);
  }
  k.emplace_back(key::kKernel, write::TextOrNull(r.kernel));
  k.emplace_back(key::kLaunch, r.launch ? Json(*r.launch) : Json(nullptr));
  if (r.sequence) {
    k.emplace_back(key::kSequence, *r.sequence);
  }
  k.emplace_back(key::kStream, r.stream);
  k.emplace_back(key::kApi, write::TextOrNull(r.api));
  if (r.status) {
    k.emplace_back(key::kStatus, Text(*r.status));
  }
  if (r.filtered_by) {
    k.emplace_back(key::kFilteredBy, Text(*r.filtered_by));
  }
  if (r.stub) {
    k.emplace_back(key::kStub, *r.stub);
  }
  if (r.handle) {
    k.emplace_back(key::kHandle, *r.handle);
  }
  if (r.tiling_key) {
    k.emplace_back(key::kTilingKey, *r.tiling_key);
  }
  if (r.block_dim) {
    k.emplace_back(key::kBlockDim, *r.block_dim);
  }
  if (r.start_ns) {
    k.emplace_back(key::kStartNs, *r.start_ns);
  }
  if (r.duration_ns) {
    k.emplace_back(key::kDurationNs, *r.duration_ns);
  }
  k.emplace_back(key::kCollectedBy, r.collected_by);
  if (r.unsure) {
    k.emplace_back(key::kUnsure, Text(*r.unsure));
  }
  if (r.collected_ns) {
    k.emplace_back(key::kCollectedNs, *r.collected_ns);
  }
  if (!r.descendants.empty()) {
    k.emplace_back(key::kDescendants, r.descendants);
  }
  Json files(Json::value_t::array);
  Json::array_t& list = files.get_ref<Json::array_t&>();
  list.reserve(r.files.size());
  for (const FileRecord& f : r.files) {
    list.push_back(Encode(f));
  }
  k.emplace_back(key::kFiles, std::move(files));
  return kernel;
}

inline Json Encode(const CollectionRecord& r) {
  Json logs = Json::array();
  for (const LogRecord& log : r.logs) {
    logs.push_back({{key::kName, log.name},
                    {key::kSections, log.sections},
                    {key::kKernels, log.kernels},
                    {key::kLeftOver, log.left_over},
                    {key::kEmptied, log.emptied}});
  }
  Json left_over = Json::object();
  for (const auto& [log, sections] : r.left_over) {
    left_over[log] = sections;
  }
  Json collection = write::Record(RecordType::kCollection, r.pid);
  collection[key::kStream] = write::TextOrNull(r.stream);
  collection[key::kTrigger] = r.trigger;
  collection[key::kCarriedOutBy] = r.carried_out_by;
  collection[key::kRequests] = r.requests;
  if (r.start_ns) {
    collection[key::kStartNs] = *r.start_ns;
  }
  collection[key::kDurationNs] = r.duration_ns;
  collection[key::kKernels] = r.kernels;
  collection[key::kSettled] = r.settled;
  collection[key::kBytes] = r.bytes;
  collection[key::kLeftOver] = std::move(left_over);
  collection[key::kLogs] = std::move(logs);
  if (r.launch_path) {
    collection[key::kLaunchPath] = write::LaunchPath(*r.launch_path);
  }
  if (!r.descendants.empty()) {
    Json list = Json::array();
    for (const DescendantRecord& d : r.descendants) {
      list.push_back(
          {{key::kPid, d.pid}, {key::kLaunchCalls, d.launch_calls}, {key::kEnded, d.ended}});
    }
    collection[key::kDescendants] = std::move(list);
  }
  return collection;
}

inline Json Encode(const OrderRecord& r) {
  Json order = write::Record(RecordType::kOrder, r.pid);
  order[key::kOrder] = r.order;
  order[key::kFoundBy] = r.found_by;
  if (r.time_ns) {
    order[key::kTimeNs] = *r.time_ns;
  }
  return order;
}

inline Json Encode(const EndRecord& r) {
  Json end = write::Record(RecordType::kEnd, r.pid);
  end[key::kTrigger] = r.trigger;
  if (r.time_ns) {
    end[key::kTimeNs] = *r.time_ns;
  }
  end[key::kUncollected] = r.uncollected;
  if (r.uncollected_by) {
    Json groups(Json::value_t::array);
    for (const UncollectedRecord& u : *r.uncollected_by) {
      groups.push_back({{key::kStream, u.stream},
                        {key::kKernel, write::TextOrNull(u.kernel)},
                        {key::kLaunches, u.launches}});
    }
    end[key::kUncollectedBy] = std::move(groups);
  }
  if (r.launch_path) {
    end[key::kLaunchPath] = write::LaunchPath(*r.launch_path);
  }
  return end;
}

inline Json Encode(const UnwrittenRecord& r) {
  Json unwritten = write::Record(RecordType::kUnwritten, r.pid);
  unwritten[key::kCause] = r.cause ? Json(Text(*r.cause)) : Json(nullptr);
  unwritten[key::kReason] = r.reason;
  unwritten[key::kSinceNs] = r.since_ns;
  unwritten[key::kUntilNs] = r.until_ns ? Json(*r.until_ns) : Json(nullptr);
  unwritten[key::kWaiting] = r.waiting;
  unwritten[key::kLeftOut] = r.left_out;
  return unwritten;
}

// One line of the manifest: names come from the application and from device binaries and need
// not be UTF-8; bytes that are not become U+FFFD, so that every line stays valid JSON.
inline std::string Line(const Json& record) {
  return record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// ---- Decoders: what a record holds, whatever its "type" says (the caller dispatches on it).

template <typename J>
RunRecord DecodeRun(const J& line) {
  RunRecord r;
  r.pid = read::Signed(line, key::kPid);
  r.host = read::Text(line, key::kHost);
  r.start_ns = read::Signed(line, key::kStartNs);
  r.start = read::Text(line, key::kStart);
  const J& argv = read::Member(line, key::kArgv);
  if (argv.is_array()) {
    for (const J& item : argv) {
      r.argv.push_back(item.is_string() ? item.template get<std::string>() : item.dump());
    }
  }
  // A number that is not text is still a number this format does not have.
  const J& version = read::Member(line, key::kVersion);
  r.version = version.is_null()     ? std::string()
              : version.is_string() ? version.template get<std::string>()
                                    : version.dump();
  r.section_order = read::Text(line, key::kSectionOrder);
  const J& settings = read::Member(line, key::kSettings);
  if (settings.is_object()) {
    RunSettings& s = r.settings.emplace();
    s.log_level = read::Signed(settings, key::kLogLevel).value_or(0);
    s.data_path = read::Text(settings, key::kDataPath);
    s.camodel_log_path = read::Text(settings, key::kCamodelLogPath);
    s.section_order = read::Text(settings, key::kSectionOrder);
    s.manifest = read::Boolean(settings, key::kManifest).value_or(false);
    const J& selection = read::Member(settings, key::kSelection);
    s.selection.kernel_filter = read::OptionalText(selection, Text(FilteredBy::kKernelFilter));
    s.selection.kernel_exclude = read::OptionalText(selection, Text(FilteredBy::kKernelExclude));
    s.selection.launch_skip = read::Unsigned(selection, Text(FilteredBy::kLaunchSkip));
    s.selection.launch_count = read::Unsigned(selection, Text(FilteredBy::kLaunchCount));
  }
  const J& environment = read::Member(line, key::kEnvironment);
  if (environment.is_object()) {
    auto& variables = r.environment.emplace();
    for (auto it = environment.begin(); it != environment.end(); ++it) {
      if (it->is_string()) {
        variables[it.key()] = it->template get<std::string>();
      }
    }
  }
  return r;
}

template <typename J>
BinaryRecord DecodeBinary(const J& line) {
  BinaryRecord r;
  r.pid = read::Signed(line, key::kPid);
  r.file = read::Text(line, key::kFile);
  r.path = read::Text(line, key::kPath);
  r.size = read::Unsigned(line, key::kSize).value_or(0);
  r.handle = read::OptionalText(line, key::kHandle);
  r.api = read::Text(line, key::kApi);
  return r;
}

template <typename J>
SyncRecord DecodeSync(const J& line) {
  SyncRecord r;
  r.pid = read::Signed(line, key::kPid);
  r.api = read::Text(line, key::kApi);
  r.stream = read::OptionalText(line, key::kStream);
  r.start_ns = read::Signed(line, key::kStartNs);
  r.duration_ns = read::Signed(line, key::kDurationNs).value_or(0);
  r.result = read::Signed(line, key::kResult).value_or(0);
  return r;
}

template <typename J>
FileRecord DecodeFile(const J& f) {
  FileRecord r;
  r.name = read::Text(f, key::kName);
  r.bytes = read::Unsigned(f, key::kBytes).value_or(0);
  r.marker = read::Boolean(f, key::kMarker);
  r.state = read::Word<FileState>(f, key::kState);
  r.cause = read::Word<Cause>(f, key::kCause);
  r.file = read::Text(f, key::kFile);
  r.stored = read::Unsigned(f, key::kStored);
  r.hash = read::Text(f, key::kHash);
  return r;
}

template <typename J>
KernelRecord DecodeKernel(const J& line) {
  KernelRecord r;
  r.pid = read::Signed(line, key::kPid);
  r.dir = read::Text(line, key::kDir);
  r.instead_of = read::Text(line, key::kInsteadOf);
  r.kernel = read::OptionalText(line, key::kKernel);
  r.launch = read::Unsigned(line, key::kLaunch);
  r.sequence = read::Unsigned(line, key::kSequence);
  r.stream = read::Text(line, key::kStream);
  r.api = read::OptionalText(line, key::kApi);
  r.status = read::Word<LaunchStatus>(line, key::kStatus);
  r.filtered_by = read::Word<FilteredBy>(line, key::kFilteredBy);
  r.stub = read::OptionalText(line, key::kStub);
  r.handle = read::OptionalText(line, key::kHandle);
  r.tiling_key = read::Unsigned(line, key::kTilingKey);
  r.block_dim = read::Unsigned(line, key::kBlockDim);
  r.start_ns = read::Signed(line, key::kStartNs);
  r.duration_ns = read::Signed(line, key::kDurationNs);
  r.collected_by = read::Text(line, key::kCollectedBy);
  r.unsure = read::Word<UnsureReason>(line, key::kUnsure);
  r.collected_ns = read::Signed(line, key::kCollectedNs);
  const J& descendants = read::Member(line, key::kDescendants);
  if (descendants.is_array()) {
    for (const J& pid : descendants) {
      if (pid.is_number_integer()) {
        r.descendants.push_back(pid.template get<int64_t>());
      }
    }
  }
  const J& files = read::Member(line, key::kFiles);
  if (files.is_array()) {
    for (const J& f : files) {
      if (f.is_object()) {
        r.files.push_back(DecodeFile(f));
      }
    }
  }
  return r;
}

template <typename J>
std::optional<LaunchPathRecord> DecodeLaunchPath(const J& line) {
  const J& cost = read::Member(line, key::kLaunchPath);
  if (!cost.is_object()) {
    return std::nullopt;
  }
  return LaunchPathRecord{read::Unsigned(cost, key::kLaunchPathSampled).value_or(0),
                          read::Signed(cost, key::kLaunchPathNs).value_or(0),
                          read::Unsigned(cost, key::kLaunchPathEvery).value_or(0)};
}

template <typename J>
CollectionRecord DecodeCollection(const J& line) {
  CollectionRecord r;
  r.pid = read::Signed(line, key::kPid);
  r.stream = read::OptionalText(line, key::kStream);
  r.trigger = read::Text(line, key::kTrigger);
  r.carried_out_by = read::Text(line, key::kCarriedOutBy);
  r.requests = read::Unsigned(line, key::kRequests).value_or(0);
  r.start_ns = read::Signed(line, key::kStartNs);
  r.duration_ns = read::Signed(line, key::kDurationNs).value_or(0);
  r.kernels = read::Unsigned(line, key::kKernels).value_or(0);
  r.settled = read::Unsigned(line, key::kSettled).value_or(0);
  r.bytes = read::Unsigned(line, key::kBytes).value_or(0);
  const J& left_over = read::Member(line, key::kLeftOver);
  if (left_over.is_object()) {
    for (auto it = left_over.begin(); it != left_over.end(); ++it) {
      if (it->is_number_unsigned()) {
        r.left_over.emplace_back(it.key(), it->template get<uint64_t>());
      }
    }
  }
  const J& logs = read::Member(line, key::kLogs);
  if (logs.is_array()) {
    for (const J& log : logs) {
      if (log.is_object()) {
        r.logs.push_back({read::Text(log, key::kName),
                          read::Unsigned(log, key::kSections).value_or(0),
                          read::Unsigned(log, key::kKernels).value_or(0),
                          read::Unsigned(log, key::kLeftOver).value_or(0),
                          read::Boolean(log, key::kEmptied).value_or(false)});
      }
    }
  }
  r.launch_path = DecodeLaunchPath(line);
  const J& descendants = read::Member(line, key::kDescendants);
  if (descendants.is_array()) {
    for (const J& d : descendants) {
      if (const std::optional<int64_t> pid = read::Signed(d, key::kPid)) {
        r.descendants.push_back({*pid, read::Unsigned(d, key::kLaunchCalls).value_or(0),
                                 read::Boolean(d, key::kEnded).value_or(false)});
      }
    }
  }
  return r;
}

template <typename J>
OrderRecord DecodeOrder(const J& line) {
  OrderRecord r;
  r.pid = read::Signed(line, key::kPid);
  r.order = read::Text(line, key::kOrder);
  r.found_by = read::Text(line, key::kFoundBy);
  r.time_ns = read::Signed(line, key::kTimeNs);
  return r;
}

template <typename J>
EndRecord DecodeEnd(const J& line) {
  EndRecord r;
  r.pid = read::Signed(line, key::kPid);
  r.trigger = read::Text(line, key::kTrigger);
  r.time_ns = read::Signed(line, key::kTimeNs);
  r.uncollected = read::Unsigned(line, key::kUncollected).value_or(0);
  const J& groups = read::Member(line, key::kUncollectedBy);
  if (groups.is_array()) {
    auto& list = r.uncollected_by.emplace();
    for (const J& group : groups) {
      if (group.is_object()) {
        list.push_back({read::Text(group, key::kStream), read::OptionalText(group, key::kKernel),
                        read::Unsigned(group, key::kLaunches).value_or(0)});
      }
    }
  }
  r.launch_path = DecodeLaunchPath(line);
  return r;
}

template <typename J>
UnwrittenRecord DecodeUnwritten(const J& line) {
  UnwrittenRecord r;
  r.pid = read::Signed(line, key::kPid);
  r.cause = read::Word<Cause>(line, key::kCause);
  r.reason = read::Text(line, key::kReason);
  r.since_ns = read::Signed(line, key::kSinceNs).value_or(0);
  r.until_ns = read::Signed(line, key::kUntilNs);
  r.waiting = read::Unsigned(line, key::kWaiting).value_or(0);
  r.left_out = read::Unsigned(line, key::kLeftOut).value_or(0);
  return r;
}

}  // namespace vorkel::manifest

#endif  // VORKEL_CONTRACT_MANIFEST_FORMAT_H_
