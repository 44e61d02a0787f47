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

namespace vorkel::collect {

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

std::string FindLibrary(std::vector<std::string>* looked_in) {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return "";
  }
  const fs::path here = self.parent_path();
  for (const fs::path& directory : {here, (here / VORKEL_RELATIVE_LIBDIR).lexically_normal()}) {
    const std::string candidate = (directory / kLibraryName).string();
    looked_in->push_back(directory.string());
    if (IsRegularFile(candidate)) {
      return candidate;
    }
  }
  return "";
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

std::string ResolveProgram(const std::string& program, std::string* error, int* status) {
  if (program.find('/') != std::string::npos) {
    if (IsExecutable(program)) {
      return program;
    }
    struct stat s {};
    const bool exists = ::stat(program.c_str(), &s) == 0;
    *status = exists ? 126 : 127;
    *error = "cannot run '" + program + "': " +
             (!exists              ? std::strerror(errno)
              : S_ISDIR(s.st_mode) ? "it is a directory"
                                   : "it is not an executable file");
    return "";
  }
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
  *status = found_unusable ? 126 : 127;
  *error = found_unusable ? "cannot run '" + program + "': it is not executable"
                          : "cannot find '" + program + "' in PATH";
  return "";
}

std::optional<ProgramOutcome> RunProgram(const std::string& path,
                                         const std::vector<std::string>& argv, std::string* error,
                                         int* status) {
  std::vector<std::string> arguments = argv;
  std::vector<char*> raw;
  for (std::string& a : arguments) {
    raw.push_back(a.data());
  }
  raw.push_back(nullptr);

  // The launcher takes the signals it passes on, and the news of the program's end, as they
  // come, one at a time on its only thread: no handler runs at an arbitrary moment, and a
  // signal is passed on only while the program has not been reaped, so its process id cannot
  // belong to another process yet. A signal that the user's shell had us ignore is discarded
  // by the system and never reaches the program through us.
  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (int signal_number : kForwardedSignals) {
    sigaddset(&forwarded, signal_number);
  }
  sigset_t awaited = forwarded;
  sigaddset(&awaited, SIGCHLD);
  sigset_t original_mask;
  sigprocmask(SIG_BLOCK, &awaited, &original_mask);
  // An ignored SIGCHLD would have the system reap the program before its status is known.
  struct sigaction original_child_action {};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGCHLD, &default_action, &original_child_action);
  auto restore = [&] {
    sigaction(SIGCHLD, &original_child_action, nullptr);
    sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  };

  // Tells the launcher why exec failed: the child writes its errno here; a successful exec
  // closes the pipe without a word.
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    *error = std::string("cannot start the program: ") + std::strerror(errno);
    *status = 125;
    restore();
    return std::nullopt;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start the program: ") + std::strerror(errno);
    *status = 125;
    close(exec_pipe[0]);
    close(exec_pipe[1]);
    restore();
    return std::nullopt;
  }
  if (pid == 0) {
    // The program starts with the signal mask and dispositions the launcher was given.
    close(exec_pipe[0]);
    restore();
    execv(path.c_str(), raw.data());
    const int exec_errno = errno;
    (void)!write(exec_pipe[1], &exec_errno, sizeof exec_errno);
    _exit(127);
  }
  close(exec_pipe[1]);
  // The summary is still due when standard error has gone away.
  signal(SIGPIPE, SIG_IGN);

  int exec_errno = 0;
  ssize_t got = 0;
  do {
    got = read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  close(exec_pipe[0]);

  for (;;) {
    siginfo_t ended{};
    if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == pid) {
      break;
    }
    siginfo_t info{};
    if (sigwaitinfo(&awaited, &info) < 0) {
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
  while (sigtimedwait(&forwarded, nullptr, &now) > 0) {
  }
  restore();

  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    *status = exec_errno == ENOENT ? 127 : 126;
    *error = "cannot run '" + path + "': " + std::strerror(exec_errno);
    return std::nullopt;
  }
  ProgramOutcome outcome;
  outcome.argv = argv;
  if (WIFSIGNALED(wait_status)) {
    outcome.signal = WTERMSIG(wait_status);
  } else {
    outcome.exit_code = WEXITSTATUS(wait_status);
  }
  return outcome;
}

}  // namespace vorkel::collect
