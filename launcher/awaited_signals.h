// The signals the launcher passes on to the program, and the news of the program's end (its
// SIGCHLD), taken as they come rather than by handlers.
#ifndef VORKEL_LAUNCHER_AWAITED_SIGNALS_H_
#define VORKEL_LAUNCHER_AWAITED_SIGNALS_H_

#include <signal.h>
#include <time.h>

namespace vorkel::launcher {

// The launcher takes the signals it passes on, and the news of the program's end, as they
// come, one at a time on its only thread: no handler runs at an arbitrary moment. A signal
// that the user's shell had us ignore is discarded by the system and never reaches the
// program through us.
//
// While one of these lives, those signals are blocked and awaited; Restore (or the end of
// its life) gives back the mask and SIGCHLD's disposition the launcher was given. SIGTTOU is
// blocked too, and never awaited: blocked, it lets the launcher write its status line and take
// the terminal back from the background.
class AwaitedSignals {
 public:
  AwaitedSignals();
  ~AwaitedSignals() { Restore(); }
  AwaitedSignals(const AwaitedSignals&) = delete;
  AwaitedSignals& operator=(const AwaitedSignals&) = delete;

  void Restore();

  // The next awaited signal, or 0 when none came within `timeout`.
  int Next(const timespec& timeout) const;

  // Signals that came while the program was ending were meant for it, not for the summary.
  void Discard() const;

 private:
  sigset_t forwarded_;
  sigset_t awaited_;
  sigset_t original_mask_;
  struct sigaction original_child_action_ {};
  bool restored_ = false;
};

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_AWAITED_SIGNALS_H_
