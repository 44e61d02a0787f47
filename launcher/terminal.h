// The terminal while the program runs: its group runs in the terminal's background and the
// launcher keeps the foreground, so that a typed Ctrl-C reaches the launcher alone; a program
// that reads from the terminal is handed the foreground, and the launcher takes it back.
#ifndef VORKEL_LAUNCHER_TERMINAL_H_
#define VORKEL_LAUNCHER_TERMINAL_H_

#include <sys/types.h>

namespace vorkel::launcher {

// Stops the launcher as a Ctrl-Z would: by its own SIGTSTP, unblocked for a moment, so that
// the system discards it, as it discards a terminal's, when no shell could ever continue the
// launcher (its process group is orphaned).
void StopAsTerminalWould();

// The foreground of the terminal on which the program's group runs in the background: the
// terminal whose foreground process group is the launcher's, looked up whenever the program
// stops for it, since a launcher started in the background (a shell's "&") is given the
// foreground only later (its "fg").
class TerminalForeground {
 public:
  explicit TerminalForeground(pid_t group) : group_(group) {}

  // A process of the group that reads from (or writes settings to) the terminal is stopped
  // by the system, as the group runs in the background: while the launcher holds the
  // foreground, it hands the terminal over and lets the group go on. From then on the
  // terminal's keys reach the program directly. When the launcher does not hold it (it runs in
  // the background itself), the group stays stopped until the launcher is continued. A group
  // stopped by the terminal's Ctrl-Z while it holds the terminal stops the launcher too, and
  // gives the terminal back first. Anything else, or a process of another group, is left as
  // it is.
  void Stopped(pid_t child, int signal_number);

  // The launcher was continued (SIGCONT, as a shell's "fg" sends it): a group that stopped for
  // the terminal while the launcher did not hold it is handed the terminal now, if it does.
  void Continued();

  // Once the program has ended: the foreground back to the launcher, when the program had it.
  // SIGTTOU is blocked, so this works from the background.
  void TakeBack();

 private:
  // The terminal to the group, which goes on, when the launcher holds its foreground.
  void HandOver();

  const pid_t group_;     // the program's first process and the id of its group
  int terminal_ = -1;     // the one handed over
  bool handed_ = false;   // the terminal's foreground is the program's
  bool waiting_ = false;  // the group is stopped for a terminal the launcher does not hold
};

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_TERMINAL_H_
