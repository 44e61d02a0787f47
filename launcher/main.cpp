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
#include <string>
#include <vector>

#include "launcher/options.h"
#include "launcher/process.h"
#include "launcher/summary.h"
#include "utils/data_layout.h"

namespace vorkel::collect {

namespace {

namespace fs = std::filesystem;

// The launcher's own failures, apart from the program's statuses (as other launchers do).
constexpr int kLauncherFailure = 125;

void Error(const std::string& message) {
  std::fprintf(stderr, "vorkel-collect: %s\n", message.c_str());
}

// The setting the collector will use: the option, else the variable as the collector reads it.
std::string Setting(const std::optional<std::string>& option, const char* variable,
                    const char* fallback) {
  return option ? *option : layout::PathSettingFromEnvironment(variable, fallback);
}

// Checked before the program runs, so that a long simulation does not end in a summary that
// cannot be written.
std::string CannotWrite(const std::string& file) {
  if (file == "-") {
    return "";
  }
  std::error_code error;
  const fs::path path(file);
  if (fs::is_directory(path, error)) {
    return "cannot write to '" + file + "': it is a directory";
  }
  const bool exists = fs::exists(path, error);
  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (access(exists ? path.c_str() : directory.c_str(), exists ? W_OK : W_OK | X_OK) != 0) {
    return "cannot write to '" + file + "': " + std::strerror(errno);
  }
  return "";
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
    ok = Write(o.summary_file.value_or(""), FormatText(summary), text_stream) && ok;
  }
  if (o.json) {
    ok = Write(*o.json, FormatJson(summary), stdout) && ok;
  }
  return ok;
}

int ReportOnly(const Options& o) {
  std::error_code error;
  if (!fs::is_directory(*o.report, error)) {
    Error("no data directory at '" + *o.report + "'");
    return kLauncherFailure;
  }
  std::optional<fs::path> camodel;
  if (o.camodel_log) {
    camodel = *o.camodel_log;
  }
  const Summary summary = Summarise(*o.report, camodel, nullptr);
  return Report(o, summary, stdout) ? 0 : kLauncherFailure;
}

int Launch(const Options& o) {
  std::string library;
  if (o.library) {
    std::error_code error;
    library = fs::absolute(*o.library, error).string();
    if (!fs::is_regular_file(library, error)) {
      Error("no collector library at '" + *o.library + "'");
      return kLauncherFailure;
    }
  } else {
    std::vector<std::string> looked_in;
    library = FindLibrary(&looked_in);
    if (library.empty()) {
      std::string places;
      for (const std::string& p : looked_in) {
        places += (places.empty() ? "" : ", ") + p;
      }
      Error(std::string("cannot find ") + kLibraryName + " beside vorkel-collect (looked in " +
            places + "); give it with --library");
      return kLauncherFailure;
    }
  }
  // The dynamic loader splits its preload list at colons and spaces.
  if (library.find_first_of(": ") != std::string::npos) {
    Error("the library path '" + library +
          "' holds a colon or a space, which LD_PRELOAD cannot "
          "carry");
    return kLauncherFailure;
  }
  std::vector<std::string> outputs;
  if (o.summary && o.summary_file) {
    outputs.push_back(*o.summary_file);
  }
  if (o.json) {
    outputs.push_back(*o.json);
  }
  for (const std::string& file : outputs) {
    if (const std::string why = CannotWrite(file); !why.empty()) {
      Error(why);
      return kLauncherFailure;
    }
  }
  std::string why;
  int status = 0;
  const std::string path = ResolveProgram(o.program.front(), &why, &status);
  if (path.empty()) {
    Error(why);
    return status;
  }

  const std::string preload = ComposePreload(library, std::getenv("LD_PRELOAD"));
  setenv("LD_PRELOAD", preload.c_str(), 1);
  if (o.data_path) {
    setenv(layout::kDataPathVariable, o.data_path->c_str(), 1);
  }
  if (o.camodel_log) {
    setenv(layout::kCamodelLogVariable, o.camodel_log->c_str(), 1);
  }
  if (o.log_level) {
    setenv(layout::kLogLevelVariable, o.log_level->c_str(), 1);
  }
  const std::string data_path =
      Setting(o.data_path, layout::kDataPathVariable, layout::kDefaultDataPath);
  const std::string camodel_log =
      Setting(o.camodel_log, layout::kCamodelLogVariable, layout::kDefaultCamodelLogPath);
  const bool summarise = o.summary || o.json;
  Snapshot before;
  if (summarise) {
    before = TakeSnapshot(data_path, camodel_log);
  }

  const std::optional<ProgramOutcome> outcome = RunProgram(path, o.program, &why, &status);
  if (!outcome) {
    Error(why);
    return status;
  }
  if (summarise) {
    // Whatever befalls the summary, the program's status is passed on.
    try {
      Summary summary = Summarise(data_path, fs::path(camodel_log), &before);
      summary.program = *outcome;
      Report(o, summary, stderr);
    } catch (const std::exception& e) {
      Error(std::string("cannot summarise the collection: ") + e.what());
    }
  }
  return outcome->Status();
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  const ParseResult parsed = ParseOptions(args);
  if (!parsed.error.empty()) {
    Error(parsed.error + " (see vorkel-collect --help)");
    return kLauncherFailure;
  }
  const Options& o = parsed.options;
  if (o.help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (o.version) {
    std::printf("vorkel-collect %s\n", VORKEL_VERSION);
    return 0;
  }
  return o.report ? ReportOnly(o) : Launch(o);
}

}  // namespace vorkel::collect

int main(int argc, char** argv) {
  try {
    return vorkel::collect::Main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorkel-collect: %s\n", e.what());
    return 125;
  }
}
