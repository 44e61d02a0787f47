#include "launcher/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

namespace vorkel::launcher {

namespace fs = std::filesystem;

const char kLibraryName[] = VORKEL_LIBRARY_NAME;

namespace {

// SIGTSTP and SIGCONT are passed on too, so that the program stops and goes on with the
// launcher; SIGHUP and SIGQUIT, so that a closed terminal or a Ctrl-\ ends it as before.
constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGUSR1, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};

bool IsSanitizerRuntime(const std::string& entry) {
  const std::string name = fs::path(entry).filename().string();
  for (const char* prefix :
       {"libasan", "libtsan", "libhwasan", "liblsan", "libmsan", "libubsan", "libclang_rt."}) {
    if (name.rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

bool IsRegularFile(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

// A regular file that this process may execute.
bool IsExecutable(const std::string& path) {
  return IsRegularFile(path) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> FindLibrary() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  std::string places;
  if (!error) {
    const fs::path here = self.parent_path();
    for (const fs::path& directory : {here, (here / VORKEL_RELATIVE_LIBDIR).lexically_normal()}) {
      const std::string candidate = (directory / kLibraryName).string();
      if (IsRegularFile(candidate)) {
        return candidate;
      }
      places += (places.empty() ? "" : ", ") + directory.string();
    }
  }
  return Failure{std::string("cannot find ") + kLibraryName + " beside vorkel-collect (looked in " +
                 places + ")"};
}

std::string ComposePreload(const std::string& library, const char* existing) {
  const std::string user = existing != nullptr ? existing : "";
  std::vector<std::string> entries;
  size_t start = 0;
  while (start <= user.size()) {
    size_t end = user.find_first_of(": ", start);
    if (end == std::string::npos) {
      end = user.size();
    }
    if (end > start) {
      entries.push_back(user.substr(start, end - start));
    }
    start = end + 1;
  }
  if (entries.empty()) {
    return library;
  }
  size_t sanitizers = 0;
  while (sanitizers < entries.size() && IsSanitizerRuntime(entries[sanitizers])) {
    ++sanitizers;
  }
  if (sanitizers == 0) {
    return library + ":" + user;  // the user's list exactly as it was, behind ours
  }
  std::string composed;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i == sanitizers) {
      composed += library + ":";
    }
    composed += entries[i] + (i + 1 < entries.size() ? ":" : "");
  }
  return sanitizers == entries.size() ? composed + ":" + library : composed;
}

namespace {

// A program named with a "/": it is run as it is, when it can be.
Result<std::string> CheckProgramPath(const std::string& program) {
  if (IsExecutable(program)) {
    return program;
  }
  struct stat s {};
  const bool exists = ::stat(program.c_str(), &s) == 0;
  return Failure{"cannot run '" + program + "': " +
                     (!exists              ? std::strerror(errno)
                      : S_ISDIR(s.st_mode) ? "it is a directory"
                                           : "it is not an executable file"),
                 exists ? kCannotRun : kNotFound};
}

// A program named without a "/": the first executable file of that name in PATH.
Result<std::string> SearchPath(const std::string& program) {
  const char* path_variable = std::getenv("PATH");
  const std::string search = path_variable != nullptr ? path_variable : "/bin:/usr/bin";
  bool found_unusable = false;
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) {
      end = search.size();
    }
    // An empty entry of PATH means the working directory.
    const std::string directory = end > start ? search.substr(start, end - start) : ".";
    const std::string candidate = directory + "/" + program;
    if (IsExecutable(candidate)) {
      return candidate;
    }
    found_unusable = found_unusable || IsRegularFile(candidate);
    start = end + 1;
  }
  if (found_unusable) {
    return Failure{"cannot run '" + program + "': it is not executable", kCannotRun};
  }
  return Failure{"cannot find '" + program + "' in PATH", kNotFound};
}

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
  AwaitedSignals() {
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
  ~AwaitedSignals() { Restore(); }
  AwaitedSignals(const AwaitedSignals&) = delete;
  AwaitedSignals& operator=(const AwaitedSignals&) = delete;

  void Restore() {
    if (restored_) {
      return;
    }
    restored_ = true;
    sigaction(SIGCHLD, &original_child_action_, nullptr);
    sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
  }

  // The next awaited signal, or 0 when none came within `timeout`.
  int Next(const timespec& timeout) const {
    siginfo_t info{};
    const int got = sigtimedwait(&awaited_, &info, &timeout);
    return got > 0 ? got : 0;
  }

  // Signals that came while the program was ending were meant for it, not for the summary.
  void Discard() const {
    sigset_t pending = forwarded_;
    sigaddset(&pending, SIGTTOU);
    const timespec now{0, 0};
    while (sigtimedwait(&pending, nullptr, &now) > 0) {
    }
  }

 private:
  sigset_t forwarded_;
  sigset_t awaited_;
  sigset_t original_mask_;
  struct sigaction original_child_action_ {};
  bool restored_ = false;
};

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Stops the launcher as a Ctrl-Z would: by its own SIGTSTP, unblocked for a moment, so that
// the system discards it, as it discards a terminal's, when no shell could ever continue the
// launcher (its process group is orphaned).
void StopAsTerminalWould() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  kill(getpid(), SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // delivered here, if at all
  sigprocmask(SIG_BLOCK, &stop, nullptr);
}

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

// Waits for the program's process group while passing the signals sent to the launcher on to
// the whole group: a program that is a script in front of the host, or that starts processes
// of its own, receives them in every process. The launcher adopts the group's orphans (it is
// their subreaper), so it waits for the last of them, not only for the first process.
class Waiter {
 public:
  Waiter(const AwaitedSignals& signals, const RunHooks& hooks, pid_t pid)
      : signals_(signals), hooks_(hooks), pid_(pid), terminal_(ForegroundTerminal()) {}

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
    if (handed_) {
      tcsetpgrp(terminal_, getpgrp());  // SIGTTOU is blocked, so this works from the background
    }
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
        Stopped(child, WSTOPSIG(status));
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

  // A process of the group that reads from (or writes settings to) the terminal is stopped
  // by the system, as the group runs in the background: while the launcher holds the
  // foreground, it hands the terminal over and lets the group go on. From then on the
  // terminal's keys reach the program directly. A group stopped by the terminal's Ctrl-Z
  // while it holds the terminal stops the launcher too, and gives the terminal back first.
  void Stopped(pid_t child, int signal_number) {
    if (getpgid(child) != pid_ || terminal_ < 0) {
      return;
    }
    if ((signal_number == SIGTTIN || signal_number == SIGTTOU) && !handed_ &&
        tcgetpgrp(terminal_) == getpgrp()) {
      handed_ = tcsetpgrp(terminal_, pid_) == 0;
      Signal(SIGCONT);
    } else if (signal_number == SIGTSTP && handed_) {
      tcsetpgrp(terminal_, getpgrp());
      handed_ = false;
      StopAsTerminalWould();
      Signal(SIGCONT);
    }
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
  const int terminal_;
  bool handed_ = false;  // the terminal's foreground is the program's
  bool ended_ = false;
  int status_ = 0;
};

// A started program, and the pipe on which it tells why its exec failed: the child writes
// its errno there; a successful exec closes the pipe without a word.
struct Started {
  pid_t pid = 0;
  int exec_report = -1;  // the pipe's reading end
};

// Reads one byte; false at the end of the pipe.
bool ReadByte(int fd) {
  char byte = 0;
  ssize_t got = 0;
  do {
    got = read(fd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1;
}

// The child's side: in a process group of its own, it waits until the launcher has made
// everything ready for it (or refused), takes its environment, and becomes the program.
[[noreturn]] void RunChild(const std::string& path, std::vector<char*>& argv, const RunHooks& hooks,
                           AwaitedSignals& signals, int exec_report, int go, pid_t launcher) {
  setpgid(0, 0);
  if (!ReadByte(go)) {
    _exit(kLauncherFailure);  // refused: the program never runs
  }
  close(go);
  if (hooks.prepare && !hooks.prepare()) {
    _exit(kLauncherFailure);
  }
  // The program does not outlive a launcher that is killed: it is asked to collect and end,
  // or with --on-interrupt pass, ended.
  prctl(PR_SET_PDEATHSIG, hooks.pass_interrupts ? SIGKILL : SIGUSR1);
  if (getppid() != launcher) {
    _exit(kLauncherFailure);
  }
  // The program starts with the signal mask and dispositions the launcher was given.
  signals.Restore();
  execv(path.c_str(), argv.data());
  const int exec_errno = errno;
  (void)!write(exec_report, &exec_errno, sizeof exec_errno);
  _exit(kNotFound);
}

Result<Started> Start(const std::string& path, const std::vector<std::string>& argv,
                      const RunHooks& hooks, AwaitedSignals& signals) {
  std::vector<std::string> arguments = argv;
  std::vector<char*> raw;
  for (std::string& a : arguments) {
    raw.push_back(a.data());
  }
  raw.push_back(nullptr);

  int exec_pipe[2];
  int go_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    return Failure{std::string("cannot start the program: ") + std::strerror(errno)};
  }
  if (pipe2(go_pipe, O_CLOEXEC) != 0) {
    const int pipe_errno = errno;
    close(exec_pipe[0]);
    close(exec_pipe[1]);
    return Failure{std::string("cannot start the program: ") + std::strerror(pipe_errno)};
  }
  const pid_t launcher = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int fork_errno = errno;
    for (int fd : {exec_pipe[0], exec_pipe[1], go_pipe[0], go_pipe[1]}) {
      close(fd);
    }
    return Failure{std::string("cannot start the program: ") + std::strerror(fork_errno)};
  }
  if (pid == 0) {
    close(exec_pipe[0]);
    close(go_pipe[1]);
    RunChild(path, raw, hooks, signals, exec_pipe[1], go_pipe[0], launcher);
  }
  // Both sides set the group, so that it is there whichever runs first.
  setpgid(pid, pid);
  close(exec_pipe[1]);
  close(go_pipe[0]);
  std::optional<Failure> refused;
  if (hooks.before_start) {
    refused = hooks.before_start(pid);
  }
  if (!refused && write(go_pipe[1], "g", 1) != 1) {
    refused = Failure{std::string("cannot start the program: ") + std::strerror(errno)};
  }
  close(go_pipe[1]);
  if (refused) {
    close(exec_pipe[0]);
    int ignored = 0;
    while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    signals.Discard();
    return *refused;
  }
  return Started{pid, exec_pipe[0]};
}
// The errno with which the program's exec failed, or nullopt when it succeeded.
std::optional<int> ExecFailure(int exec_report) {
  int exec_errno = 0;
  ssize_t got = 0;
  do {
    got = read(exec_report, &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  close(exec_report);
  if (got != static_cast<ssize_t>(sizeof exec_errno)) {
    return std::nullopt;
  }
  return exec_errno;
}

ProgramOutcome Outcome(const std::vector<std::string>& argv, pid_t pid, int wait_status) {
  ProgramOutcome outcome;
  outcome.argv = argv;
  outcome.pid = pid;
  if (WIFSIGNALED(wait_status)) {
    outcome.signal = WTERMSIG(wait_status);
  } else {
    outcome.exit_code = WEXITSTATUS(wait_status);
  }
  return outcome;
}

}  // namespace

Result<std::string> ResolveProgram(const std::string& program) {
  return program.find('/') != std::string::npos ? CheckProgramPath(program) : SearchPath(program);
}

Result<ProgramOutcome> RunProgram(const std::string& path, const std::vector<std::string>& argv,
                                  const RunHooks& hooks) {
  AwaitedSignals signals;
  // The processes of the program that outlive their parents become the launcher's children,
  // so that it can wait for the last of them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const Result<Started> started = Start(path, argv, hooks, signals);
  if (!started) {
    return started.failure();
  }
  // The summary is still due when standard error has gone away.
  signal(SIGPIPE, SIG_IGN);
  const std::optional<int> exec_errno = ExecFailure(started->exec_report);
  ProgramOutcome stopped;
  const int wait_status = Waiter(signals, hooks, started->pid).Wait(stopped);
  signals.Restore();
  if (exec_errno) {
    return Failure{"cannot run '" + path + "': " + std::strerror(*exec_errno),
                   *exec_errno == ENOENT ? kNotFound : kCannotRun};
  }
  ProgramOutcome outcome = Outcome(argv, started->pid, wait_status);
  outcome.stopped_by = stopped.stopped_by;
  outcome.interrupts_passed = stopped.interrupts_passed;
  return outcome;
}

}  // namespace vorkel::launcher
