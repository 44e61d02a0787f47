#include "launcher/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "launcher/awaited_signals.h"
#include "launcher/group_wait.h"

namespace vorkel::launcher {

namespace {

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

// Why the program's exec failed. The program was found before it started, so ENOENT while
// it is still there means that what exec had to load for it is missing.
Failure ExecFailed(const std::string& path, int exec_errno) {
  if (exec_errno == ENOENT && access(path.c_str(), F_OK) == 0) {
    return Failure{"cannot run '" + path +
                       "': its interpreter is not there (the program its #! line names, or the "
                       "dynamic loader it was linked for)",
                   kCannotRun};
  }
  return Failure{"cannot run '" + path + "': " + std::strerror(exec_errno),
                 exec_errno == ENOENT ? kNotFound : kCannotRun};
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
  const int wait_status = WaitForGroup(signals, hooks, started->pid, stopped);
  signals.Restore();
  if (exec_errno) {
    return ExecFailed(path, *exec_errno);
  }
  ProgramOutcome outcome = Outcome(argv, started->pid, wait_status);
  outcome.stopped_by = stopped.stopped_by;
  outcome.interrupts_passed = stopped.interrupts_passed;
  return outcome;
}

}  // namespace vorkel::launcher
