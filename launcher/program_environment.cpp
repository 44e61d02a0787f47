#include "launcher/program_environment.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "contract/data_layout.h"
#include "launcher/collect_settings.h"
#include "launcher/locate.h"

namespace vorkel::launcher {

namespace fs = std::filesystem;

Result<std::string> CollectorLibrary(const Options& o) {
  std::string library;
  if (o.library) {
    std::error_code error;
    // A bare file name in LD_PRELOAD would be searched for in the loader's library directories,
    // not the working directory. If absolute() fails it gives an empty path, which the file test
    // below turns down.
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

// Without a value the result is nullopt, which SetPathVariables skips. When the path cannot be
// made absolute, the value comes back as given.
std::optional<std::string> AbsoluteOption(const std::optional<std::string>& option) {
  if (!option) {
    return std::nullopt;
  }
  std::error_code error;
  const fs::path absolute = fs::absolute(*option, error);
  // Not normalised: "link/.." is where the link leads, not the working directory.
  return error ? *option : absolute.string();
}

bool SetPathVariables(const Options& expanded) {
  const Setting settings[] = {
      {layout::kDataPathVariable, AbsoluteOption(expanded.data_path)},
      {layout::kCamodelLogVariable, AbsoluteOption(expanded.camodel_log)},
  };
  for (const Setting& setting : settings) {
    // The 1 replaces an inherited value. Stopping at the first failure may leave the earlier
    // variable set.
    if (setting.value && setenv(setting.variable, setting.value->c_str(), 1) != 0) {
      return false;
    }
  }
  return true;
}

void PrepareEnvironment(const Options& o, const std::string& library) {
  const char* const user_preload = std::getenv("LD_PRELOAD");
  // A program that opens the runtime with dlopen reaches the collector through the audit
  // module. A library given without one beside it collects linked programs all the same.
  const std::string audit = AuditModuleBeside(library);
  if (!audit.empty()) {
    if (const std::optional<std::string> audits =
            ComposeAudit(audit, std::getenv("LD_AUDIT"), user_preload)) {
      setenv("LD_AUDIT", audits->c_str(), 1);
    }
  }
  const std::string preload = ComposePreload(library, user_preload);
  setenv("LD_PRELOAD", preload.c_str(), 1);
  // Unless told otherwise, the collector finds the simulator's order itself: a guess that
  // does not match the simulator hands sections to the wrong launches.
  std::optional<std::string> section_order = o.section_order;
  if (!section_order && std::getenv(layout::kSectionOrderVariable) == nullptr) {
    section_order = layout::kAutoSectionOrder;
  }
  std::vector<Setting> settings = {
      {layout::kLogLevelVariable, o.log_level},
      {layout::kSectionOrderVariable, section_order},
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

}  // namespace vorkel::launcher
