/*
 * Turns a Summary of a data directory into a list of warnings, each with a kind, a message and the
 * items it concerns. Check passes one Warnings collector through the groups of checks in turn, so
 * the order of the calls is the order of the warnings. The checks only read the Summary and add to
 * the collector, and most go through About, which stays silent when its list is empty. Several
 * messages depend on after_run, which separates the summary of a run just made from that of an
 * existing directory.
 */
#include "launcher/checks.h"

#include <map>
#include <string>
#include <utility>

namespace vorkel::launcher {

namespace {

// Only 1 takes the singular: 0 gives "0 bytes", 1 gives "1 byte".
std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::vector<std::string> WithSizes(const std::vector<FileEntry>& files) {
  std::vector<std::string> items;
  for (const FileEntry& f : files) {
    items.push_back(f.name + " (" + Plural(f.size, "byte", "bytes") + ")");
  }
  return items;
}

std::vector<std::string> DirectoryNames(const std::vector<KernelDirectory>& kernels) {
  std::vector<std::string> names;
  for (const KernelDirectory& k : kernels) {
    names.push_back(k.directory);
  }
  return names;
}

// Gathers the warnings in the order in which they are added.
class Warnings {
 public:
  // `items` is taken by value and moved on, so a caller that is done with its list can hand it
  // over without a copy.
  void Add(const char* kind, std::string message, std::vector<std::string> items = {}) {
    warnings_.push_back({kind, std::move(message), std::move(items)});
  }

  // One warning for all the `items` of a kind, when there are any; the message begins with
  // their number and the noun that suits it.
  void About(const char* kind, std::vector<std::string> items, const char* one, const char* many,
             const std::string& why) {
    // `one` and `many` carry the verb where it must agree with the number, and `why` brings its
    // own leading space or punctuation: two empty kernels give "2 kernels hold" + " only empty log
    // files...".
    if (!items.empty()) {
      // Counted before the items move: C++ fixes no order among a call's arguments.
      const size_t count = items.size();
      Add(kind, Plural(count, one, many) + why, std::move(items));
    }
  }

  // Moves the list out, so it is called once, after the last check.
  std::vector<Warning> Take() { return std::move(warnings_); }

 private:
  std::vector<Warning> warnings_;
};

// One binary or one kernel is enough to keep this silent.
void CheckNothingCollected(const Summary& s, Warnings& w) {
  if (!s.binaries.empty() || !s.kernels.empty()) {
    return;
  }
  if (s.after_run) {
    w.Add("nothing_collected", s.data_path_exists
                                   ? "nothing was collected in this run: the program registered no "
                                     "device binary and synchronised no launch"
                                   : "nothing was collected: the data directory was never created, "
                                     "so the program registered no device binary");
  } else if (s.data_path_exists && s.earlier_kernels.empty()) {
    // Earlier kernels suppress this message, since the directory then does hold kernels;
    // CheckLeftovers reports them.
    w.Add("nothing_collected", "the data directory holds no device binary and no kernel");
  }
}

// Two kernel directories of one launch counter, as "counter: directory directory...".
std::vector<std::string> SharedCounters(const std::vector<KernelDirectory>& kernels) {
  // The map sorts the result by counter, while directories under one counter keep their order in
  // `kernels`. Directories a, b and c with counters 7, 3 and 7 give the single item "7: a c".
  std::map<uint64_t, std::vector<std::string>> by_counter;
  for (const KernelDirectory& k : kernels) {
    by_counter[k.counter].push_back(k.directory);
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

void CheckKernels(const Summary& s, Warnings& w) {
  std::vector<std::string> empty;
  std::vector<std::string> unterminated;
  for (const KernelDirectory& k : s.kernels) {
    if (k.Empty()) {
      empty.push_back(k.directory);
    }
    for (const std::string& file : k.unterminated) {
      unterminated.push_back(k.directory + "/" + file);
    }
  }
  w.About("empty_kernels", std::move(empty), "kernel holds", "kernels hold",
          " only empty log files or none: the simulator wrote fewer traces than there were "
          "launches, or the collection of another stream used them up");
  w.About("unterminated_traces", std::move(unterminated), "kernel log file does",
          "kernel log files do",
          " not end with a \"+++++\" line: a trace was cut short, or the traces do not line "
          "up with the launches");
  // Only `kernels` is compared, so a counter that recurs in `earlier_kernels` raises nothing here.
  // The explicit std::string is needed because two character pointers cannot be joined with +.
  w.About("shared_counters", SharedCounters(s.kernels), "launch counter is", "launch counters are",
          std::string(" shared by more than one kernel directory: ") +
              (s.after_run ? "more than one process of the program collected into it"
                           : "more than one run wrote into this data directory"));
}

void CheckLeftovers(const Summary& s, Warnings& w) {
  w.About("uncollected_logs", WithSizes(s.uncollected_logs), "simulator log file still holds",
          "simulator log files still hold",
          " data: launches that were never synchronised were not collected");
  // Logs that predate the start matter only to a run just made; otherwise the list is ignored even
  // if filled.
  if (s.after_run) {
    w.About("logs_before_start", WithSizes(s.logs_before_start), "simulator log file",
            "simulator log files",
            " already held data before the program started: the first kernels collected "
            "received it as theirs");
  }
  w.About("earlier_kernels", DirectoryNames(s.earlier_kernels), "kernel directory was",
          "kernel directories were",
          " left in this data directory by an earlier run (not listed above)");
}

}  // namespace

std::vector<Warning> Check(const Summary& s) {
  Warnings w;
  CheckNothingCollected(s, w);
  CheckKernels(s, w);
  CheckLeftovers(s, w);
  w.About("unreadable", s.unreadable, "path", "paths", " could not be read");
  return w.Take();
}

}  // namespace vorkel::launcher
