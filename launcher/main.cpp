// vorkel-collect: runs a program with the simulator trace collector preloaded and tells the
// user, when it ends, what was collected and whether the traces line up with the launches.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/expand.h"
#include "launcher/locate.h"
#include "launcher/options.h"
#include "launcher/outputs.h"
#include "launcher/process.h"
#include "launcher/program_environment.h"
#include "launcher/run_setup.h"
#include "report/diff.h"
#include "report/result.h"
#include "report/summary.h"

namespace vorkel::launcher {

namespace {

namespace fs = std::filesystem;

int Fail(const Failure& failure) {
  PrintError(failure.message);
  return failure.status;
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
    PrintError("no data directory at '" + *o.report + "'");
    return kLauncherFailure;
  }
  std::optional<fs::path> camodel;
  if (o.camodel_log) {
    camodel = *o.camodel_log;
  }
  if (const std::optional<Failure> unwritable = CheckOutputs(o, *o.report, camodel)) {
    return Fail(*unwritable);
  }
  const Summary summary = Summarise(*o.report, camodel, nullptr);
  // A manifest of a format this launcher does not read is input it cannot read at all.
  if (summary.manifest_refused) {
    PrintError(*summary.manifest_refused);
    return kLauncherFailure;
  }
  return WriteReports(o, summary, stdout) ? 0 : kLauncherFailure;
}

// The summary of the run, against what was there before it. Whatever befalls the summary,
// the program's status is passed on, so nothing it throws goes further.
void ReportRun(const Options& o, const fs::path& data_path, const fs::path& camodel_log,
               const Snapshot& before, const ProgramOutcome& outcome) {
  try {
    const Summary summary = Summarise(data_path, camodel_log, &before, &outcome, o.manifest);
    WriteReports(o, summary, stderr);
  } catch (const std::exception& e) {
    PrintError(std::string("cannot summarise the collection: ") + e.what());
  }
}

// Two data directories compared, as diff compares files: the text on standard output (unless
// the JSON goes there), and the status says whether they differ.
int CompareOnly(const Options& given) {
  // No program: %p is the launcher's own process id, as in a report.
  const Result<Options> expanded = Expanded(given, Facts(getpid()), getpid());
  if (!expanded) {
    return Fail(expanded.failure());
  }
  const Options& o = *expanded;
  // A JSON that would overwrite a file of either run is trouble; one that exists otherwise is
  // refused as a run refuses it, with the launcher's status.
  for (const std::string& run : {o.diff->first, o.diff->second}) {
    if (const std::optional<Failure> refused = CheckOutputs(o, run, std::nullopt, false)) {
      PrintError(refused->message);
      return kDiffTrouble;
    }
  }
  if (const std::optional<Failure> existing = RefuseExistingOutputs(o)) {
    return Fail(*existing);
  }
  // Whatever goes wrong in reading the two runs is trouble, not a difference.
  try {
    const Result<Comparison> comparison =
        CompareRuns(o.diff->first, o.diff->second, o.threshold_pct);
    if (!comparison) {
      return Fail(comparison.failure());
    }
    bool ok = true;
    if (WritesText(o)) {
      ok = WriteOutput("", FormatComparisonText(*comparison, o.diff_lines), stdout);
    }
    if (o.json) {
      ok = WriteOutput(*o.json, FormatComparisonJson(*comparison), stdout) && ok;
    }
    if (!ok) {
      return kDiffTrouble;
    }
    return comparison->Different() ? kDifferentRuns : kSameRuns;
  } catch (const std::exception& e) {
    PrintError(std::string("cannot compare the runs: ") + e.what());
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
  if (const Result<Options> tried = Expanded(o, facts, getpid()); !tried) {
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
    // The program never ran: as a refused run, it leaves behind nothing the launcher made.
    RemoveWhatWasMade(run);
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
    vorkel::launcher::PrintError(e.what());
    return vorkel::launcher::kLauncherFailure;
  }
}
