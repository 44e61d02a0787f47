/*
 * Turns a run's Summary into indented text, built from top to bottom in one string. FormatText
 * sets the order of the sections; its helpers either return a piece of text or append lines to
 * that string, and the Summary is only read. The style chooses between full listings of binaries
 * and kernel directories and short tables grouped by kernel name and stream. The Describe
 * functions return single accounts without indent or line end, so they can be used outside this
 * text too. Optional parts of the Summary are tested before they are read, and a missing part
 * shortens the text or is told in words.
 */
#include "report/format.h"

#include "contract/data_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "report/summary.h"
#include "report/words.h"

namespace vorkel::launcher {

namespace {

// Beyond this many names a warning's list is cut short in the text; the JSON has them all.
constexpr size_t kItemsShown = 20;
// The compact text's limits, which keep a summary of any run on one screen.
constexpr size_t kCompactItemsShown = 3;
constexpr size_t kNamesShown = 10;
constexpr size_t kStreamsShown = 5;
constexpr size_t kLongestName = 40;  // a longer kernel name does not widen its column

// Text already at the width is returned whole, never cut. The test also keeps the unsigned
// subtraction from wrapping round to a huge count of spaces.
std::string Padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string RightAligned(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Without a run there is nothing to compare, and a run without an end trigger compares unequal, so
// both give false.
bool EndedBySignalRequest(const Summary& s) {
  return s.run && s.run->end_trigger == "SIGUSR1";
}

std::string Outcome(const ProgramOutcome& p, bool usr1) {
  std::string program = p.argv.empty() ? "the program" : Printable(p.argv.front());
  // The signal is looked at first, because the exit status is told only for a program that no
  // signal ended.
  if (p.signal != 0) {
    // strsignal may reuse its buffer at the next call, so the name is copied into the result at
    // once. It may also give null, and then only the number is shown.
    const char* name = strsignal(p.signal);
    return program + " was ended by signal " + std::to_string(p.signal) +
           (name != nullptr ? std::string(" (") + name + ")" : std::string());
  }
  // Its status then tells nothing of how far the program got.
  return program + " exited with status " + std::to_string(p.exit_code) +
         (usr1 ? ": the collector ended it on SIGUSR1" : "");
}

// How the run was stopped early by a signal sent to the launcher.
std::string StoppedLine(const ProgramOutcome& p) {
  // This is the signal that reached the launcher, not the one that may have ended the program;
  // Outcome tells that one from p.signal.
  const char* name = strsignal(p.stopped_by);
  std::string line = "by signal " + std::to_string(p.stopped_by) +
                     (name != nullptr ? std::string(" (") + name + ")" : std::string()) +
                     " sent to vorkel-collect";
  // The two endings tell two ways of handling the signal: it was handed on unchanged, or it was
  // turned into a SIGUSR1 request, in which case the launcher's own exit status is told as well.
  return line + (p.interrupts_passed
                     ? ", passed on to the program as it came (--on-interrupt pass)"
                     : ", which asked the program to collect and end (SIGUSR1); vorkel-collect "
                       "exits with status " +
                           std::to_string(p.Status()));
}

}  // namespace

std::string DescribeManifest(const Summary& s) {
  if (!s.run) {
    return "none; what follows is read from the data directory alone";
  }
  const RunRecord& r = *s.run;
  std::string line = "pid " + std::to_string(r.pid);
  // Each detail brings its own leading comma, so an empty field drops out without leaving a gap.
  // With host and start both empty the line begins with the pid alone.
  if (!r.host.empty()) {
    line += " on " + Printable(r.host);
  }
  if (!r.start.empty()) {
    line += ", started " + Printable(r.start);
  }
  if (!r.section_order.empty()) {
    line += ", " + Printable(r.section_order) + " section order";
    // The order that was found is told with its source when there is one. The "not found" note is
    // only for the automatic setting; an order that was set by hand needs no finding and gets
    // neither.
    if (!r.found_order.empty()) {
      line += " (found " + Printable(r.found_order) + " at " + Printable(r.found_by) + ")";
    } else if (r.section_order == vorkel::layout::kAutoSectionOrder) {
      line += " (not found: no synchronisation of launches told it)";
    }
  }
  // The order of the cases matters. Records that could not be written explain a missing end better
  // than a killed process, so that case is tried first. The second case catches the remaining runs
  // without a trigger, which is why the last two may dereference it.
  line += !r.end_trigger && r.unwritten && !r.unwritten->resumed
              ? std::string(", no end record (its last records could not be written)")
          : !r.end_trigger ? std::string(
                                 ", no end record (the process was killed, or ended without "
                                 "unloading the collector)")
          : *r.end_trigger == "unload" ? std::string(", ended at unload")
                                       : ", ended on " + Printable(*r.end_trigger);
  // With three runs in the manifest this adds "; the last of 3 runs in it", unless after_run is
  // set.
  if (r.runs > 1 && !s.after_run) {
    line += "; the last of " + std::to_string(r.runs) + " runs in it";
  }
  if (r.torn_last_line) {
    line += "; its last line was cut short and is skipped";
  }
  return line;
}

std::string DescribeProgram(const Summary& s) {
  return s.program ? Outcome(*s.program, EndedBySignalRequest(s)) : std::string();
}

// A stopped_by of 0 means that no signal stopped the run; FormatText leaves out the whole line
// when this text is empty.
std::string DescribeStop(const Summary& s) {
  return s.program && s.program->stopped_by != 0 ? StoppedLine(*s.program) : std::string();
}

namespace {

// The sections given up, when there are any, as the totals line tells them.
std::string DroppedText(const Totals& t) {
  // The text ends in a comma and a space because TotalsLines puts it between two other items;
  // empty, it leaves the sentence intact.
  return t.dropped_sections > 0 ? Count(t.dropped_sections, "section", "sections") + " dropped, "
                                : std::string();
}

// What the collector itself cost: its collections (in the synchronisation calls, after the
// runtime's part of them) and its part of the launch calls, which it measures on one call in N
// of each thread and the summary scales up; beside how long the program ran.
std::string CostLine(const Summary& s) {
  const Totals& t = s.totals;
  if (!s.run) {
    return "";
  }
  std::string out = "  collector's own time: " + Duration(t.collection_ns) + " in " +
                    Count(t.collections, "collection", "collections") + "; ";
  // The word "about" belongs here, as this time is scaled up from a sample; the number of measured
  // calls shows how far to rely on it.
  if (t.launch_path_ns) {
    out += "about " + Duration(*t.launch_path_ns) + " in the launch calls (measured on " +
           Count(t.launch_path_sampled, "call", "calls") + ", one in " +
           std::to_string(t.launch_path_every) + " of each thread)";
  } else {
    // When the summary holds no sampling interval, 64 is printed in its place, so the line does
    // not say "one in 0".
    out += "the launch calls not measured (one in " +
           std::to_string(t.launch_path_every > 0 ? t.launch_path_every : 64) +
           " of each thread is, with the manifest)";
  }
  if (t.program_ns) {
    out += "; the program ran " + Duration(*t.program_ns) + " with the collector";
  }
  return out + "\n";
}

std::string TotalsLines(const Summary& s) {
  const Totals& t = s.totals;
  std::string out = "  totals: " + Count(t.launches, "launch", "launches") + ", " +
                    std::to_string(t.collected) + " collected, " +
                    (t.filtered > 0 ? std::to_string(t.filtered) + " left out by the selection, "
                                    : std::string()) +
                    Count(t.files, "log file", "log files") + ", " + DroppedText(t) +
                    Size(t.trace_bytes) + " of traces, " + Size(t.disk_bytes) + " on disk\n";
  // Without timed launches the whole line is left out, the synchronisation time included, since
  // that is only ever added to this line.
  if (t.timed_launches > 0) {
    out += "  simulation time: " + Duration(t.launch_ns) + " in " +
           Count(t.timed_launches, "launch call", "launch calls");
    if (t.synchronisations > 0) {
      out += ", " + Duration(t.synchronisation_ns) + " in " +
             Count(t.synchronisations, "synchronisation", "synchronisations");
    }
    out += "\n";
  }
  out += CostLine(s);
  return out;
}

std::string EarlierBinaries(const Summary& s) {
  return s.earlier_binaries == 0
             ? std::string()
             : " (and " + std::to_string(s.earlier_binaries) + " from an earlier run, not listed)";
}

// The names are made printable first and measured afterwards, because escaping can change their
// length. For names of 6 and 10 characters the column is 10 wide, and the sizes then line up at
// the right.
void AppendFiles(std::string& out, const std::vector<FileEntry>& files, const char* indent) {
  std::vector<std::string> names;
  size_t width = 0;
  for (const FileEntry& f : files) {
    names.push_back(Printable(f.name));
    width = std::max(width, names.back().size());
  }
  for (size_t i = 0; i < files.size(); ++i) {
    out += indent + Padded(names[i], width) + "  " + RightAligned(Bytes(files[i].size), 14) + "\n";
  }
}

void AppendKernels(std::string& out, const std::vector<KernelDirectory>& kernels) {
  // The heading states launch order, but nothing here sorts: the list must come in that order.
  out += "  kernels: " + std::to_string(kernels.size()) + " collected, in launch order\n";
  size_t width = 0;
  for (const KernelDirectory& k : kernels) {
    width = std::max(width, Printable(k.directory).size());
  }
  for (const KernelDirectory& k : kernels) {
    out += "    " + Padded(Printable(k.directory), width) + "  " + std::to_string(k.files.size()) +
           (k.files.size() == 1 ? " log file, " : " log files, ") + Bytes(k.size) +
           (k.Empty() ? "  (empty)" : "") + "\n";
    AppendFiles(out, k.files, "      ");
  }
}

// Rows of groups (kernel names, streams), the first `shown` of them, in aligned columns.
// How many of `n` lines to show when `shown` are wanted: all of them when only one would be
// cut, as the line that says so takes its place.
size_t Shown(size_t n, size_t shown) {
  // For ten wanted rows, eleven are all shown, while twelve become ten rows and "2 more"; a cut
  // thus hides at least two.
  return n <= shown + 1 ? n : shown;
}

void AppendGroups(std::string& out, const std::vector<Group>& groups, size_t shown,
                  bool synchronisations, const char* more) {
  const size_t rows = Shown(groups.size(), shown);
  auto name = [](const Group& g) { return KernelLabel(g.name, g.unnamed); };
  size_t width = 0;
  size_t launches_width = 0;
  size_t collected_width = 0;
  // Only the rows to be printed are measured, so a long name among the hidden ones does not widen
  // the table.
  for (size_t i = 0; i < rows; ++i) {
    // The cap limits the column, not the name. If the column is 40 wide, a name of 60 characters
    // is printed whole and pushes the rest of its own row 20 places to the right.
    width = std::max(width, std::min(name(groups[i]).size(), kLongestName));
    launches_width =
        std::max(launches_width, Count(groups[i].launches, "launch", "launches").size());
    collected_width = std::max(collected_width, std::to_string(groups[i].collected).size());
  }
  for (size_t i = 0; i < rows; ++i) {
    const Group& g = groups[i];
    std::string row = "    " + Padded(name(g), width) + "  " +
                      Padded(Count(g.launches, "launch", "launches"), launches_width) + "  " +
                      RightAligned(std::to_string(g.collected), collected_width) + " collected  " +
                      Size(g.bytes);
    // The caller turns this column on for streams and off for kernel names; a stream without
    // synchronisations leaves it blank.
    if (synchronisations && g.synchronisations > 0) {
      row += "  " + Count(g.synchronisations, "synchronisation", "synchronisations");
    }
    out += row + "\n";
  }
  if (groups.size() > rows) {
    out += "    ... and " + std::to_string(groups.size() - rows) + " more " + more +
           " (all of them in the JSON summary)\n";
  }
}

void AppendGroupsOfRun(std::string& out, const Summary& s) {
  out += "  device binaries: " + std::to_string(s.binaries.size()) + " dumped" +
         (s.binaries.empty() ? std::string() : ", " + Size(s.totals.binary_bytes)) +
         EarlierBinaries(s) + "\n";
  out += "  kernel names: " + std::to_string(s.by_kernel.size()) + "\n";
  AppendGroups(out, s.by_kernel, kNamesShown, false, "kernel names");
  if (!s.run) {
    return;  // the data directory does not tell the streams
  }
  out += "  streams: " + std::to_string(s.by_stream.size());
  // These synchronisations are told beside the number of streams because they concern the whole
  // device rather than one row below.
  if (s.run->device_synchronisations > 0) {
    out += ", and " + Count(s.run->device_synchronisations, "synchronisation", "synchronisations") +
           " of the whole device";
  }
  out += "\n";
  AppendGroups(out, s.by_stream, kStreamsShown, true, "streams");
}

void AppendWarnings(std::string& out, const std::vector<Warning>& warnings, TextStyle style) {
  if (warnings.empty()) {
    out += "  warnings: none\n";
    return;
  }
  const bool full = style == TextStyle::kFull;
  out += "  warnings: " + std::to_string(warnings.size()) + "\n";
  for (const Warning& w : warnings) {
    // Only the items inside a warning are cut; its message is shown in either style. In the
    // compact style four items all appear, and five become three and "2 more".
    const size_t shown = Shown(w.items.size(), full ? kItemsShown : kCompactItemsShown);
    out += "    warning: " + w.message + (w.items.empty() ? "\n" : ":\n");
    for (size_t i = 0; i < w.items.size() && i < shown; ++i) {
      out += "      " + Printable(w.items[i]) + "\n";
    }
    if (w.items.size() > shown) {
      // The compact hint says "shows more" and not "all", because the full style has a limit of
      // its own.
      out += "      ... and " + std::to_string(w.items.size() - shown) +
             (full ? " more (all of them in the JSON summary)\n"
                   : " more (--summary=full shows more, the JSON summary all)\n");
    }
  }
}

}  // namespace

std::string FormatText(const Summary& s, TextStyle style) {
  std::string out = "vorkel-collect: summary of " + Printable(s.data_path.string()) + "\n";
  if (s.program) {
    out += "  program: " + DescribeProgram(s) + "\n";
    if (const std::string stop = DescribeStop(s); !stop.empty()) {
      out += "  stopped: " + stop + "\n";
    }
  }
  // A missing directory is reported without stopping: the manifest, the totals and the warnings
  // still follow.
  if (!s.data_path_exists) {
    out += "  the data directory does not exist\n";
  }
  out += "  manifest: " + DescribeManifest(s) + "\n" + TotalsLines(s);
  if (style == TextStyle::kFull) {
    out += "  device binaries: " + std::to_string(s.binaries.size()) + " dumped" +
           EarlierBinaries(s) + "\n";
    AppendFiles(out, s.binaries, "    ");
    AppendKernels(out, s.kernels);
  } else {
    AppendGroupsOfRun(out, s);
  }
  if (s.camodel_log_path) {
    // A problem with the logs takes precedence over the list of uncollected ones, so an empty list
    // is told as "all collected" only when no problem was recorded.
    out += "  simulator logs in " + Printable(s.camodel_log_path->string()) + ": " +
           (s.camodel_log_problem ? *s.camodel_log_problem
            : s.uncollected_logs.empty()
                ? std::string("all collected")
                : std::to_string(s.uncollected_logs.size()) + " still holding data") +
           "\n";
  }
  AppendWarnings(out, s.warnings, style);
  return out;
}

}  // namespace vorkel::launcher
