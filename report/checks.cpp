#include "report/checks.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "contract/data_layout.h"
#include "contract/manifest_format.h"
#include "report/saturating.h"
#include "report/words.h"
#include "utils/name_pattern.h"

namespace vorkel::launcher {

namespace {

std::vector<std::string> WithSizes(const std::vector<FileEntry>& files) {
  std::vector<std::string> items;
  for (const FileEntry& f : files) {
    items.push_back(f.name + " (" + Bytes(f.size) + ")");
  }
  return items;
}

// Gathers the warnings in the order in which they are added.
class Warnings {
 public:
  void Add(const char* kind, std::string message, std::vector<std::string> items = {}) {
    warnings_.push_back({kind, std::move(message), std::move(items)});
  }

  // One warning for all the `items` of a kind, when there are any; the message begins with
  // their number and the noun that suits it.
  void About(const char* kind, std::vector<std::string> items, const char* one, const char* many,
             const std::string& why) {
    if (!items.empty()) {
      // Counted before the items move: C++ fixes no order among a call's arguments.
      const size_t count = items.size();
      Add(kind, Count(count, one, many) + why, std::move(items));
    }
  }

  std::vector<Warning> Take() { return std::move(warnings_); }

 private:
  std::vector<Warning> warnings_;
};

// Why a run of the program collected nothing. A collector that started keeps the run's record
// in the manifest; no record of the program's process (nor of another process it started)
// means that no call reached the collector, which is not the program's doing.
std::string NothingCollectedInRun(const Summary& s) {
  if (!s.data_path_exists) {
    return "nothing was collected: the data directory was never created, so the program "
           "registered no device binary";
  }
  const std::string registered =
      "the program registered no device binary and synchronised no launch";
  if (s.run || !s.other_runs.empty()) {
    return "nothing was collected in this run: " + registered;
  }
  if (s.manifest_kept) {
    return "nothing was intercepted in this run: no call of the program reached the collector, "
           "so what it registered is not known. A program that reaches the runtime in a way the "
           "collector cannot see (a runtime linked statically, opened with dlmopen in a "
           "namespace of its own, or opened with dlopen without the collector's audit module in "
           "LD_AUDIT) is not collected";
  }
  return "nothing was collected in this run: " + registered +
         ", or none of its calls reached the collector (without a manifest the two cannot be "
         "told apart)";
}

void CheckNothingCollected(const Summary& s, Warnings& w) {
  if (!s.binaries.empty() || !s.kernels.empty()) {
    return;
  }
  if (s.run && s.run->filtered > 0) {
    // Launches there were: the selection left every one of them out.
    w.Add("nothing_collected", "nothing was collected in this run: the selection left out all " +
                                   Count(s.run->filtered, "launch", "launches"));
  } else if (s.after_run) {
    w.Add("nothing_collected", NothingCollectedInRun(s));
  } else if (s.data_path_exists && s.earlier_kernels.empty()) {
    w.Add("nothing_collected", "the data directory holds no device binary and no kernel");
  }
}

// Two kernel directories of one launch counter, as "counter: directory directory...".
std::vector<std::string> SharedCounters(const std::vector<KernelDirectory>& kernels) {
  std::map<uint64_t, std::vector<std::string>> by_counter;
  for (const KernelDirectory& k : kernels) {
    if (!k.unnamed) {
      by_counter[k.counter].push_back(k.directory);
    }
  }
  std::vector<std::string> shared;
  for (const auto& [counter, directories] : by_counter) {
    if (directories.size() > 1) {
      std::string item = std::to_string(counter) + ":";
      for (const std::string& d : directories) {
        item += " " + d;
      }
      shared.push_back(item);
    }
  }
  return shared;
}

// What a cause of the manifest's (manifest::WriteFailureCause) means, for people; empty for none.
std::string CauseWords(const std::string& cause) {
  if (cause == manifest::Text(manifest::Cause::kFileSystemFull)) {
    return "the data directory's file system was full";
  }
  if (cause == manifest::Text(manifest::Cause::kFileSizeLimit)) {
    return "the program's file size limit (ulimit -f) was reached";
  }
  return std::string();
}

// The causes among `kernels`' dropped sections, as words joined by "; ", with the separator
// in front; empty when none is named.
std::string DroppedCauses(const std::vector<KernelDirectory>& kernels) {
  std::string words;
  for (const char* cause : {manifest::Text(manifest::Cause::kFileSystemFull),
                            manifest::Text(manifest::Cause::kFileSizeLimit)}) {
    const bool any = std::any_of(kernels.begin(), kernels.end(), [&](const KernelDirectory& k) {
      return !k.Dropped(cause).empty();
    });
    if (any) {
      words += "; " + CauseWords(cause);
    }
  }
  return words;
}

void CheckKernels(const Summary& s, Warnings& w) {
  std::vector<std::string> unnamed;
  std::vector<std::string> empty;
  std::vector<std::string> dropped;
  std::vector<std::string> unterminated;
  std::vector<std::string> displaced;
  for (const KernelDirectory& k : s.kernels) {
    if (k.unnamed) {
      unnamed.push_back(k.directory);
    }
    std::string instead_of;
    uint64_t pid = 0;
    if (layout::ParseDisplacedDirectoryName(k.directory, &instead_of, &pid)) {
      displaced.push_back(k.directory + " (in place of " + instead_of + ")");
    }
    const std::vector<std::string> given_up = k.Dropped();
    // A kernel whose sections were given up is told of with them, for that reason.
    if (k.Empty() && given_up.empty()) {
      empty.push_back(k.directory);
    }
    for (const std::string& file : given_up) {
      dropped.push_back(k.directory + "/" + file);
    }
    for (const std::string& file : k.unterminated) {
      unterminated.push_back(k.directory + "/" + file);
    }
  }
  w.About("unnamed_launches", std::move(unnamed), "launch", "launches",
          " could not be named (the stub or binary handle was never registered, or no kernel of "
          "the binary matches the tiling key); each keeps its sections in a directory of its own");
  w.About("empty_kernels", std::move(empty), "kernel holds", "kernels hold",
          " only empty log files or none: the simulator wrote fewer traces than there were "
          "launches, or the collection of another stream used them up");
  w.About("dropped_sections", std::move(dropped), "section was", "sections were",
          " given up: the collector could not place them in their kernel's directory, however "
          "often it tried, and those kernels lack that log file's trace" +
              DroppedCauses(s.kernels));
  w.About("unterminated_traces", std::move(unterminated), "kernel log file does",
          "kernel log files do",
          " not end with a \"" + std::string(layout::kMarker) +
              "\" line: a trace was cut short, or the traces do not line up with the launches");
  w.About("displaced_kernels", std::move(displaced), "kernel directory", "kernel directories",
          " of this collection stand beside one of the same name that its process did not make "
          "(an earlier run's, or another process's), which was left as it was");
  w.About("shared_counters", SharedCounters(s.kernels), "launch counter is", "launch counters are",
          std::string(" shared by more than one kernel directory: ") +
              (s.after_run ? "more than one process of the program collected into it"
                           : "more than one run wrote into this data directory"));
}

// A forked descendant's process id as the checks name it.
std::string DescendantName(int64_t pid) {
  return pid != 0 ? "pid " + std::to_string(pid)
                  : "processes beyond those the collector tells apart";
}

// Kernels collected while a forked descendant of the program launched: its simulator writes
// into the same logs, so the sections they received may be the descendant's.
void CheckDescendants(const Summary& s, Warnings& w) {
  std::vector<std::string> kernels;
  std::set<int64_t> pids;
  for (const KernelDirectory& k : s.kernels) {
    if (k.descendants.empty()) {
      continue;
    }
    std::string by;
    for (const int64_t pid : k.descendants) {
      by += (by.empty() ? "" : ", ") + DescendantName(pid);
      pids.insert(pid);
    }
    kernels.push_back(k.directory + " (" + by + ")");
  }
  if (kernels.empty()) {
    return;
  }
  std::string processes;
  for (const int64_t pid : pids) {
    processes += (processes.empty() ? "" : "; ") + DescendantName(pid);
    if (s.run) {
      const auto calls = s.run->descendant_launch_calls.find(pid);
      if (calls != s.run->descendant_launch_calls.end()) {
        processes += ", " + Count(calls->second, "launch call", "launch calls");
      }
    }
  }
  const bool one = pids.size() == 1 && *pids.begin() != 0;
  w.About("descendant_launches", std::move(kernels), "kernel was", "kernels were",
          std::string(" collected while ") +
              (one ? "a forked process of the program (" : "forked processes of the program (") +
              processes + ") launched kernels, whose sections " + (one ? "its" : "their") +
              " simulator writes into the same logs: the sections these kernels received may be " +
              (one ? "that process's" : "those processes'") + " (the manifest marks them)");
}

// The program did not run to its end, although its status may say 0.
void CheckSignalRequest(const Summary& s, Warnings& w) {
  if (!s.run || s.run->end_trigger != "SIGUSR1") {
    return;
  }
  std::vector<std::string> gathered;
  for (const KernelDirectory& k : s.kernels) {
    if (k.collected_by == "SIGUSR1") {
      gathered.push_back(k.directory);
    }
  }
  const size_t count = gathered.size();
  w.Add("ended_on_sigusr1",
        Count(count, "launch was", "launches were") +
            " collected on SIGUSR1, after which the collector ended the program: it did not "
            "run to its end",
        std::move(gathered));
}

// Why the manifest's records could not be written, for people.
std::string UnwrittenWhy(const UnwrittenRecords& u) {
  const std::string words = CauseWords(u.cause);
  return !words.empty() ? words : u.reason.empty() ? std::string("no reason given") : u.reason;
}

// The manifest says that its records could not all be written when they were made.
void CheckUnwritten(const UnwrittenRecords& u, Warnings& w) {
  std::string message;
  if (!u.resumed) {
    message = "the manifest's records could not be written from some point on (" + UnwrittenWhy(u) +
              "): it lacks the run's later records, so the figures here " +
              "are short of what the program did";
  } else {
    message =
        "the manifest's records could not be written for a while (" + UnwrittenWhy(u) +
        "): " + Count(u.waiting, "record", "records") + " waited" +
        (u.left_out > 0 ? ", and " + Count(u.left_out, "record was", "records were") + " left out"
                        : std::string(", all written later"));
  }
  w.Add(u.cause == manifest::Text(manifest::Cause::kFileSizeLimit)    ? "file_size_limit"
        : u.cause == manifest::Text(manifest::Cause::kFileSystemFull) ? "file_system_full"
                                                                      : "manifest_unwritten",
        std::move(message));
}

// What the manifest's collections and its end record tell.
void CheckRun(const RunRecord& run, Warnings& w) {
  if (run.unwritten) {
    CheckUnwritten(*run.unwritten, w);
  }
  std::vector<std::string> left_over;
  uint64_t sections = 0;
  for (const auto& [log, n] : run.left_over) {
    left_over.push_back(log + " (" + Count(n, "section", "sections") + ")");
    AddTo(sections, n);
  }
  if (sections > 0) {
    // Counted in sections, not in logs: each is a trace that no kernel received.
    w.Add("left_over_sections",
          Count(sections, "section was", "sections were") +
              " left over in the simulator logs, more than the launches collected, and emptied "
              "away" +
              (run.section_order == "launch" || run.found_order == "launch"
                   ? std::string()
                   : ": if the simulator writes each section during the launch call, run with "
                     "--section-order launch"),
          std::move(left_over));
  }
  if (run.end_trigger && run.uncollected > 0) {
    w.Add("uncollected_launches",
          Count(run.uncollected, "launch was", "launches were") +
              " never collected: the program ended before synchronising, or the sections "
              "never came" +
              (run.unwritten ? ", or could not be placed (" + UnwrittenWhy(*run.unwritten) + ")"
                             : std::string()));
  }
}

// A kernel selection by name that matched none of the launches: a name mistyped, or a name
// given where an expression was meant. The collector tells which setting left each launch
// out: the filter matched a launch when it did not leave out every named one, the exclusion
// when it left out any.
void CheckSelection(const Summary& s, Warnings& w) {
  const RunRecord& run = *s.run;
  std::set<std::string> names = run.filtered_kernels;
  // The groups count every launch of their name: those left out too (summary.cpp).
  uint64_t named = 0;
  for (const Group& g : s.by_kernel) {
    if (!g.unnamed) {
      names.insert(g.name);
      AddTo(named, g.launches);
    }
  }
  if (named == 0) {
    return;  // nothing named was launched: nothing_collected or the kernels tell it
  }
  const auto left_out = [&run](const char* key) {
    const auto it = run.filtered_by.find(key);
    return it != run.filtered_by.end() ? it->second : 0;
  };
  const struct {
    const std::optional<std::string>& setting;
    const char* variable;
    const char* option;
    bool matched;
    const char* outcome;
  } settings[] = {
      {run.kernel_filter, layout::kKernelFilterVariable, "--kernel-name",
       left_out(manifest::Text(manifest::FilteredBy::kKernelFilter)) < named,
       "none was selected by name"},
      {run.kernel_exclude, layout::kKernelExcludeVariable, "--kernel-exclude",
       left_out(manifest::Text(manifest::FilteredBy::kKernelExclude)) > 0, "it left none out"},
  };
  for (const auto& setting : settings) {
    if (setting.setting && !setting.matched) {
      w.Add("unmatched_selection",
            std::string(setting.option) + " '" + *setting.setting + "' (" + setting.variable +
                ") matched no launch, so " + setting.outcome + " (a name must be the whole " +
                "kernel name; " + select::kExpressionPrefix + "EXPR searches for an RE2 " +
                "expression); " + Count(names.size(), "kernel name was", "kernel names were") +
                " launched",
            std::vector<std::string>(names.begin(), names.end()));
    }
  }
}

// What the run says kept the collector from writing into the data directory, for people;
// empty when nothing does.
std::string WriteFailureWords(const Summary& s) {
  if (s.run && s.run->unwritten) {
    return UnwrittenWhy(*s.run->unwritten);
  }
  if (s.data_file_system_full) {
    return CauseWords(manifest::Text(manifest::Cause::kFileSystemFull));
  }
  const std::string dropped = DroppedCauses(s.kernels);
  return dropped.empty() ? std::string() : dropped.substr(2);
}

void CheckLeftovers(const Summary& s, Warnings& w) {
  if (s.camodel_log_problem) {
    w.Add("camodel_log_missing",
          "the simulator log directory could not be looked at (" + *s.camodel_log_problem +
              "): whether the simulator's traces were all collected is not known",
          {s.camodel_log_path->string()});
  }
  const std::string full = WriteFailureWords(s);
  w.About("uncollected_logs", WithSizes(s.uncollected_logs), "simulator log file still holds",
          "simulator log files still hold",
          " data: launches that were never synchronised were not collected" +
              (full.empty() ? std::string()
                            : ", or their sections could not be placed (" + full + ")"));
  if (s.after_run) {
    w.About("logs_before_start", WithSizes(s.logs_before_start), "simulator log file",
            "simulator log files",
            " already held data before the program started: the first kernels collected "
            "received it as theirs");
  }
  w.About("earlier_kernels", DirectoryNames(s.earlier_kernels), "kernel directory was",
          "kernel directories were",
          s.run && !s.after_run
              ? " not written by the run summarised here (an earlier run, or another process)"
              : " left in this data directory by an earlier run (not listed above)");
  // A manifest that says its records could not all be written explains the directories it
  // lacks, as does a file system left without space, where it could not even say so; only
  // otherwise were they another process's.
  const UnwrittenRecords* unwritten = s.run && s.run->unwritten ? &*s.run->unwritten : nullptr;
  std::string lost;
  if (unwritten != nullptr && (!unwritten->resumed || unwritten->left_out > 0)) {
    lost = UnwrittenWhy(*unwritten);
  } else if (s.data_file_system_full) {
    lost = CauseWords(manifest::Text(manifest::Cause::kFileSystemFull));
  }
  w.About("unrecorded_kernels", s.unrecorded_kernels, "kernel directory was",
          "kernel directories were",
          !lost.empty() ? " written while the program ran but are not in its manifest: their "
                          "records could not be written (" +
                              lost + ")"
                        : std::string(" written while the program ran but are not in its "
                                      "manifest: a process that kept no manifest collected into "
                                      "this data directory"));
}

// Runs of other processes in the manifest: the program's children, or another run sharing
// the data directory.
void CheckOtherRuns(const Summary& s, Warnings& w) {
  std::vector<std::string> items;
  for (const OtherRun& other : s.other_runs) {
    items.push_back("pid " + std::to_string(other.pid) +
                    (other.argv.empty() ? std::string() : " (" + other.argv.front() + ")") + ": " +
                    Count(other.kernels, "kernel", "kernels"));
  }
  std::string why =
      " recorded runs in the manifest while the program ran; their kernels are not counted here";
  if (!s.run && s.program) {
    why += ", and as none is the program itself (pid " + std::to_string(s.program->pid) +
           "), this summary reads the data directory alone";
  }
  w.About("other_processes", std::move(items), "other process", "other processes", why);
}

}  // namespace

std::vector<Warning> Check(const Summary& s) {
  Warnings w;
  CheckNothingCollected(s, w);
  CheckKernels(s, w);
  CheckDescendants(s, w);
  if (s.run) {
    CheckRun(*s.run, w);
    CheckSelection(s, w);
  }
  const bool said = s.run && s.run->unwritten &&
                    s.run->unwritten->cause == manifest::Text(manifest::Cause::kFileSystemFull);
  if (s.data_file_system_full && !said) {
    w.Add("file_system_full",
          "the data directory's file system has no space left: what the collector wrote last, "
          "its manifest included, may be missing");
  }
  CheckSignalRequest(s, w);
  CheckLeftovers(s, w);
  CheckOtherRuns(s, w);
  w.About("unreadable", s.unreadable, "path", "paths", " could not be read");
  return w.Take();
}

}  // namespace vorkel::launcher
