#include "launcher/run_setup.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "contract/data_layout.h"
#include "launcher/guard.h"
#include "launcher/outputs.h"
#include "launcher/program_environment.h"
#include "report/scan.h"
#include "utils/shared_directory.h"

namespace vorkel::launcher {

namespace fs = std::filesystem;

namespace {

// The data directory, made before the program starts: the collector makes it only with the
// first device binary it dumps, and a program that dumps none would collect nothing. The
// shared default is made as the collector makes it (utils::kSharedDirectoryMode). `made`
// receives the directories it made, the deepest last.
std::optional<Failure> MakeDataDirectory(const std::string& data_path, bool shared_default,
                                         std::vector<fs::path>* made) {
  std::error_code error;
  for (fs::path p = fs::path(data_path).lexically_normal(); !p.empty() && !fs::exists(p, error);
       p = p.parent_path()) {
    made->insert(made->begin(), p);
    if (p == p.parent_path()) {
      break;
    }
  }
  if (shared_default) {
    fs::create_directories(fs::path(data_path).parent_path(), error);
    if (!error && mkdir(data_path.c_str(), utils::kSharedDirectoryMode) != 0 && errno != EEXIST) {
      error = std::error_code(errno, std::generic_category());
    }
  } else {
    fs::create_directories(data_path, error);
  }
  if (error || !fs::is_directory(data_path, error)) {
    return Failure{"cannot make the data directory '" + data_path +
                   "': " + (error ? error.message() : "it is not a directory")};
  }
  return std::nullopt;
}

}  // namespace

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
  run.made.clear();
  run.data_lock = -1;
  int log_lock = -1;              // held, like the data directory's, until the launcher ends
  std::vector<fs::path> earlier;  // an earlier run's output, replaced with --force
  for (const auto& step : std::vector<std::function<std::optional<Failure>()>>{
           [&] { return MakeDataDirectory(run.data_path, shared_default, &run.made); },
           [&] { return shared_default ? RefuseUntrustedDefault(run.data_path) : std::nullopt; },
           // The summary files may lie in the data directory: checked once it is made.
           [&] { return CheckOutputs(e, run.data_path, fs::path(run.camodel_log)); },
           [&] { return LockDataDirectory(run.data_path, &run.data_lock); },
           [&] {
             return GuardCamodelLogDirectory(run.camodel_log, run.data_path,
                                             o.camodel_log_made_at_start, &log_lock);
           },
           [&] {
             return o.append ? std::nullopt : RefuseEarlierOutput(run.data_path, o.force, &earlier);
           },
           [&] { return GuardSimulatorLogs(run.camodel_log, o.clear_logs, o.append); },
           // Last, so that a run refused for another reason takes nothing away.
           [&] { return ReplaceEarlierOutput(earlier); }}) {
    if (std::optional<Failure> refused = step()) {
      RemoveWhatWasMade(run);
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

void RemoveWhatWasMade(const Prepared& run) {
  std::error_code ignored;
  // Only the lock's holder takes its file away: the file of a lock another launcher holds
  // would leave that launcher locking a file no other one can find, and a third would run.
  if (!run.made.empty() && run.data_lock >= 0) {
    fs::remove(fs::path(run.data_path) / layout::kLockFileName, ignored);
  }
  for (auto it = run.made.rbegin(); it != run.made.rend(); ++it) {
    fs::remove(*it, ignored);  // only when empty
  }
}

}  // namespace vorkel::launcher
