// What a collection left behind, as plain data: the data directory and the simulator's logs
// read back (report/scan.h), the collector's manifest of the run read back
// (report/manifest.h), the warnings the checks draw from them (report/checks.h), and what
// was there before the program started (report/snapshot.h). report/format.h renders it for
// people and report/json_summary.h for scripts.
#ifndef VORKEL_REPORT_SUMMARY_H_
#define VORKEL_REPORT_SUMMARY_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "report/program_outcome.h"
#include "report/snapshot.h"

namespace vorkel::launcher {

struct KernelDirectory {
  std::string directory;  // the unique name: kernel name, "_", launch counter
  std::string kernel;     // the part before the last "_"; empty for an unnamed launch
  uint64_t counter = 0;   // the number after it; 0 for an unnamed launch
  // A launch the collector could not name: its directory is "unnamed-launch-<K>".
  bool unnamed = false;
  // A launch that the collector's selection left out (manifest status "filtered"): numbered,
  // but without a directory or a trace.
  bool filtered = false;
  std::vector<FileEntry> files;
  uint64_t size = 0;  // of all its log files
  uint64_t disk = 0;  // the directory and its files on disk
  // Non-empty log files whose last line is not a marker line: the trace was cut short.
  std::vector<std::string> unterminated;

  // From the manifest, when the summary has one: the launch's place among all launches of
  // the process, its stream ("0x..."), the entry point that launched it and the one whose
  // collection handed its sections over, and how long its launch call took.
  std::optional<uint64_t> sequence;
  std::string stream;
  std::string api;
  std::string collected_by;
  std::optional<int64_t> duration_ns;
  // When its launch call began (the collector's wall clock, in nanoseconds), and the
  // manifest's word for what became of it ("collected", "unnamed", ...).
  std::optional<int64_t> start_ns;
  std::string status;
  // The process ids of the program's forked descendants whose sections it may have been
  // given (0: those beyond the ones the collector tells apart); empty when none launched.
  std::vector<int64_t> descendants;

  // No log file of it has content: it holds no trace.
  bool Empty() const { return size == 0; }
  // Files whose section was given up.
  std::vector<std::string> Dropped() const;
  // Of those, the ones given up for `cause` (manifest::Cause's word).
  std::vector<std::string> Dropped(const std::string& cause) const;
};

// The directories' names, in the order of `kernels`.
inline std::vector<std::string> DirectoryNames(const std::vector<KernelDirectory>& kernels) {
  std::vector<std::string> names;
  names.reserve(kernels.size());
  for (const KernelDirectory& k : kernels) {
    names.push_back(k.directory);
  }
  return names;
}

struct Warning {
  std::string kind;     // a stable word for scripts
  std::string message;  // for people
  std::vector<std::string> items;
};

// Another process that wrote to the manifest in the part read: its run record and what it
// collected, which the summary does not count as the program's.
struct OtherRun {
  int64_t pid = 0;
  std::vector<std::string> argv;
  size_t kernels = 0;
};

// A synchronisation call as the manifest times it.
struct SyncCall {
  std::string api;
  std::string stream;  // "0x..."; empty for the whole device
  int64_t start_ns = 0;
  int64_t duration_ns = 0;
  int64_t result = 0;  // the runtime's
};

// One collection as the manifest times it: what made it, for which stream, and what it handed
// over.
struct CollectionCall {
  std::string trigger;  // the entry point, "SIGUSR1", "DumpAllLogs"...
  std::string stream;   // "0x..."; empty for the whole device
  int64_t start_ns = 0;
  int64_t duration_ns = 0;
  uint64_t kernels = 0;  // launches handed over this time
  uint64_t settled = 0;
  uint64_t bytes = 0;
};

// Launches of one stream and kernel name that no kernel directory stands for: never
// collected, or left out by the selection. Counted in their groups as in the totals.
struct UncountedLaunches {
  std::string stream;
  bool unnamed = false;
  std::string kernel;
  uint64_t launches = 0;
};

// What the manifest's "unwritten" records (manifest::RecordType::kUnwritten) of the run say: its
// records could not all be written when they were made.
struct UnwrittenRecords {
  std::string cause;   // manifest::Cause's word, or empty
  std::string reason;  // the system's words
  // The records that waited were all written later; false while the last record says they
  // still waited (they may never have come).
  bool resumed = false;
  uint64_t waiting = 0;   // the most records that waited at once
  uint64_t left_out = 0;  // records left out for good
};

// The collector's own record of the run, read back from its manifest.
struct RunRecord {
  std::filesystem::path manifest;  // the file
  int64_t pid = 0;
  std::string host;
  std::string start;  // when the collector started, as the manifest gives it (UTC)
  std::string version;
  std::string section_order;
  // Section order "auto": the order the logs told and the synchronisation that told it;
  // empty while none did.
  std::string found_order;
  std::string found_by;
  std::vector<std::string> argv;
  std::optional<int64_t> start_ns;  // when the collector started, in nanoseconds
  // How the collector ended ("unload", "SIGUSR1"), and the launches it never collected;
  // no trigger when the manifest holds no end record (the process never unloaded it).
  std::optional<std::string> end_trigger;
  uint64_t uncollected = 0;
  uint64_t filtered = 0;  // launches the selection left out
  // Of those, how many each setting left out, by the manifest's name for it
  // (manifest::FilteredBy's words), and their kernel names, each once.
  std::map<std::string, uint64_t> filtered_by;
  std::set<std::string> filtered_kernels;
  // The selection by name in effect, as the collector was given it (utils/name_pattern.h).
  std::optional<std::string> kernel_filter;
  std::optional<std::string> kernel_exclude;
  // The launches never collected and those left out, by stream and kernel name, as far as
  // the end record and the kernel records tell.
  std::vector<UncountedLaunches> uncollected_by;
  std::vector<UncountedLaunches> filtered_groups;
  std::optional<int64_t> end_ns;  // when
  size_t collections = 0;
  size_t device_synchronisations = 0;
  std::map<std::string, size_t> stream_synchronisations;  // by stream
  int64_t synchronisation_ns = 0;                         // all synchronisation calls
  int64_t collection_ns = 0;                              // all collections
  // The collector's own time in the launch path, measured on one launch call in
  // `launch_path_every` of each thread (manifest::key::kLaunchPath): the calls measured and
  // their nanoseconds, as the latest collection or end record says.
  uint64_t launch_path_sampled = 0;
  int64_t launch_path_sampled_ns = 0;
  uint64_t launch_path_every = 0;
  // Sections that collections found in a simulator log beyond the launches they collected,
  // and emptied away, by log.
  std::map<std::string, uint64_t> left_over;
  size_t runs = 0;              // run records in the part of the manifest read
  bool torn_last_line = false;  // its last line was cut short, and skipped
  // Set when the manifest says that some of its records could not be written.
  std::optional<UnwrittenRecords> unwritten;
  // Every timed synchronisation and collection, in the order the manifest holds them.
  std::vector<SyncCall> syncs;
  std::vector<CollectionCall> collection_calls;
  // The program's forked descendants that launched while it collected, by process id: the
  // most launch calls the collections saw of each.
  std::map<int64_t, uint64_t> descendant_launch_calls;
};

// The run's kernels gathered by one key (kernel name, or stream).
struct Group {
  std::string name;
  // The launches that could not be named: their group has no name. A kernel may well be
  // called "", and its group is another.
  bool unnamed = false;
  size_t launches = 0;
  size_t collected = 0;  // those that hold a trace
  uint64_t bytes = 0;
  uint64_t largest = 0;  // the largest trace of one launch
  // The time spent in the launch calls that the manifest timed, and the longest of them.
  int64_t launch_ns = 0;
  int64_t longest_ns = 0;
  size_t synchronisations = 0;  // streams only
};

struct Totals {
  size_t launches = 0;  // kernels, the launches left out, and those never collected
  size_t kernels = 0;
  size_t collected = 0;
  size_t unnamed = 0;
  size_t filtered = 0;  // launches left out by the selection (counted among the launches)
  size_t files = 0;
  size_t dropped_sections = 0;  // kernel log files whose section was given up
  uint64_t trace_bytes = 0;
  uint64_t binary_bytes = 0;
  uint64_t disk_bytes = 0;  // this run's binaries and kernel directories on disk
  // The time spent in launch calls that the manifest timed, and in synchronisations.
  size_t timed_launches = 0;
  int64_t launch_ns = 0;
  size_t synchronisations = 0;
  int64_t synchronisation_ns = 0;
  // The collector's own cost, beside the program's time: its collections, and its part of the
  // launch calls, estimated from the calls it measured (none without them), and how long the
  // program ran from the collector's start to its end (none without both in the manifest).
  size_t collections = 0;
  int64_t collection_ns = 0;
  uint64_t launch_path_sampled = 0;
  uint64_t launch_path_every = 0;
  std::optional<int64_t> launch_path_ns;
  std::optional<int64_t> program_ns;
};

struct Summary {
  std::filesystem::path data_path;
  bool data_path_exists = false;
  // After the launcher's own run: the data directory's file system had no space left for the
  // program when the summary was made, which keeps the manifest from saying so itself.
  bool data_file_system_full = false;
  std::optional<std::filesystem::path> camodel_log_path;
  // Why the simulator log directory could not be looked at ("the directory does not exist",
  // "not a directory", "cannot be read: ..."); nullopt when it was, or none was given.
  std::optional<std::string> camodel_log_problem;
  std::optional<ProgramOutcome> program;
  // True when read against a snapshot taken before the launcher's own run; false for a
  // report on a data directory alone, which cannot tell what was there before.
  bool after_run = false;
  // The manifest's record of the run; without one, what follows comes from the data
  // directory alone.
  std::optional<RunRecord> run;
  // The collector was asked to keep a manifest of the run: then a run without its record is
  // one in which no call of the program reached the collector.
  bool manifest_kept = false;
  // The manifest is of a format this launcher does not read: why, in one line (it is among
  // `unreadable` too). A report or a comparison then refuses the data directory.
  std::optional<std::string> manifest_refused;

  std::vector<FileEntry> binaries;               // in dump order
  size_t earlier_binaries = 0;                   // left by an earlier run, not listed
  std::vector<KernelDirectory> kernels;          // in launch order
  std::vector<KernelDirectory> earlier_kernels;  // left by an earlier run
  // Kernel directories written while the program ran that its manifest does not name.
  std::vector<std::string> unrecorded_kernels;
  // Other processes that recorded runs in the manifest while the program ran.
  std::vector<OtherRun> other_runs;
  std::vector<FileEntry> uncollected_logs;   // simulator logs still holding data
  std::vector<FileEntry> logs_before_start;  // those that held data before the run
  std::vector<std::string> unreadable;       // paths that could not be read, and why
  std::vector<Warning> warnings;

  Totals totals;
  std::vector<Group> by_kernel;  // most launches first, then by first launch
  std::vector<Group> by_stream;  // by stream handle
};

// Reads the data directory and, when given, the simulator log directory and the manifest,
// and checks what it found. With `before` (the launcher's own run) what was already there is
// told apart from what this run wrote, and only what the run appended to the manifest is
// read; with `program` too, only the manifest's records of the program's own process. Without
// them (a report on a directory alone) the manifest's last run is summarised, and two kernel
// directories sharing one launch counter are the sign that more than one run wrote into it.
// `manifest_kept`: the launcher asked the collector for a manifest of the program's run.
Summary Summarise(const std::filesystem::path& data_path,
                  const std::optional<std::filesystem::path>& camodel_log_path,
                  const Snapshot* before, const ProgramOutcome* program = nullptr,
                  bool manifest_kept = false);

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_SUMMARY_H_
