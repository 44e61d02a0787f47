/*
 * Turns the launcher's command line into an Options value or a Failure with a message, and builds
 * the help text. Parser walks the arguments from the front, trying exact flags first, then the
 * comparison and summary forms, and last the table of options with values; what is left becomes
 * the program and its arguments. Reading only stores values; the checks on how options combine run
 * once after the loop, so options may come in either order. All steps share one position in the
 * argument list, which a step that takes further arguments moves forward itself.
 */
#include "launcher/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "contract/data_layout.h"
#include "launcher/collect_settings.h"

namespace vorkel::launcher {

namespace {

// A decimal integer with an optional sign, as the collector's level setting is read.
bool IsInteger(const std::string& text) {
  // A sign moves the start to 1, so a lone "-" has no digit left and fails, as does empty text.
  // "+5" and "-1" pass. Length is not limited, so a caller that converts the text must look for
  // overflow itself.
  size_t start = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
  return start < text.size() && text.find_first_not_of("0123456789", start) == std::string::npos;
}

// One row ties an option's spelling to the member that receives its text, so an option that only
// stores a string needs a new row here and no parsing code.
struct ValueOption {
  const char* name;
  // The field stays unset until the option is given, and the checks on combinations rely on that
  // to tell a given option from an absent one.
  std::optional<std::string> Options::*field;
  // The one-letter form, as command-line profilers spell it ("-o DIR" or "-oDIR"); 0: none.
  char short_name = 0;
};

// Names and letters must stay unique, as the lookup in TakeValue runs through the whole table and
// would keep the last match.
const ValueOption kValueOptions[] = {
    {"--data-path", &Options::data_path, 'o'},
    {"--camodel-log", &Options::camodel_log},
    {"--log-level", &Options::log_level},
    {"--section-order", &Options::section_order},
    {"--library", &Options::library},
    {"--summary-file", &Options::summary_file},
    {"--json", &Options::json},
    {"--report", &Options::report},
    // Real runs: selection, compression, early stops.
    {"--kernel-name", &Options::kernel_name, 'k'},
    {"--kernel-exclude", &Options::kernel_exclude},
    {"--launch-skip", &Options::launch_skip, 's'},
    {"--launch-count", &Options::launch_count, 'c'},
    {"--compress", &Options::compress},
    {"--on-interrupt", &Options::on_interrupt},
    // Views of a run, and two runs compared.
    {"--trace-events", &Options::trace_events},
    {"--html", &Options::html},
    {"--diff-threshold", &Options::diff_threshold},
    {"--diff-limit", &Options::diff_limit},
};

// Options without a value that set a flag of the options.
struct FlagOption {
  const char* name;
  bool Options::*field;
  // What the flag stores when it is given: "--no-progress" stores false, the others true. Giving a
  // flag twice therefore changes nothing.
  bool value;
};

const FlagOption kFlagOptions[] = {
    // Real runs: the guards against mixed runs, and the status line.
    {"--append", &Options::append, true},
    {"--clear-logs", &Options::clear_logs, true},
    {"--camodel-log-made-at-start", &Options::camodel_log_made_at_start, true},
    {"--no-progress", &Options::progress, false},
    // Every output: one that exists is replaced only when asked, and only when it is ours.
    {"--force", &Options::force, true},
    {"-f", &Options::force, true},
};

// Kept out of the tables because it takes two arguments. It is matched whole, so "--diff=A" falls
// through to TakeValue and is refused as an unknown option.
constexpr std::string_view kDiff = "--diff";

// The "=" belongs to the prefix, which leaves a plain "--summary" to TakeFlag.
constexpr std::string_view kSummaryStyle = "--summary=";

// The collector's section orders (VORKEL_SECTION_ORDER); it takes "stream" when unset.
constexpr std::string_view kLaunchOrder = "launch";
constexpr std::string_view kStreamOrder = "stream";
// The launcher's default: the collector tells the simulator's order from the logs.
constexpr std::string_view kAutoOrder = layout::kAutoSectionOrder;

// The options that only a run of a program uses: its selection and compression, the guards
// against mixed runs, and what becomes of an interrupt.
bool HasRunOptions(const Options& o) {
  // "--no-progress" is not counted here: a report accepts it, and the check for a comparison tests
  // it separately.
  return HasCollectSettings(o) || o.append || o.clear_logs || o.camodel_log_made_at_start ||
         o.on_interrupt;
}

// An empty argument and a lone "-" count as the program, while "-x" is an option. The parsing
// steps depend on this: an argument that gets past it has at least two characters, so TakeValue
// may read arg[1].
bool IsProgram(const std::string& arg) {
  return arg.size() < 2 || arg[0] != '-';
}

// Reads the launcher's options off the front of the arguments, one at a time.
class Parser {
 public:
  // Only a reference is kept, so the vector must outlive the parser.
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  // The first failure ends the parse. With the arguments -o d ls -l, TakeValue moves the position
  // from 0 to 1, the loop steps to 2, "ls" stops it, and the program becomes "ls" "-l".
  Result<Options> Parse() {
    // A step that takes more arguments leaves the position on the last one it used, and this
    // increment moves past it.
    for (; next_ < args_.size(); ++next_) {
      const std::string& arg = args_[next_];
      if (arg == "--") {
        // Steps over the "--" so that it does not become the program's name. A later "--" is left
        // among the program's arguments.
        ++next_;
        break;
      }
      if (IsProgram(arg)) {
        break;
      }
      // Flags have to be tried before TakeValue, which refuses each name that is not in its own
      // table.
      if (TakeFlag(arg)) {
        continue;
      }
      if (arg == kDiff) {
        if (std::optional<Failure> bad = TakeDiff()) {
          return *bad;
        }
        continue;
      }
      if (arg.rfind(kSummaryStyle, 0) == 0) {
        if (std::optional<Failure> bad = TakeSummaryStyle(arg.substr(kSummaryStyle.size()))) {
          return *bad;
        }
        continue;
      }
      if (std::optional<Failure> bad = TakeValue(arg)) {
        return *bad;
      }
    }
    // The position is at most the size of the list here, since the steps check before they
    // advance, so the range is valid and is empty when no program was named.
    options_.program.assign(args_.begin() + static_cast<std::ptrdiff_t>(next_), args_.end());
    // Help and version skip the checks on combinations, as they would otherwise fail for want of a
    // program. An argument that cannot be read, before or after them, has already failed in the
    // loop.
    if (options_.help || options_.version) {
      return options_;
    }
    if (std::optional<Failure> bad = CheckTogether(options_)) {
      return *bad;
    }
    return options_;
  }

 private:
  // An option without a value; false when `arg` is none of them.
  bool TakeFlag(const std::string& arg) {
    if (arg == "--help" || arg == "-h") {
      options_.help = true;
    } else if (arg == "--version") {
      options_.version = true;
    } else if (arg == "--summary" || arg == "--no-summary") {
      // The last of the two spellings wins. The style is left as it was, so "--summary" after
      // "--summary=full" still means full.
      options_.summary = arg == "--summary";
    } else if (arg == "--no-manifest") {
      options_.manifest = false;
    } else {
      for (const FlagOption& flag : kFlagOptions) {
        if (arg == flag.name) {
          options_.*(flag.field) = flag.value;
          return true;
        }
      }
      return false;
    }
    return true;
  }

  // "--summary=compact" or "--summary=full": the summary, in that style. Only with "=", as
  // "--summary" alone is an option of its own and a word after it may be the program.
  std::optional<Failure> TakeSummaryStyle(const std::string& style) {
    if (style == "compact" || style == "full") {
      options_.summary = true;
      options_.summary_style = style == "full" ? TextStyle::kFull : TextStyle::kCompact;
      return std::nullopt;
    }
    return Failure{"--summary takes compact or full, not '" + style + "'"};
  }

  // An option with its value, given as "--name=value" or as "--name value".
  // A one-letter option takes its value joined ("-oDIR", all of the rest, as it is) or as the
  // next argument ("-o DIR").
  std::optional<Failure> TakeValue(const std::string& arg) {
    // A second character other than "-" marks the one-letter form. There "=" has no special
    // meaning: "-o=x" gives the value "=x".
    const bool short_form = arg[1] != '-';
    const size_t equals = short_form ? std::string::npos : arg.find('=');
    // Without a "=" the position is npos, and substr then yields the whole argument. The split is
    // at the first "=", so "--json=a=b" has the name "--json" and the value "a=b".
    const std::string name = short_form ? arg.substr(0, 2) : arg.substr(0, equals);
    const ValueOption* option = nullptr;
    for (const ValueOption& candidate : kValueOptions) {
      // Names are compared whole, so a shortened long option such as "--lib" is unknown.
      if (short_form ? candidate.short_name == arg[1] : name == candidate.name) {
        option = &candidate;
      }
    }
    if (option == nullptr) {
      return Failure{"unknown option '" + arg + "'"};
    }
    std::string value;
    if (short_form && arg.size() > 2) {
      value = arg.substr(2);
    } else if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (next_ + 1 < args_.size()) {
      // The next argument is taken whatever it looks like, even with a leading dash. That is what
      // lets "--json -" work, and it also means that "--json --force" names a file "--force".
      value = args_[++next_];
    } else {
      return Failure{name + " needs a value"};
    }
    // An empty directory or file name would silently mean the default or nothing at all.
    if (value.empty()) {
      return Failure{name + " needs a non-empty value"};
    }
    // A repeated option overwrites the earlier value.
    options_.*(option->field) = value;
    return std::nullopt;
  }

  // "--diff A B": the two data directories to compare.
  std::optional<Failure> TakeDiff() {
    // Both names must exist after the option: with --diff A B at position 0, 2 is below the size 3
    // and passes; with --diff A, 2 equals the size and fails.
    if (next_ + 2 >= args_.size()) {
      return Failure{"--diff needs two data directories"};
    }
    const std::string& a = args_[next_ + 1];
    const std::string& b = args_[next_ + 2];
    if (a.empty() || b.empty()) {
      return Failure{"--diff needs two non-empty directory names"};
    }
    options_.diff = std::make_pair(a, b);
    // Leaves the position on the second directory, from which the loop moves on.
    next_ += 2;
    return std::nullopt;
  }

  // The options of the views and of the comparison, with the others.
  static std::optional<Failure> CheckViews(Options& o) {
    // The value is converted here, and the number stored beside the text, so that later code need
    // not parse it again.
    if (o.diff_threshold) {
      if (!o.diff) {
        return Failure{"--diff-threshold goes with --diff"};
      }
      char* end = nullptr;
      const double pct = std::strtod(o.diff_threshold->c_str(), &end);
      // The first test catches text with no number at all, the second anything left over, such as
      // the sign in "5%". The finite test is needed because strtod also reads "inf" and "nan" and
      // returns infinity on overflow, as for "1e999".
      if (end == o.diff_threshold->c_str() || *end != '\0' || !std::isfinite(pct) || pct < 0) {
        return Failure{"--diff-threshold needs a percentage of 0 or more, not '" +
                       *o.diff_threshold + "'"};
      }
      o.threshold_pct = pct;
    }
    if (o.diff_limit) {
      if (!o.diff) {
        return Failure{"--diff-limit goes with --diff"};
      }
      char* end = nullptr;
      // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
      // make a good number fail.
      errno = 0;
      const unsigned long long lines = std::strtoull(o.diff_limit->c_str(), &end, 10);
      // The text itself is checked because strtoull is too lenient: it reads "12x" as 12 and turns
      // "-1" into a huge unsigned number. IsInteger stops the first but lets a minus sign through,
      // hence the separate test. Twenty nines pass both and are caught by ERANGE.
      if (!IsInteger(*o.diff_limit) || (*o.diff_limit)[0] == '-' || errno == ERANGE) {
        return Failure{"--diff-limit needs a whole number of 0 or more, not '" + *o.diff_limit +
                       "'"};
      }
      o.diff_lines = static_cast<size_t>(lines);
    }
    // A comparison reads two finished directories, so whatever shapes a run, a report or a view is
    // refused rather than ignored. The three tests differ only in the message they give.
    if (o.diff) {
      if (!o.program.empty() || o.report) {
        return Failure{"--diff compares two data directories and runs no program"};
      }
      if (o.data_path || o.camodel_log || o.log_level || o.library || o.section_order ||
          !o.manifest || o.summary_file || o.trace_events || o.html) {
        return Failure{"--diff takes only --json, --diff-threshold, --diff-limit and --force"};
      }
      if (HasRunOptions(o) || !o.progress) {
        return Failure{
            "--diff runs nothing: --kernel-name, --kernel-exclude, --launch-skip, "
            "--launch-count, --compress, --append, --clear-logs, "
            "--camodel-log-made-at-start, --on-interrupt and --no-progress are for a run"};
      }
    }
    for (const auto* view : {&o.trace_events, &o.html}) {
      // An unset option compares unequal to "-", so no separate test for its presence is needed.
      if (*view == "-") {
        return Failure{"--trace-events and --html write to a file, not to standard output"};
      }
    }
    if (o.trace_events && !o.manifest) {
      return Failure{
          "--trace-events needs the collector's manifest, which --no-manifest turns off"};
    }
    return std::nullopt;
  }

  // What each option needs of the others, and of the program.
  static std::optional<Failure> CheckTogether(Options& o) {
    // Must come first: it converts the numbers of the comparison and refuses what does not go with
    // one, which the early return below takes as done.
    if (std::optional<Failure> bad = CheckViews(o)) {
      return bad;
    }
    // A comparison has no program, so going on would end in the "no program given" failure.
    if (o.diff) {
      return std::nullopt;
    }
    // Only the form is checked, and the text is kept as given. Unlike the limit of a comparison, a
    // negative level such as "-1" is accepted.
    if (o.log_level && !IsInteger(*o.log_level)) {
      return Failure{"--log-level needs a whole number, not '" + *o.log_level + "'"};
    }
    if (o.section_order && *o.section_order != kLaunchOrder && *o.section_order != kStreamOrder &&
        *o.section_order != kAutoOrder) {
      return Failure{"--section-order takes auto, launch or stream, not '" + *o.section_order +
                     "'"};
    }
    if (std::optional<Failure> bad = CheckRunOptions(o)) {
      return bad;
    }
    // Either a report or a program is needed, not both. The simulator's log directory is absent
    // from the refused options because a report can use it, and "-" for the JSON is refused only
    // in the branch with a program, whose output it would share.
    if (o.report) {
      if (!o.program.empty()) {
        return Failure{"--report summarises a data directory and runs no program"};
      }
      if (o.data_path || o.log_level || o.library || o.section_order || !o.manifest) {
        return Failure{
            "--report takes no --data-path, --log-level, --library, --section-order or "
            "--no-manifest"};
      }
    } else if (o.program.empty()) {
      return Failure{"no program given"};
    } else if (o.json == "-") {
      return Failure{
          "--json - would mix the summary into the program's own standard output; give a file"};
    }
    return std::nullopt;
  }

  // The options of real runs: sound values, and none of them with a report.
  static std::optional<Failure> CheckRunOptions(const Options& o) {
    if (o.on_interrupt && *o.on_interrupt != "collect" && *o.on_interrupt != "pass") {
      return Failure{"--on-interrupt takes collect or pass, not '" + *o.on_interrupt + "'"};
    }
    // Comes before the check of the settings' values, so a report with a run option gets this
    // message even when the option's value is bad too.
    if (o.report && HasRunOptions(o)) {
      return Failure{
          "--report runs nothing: --kernel-name, --kernel-exclude, --launch-skip, "
          "--launch-count, --compress, --append, --clear-logs, --camodel-log-made-at-start and "
          "--on-interrupt are for a run"};
    }
    return CheckCollectSettings(o);
  }

  const std::vector<std::string>& args_;
  // Index of the argument being read; after the loop, that of the program's name, or the size of
  // the list when there is none.
  size_t next_ = 0;
  // Filled in as arguments are read; members whose option is not given keep the defaults of
  // Options.
  Options options_;
};

}  // namespace

// A parser serves one call only, as its position is not reset.
Result<Options> ParseOptions(const std::vector<std::string>& args) {
  return Parser(args).Parse();
}

std::string UsageText() {
  // One line per collector setting: its option, what it sets, and the variable with its default.
  auto setting = [](const char* option, const char* variable, const char* fallback) {
    // The option text brings its own padding, which sets where the bracket starts, so a changed
    // description needs its spaces adjusted by hand.
    return std::string(option) + "(" + variable + ", " + fallback + ")\n";
  };
  // Variable names and most defaults come from the shared layout constants, so the help follows a
  // change made there.
  const std::string settings =
      setting("  -o, --data-path DIR  data directory for binaries and traces   ",
              layout::kDataPathVariable, layout::kDefaultDataPath) +
      setting("  --camodel-log DIR    directory of the simulator's log files   ",
              layout::kCamodelLogVariable, layout::kDefaultCamodelLogPath) +
      // The collector's level when the variable is unset: no diagnostic lines.
      setting("  --log-level N        collector diagnostics on standard error  ",
              layout::kLogLevelVariable, "0") +
      setting("  --section-order O    auto|launch|stream (see below)            ",
              layout::kSectionOrderVariable, kAutoOrder.data());
  // Raw string literals print as they stand, line breaks and indentation included, and end at the
  // first closing parenthesis followed by a double quote, so the help text must not contain that
  // pair. The settings are joined in between as they are computed at run time; their last line
  // ends with a newline, and the one that opens the second literal gives the blank line after
  // them.
  return R"(Usage: vorkel-collect [OPTIONS] [--] PROGRAM [ARGS...]
       vorkel-collect --report DIR [--camodel-log DIR] [--summary=full] [--json FILE|-]
                      [--summary-file FILE] [--trace-events FILE] [--html FILE]
       vorkel-collect --diff A B [--diff-threshold PCT] [--diff-limit N] [--json FILE|-]

Runs PROGRAM with the simulator trace collector preloaded, passes its exit status through,
and then summarises what was collected: totals, the kernels by name and by stream, and
warnings where the collection looks wrong. The collector keeps a manifest of the run in the
data directory, from which the summary is made.

Collector settings (an option not given leaves the variable as the environment has it):
)" + settings +
         R"(
A simulator that writes each launch's section during the launch call needs --section-order
launch; one that writes a stream's sections when the stream is synchronised, stream. With
auto, the default, the collector tells which from the logs at the first synchronisation of
launches, and keeps launch order until then.

Launcher:
  --no-manifest        the collector keeps no manifest (VORKEL_MANIFEST is not set); the
                       summary is then read from the data directory alone
  --library FILE       the collector library (default: beside vorkel-collect)
  --summary            print the summary when PROGRAM ends (the default), compact
  --summary=full       the same, listing every device binary and kernel directory
  --no-summary         do not print it
  --summary-file FILE  write the summary to FILE instead of standard error
  --json FILE          also write the summary as JSON to FILE ("-": standard output, with
                       --report only)
  --report DIR         summarise the data directory DIR (its manifest's last run) and run
                       nothing; the summary goes to standard output, and --camodel-log adds
                       the check of the simulator logs
  -f, --force          replace outputs that exist (summary file, JSON, trace events, page,
                       the collected output in the data directory), when an earlier run of
                       vorkel-collect made them; without it they are refused
  --help, --version

Real runs:
  -k, --kernel-name NAME
                       collect only the kernels of the whole name NAME; regex:EXPR instead
                       collects those in whose name the RE2 expression EXPR is found
                       (VORKEL_KERNEL_FILTER)
  --kernel-exclude NAME
                       and not those of the name NAME, or with regex:EXPR not those in
                       whose name EXPR is found (VORKEL_KERNEL_EXCLUDE)
  -s, --launch-skip N  of the launches whose names pass, skip the first N (VORKEL_LAUNCH_SKIP)
  -c, --launch-count N and collect the next N (VORKEL_LAUNCH_COUNT)
  --compress zstd[:LEVEL[:THREADS]]
                       write each kernel log file as one zstd frame, <log>.zst
                       (VORKEL_COMPRESS)
  --append             collect into a data directory that already holds collected output,
                       and keep what the simulator logs already hold
  --clear-logs         empty simulator logs that already hold data before PROGRAM starts
  --camodel-log-made-at-start
                       the simulator makes the camodel log directory when it starts: one
                       that does not exist yet is not refused
  --on-interrupt collect|pass
                       collect (the default): the first INT or TERM makes the collector
                       gather what is outstanding and end PROGRAM (as USR1 does), the next
                       ones are passed on; pass: each one is passed on as it came
  --no-progress        no status line on the terminal while PROGRAM runs

Views of a run (with PROGRAM, written when it ends, or with --report):
  --trace-events FILE  the run's launch calls, synchronisations and collections as a
                       trace-event file ({"traceEvents": [...]}) for a trace viewer
  --html FILE          the run as one self-contained page: totals, warnings, the time line,
                       trace bytes per kind of log file, sortable tables of kernels

Comparing two runs:
  --diff A B           compare the data directories A and B: kernels matched by name and
                       launch of that name, device binaries by content, each log file's trace
                       by size and, at the same size, by content (its hash); totals per kernel
                       name; exit status 0 when the same, 1 when different, 2 on trouble
  --diff-threshold PCT leave out size changes of at most PCT percent (default 0)
  --diff-limit N       list at most N kernels of each kind in the text (default 20; the
                       totals per kernel name count them all)

In --data-path, --camodel-log, --summary-file, --json, --trace-events and --html, %p stands
for PROGRAM's process id (vorkel-collect's with --report or --diff), %h for the host name,
%q{VAR} for the value of the environment variable VAR (which must be set) and %% for a "%":
one launcher per process of an MPI or Slurm job, each with a data directory of its own, as
--data-path 'out/rank%q{OMPI_COMM_WORLD_RANK}'.

A data directory that already holds collected output, an output file that exists, a data
directory that another vorkel-collect is collecting into, simulator logs that already hold
data, and a camodel log directory that does not exist or that another run collects from are
refused before PROGRAM starts (see --force, --append, --clear-logs and
--camodel-log-made-at-start): each process of a job needs a log directory of its own, as
--camodel-log 'logs/rank%q{OMPI_COMM_WORLD_RANK}'. One-letter options take their value as
"-o DIR" or "-oDIR".

PROGRAM runs in a process group of its own, which receives the signals sent to
vorkel-collect: INT and TERM as --on-interrupt says, USR1, HUP and QUIT as they came, TSTP
and CONT so that it stops and goes on with vorkel-collect. USR1 makes the collector gather
every launch not yet synchronised and end PROGRAM with status 0. vorkel-collect waits for
every process of that group.
Exit status: PROGRAM's own, kept when a summary cannot be written at its end, or 128+N when
signal N ended it or (INT or TERM) sent to vorkel-collect stopped the run; 125 when
vorkel-collect fails (bad usage, missing library, an output or data directory it cannot write,
found before PROGRAM starts, a run refused), 126 when PROGRAM cannot be run, 127 if not found.
)";
}

}  // namespace vorkel::launcher
