#include "launcher/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

namespace vorkel::launcher {

namespace fs = std::filesystem;

const char kLibraryName[] = VORKEL_LIBRARY_NAME;

namespace {

constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGUSR1};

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
// come, one at a time on its only thread: no handler runs at an arbitrary moment, and a
// signal is passed on only while the program has not been reaped, so its process id cannot
// belong to another process yet. A signal that the user's shell had us ignore is discarded
// by the system and never reaches the program through us.
//
// While one of these lives, those signals are blocked and awaited; Restore (or the end of
// its life) gives back the mask and SIGCHLD's disposition the launcher was given.
class AwaitedSignals {
 public:
  AwaitedSignals() {
    sigemptyset(&forwarded_);
    for (int signal_number : kForwardedSignals) {
      sigaddset(&forwarded_, signal_number);
    }
    awaited_ = forwarded_;
    sigaddset(&awaited_, SIGCHLD);
    sigprocmask(SIG_BLOCK, &awaited_, &original_mask_);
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

  // Passes the awaited signals on to `pid` until it has ended, then reaps it; returns its
  // wait status.
  int ForwardUntilEnded(pid_t pid) const {
    for (;;) {
      siginfo_t ended{};
      if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == pid) {
        break;
      }
      siginfo_t info{};
      if (sigwaitinfo(&awaited_, &info) < 0) {
        continue;  // interrupted: look again
      }
      // A terminal sends its signals to the whole foreground process group, the program
      // included: passing such a signal on would deliver it to the program twice.
      if (info.si_signo != SIGCHLD && info.si_code != SI_KERNEL) {
        kill(pid, info.si_signo);
      }
    }
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // Signals that came while the program was ending were meant for it, not for the summary.
    const timespec now{0, 0};
    while (sigtimedwait(&forwarded_, nullptr, &now) > 0) {
    }
    return wait_status;
  }

 private:
  sigset_t forwarded_;
  sigset_t awaited_;
  sigset_t original_mask_;
  struct sigaction original_child_action_ {};
  bool restored_ = false;
};

// A started program, and the pipe on which it tells why its exec failed: the child writes
// its errno there; a successful exec closes the pipe without a word.
struct Started {
  pid_t pid = 0;
  int exec_report = -1;  // the pipe's reading end
};

Result<Started> Start(const std::string& path, const std::vector<std::string>& argv,
                      AwaitedSignals& signals) {
  std::vector<std::string> arguments = argv;
  std::vector<char*> raw;
  for (std::string& a : arguments) {
    raw.push_back(a.data());
  }
  raw.push_back(nullptr);

  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    return Failure{std::string("cannot start the program: ") + std::strerror(errno)};
  }
  const pid_t pid = fork();
  if (pid < 0) {
    const int fork_errno = errno;
    close(exec_pipe[0]);
    close(exec_pipe[1]);
    return Failure{std::string("cannot start the program: ") + std::strerror(fork_errno)};
  }
  if (pid == 0) {
    // The program starts with the signal mask and dispositions the launcher was given.
    close(exec_pipe[0]);
    signals.Restore();
    execv(path.c_str(), raw.data());
    const int exec_errno = errno;
    (void)!write(exec_pipe[1], &exec_errno, sizeof exec_errno);
    _exit(kNotFound);
  }
  close(exec_pipe[1]);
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

Result<ProgramOutcome> RunProgram(const std::string& path, const std::vector<std::string>& argv) {
  AwaitedSignals signals;
  const Result<Started> started = Start(path, argv, signals);
  if (!started) {
    return started.failure();
  }
  // The summary is still due when standard error has gone away.
  signal(SIGPIPE, SIG_IGN);
  const std::optional<int> exec_errno = ExecFailure(started->exec_report);
  const int wait_status = signals.ForwardUntilEnded(started->pid);
  signals.Restore();
  if (exec_errno) {
    return Failure{"cannot run '" + path + "': " + std::strerror(*exec_errno),
                   *exec_errno == ENOENT ? kNotFound : kCannotRun};
  }
  return Outcome(argv, started->pid, wait_status);
}

}  // namespace vorkel::launcher
