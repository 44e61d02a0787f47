// Waiting for the program: for every process of its group, while the signals sent to the
// launcher are passed on to that group and the terminal's foreground goes where it must.
#ifndef VORKEL_LAUNCHER_GROUP_WAIT_H_
#define VORKEL_LAUNCHER_GROUP_WAIT_H_

#include <sys/types.h>

#include "launcher/awaited_signals.h"
#include "launcher/process.h"

namespace vorkel::launcher {

// Waits until every process of the group of `pid` (its first process) has ended, and returns
// the first process's wait status. The signals taken by `signals` go on to the whole group as
// RunProgram says; the first SIGINT or SIGTERM is noted in `outcome.stopped_by`, and
// `outcome.interrupts_passed` tells how it went on. `hooks.tick` runs about twice a second.
int WaitForGroup(const AwaitedSignals& signals, const RunHooks& hooks, pid_t pid,
                 ProgramOutcome& outcome);

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_GROUP_WAIT_H_
