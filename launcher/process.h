// Running the program under the collector: finding the library and the program, preparing
// the preload list, and waiting for the program while passing signals on to it.
#ifndef VORKEL_LAUNCHER_PROCESS_H_
#define VORKEL_LAUNCHER_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "launcher/result.h"

namespace vorkel::launcher {

// The file name of the collector library, as the build made it.
extern const char kLibraryName[];

// How the program under the launcher ended.
struct ProgramOutcome {
  std::vector<std::string> argv;
  pid_t pid = 0;      // the process the launcher started
  int exit_code = 0;  // when it exited
  int signal = 0;     // when a signal ended it, else 0
  int Status() const { return signal != 0 ? 128 + signal : exit_code; }
};

// The library beside the running launcher: in its own directory, then in the library
// directory of its installation prefix. The failure names the places searched.
Result<std::string> FindLibrary();

// The preload list for the program: the collector first, then whatever the user preloads.
// A sanitizer's runtime at the head of the user's list keeps its place in front, as that
// runtime refuses to start anywhere but first.
std::string ComposePreload(const std::string& library, const char* existing);

// Resolves `program` as the shell would: a name with a "/" as it is, any other through
// PATH. A failure carries the shell's status, kCannotRun or kNotFound.
Result<std::string> ResolveProgram(const std::string& program);

// Runs the program (`path`, with `argv` as its arguments) and waits for it to end.
// SIGINT, SIGTERM and SIGUSR1 sent to the launcher meanwhile are passed on to the program,
// save those that a terminal sent to its whole foreground process group, the program included.
// Fails when the program could not be started.
Result<ProgramOutcome> RunProgram(const std::string& path, const std::vector<std::string>& argv);

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_PROCESS_H_
