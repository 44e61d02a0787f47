// Running the program under the collector: finding the library and the program, preparing
// the preload list, and waiting for the program while passing signals on to it.
#ifndef VORKEL_LAUNCHER_PROCESS_H_
#define VORKEL_LAUNCHER_PROCESS_H_

#include <optional>
#include <string>
#include <vector>

#include "launcher/summary.h"

namespace vorkel::collect {

// The file name of the collector library, as the build made it.
extern const char kLibraryName[];

// The library beside the running launcher: in its own directory, then in the library
// directory of its installation prefix. Returns "" when neither holds it; `looked_in` gets
// the places searched.
std::string FindLibrary(std::vector<std::string>* looked_in);

// The preload list for the program: the collector first, then whatever the user preloads.
// A sanitizer's runtime at the head of the user's list keeps its place in front, as that
// runtime refuses to start anywhere but first.
std::string ComposePreload(const std::string& library, const char* existing);

// Resolves `program` as the shell would: a name with a "/" as it is, any other through
// PATH. On failure returns "" and sets `error` and `status` (126 or 127, the shell's).
std::string ResolveProgram(const std::string& program, std::string* error, int* status);

// Runs the program (`path`, with `argv` as its arguments) and waits for it to end.
// SIGINT, SIGTERM and SIGUSR1 sent to the launcher meanwhile are passed on to the program,
// save those that a terminal sent to its whole foreground process group, the program included.
// When the program could not be started, returns nullopt and sets `error` and `status`.
std::optional<ProgramOutcome> RunProgram(const std::string& path,
                                         const std::vector<std::string>& argv, std::string* error,
                                         int* status);

}  // namespace vorkel::collect

#endif  // VORKEL_LAUNCHER_PROCESS_H_
