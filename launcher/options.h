// The command line of vorkel-collect.
#ifndef VORKEL_LAUNCHER_OPTIONS_H_
#define VORKEL_LAUNCHER_OPTIONS_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report/format.h"
#include "report/result.h"

namespace vorkel::launcher {

// How many entries each list of the comparison's text shows unless --diff-limit says.
constexpr size_t kDefaultDiffLimit = 20;

struct Options {
  // Settings handed to the collector; an option not given leaves the user's variable alone.
  std::optional<std::string> data_path;
  std::optional<std::string> camodel_log;
  std::optional<std::string> log_level;
  std::optional<std::string> section_order;  // "launch" or "stream"
  bool manifest = true;                      // the collector keeps its manifest of the run

  std::optional<std::string> library;  // the collector library, when not beside us
  bool summary = true;                 // the text summary, when the program ends
  TextStyle summary_style = TextStyle::kCompact;
  std::optional<std::string> summary_file;  // where it goes instead of standard error
  std::optional<std::string> json;          // the same as a JSON document ("-": stdout)
  std::optional<std::string> report;        // summarise this data directory, run nothing

  // Real runs: which launches are collected and how they are stored (the collector's
  // selection and compression variables), the guards that keep runs from mixing, how an early
  // stop is handled, and the status line on a terminal.
  std::optional<std::string> kernel_name;     // VORKEL_KERNEL_FILTER
  std::optional<std::string> kernel_exclude;  // VORKEL_KERNEL_EXCLUDE
  std::optional<std::string> launch_skip;     // VORKEL_LAUNCH_SKIP
  std::optional<std::string> launch_count;    // VORKEL_LAUNCH_COUNT
  std::optional<std::string> compress;        // VORKEL_COMPRESS
  bool append = false;      // collect into a data directory that holds output, keep full logs
  bool clear_logs = false;  // empty simulator logs that hold data before the program starts
  // The simulator makes the camodel log directory when it starts: a missing one is no refusal.
  bool camodel_log_made_at_start = false;
  bool progress = true;  // the status line, when standard error is a terminal
  // "collect" (the first SIGINT or SIGTERM becomes SIGUSR1 for the program) or "pass".
  std::optional<std::string> on_interrupt;
  bool PassInterrupts() const { return on_interrupt == "pass"; }

  // Views of a run, and two runs compared (report/trace_events.h, html_report.h, diff.h).
  std::optional<std::string> trace_events;                  // the run as a trace-event file
  std::optional<std::string> html;                          // the run as one self-contained page
  std::optional<std::pair<std::string, std::string>> diff;  // compare these data directories
  std::optional<std::string> diff_threshold;                // percent, as given
  double threshold_pct = 0;                                 // as read
  std::optional<std::string> diff_limit;                    // lines per list, as given
  size_t diff_lines = kDefaultDiffLimit;                    // as read

  // An output that exists (a file, a data directory holding collected output) is replaced
  // only with this, and only when an earlier run of vorkel-collect made it (launcher/guard.h).
  bool force = false;

  bool help = false;
  bool version = false;
  std::vector<std::string> program;  // the program and its arguments
};

// Parses the arguments after the program's own name. Options stop at "--" or at the first
// argument that is not an option, so that the program's own options are never taken for ours.
// A failure says what is wrong with the command line.
Result<Options> ParseOptions(const std::vector<std::string>& args);

std::string UsageText();

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_OPTIONS_H_
