#include "launcher/awaited_signals.h"

namespace vorkel::launcher {

namespace {

// SIGTSTP and SIGCONT are passed on too, so that the program stops and goes on with the
// launcher; SIGHUP and SIGQUIT, so that a closed terminal or a Ctrl-\ ends it as before.
constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGUSR1, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};

}  // namespace

AwaitedSignals::AwaitedSignals() {
  sigemptyset(&forwarded_);
  for (int signal_number : kForwardedSignals) {
    sigaddset(&forwarded_, signal_number);
  }
  awaited_ = forwarded_;
  sigaddset(&awaited_, SIGCHLD);
  sigset_t blocked = awaited_;
  sigaddset(&blocked, SIGTTOU);
  sigprocmask(SIG_BLOCK, &blocked, &original_mask_);
  // An ignored SIGCHLD would have the system reap the program before its status is known.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGCHLD, &default_action, &original_child_action_);
}

void AwaitedSignals::Restore() {
  if (restored_) {
    return;
  }
  restored_ = true;
  sigaction(SIGCHLD, &original_child_action_, nullptr);
  sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
}

int AwaitedSignals::Next(const timespec& timeout) const {
  siginfo_t info{};
  const int got = sigtimedwait(&awaited_, &info, &timeout);
  return got > 0 ? got : 0;
}

void AwaitedSignals::Discard() const {
  sigset_t pending = forwarded_;
  sigaddset(&pending, SIGTTOU);
  const timespec now{0, 0};
  while (sigtimedwait(&pending, nullptr, &now) > 0) {
  }
}

}  // namespace vorkel::launcher
