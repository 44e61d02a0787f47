#include "launcher/terminal.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace vorkel::launcher {

namespace {

// The terminal whose foreground process group is the launcher's, or -1: the one on which the
// program, in a group of its own, runs in the background.
int ForegroundTerminal() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (isatty(fd) == 1 && tcgetpgrp(fd) == getpgrp()) {
      return fd;
    }
  }
  return -1;
}

}  // namespace

void StopAsTerminalWould() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  kill(getpid(), SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // delivered here, if at all
  sigprocmask(SIG_BLOCK, &stop, nullptr);
}

void TerminalForeground::Stopped(pid_t child, int signal_number) {
  if (getpgid(child) != group_) {
    return;
  }
  if ((signal_number == SIGTTIN || signal_number == SIGTTOU) && !handed_) {
    HandOver();
  } else if (signal_number == SIGTSTP && handed_) {
    tcsetpgrp(terminal_, getpgrp());
    handed_ = false;
    StopAsTerminalWould();
    kill(-group_, SIGCONT);
  }
}

void TerminalForeground::Continued() {
  if (waiting_ && !handed_) {
    HandOver();
  }
}

void TerminalForeground::HandOver() {
  const int terminal = ForegroundTerminal();
  waiting_ = terminal < 0;
  if (waiting_) {
    return;
  }
  terminal_ = terminal;
  handed_ = tcsetpgrp(terminal_, group_) == 0;
  kill(-group_, SIGCONT);
}

void TerminalForeground::TakeBack() {
  if (handed_) {
    tcsetpgrp(terminal_, getpgrp());
    handed_ = false;
  }
}

}  // namespace vorkel::launcher
