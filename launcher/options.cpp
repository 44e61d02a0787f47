#include "launcher/options.h"

#include <cstdlib>
#include <utility>

namespace vorkel::collect {

namespace {

// A decimal integer with an optional sign, as the collector's level setting is read.
bool IsInteger(const std::string& text) {
  size_t start = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
  return start < text.size() && text.find_first_not_of("0123456789", start) == std::string::npos;
}

struct ValueOption {
  const char* name;
  std::optional<std::string> Options::*field;
};

const ValueOption kValueOptions[] = {
    {"--data-path", &Options::data_path},
    {"--camodel-log", &Options::camodel_log},
    {"--log-level", &Options::log_level},
    {"--library", &Options::library},
    {"--summary-file", &Options::summary_file},
    {"--json", &Options::json},
    {"--report", &Options::report},
};

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  Options& o = result.options;
  size_t i = 0;
  auto fail = [&](std::string message) {
    result.error = std::move(message);
    return result;
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // the program
    }
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (arg == "--version") {
      o.version = true;
      continue;
    }
    if (arg == "--summary") {
      o.summary = true;
      continue;
    }
    if (arg == "--no-summary") {
      o.summary = false;
      continue;
    }
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const ValueOption* option = nullptr;
    for (const ValueOption& candidate : kValueOptions) {
      if (name == candidate.name) {
        option = &candidate;
      }
    }
    if (option == nullptr) {
      return fail("unknown option '" + arg + "'");
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fail(name + " needs a value");
    }
    // An empty directory or file name would silently mean the default or nothing at all.
    if (value.empty()) {
      return fail(name + " needs a non-empty value");
    }
    o.*(option->field) = value;
  }
  o.program.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  if (o.help || o.version) {
    return result;
  }
  if (o.log_level && !IsInteger(*o.log_level)) {
    return fail("--log-level needs a whole number, not '" + *o.log_level + "'");
  }
  if (o.report) {
    if (!o.program.empty()) {
      return fail("--report summarises a data directory and runs no program");
    }
    if (o.data_path || o.log_level || o.library) {
      return fail("--report takes no --data-path, --log-level or --library");
    }
  } else if (o.program.empty()) {
    return fail("no program given");
  }
  return result;
}

std::string UsageText() {
  return R"(Usage: vorkel-collect [OPTIONS] [--] PROGRAM [ARGS...]
       vorkel-collect --report DIR [--camodel-log DIR] [--json FILE] [--summary-file FILE]

Runs PROGRAM with the simulator trace collector preloaded, passes its exit status through,
and then summarises what was collected: the device binaries dumped, the kernels in launch
order with their log files, and warnings where the collection looks wrong.

Collector settings (an option not given leaves the variable as the environment has it):
  --data-path DIR      data directory for binaries and traces   (VORKEL_DATA_PATH, /tmp/vorkel)
  --camodel-log DIR    directory of the simulator's log files   (VORKEL_CAMODEL_LOG, .)
  --log-level N        collector diagnostics on standard error  (VORKEL_LOG_LEVEL, 0)

Launcher:
  --library FILE       the collector library (default: beside vorkel-collect)
  --summary            print the summary when PROGRAM ends (the default)
  --no-summary         do not print it
  --summary-file FILE  write the summary to FILE instead of standard error
  --json FILE          also write the summary as JSON to FILE ("-": standard output)
  --report DIR         summarise the data directory DIR and run nothing; the summary goes to
                       standard output, and --camodel-log adds the check of the simulator logs
  --help, --version

Signals INT, TERM and USR1 sent to vorkel-collect are passed on to PROGRAM; USR1 makes the
collector gather every launch not yet synchronised and end PROGRAM with status 0.
Exit status: PROGRAM's own, or 128+N when signal N ended it; 125 when vorkel-collect itself
fails (bad usage, missing library), 126 when PROGRAM cannot be run, 127 when it is not found.
)";
}

}  // namespace vorkel::collect
