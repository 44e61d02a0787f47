// How the program under the launcher ended: what the launcher's run (launcher/process.h)
// hands the summary, which tells it and passes its status on.
#ifndef VORKEL_REPORT_PROGRAM_OUTCOME_H_
#define VORKEL_REPORT_PROGRAM_OUTCOME_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace vorkel::launcher {

// How the program under the launcher ended.
struct ProgramOutcome {
  std::vector<std::string> argv;
  pid_t pid = 0;      // the process the launcher started
  int exit_code = 0;  // when it exited
  int signal = 0;     // when a signal ended it, else 0
  // The first SIGINT or SIGTERM sent to the launcher, which stopped the run early; 0 when none
  // came. Unless it was passed on as it came, the launcher's status is 128 plus its number,
  // whatever the program's own: the program was asked to end.
  int stopped_by = 0;
  bool interrupts_passed = false;
  int Status() const {
    if (stopped_by != 0 && !interrupts_passed) {
      return 128 + stopped_by;
    }
    return signal != 0 ? 128 + signal : exit_code;
  }
};

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_PROGRAM_OUTCOME_H_
