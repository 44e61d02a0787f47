// The launcher's options for what the collector collects and how it stores it: the kernel
// selection (VORKEL_KERNEL_FILTER, VORKEL_KERNEL_EXCLUDE, VORKEL_LAUNCH_SKIP,
// VORKEL_LAUNCH_COUNT) and compression (VORKEL_COMPRESS).
//
// The collector, given a setting it cannot use, warns and collects everything uncompressed, so
// that a mistyped setting never loses a run's traces. The launcher can do better, and refuses
// such a setting before the program starts, when nothing has been spent on it yet.
#ifndef VORKEL_LAUNCHER_COLLECT_SETTINGS_H_
#define VORKEL_LAUNCHER_COLLECT_SETTINGS_H_

#include <optional>
#include <string>
#include <vector>

#include "launcher/options.h"
#include "report/result.h"

namespace vorkel::launcher {

// What is wrong with the options' selection and compression, if anything.
std::optional<Failure> CheckCollectSettings(const Options& o);

// True when any of these options is given.
bool HasCollectSettings(const Options& o);

struct Setting {
  const char* variable;
  std::optional<std::string> value;  // not given: the variable stays as the user has it
};

// The collector's variables that these options set.
std::vector<Setting> CollectSettings(const Options& o);

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_COLLECT_SETTINGS_H_
