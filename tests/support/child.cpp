/*
 * Starts programs for the tests as child processes in a controlled environment, and turns what
 * they print and how they end into a result the tests can query. RunScenario and Decompress fill
 * in a ChildOptions for RunChild, which builds the environment and arguments, forks, reads both
 * output pipes, reaps the child and has ParseLog sort its stderr into log lines. A TempDir serves
 * as the default working directory and is deleted when RunChild returns. The helpers that check or
 * set up prerequisites return an empty string on success and otherwise a reason to show.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "contract/data_layout.h"

extern char** environ;

namespace vorkel::test {

std::string CollectorLibrary() {
  return VORKEL_TEST_COLLECTOR_LIBRARY;
}
std::string StandinLibrary() {
  return VORKEL_TEST_STANDIN_LIBRARY;
}
std::string ScenarioHost() {
  return VORKEL_TEST_SCENARIO_HOST;
}
std::string PrivateTmpUnavailable() {
  if (geteuid() != 0) {
    return "a private /tmp needs root (a mount namespace and a mount)";
  }
  for (const std::string& built : {CollectorLibrary(), StandinLibrary(), ScenarioHost()}) {
    std::error_code error;
    // Resolves symbolic links first, so a build reached through a link into /tmp is caught too.
    // The trailing slash in the prefix keeps a sibling such as /tmpfiles from matching.
    const std::filesystem::path path = std::filesystem::weakly_canonical(built, error);
    if (!error && path.string().rfind("/tmp/", 0) == 0) {
      return "the build lies under /tmp (" + path.string() + "), which a private /tmp would hide";
    }
  }
  return "";
}

std::string MountPrivateTmpfs(const std::filesystem::path& where, const std::string& options) {
  // Moves the caller itself into the new namespace, and nothing here moves it back; children it
  // forks afterwards see the same mounts.
  if (unshare(CLONE_NEWNS) != 0) {
    return std::string("cannot make a mount namespace: ") + std::strerror(errno);
  }
  // Private first: nothing mounted from here on may reach the machine's own mounts.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make the mounts private: ") + std::strerror(errno);
  }
  if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return "cannot mount a file system on " + where.string() + ": " + std::strerror(errno);
  }
  return "";
}

ChildResult Decompress(const std::string& zstd, const std::filesystem::path& file) {
  ChildOptions options;
  // The child changes directory before it execs, so a relative zstd or file would be looked up
  // from there and not from the caller's directory. The "--" keeps a file name that starts with a
  // dash from being read as an option. The decompressed bytes arrive in the result's out.
  options.argv = {zstd, "-d", "-c", "-q", "--", file.string()};
  options.preload = false;
  return RunChild(options);
}

std::string SanitizerPreload() {
  return VORKEL_TEST_SANITIZER_PRELOAD;
}

std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string directories = path != nullptr ? path : "/usr/bin:/bin";
  // Runs while start <= size and skips empty elements: "/a::/b" tries /a, then nothing at start 3,
  // then /b, and ends with start at 7.
  for (size_t start = 0; start <= directories.size();) {
    size_t end = directories.find(':', start);
    end = end == std::string::npos ? directories.size() : end;
    const std::filesystem::path candidate =
        std::filesystem::path(directories.substr(start, end - start)) / name;
    std::error_code ec;
    // A directory with search permission also passes the X_OK test, hence the extra check.
    if (end > start && access(candidate.c_str(), X_OK) == 0 &&
        !std::filesystem::is_directory(candidate, ec)) {
      return candidate.string();
    }
    start = end + 1;
  }
  return "";
}

std::string WhyNotOnPath(const std::string& name) {
  return OnPath(name).empty()
             ? "the " + name + " command is not on the path (scripts/setup.sh installs it)"
             : "";
}

namespace {

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Parses "[HH:MM:SS.mmm][COLLECTOR_<tag>][<unit>:<line>] <message>".
bool ParseLine(const std::string& raw, LogLine& line) {
  // The stamp fills positions 1 to 12, so its closing bracket must sit at 13. In
  // "[12:34:56.789][COLLECTOR_INFO][a.cpp:42] hi" the tag starts at 25, its bracket is at 29, the
  // unit starts at 31 and the message at 41.
  if (raw.size() < 14 || raw[0] != '[' || raw[13] != ']') {
    return false;
  }
  line.stamp = raw.substr(1, 12);
  const std::string& s = line.stamp;
  // Checks the shape only: 99:99:99.999 passes as well.
  if (s[2] != ':' || s[5] != ':' || s[8] != '.' ||
      !AllDigits(s.substr(0, 2) + s.substr(3, 2) + s.substr(6, 2) + s.substr(9, 3))) {
    return false;
  }
  const std::string tag_open = "[COLLECTOR_";
  if (raw.compare(14, tag_open.size(), tag_open) != 0) {
    return false;
  }
  const size_t tag_start = 14 + tag_open.size();
  const size_t tag_end = raw.find(']', tag_start);
  if (tag_end == std::string::npos) {
    return false;
  }
  line.tag = raw.substr(tag_start, tag_end - tag_start);
  if (line.tag != "WARNING" && line.tag != "INFO" && line.tag != "DEBUG") {
    return false;
  }
  if (tag_end + 1 >= raw.size() || raw[tag_end + 1] != '[') {
    return false;
  }
  // Looks for a bracket followed by a space, so a line without a message still needs that trailing
  // space to count as a log line.
  const size_t where_end = raw.find("] ", tag_end + 2);
  if (where_end == std::string::npos) {
    return false;
  }
  const std::string where = raw.substr(tag_end + 2, where_end - tag_end - 2);
  // Splits at the last colon, which lets the unit itself contain colons. An empty number is
  // refused, because AllDigits is false for empty text.
  const size_t colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0 || !AllDigits(where.substr(colon + 1))) {
    return false;
  }
  line.unit = where.substr(0, colon);
  line.line = std::stoi(where.substr(colon + 1));
  line.message = raw.substr(where_end + 2);
  return true;
}

}  // namespace

std::vector<LogLine> ParseLog(const std::string& text, std::vector<std::string>* others) {
  std::vector<LogLine> lines;
  for (const std::string& raw : SplitLines(text)) {
    LogLine line;
    // ParseLine may have filled some fields before it fails; the line is fresh for each round, so
    // nothing half-parsed is kept.
    if (ParseLine(raw, line)) {
      lines.push_back(std::move(line));
    } else if (others != nullptr) {
      others->push_back(raw);
    }
  }
  return lines;
}

std::vector<std::string> ChildResult::Messages(const std::string& tag) const {
  std::vector<std::string> messages;
  for (const LogLine& l : log) {
    if (l.tag == tag) {
      messages.push_back(l.message);
    }
  }
  return messages;
}

bool ChildResult::Has(const std::string& tag, const std::string& message) const {
  for (const LogLine& l : log) {
    if (l.tag == tag && l.message == message) {
      return true;
    }
  }
  return false;
}

// Matches part of a message where Has wants all of it; an empty fragment matches any line with the
// tag.
bool ChildResult::HasContaining(const std::string& tag, const std::string& fragment) const {
  for (const LogLine& l : log) {
    if (l.tag == tag && l.message.find(fragment) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string ChildResult::Describe() const {
  std::ostringstream s;
  if (timed_out) {
    s << "timed out; ";
  }
  if (exited) {
    s << "exit code " << exit_code;
  } else {
    s << "signal " << term_signal;
  }
  s << "\n--- stdout ---\n" << out << "--- stderr ---\n" << err;
  return s.str();
}

namespace {

// Keeps the settings of the surrounding shell from leaking into a child. Entries given in
// ChildOptions::env do not pass through this filter, so a test can still set such variables.
bool Inherited(const std::string& entry) {
  return entry.rfind("VORKEL_", 0) != 0 && entry.rfind("STANDIN_", 0) != 0 &&
         entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("LD_AUDIT=", 0) != 0;
}

// Does a single read per call, so the caller must poll first or this may block. End of file or a
// real error clears open; an interrupted read leaves it set for another round.
void Drain(int fd, std::string& into, bool& open) {
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

long long NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

ChildResult RunChild(const ChildOptions& options) {
  // A child given no working directory gets one of its own: the simulator's log directory
  // defaults to it, and a log directory belongs to one collector at a time, so children run
  // side by side must not share the tests' own.
  const TempDir scratch;
  const std::string where = options.cwd.empty() ? scratch.str() : options.cwd;
  std::vector<std::string> env_entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // A variable the test sets itself is left out here, so that the child never sees two entries
    // for that name.
    if (Inherited(entry) && options.env.count(name) == 0) {
      env_entries.push_back(entry);
    }
  }
  for (const auto& [name, value] : options.env) {
    if (name != "LD_PRELOAD") {
      env_entries.push_back(name + "=" + value);
    }
  }
  std::string preload;
  if (options.preload) {
    preload = SanitizerPreload();
    preload += (preload.empty() ? "" : ":") + CollectorLibrary();
  }
  // The caller's LD_PRELOAD is joined on instead of replacing the rest. With S, C and X for the
  // sanitizer, collector and caller values, the result is S:C:X, or just X when options.preload is
  // off.
  if (auto it = options.env.find("LD_PRELOAD"); it != options.env.end()) {
    preload += (preload.empty() ? "" : ":") + it->second;
  }
  if (!preload.empty()) {
    env_entries.push_back("LD_PRELOAD=" + preload);
  }
  std::vector<char*> envp;
  // The pointers refer into env_entries, which must not grow or change from here until the exec.
  // The same holds for args below.
  for (std::string& e : env_entries) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy of
  // a write end would hold back end of file. The copies dup2 makes in the child lack the flag and
  // survive the exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (chdir(where.c_str()) != 0) {
      // 126 here and 127 after a failed exec reach the test as ordinary exit codes.
      _exit(126);
    }
    if (options.file_size_limit) {
      rlimit limit{*options.file_size_limit, *options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // An ignored signal stays ignored across exec, and then a write past the limit fails with
    // EFBIG instead of killing the child.
    signal(SIGXFSZ, options.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
    // The test runner may have changed dispositions; the host starts with the defaults.
    signal(SIGUSR1, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // Does no PATH search, so argv[0] has to be a path, such as the one OnPath returns.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held the write ends, its reads would never see end of file and the loop would
  // run into the timeout.
  close(out_pipe[1]);
  close(err_pipe[1]);

  ChildResult result;
  bool out_open = true;
  bool err_open = true;
  const long long start = NowMs();
  bool usr1_sent = !options.usr1_after_ms.has_value();
  // -1 means the delay has not started, because the awaited text has not appeared in stdout yet.
  // All output so far is searched each round, so text split over two reads is still found.
  long long usr1_from = options.usr1_after_output.empty() ? start : -1;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    const long long elapsed = NowMs() - start;
    if (!usr1_sent && usr1_from < 0 &&
        result.out.find(options.usr1_after_output) != std::string::npos) {
      usr1_from = NowMs();
    }
    if (!usr1_sent && usr1_from >= 0 && NowMs() - usr1_from >= *options.usr1_after_ms) {
      // Taken before the signal goes out, so it counts only bytes already read by then. The child
      // is not reaped until after the loop, so pid still belongs to it.
      result.out_before_usr1 = result.out.size();
      kill(pid, SIGUSR1);
      usr1_sent = true;
    }
    if (elapsed > options.timeout_seconds * 1000LL) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    // poll skips negative descriptors. A finished pipe would otherwise report a hang-up at once
    // every time and turn the loop into a busy one.
    fds[0].fd = out_open ? out_pipe[0] : -1;
    fds[1].fd = err_open ? err_pipe[0] : -1;
    // The 20 ms limit brings the loop back to the signal and timeout checks even when the child is
    // silent.
    if (poll(fds, 2, 20) < 0 && errno != EINTR) {
      break;
    }
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      Drain(out_pipe[0], result.out, out_open);
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      Drain(err_pipe[0], result.err, err_open);
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exited = WIFEXITED(status);
  // exit_code is -1 for a child ended by a signal, and term_signal is 0 for one that exited.
  result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
  result.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.log = ParseLog(result.err, &result.other_err_lines);
  return result;
}

ChildResult RunScenario(const std::vector<std::string>& commands,
                        const std::map<std::string, std::string>& env, bool preload) {
  ChildOptions options;
  options.argv.push_back(ScenarioHost());
  options.argv.insert(options.argv.end(), commands.begin(), commands.end());
  options.env = env;
  options.preload = preload;
  return RunChild(options);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorkel-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so pattern must be a modifiable string
  // and holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests take permissions away to provoke failures; give them back so everything goes.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator descends only on increment, so a locked directory is opened up here before it
    // is entered. Links are left out because the change would reach their target, possibly outside
    // this tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  // The walk does not visit the top directory itself.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

// Both paths are built from root_, so root_ must be declared ahead of them in the class.
RunDirs::RunDirs() : data_(root_ / "data"), camodel_(root_ / "camodel") {
  std::filesystem::create_directory(data_);
  std::filesystem::create_directory(camodel_);
}

std::map<std::string, std::string> RunDirs::Env(const std::string& log_level,
                                                const std::string& simulator) const {
  return {{layout::kDataPathVariable, data_.string()},
          {layout::kCamodelLogVariable, camodel_.string()},
          {layout::kLogLevelVariable, log_level},
          {"STANDIN_SIMULATOR", simulator}};
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A final newline adds no empty line: "a\nb" and "a\nb\n" both give two. Empty lines in between
// are kept, and empty text gives none.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace vorkel::test
