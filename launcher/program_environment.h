// The program's environment: the collector library at the head of its preload list, and the
// collector's variables as the options set them.
#ifndef VORKEL_LAUNCHER_PROGRAM_ENVIRONMENT_H_
#define VORKEL_LAUNCHER_PROGRAM_ENVIRONMENT_H_

#include <optional>
#include <string>

#include "launcher/options.h"
#include "report/result.h"

namespace vorkel::launcher {

// The collector library to preload: the one given, else the one beside the launcher.
Result<std::string> CollectorLibrary(const Options& options);

// A directory option as the program gets it: absolute, so that a program that changes its
// working directory still collects where the user asked, and the summary reads it there.
std::optional<std::string> AbsoluteOption(const std::optional<std::string>& option);

// The program's environment: the collector at the head of the preload list, its audit module
// (when it lies beside the library) at the head of the audit list, and the collector's
// variables that the options set, but for the directories, which may depend on
// the program's process id (SetPathVariables).
void PrepareEnvironment(const Options& options, const std::string& library);

// The program's directories, as it gets them: the options' placeholders expanded for its
// process id, then made absolute. In the child, before it becomes the program.
bool SetPathVariables(const Options& expanded);

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_PROGRAM_ENVIRONMENT_H_
