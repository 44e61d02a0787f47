// Running the program under the collector: starting it in a process group of its own once
// the launcher has readied everything, and waiting for that group while passing the signals
// sent to the launcher on to it. What to run is found by launcher/locate.h.
#ifndef VORKEL_LAUNCHER_PROCESS_H_
#define VORKEL_LAUNCHER_PROCESS_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "report/program_outcome.h"
#include "report/result.h"

namespace vorkel::launcher {

// What the launcher does around the program's start and while it waits for it.
struct RunHooks {
  // In the child, once the launcher lets it go and before it becomes the program: sets the
  // program's environment for its own process id. False ends the child; nothing runs.
  std::function<bool()> prepare;
  // In the launcher, once the child (and so the program's process id) exists but before it
  // may run: a failure ends the child, and the program never runs.
  std::function<std::optional<Failure>(pid_t)> before_start;
  // About twice a second while the program runs.
  std::function<void()> tick;
  // Pass each SIGINT and SIGTERM on as it came, instead of turning the first into SIGUSR1.
  bool pass_interrupts = false;
};

// Runs the program (`path`, with `argv` as its arguments) in a process group of its own, and
// waits until every process of that group has ended. The signals sent to the launcher are
// passed on to the whole group: the first SIGINT or SIGTERM as SIGUSR1 (the collector then
// collects what is outstanding and ends the program), unless `hooks.pass_interrupts`; the
// others (SIGUSR1, SIGHUP, SIGQUIT, later SIGINTs and SIGTERMs) as they came; SIGTSTP stops
// the program with the launcher and SIGCONT lets both go on. Fails when the program could not
// be started, or `before_start` refused it.
Result<ProgramOutcome> RunProgram(const std::string& path, const std::vector<std::string>& argv,
                                  const RunHooks& hooks);

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_PROCESS_H_
