#include "launcher/run_setup.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "launcher/guard.h"
#include "launcher/outputs.h"
#include "launcher/program_environment.h"
#include "launcher/scan.h"
#include "utils/data_layout.h"

namespace vorkel::launcher {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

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

std::optional<Failure> PrepareRun(const Options& o, const ExpansionFacts& facts, pid_t pid,
                                  Prepared& run) {
  const Result<Options> expanded = Expanded(o, facts, pid);
  if (!expanded) {
    return expanded.failure();
  }
  run.expanded = *expanded;
  const Options& e = run.expanded;
  // As the collector will read them from the environment the program gets.
  const char* data_path_setting = std::getenv(layout::kDataPathVariable);
  const bool shared_default =
      !e.data_path && (data_path_setting == nullptr || *data_path_setting == '\0');
  run.data_path = e.data_path ? *AbsoluteOption(e.data_path)
                              : layout::PathSetting(data_path_setting, layout::kDefaultDataPath);
  run.camodel_log = e.camodel_log
                        ? *AbsoluteOption(e.camodel_log)
                        : layout::PathSettingFromEnvironment(layout::kCamodelLogVariable,
                                                             layout::kDefaultCamodelLogPath);
  std::vector<fs::path> made;
  for (const auto& step : std::vector<std::function<std::optional<Failure>()>>{
           [&] { return MakeDataDirectory(run.data_path, &made); },
           [&] { return shared_default ? RefuseUntrustedDefault(run.data_path) : std::nullopt; },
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

}  // namespace vorkel::launcher
