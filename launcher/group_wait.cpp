#include "launcher/group_wait.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdint>

#include "launcher/clock.h"
#include "launcher/terminal.h"

namespace vorkel::launcher {

namespace {

// Waits for the program's process group while passing the signals sent to the launcher on to
// the whole group: a program that is a script in front of the host, or that starts processes
// of its own, receives them in every process. The launcher adopts the group's orphans (it is
// their subreaper), so it waits for the last of them, not only for the first process.
class Waiter {
 public:
  Waiter(const AwaitedSignals& signals, const RunHooks& hooks, pid_t pid)
      : signals_(signals), hooks_(hooks), pid_(pid), terminal_(pid) {}

  // The first process's wait status, once every process of the group has ended.
  int Wait(ProgramOutcome& outcome) {
    outcome.interrupts_passed = hooks_.pass_interrupts;
    int64_t last_tick = 0;
    for (;;) {
      Reap();
      if (ended_ && GroupGone()) {
        break;
      }
      const int64_t now = MonotonicNs();
      if (now - last_tick >= kTickNs) {
        last_tick = now;
        if (hooks_.tick) {
          hooks_.tick();
        }
      }
      const int64_t until_tick = kTickNs - (MonotonicNs() - last_tick);
      const timespec timeout{0, static_cast<long>(std::max<int64_t>(until_tick, 1000000))};
      if (const int signal_number = signals_.Next(timeout)) {
        Handle(signal_number, outcome);
      }
    }
    terminal_.TakeBack();
    signals_.Discard();
    return status_;
  }

 private:
  static constexpr int64_t kTickNs = 500 * 1000000;

  void Signal(int signal_number) const { kill(-pid_, signal_number); }

  // Reaps every child that has ended, and answers those of the group that have stopped.
  void Reap() {
    for (;;) {
      int status = 0;
      const pid_t child = waitpid(-1, &status, WNOHANG | WUNTRACED);
      if (child <= 0) {
        return;
      }
      if (WIFSTOPPED(status)) {
        terminal_.Stopped(child, WSTOPSIG(status));
      } else if (child == pid_) {
        ended_ = true;
        status_ = status;
      }
    }
  }

  // No process of the program's group is left among the launcher's children.
  bool GroupGone() const {
    siginfo_t info{};
    return waitid(P_PGID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0 &&
           errno == ECHILD;
  }

  void Handle(int signal_number, ProgramOutcome& outcome) {
    switch (signal_number) {
      case SIGCHLD:
        return;  // reaped at the top of the loop
      case SIGINT:
      case SIGTERM:
        // The first asks the collector to collect what is outstanding and end the program;
        // the next ones, or all with --on-interrupt pass, go on as they came.
        if (outcome.stopped_by == 0) {
          outcome.stopped_by = signal_number;
          if (!hooks_.pass_interrupts) {
            Signal(SIGUSR1);
            Signal(SIGCONT);  // a stopped process acts on it only once it goes on
            return;
          }
        }
        Signal(signal_number);
        return;
      case SIGCONT:
        // A shell's "fg" or "bg": the program goes on with the launcher, and the terminal
        // goes to it if it stopped for the terminal while the launcher was in the background.
        terminal_.Continued();
        Signal(SIGCONT);
        return;
      case SIGTSTP:
        // Ctrl-Z at the terminal reaches the launcher's group alone: the program stops with
        // it, and goes on with it, also when the launcher was not stopped after all.
        Signal(SIGTSTP);
        StopAsTerminalWould();
        Signal(SIGCONT);
        return;
      default:
        Signal(signal_number);
    }
  }

  const AwaitedSignals& signals_;
  const RunHooks& hooks_;
  const pid_t pid_;  // the first process, and the id of the program's group
  TerminalForeground terminal_;
  bool ended_ = false;
  int status_ = 0;
};

}  // namespace

int WaitForGroup(const AwaitedSignals& signals, const RunHooks& hooks, pid_t pid,
                 ProgramOutcome& outcome) {
  return Waiter(signals, hooks, pid).Wait(outcome);
}

}  // namespace vorkel::launcher
