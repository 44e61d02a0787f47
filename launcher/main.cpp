// vorkel-collect: runs a program with the simulator trace collector preloaded and tells the
// user, when it ends, what was collected and whether the traces line up with the launches.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/collect_settings.h"
#include "launcher/diff.h"
#include "launcher/expand.h"
#include "launcher/format.h"
#include "launcher/guard.h"
#include "launcher/html_report.h"
#include "launcher/json_summary.h"
#include "launcher/locate.h"
#include "launcher/options.h"
#include "launcher/process.h"
#include "launcher/progress.h"
#include "launcher/result.h"
#include "launcher/scan.h"
#include "launcher/summary.h"
#include "launcher/trace_events.h"
#include "utils/data_layout.h"

namespace vorkel::launcher {

namespace {

namespace fs = std::filesystem;

void Error(const std::string& message) {
  std::fprintf(stderr, "vorkel-collect: %s\n", message.c_str());
}

int Fail(const Failure& failure) {
  Error(failure.message);
  return failure.status;
}

// Checked before the program runs, so that a long simulation does not end in a summary that
// cannot be written: the file when it is there, else the directory it would be made in.
std::optional<Failure> CannotWrite(const std::string& file) {
  if (file == "-") {
    return std::nullopt;
  }
  std::error_code error;
  const fs::path path(file);
  if (fs::is_directory(path, error)) {
    return Failure{"cannot write to '" + file + "': it is a directory"};
  }
  if (fs::exists(path, error)) {
    if (access(path.c_str(), W_OK) != 0) {
      return Failure{"cannot write to '" + file + "': " + std::strerror(errno)};
    }
    return std::nullopt;
  }
  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (!fs::is_directory(directory, error)) {
    return Failure{"cannot write to '" + file + "': there is no directory '" + directory.string() +
                   "'"};
  }
  if (access(directory.c_str(), W_OK | X_OK) != 0) {
    return Failure{"cannot write to '" + file + "': " + std::strerror(errno)};
  }
  return std::nullopt;
}

bool Write(const std::string& file, const std::string& text, std::FILE* standard) {
  if (file.empty() || file == "-") {
    const bool ok = std::fwrite(text.data(), 1, text.size(), standard) == text.size();
    return std::fflush(standard) == 0 && ok;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    Error("cannot write '" + file + "'");
    return false;
  }
  return true;
}

// Writes the summaries the options ask for; false when one could not be written.
bool Report(const Options& o, const Summary& summary, std::FILE* text_stream) {
  bool ok = true;
  if (o.summary) {
    ok =
        Write(o.summary_file.value_or(""), FormatText(summary, o.summary_style), text_stream) && ok;
  }
  if (o.json) {
    ok = Write(*o.json, FormatJson(summary), stdout) && ok;
  }
  if (o.trace_events) {
    if (!summary.run) {
      Error("no manifest of the run in '" + summary.data_path.string() +
            "': the trace-event file holds no events");
    }
    ok = Write(*o.trace_events, FormatTraceEvents(summary), stdout) && ok;
  }
  if (o.html) {
    ok = Write(*o.html, FormatHtml(summary), stdout) && ok;
  }
  return ok;
}

// Whether the run is read back at its end: for the summary or one of the views of it.
bool ReadsTheRunBack(const Options& o) {
  return o.summary || o.json || o.trace_events || o.html;
}

// Every file a summary is to be written to, checked before the program runs.
std::optional<Failure> CheckOutputs(const Options& o) {
  std::vector<std::pair<const char*, std::string>> outputs;  // option, file
  if (o.summary && o.summary_file) {
    outputs.push_back({"--summary-file", *o.summary_file});
  }
  if (o.json) {
    outputs.push_back({"--json", *o.json});
  }
  if (o.trace_events) {
    outputs.push_back({"--trace-events", *o.trace_events});
  }
  if (o.html) {
    outputs.push_back({"--html", *o.html});
  }
  for (const auto& [option, file] : outputs) {
    if (std::optional<Failure> unwritable = CannotWrite(file)) {
      return unwritable;
    }
  }
  // A later one would overwrite an earlier one.
  std::error_code error;
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      if (outputs[i].second != "-" && fs::weakly_canonical(outputs[i].second, error) ==
                                          fs::weakly_canonical(outputs[j].second, error)) {
        return Failure{std::string(outputs[i].first) + " and " + outputs[j].first +
                       " name the same file '" + outputs[i].second + "'"};
      }
    }
  }
  return std::nullopt;
}

// The options whose values may hold placeholders (launcher/expand.h), as this run takes them.
struct ExpandedPaths {
  std::optional<std::string> data_path;
  std::optional<std::string> camodel_log;
  std::optional<std::string> summary_file;
  std::optional<std::string> json;
  std::optional<std::string> trace_events;
  std::optional<std::string> html;
};

Result<ExpandedPaths> ExpandPaths(const Options& o, const ExpansionFacts& facts) {
  ExpandedPaths paths;
  const struct {
    const char* option;
    const std::optional<std::string>& value;
    std::optional<std::string>& expanded;
  } fields[] = {{"--data-path", o.data_path, paths.data_path},
                {"--camodel-log", o.camodel_log, paths.camodel_log},
                {"--summary-file", o.summary_file, paths.summary_file},
                {"--json", o.json, paths.json},
                {"--trace-events", o.trace_events, paths.trace_events},
                {"--html", o.html, paths.html}};
  for (const auto& field : fields) {
    if (!field.value) {
      continue;
    }
    const Result<std::string> expanded = Expand(*field.value, facts);
    if (!expanded) {
      return Failure{std::string(field.option) + " '" + *field.value +
                     "': " + expanded.failure().message};
    }
    field.expanded = *expanded;
  }
  return paths;
}

// The options with their placeholders replaced for the program of process id `pid`.
Result<Options> Expanded(const Options& o, ExpansionFacts facts, pid_t pid) {
  facts.pid = pid;
  const Result<ExpandedPaths> paths = ExpandPaths(o, facts);
  if (!paths) {
    return paths.failure();
  }
  Options expanded = o;
  expanded.data_path = paths->data_path;
  expanded.camodel_log = paths->camodel_log;
  expanded.summary_file = paths->summary_file;
  expanded.json = paths->json;
  expanded.trace_events = paths->trace_events;
  expanded.html = paths->html;
  return expanded;
}

int ReportOnly(const Options& given) {
  // No program: %p is the launcher's own process id.
  const Result<Options> expanded = Expanded(given, Facts(getpid()), getpid());
  if (!expanded) {
    return Fail(expanded.failure());
  }
  const Options& o = *expanded;
  std::error_code error;
  if (!fs::is_directory(*o.report, error)) {
    Error("no data directory at '" + *o.report + "'");
    return kLauncherFailure;
  }
  if (const std::optional<Failure> unwritable = CheckOutputs(o)) {
    return Fail(*unwritable);
  }
  std::optional<fs::path> camodel;
  if (o.camodel_log) {
    camodel = *o.camodel_log;
  }
  const Summary summary = Summarise(*o.report, camodel, nullptr);
  return Report(o, summary, stdout) ? 0 : kLauncherFailure;
}

// The collector library to preload: the one given, else the one beside the launcher.
Result<std::string> CollectorLibrary(const Options& o) {
  std::string library;
  if (o.library) {
    std::error_code error;
    library = fs::absolute(*o.library, error).string();
    if (!fs::is_regular_file(library, error)) {
      return Failure{"no collector library at '" + *o.library + "'"};
    }
  } else {
    const Result<std::string> found = FindLibrary();
    if (!found) {
      return Failure{found.failure().message + "; give it with --library"};
    }
    library = *found;
  }
  // The dynamic loader splits its preload list at colons and spaces.
  if (library.find_first_of(": ") != std::string::npos) {
    return Failure{"the library path '" + library +
                   "' holds a colon or a space, which LD_PRELOAD cannot carry"};
  }
  return library;
}

// A directory option as the program gets it: absolute, so that a program that changes its
// working directory still collects where the user asked, and the summary reads it there.
std::optional<std::string> AbsoluteOption(const std::optional<std::string>& option) {
  if (!option) {
    return std::nullopt;
  }
  std::error_code error;
  const fs::path absolute = fs::absolute(*option, error);
  // Not normalised: "link/.." is where the link leads, not the working directory.
  return error ? *option : absolute.string();
}

// The data directory, made before the program starts: the collector makes it only with the
// first device binary it dumps, and a program that dumps none would collect nothing.
// `made` receives the directories it made, the deepest last.
std::optional<Failure> MakeDataDirectory(const std::string& data_path,
                                         std::vector<fs::path>* made) {
  std::error_code error;
  for (fs::path p = fs::path(data_path).lexically_normal(); !p.empty() && !fs::exists(p, error);
       p = p.parent_path()) {
    made->insert(made->begin(), p);
    if (p == p.parent_path()) {
      break;
    }
  }
  fs::create_directories(data_path, error);
  if (error || !fs::is_directory(data_path, error)) {
    return Failure{"cannot make the data directory '" + data_path +
                   "': " + (error ? error.message() : "it is not a directory")};
  }
  return std::nullopt;
}

// The program's directories, as it gets them: the options' placeholders expanded for its
// process id, then made absolute. In the child, before it becomes the program.
bool SetPathVariables(const Options& expanded) {
  const Setting settings[] = {
      {layout::kDataPathVariable, AbsoluteOption(expanded.data_path)},
      {layout::kCamodelLogVariable, AbsoluteOption(expanded.camodel_log)},
  };
  for (const Setting& setting : settings) {
    if (setting.value && setenv(setting.variable, setting.value->c_str(), 1) != 0) {
      return false;
    }
  }
  return true;
}

// The program's environment: the collector at the head of the preload list, and the
// collector's variables that the options set, but for the directories, which may depend on
// the program's process id (SetPathVariables).
void PrepareEnvironment(const Options& o, const std::string& library) {
  const std::string preload = ComposePreload(library, std::getenv("LD_PRELOAD"));
  setenv("LD_PRELOAD", preload.c_str(), 1);
  std::vector<Setting> settings = {
      {layout::kLogLevelVariable, o.log_level},
      {layout::kSectionOrderVariable, o.section_order},
  };
  for (const Setting& setting : CollectSettings(o)) {
    settings.push_back(setting);
  }
  for (const Setting& setting : settings) {
    if (setting.value) {
      setenv(setting.variable, setting.value->c_str(), 1);
    }
  }
  // The summary is made from the manifest; without one it reads the data directory alone.
  if (o.manifest) {
    setenv(layout::kManifestVariable, "1", 1);
  } else {
    unsetenv(layout::kManifestVariable);
  }
}

// The summary of the run, against what was there before it. Whatever befalls the summary,
// the program's status is passed on, so nothing it throws goes further.
void ReportRun(const Options& o, const fs::path& data_path, const fs::path& camodel_log,
               const Snapshot& before, const ProgramOutcome& outcome) {
  try {
    const Summary summary = Summarise(data_path, camodel_log, &before, &outcome);
    Report(o, summary, stderr);
  } catch (const std::exception& e) {
    Error(std::string("cannot summarise the collection: ") + e.what());
  }
}

// What the launcher learns of the run before the program starts: where it collects, and
// what was there before.
struct Prepared {
  Options expanded;  // the options for the program's process id
  std::string data_path;
  std::string camodel_log;
  Snapshot before;
  std::optional<Progress> progress;
};

// Everything that must hold before the program runs, in the launcher, for the program of
// process id `pid`: the outputs writable, the data directory made and locked and free of
// earlier output, the simulator logs empty.
std::optional<Failure> PrepareRun(const Options& o, const ExpansionFacts& facts, pid_t pid,
                                  Prepared& run) {
  const Result<Options> expanded = Expanded(o, facts, pid);
  if (!expanded) {
    return expanded.failure();
  }
  run.expanded = *expanded;
  const Options& e = run.expanded;
  // As the collector will read them from the environment the program gets.
  run.data_path = e.data_path ? *AbsoluteOption(e.data_path)
                              : layout::PathSettingFromEnvironment(layout::kDataPathVariable,
                                                                   layout::kDefaultDataPath);
  run.camodel_log = e.camodel_log
                        ? *AbsoluteOption(e.camodel_log)
                        : layout::PathSettingFromEnvironment(layout::kCamodelLogVariable,
                                                             layout::kDefaultCamodelLogPath);
  std::vector<fs::path> made;
  for (const auto& step : std::vector<std::function<std::optional<Failure>()>>{
           [&] { return MakeDataDirectory(run.data_path, &made); },
           // The summary files may lie in the data directory: checked once it is made.
           [&] { return CheckOutputs(e); }, [&] { return LockDataDirectory(run.data_path); },
           [&] { return o.append ? std::nullopt : RefuseEarlierOutput(run.data_path); },
           [&] { return GuardSimulatorLogs(run.camodel_log, o.clear_logs, o.append); }}) {
    if (std::optional<Failure> refused = step()) {
      // A run refused leaves nothing behind that it made: the directories it made hold at
      // most its lock.
      std::error_code ignored;
      if (!made.empty()) {
        fs::remove(fs::path(run.data_path) / kLockFileName, ignored);
      }
      for (auto it = made.rbegin(); it != made.rend(); ++it) {
        fs::remove(*it, ignored);  // only when empty
      }
      return refused;
    }
  }
  if (ReadsTheRunBack(o)) {
    run.before = TakeSnapshot(run.data_path, run.camodel_log);
  } else {
    run.before.manifest = Stamp(fs::path(run.data_path) / layout::kManifestFileName);
  }
  std::optional<fs::path> manifest;
  if (o.manifest) {
    manifest = fs::path(run.data_path) / layout::kManifestFileName;
  }
  run.progress.emplace(o.progress, manifest, run.before.manifest);
  return std::nullopt;
}

// Two data directories compared, as diff compares files: the text on standard output (unless
// the JSON goes there), and the status says whether they differ.
int CompareOnly(const Options& o) {
  if (o.json) {
    if (const std::optional<Failure> unwritable = CannotWrite(*o.json)) {
      Error(unwritable->message);
      return kDiffTrouble;
    }
  }
  // Whatever goes wrong in reading the two runs is trouble, not a difference.
  try {
    const Result<Comparison> comparison =
        CompareRuns(o.diff->first, o.diff->second, o.threshold_pct);
    if (!comparison) {
      return Fail(comparison.failure());
    }
    bool ok = true;
    if (o.summary && o.json != "-") {
      ok = Write("", FormatComparisonText(*comparison), stdout);
    }
    if (o.json) {
      ok = Write(*o.json, FormatComparisonJson(*comparison), stdout) && ok;
    }
    if (!ok) {
      return kDiffTrouble;
    }
    return comparison->Different() ? kDifferentRuns : kSameRuns;
  } catch (const std::exception& e) {
    Error(std::string("cannot compare the runs: ") + e.what());
    return kDiffTrouble;
  }
}

int Launch(const Options& o) {
  const Result<std::string> library = CollectorLibrary(o);
  if (!library) {
    return Fail(library.failure());
  }
  const Result<std::string> path = ResolveProgram(o.program.front());
  if (!path) {
    return Fail(path.failure());
  }
  // The environment as the user gave it, for %q{VAR}; the placeholders are tried now, so that
  // a mistake in them is told before anything is made or started.
  const ExpansionFacts facts = Facts(getpid());
  if (const Result<ExpandedPaths> tried = ExpandPaths(o, facts); !tried) {
    return Fail(tried.failure());
  }
  PrepareEnvironment(o, *library);

  Prepared run;
  RunHooks hooks;
  hooks.pass_interrupts = o.PassInterrupts();
  hooks.prepare = [&] {
    const Result<Options> expanded = Expanded(o, facts, getpid());
    return expanded && SetPathVariables(*expanded);
  };
  hooks.before_start = [&](pid_t pid) { return PrepareRun(o, facts, pid, run); };
  hooks.tick = [&] { run.progress->Update(); };
  const Result<ProgramOutcome> outcome = RunProgram(*path, o.program, hooks);
  if (run.progress) {
    run.progress->Clear();
  }
  if (!outcome) {
    return Fail(outcome.failure());
  }
  if (ReadsTheRunBack(o)) {
    ReportRun(run.expanded, run.data_path, run.camodel_log, run.before, *outcome);
  }
  return outcome->Status();
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  const Result<Options> parsed = ParseOptions(args);
  if (!parsed) {
    return Fail({parsed.failure().message + " (see vorkel-collect --help)"});
  }
  const Options& o = *parsed;
  if (o.help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (o.version) {
    std::printf("vorkel-collect %s\n", VORKEL_VERSION);
    return 0;
  }
  if (o.diff) {
    return CompareOnly(o);
  }
  return o.report ? ReportOnly(o) : Launch(o);
}

}  // namespace vorkel::launcher

int main(int argc, char** argv) {
  try {
    return vorkel::launcher::Main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorkel-collect: %s\n", e.what());
    return vorkel::launcher::kLauncherFailure;
  }
}
