// vorkel-collect in real runs: selection and compression, the refusals that keep runs from
// mixing, runs stopped early by a signal, placeholders for many processes of one job, and the
// status line on a terminal. Real processes throughout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "contract/data_layout.h"
#include "launcher/guard.h"
#include "tests/support/child.h"
#include "tests/support/hosts.h"
#include "tests/support/manifest_records.h"
#include "tests/support/read_json.h"
#include "tests/system/launcher/launcher_run.h"

// Runs the launcher as a real child process and judges it from outside: by its exit status, its
// two output streams, the JSON summary and the files left in the data directory. RunningLauncher
// serves the cases where the test has to act while the launcher is alive: it waits for a word in
// the output, sends signals, then collects the result. The remaining tests use one-shot helpers,
// on pipes or on a terminal. The big table plants a directory state first, starts the launcher,
// and signals it after the program has said "ready", so what is outstanding at that moment is
// known. Directories are temporary, so cases do not see each other's output.
extern char** environ;

namespace vorkel::test {
namespace {

namespace fs = std::filesystem;

// Read from the monotonic clock, so a change of the system's date cannot stretch or cut the
// deadlines built on it. Seconds are widened before the multiplication, and nanoseconds are cut
// down, not rounded: 2 s and 345678901 ns give 2345.
long long NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A launcher that runs while the test acts on it: started with pipes for its output, then
// signalled, then waited for. Its environment is the test's, less the collector's and the
// stand-in's variables, with a sanitizer's runtime handed on as RunLauncher hands it.
class RunningLauncher {
 public:
  // Environment and arguments are put together as strings before the fork; the child merely
  // collects pointers into its own copy of them, which stay valid up to execve because neither
  // vector is changed again.
  explicit RunningLauncher(const Args& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // rfind with position 0 is a prefix test: "VORKEL_DATA_PATH=x" is dropped, while
      // "MY_VORKEL_X=1" stays. An inherited LD_PRELOAD goes too, so that the entry added below is
      // the single one; with two entries of one name it would be unclear which of them counts.
      if (entry.rfind("VORKEL_", 0) != 0 && entry.rfind("STANDIN_", 0) != 0 &&
          entry.rfind("LD_PRELOAD=", 0) != 0) {
        env.push_back(entry);
      }
    }
    if (!SanitizerPreload().empty()) {
      env.push_back("LD_PRELOAD=" + SanitizerPreload());
    }
    std::vector<std::string> argv = {kLauncher};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipe ends out of programs started later, among them the second
    // launcher of a case. The copies dup2 makes on 1 and 2 do not carry the flag, so the launcher
    // keeps just those two. A stray write end in another process would hold back the end of file
    // that Finish reads for.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      std::vector<char*> raw_argv;
      for (std::string& a : argv) {
        raw_argv.push_back(a.data());
      }
      raw_argv.push_back(nullptr);
      std::vector<char*> raw_env;
      for (std::string& e : env) {
        raw_env.push_back(e.data());
      }
      raw_env.push_back(nullptr);
      // An ignored signal stays ignored across execve. If the test itself was started with SIGINT
      // ignored, as a shell may do for background jobs, the launcher would inherit that; the
      // default is therefore restored for the two signals the cases send.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      execve(raw_argv[0], raw_argv.data(), raw_env.data());
      // Reached when execve fails. _exit skips the exit handlers and the buffered output copied
      // from the test process, which would otherwise run or appear twice; 127 then shows up as the
      // exit code, as in a shell.
      _exit(127);
    }
    // The parent must give up its write ends: a pipe reports its end once the last writer has
    // closed it, so keeping these open would make Finish run to its deadline even after a normal
    // exit.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  // For a test left early by a failed assertion: the launcher is killed and reaped, so no zombie
  // remains. Where Finish was already called, nothing is done, because the process id may by then
  // belong to another process.
  ~RunningLauncher() {
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      Finish();
    }
  }
  // The object owns a child process and two descriptors; a copy would kill, reap and close them a
  // second time.
  RunningLauncher(const RunningLauncher&) = delete;
  RunningLauncher& operator=(const RunningLauncher&) = delete;

  pid_t pid() const { return pid_; }

  // True once the program's standard output holds `text`.
  bool AwaitOutput(const std::string& text, int seconds = 30) {
    // The search covers all output since the start, so a text that was printed before the call
    // counts at once. Both streams are read meanwhile, and the wait ends early when both have
    // closed, since nothing more can come.
    const long long until = NowMs() + seconds * 1000LL;
    while (result_.out.find(text) == std::string::npos && NowMs() < until &&
           (out_fd_ >= 0 || err_fd_ >= 0)) {
      Pump(20);
    }
    return result_.out.find(text) != std::string::npos;
  }

  void Signal(int signal_number) const { kill(pid_, signal_number); }

  // Reads until both pipes have closed, which takes the end of each process that inherited them,
  // not just of the launcher, and reaps the launcher afterwards. Reading first matters: a launcher
  // blocked on a full pipe would never exit. Past the deadline the result is marked as timed out
  // and the launcher is killed, so that the wait below can end. Call it once; a second call would
  // have no child left to wait for.
  ChildResult Finish(int seconds = 60) {
    const long long until = NowMs() + seconds * 1000LL;
    while ((out_fd_ >= 0 || err_fd_ >= 0) && NowMs() < until) {
      Pump(50);
    }
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      result_.timed_out = true;
      kill(pid_, SIGKILL);
    }
    int status = 0;
    // A signal that reaches the test process can interrupt the wait; it is then simply taken up
    // again.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    finished_ = true;
    result_.exited = WIFEXITED(status);
    // A launcher ended by a signal has no exit code; -1 lies outside the range 0 to 255 and so
    // cannot match a status a case expects.
    result_.exit_code = result_.exited ? WEXITSTATUS(status) : -1;
    result_.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result_.log = ParseLog(result_.err, &result_.other_err_lines);
    for (int* fd : {&out_fd_, &err_fd_}) {
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
    }
    return result_;
  }

 private:
  // One poll and at most one read from each stream, so the callers can check their deadline and
  // their text between rounds. Serving both streams together keeps the launcher from blocking on
  // one while the test waits for the other.
  void Pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // The timeout is raised to at least 1 ms: 0 would make the callers spin, and a negative value
    // would make poll wait without limit. A timeout and an interrupted poll both return here, and
    // the caller's loop decides whether to go on. A closed stream has descriptor -1, which poll
    // passes over.
    if (poll(fds, 2, timeout_ms < 1 ? 1 : timeout_ms) <= 0) {
      return;
    }
    for (auto [fd, text] : {std::pair<int*, std::string*>{&out_fd_, &result_.out},
                            std::pair<int*, std::string*>{&err_fd_, &result_.err}}) {
      pollfd& p = fds[fd == &out_fd_ ? 0 : 1];
      // A hang-up may be reported without readable data, so it has to lead to a read as well: that
      // read returns 0 and closes the stream. If it were skipped, the descriptor would stay open
      // and the callers would loop until their deadline.
      if (*fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      char buffer[65536];
      const ssize_t n = read(*fd, buffer, sizeof buffer);
      // Zero bytes means the writers are gone, and an error other than an interruption is treated
      // the same way: the stream is closed and set to -1, which is what the callers' loops test.
      // After an interruption it stays open for the next round.
      if (n > 0) {
        text->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(*fd);
        *fd = -1;
      }
    }
  }

  pid_t pid_ = -1;
  // -1 stands for a closed stream, or one never opened, here and in err_fd_; both reading loops
  // end when the two are -1.
  int out_fd_ = -1;
  int err_fd_ = -1;
  // Set once the child has been reaped; from then on pid_ must not be signalled.
  bool finished_ = false;
  ChildResult result_;
};

Args Host(const Args& commands) {
  Args host = {ScenarioHost()};
  host.insert(host.end(), kAlpha.begin(), kAlpha.end());
  host.insert(host.end(), commands.begin(), commands.end());
  return host;
}

// One kernel, synchronised, and the program ends.
const Args kSynced = Host({"print", "ran", "launch", "0", "0", "sync", "0"});
// Two kernels never synchronised; the program waits to be stopped.
const Args kWaiting = Host(
    {"print", "ran", "launch", "0", "0", "launch", "0", "0", "print", "ready", "sleep", "30000"});

// A script that says which signals reached it, and ends on the one it is told.
Args TrapScript(const std::string& ending) {
  // The shell runs a trap after its current foreground command has ended, so the short sleep
  // bounds the delay to about 0.05 s. USR1 is reported and the loop goes on, while the chosen
  // signal prints its name and exits with 7. That number tells whose status came through: 7 is the
  // script's own, 128 plus a signal number the launcher's.
  return {"/bin/sh", "-c",
          "trap 'echo usr1' USR1; trap 'echo " + ending + "; exit 7' " + ending +
              "; echo ready; while :; do sleep 0.05; done"};
}

// One table for refused, accepted and interrupted runs. A case with `refused` set must end in a
// single line without the program having run; the others must yield exactly the listed kernels,
// warnings and program output, in that order, with an empty list meaning none.
TEST_F(LauncherRun, RefusalsAndStoppedRunsEachInARealProcess) {
  using Layout = std::function<void(const fs::path& data, const fs::path& camodel)>;
  const Layout nothing = [](const fs::path&, const fs::path&) {};
  // An earlier run's kernel directory holds kernel log files: that, not its name, tells it.
  const auto earlier_kernel = [](const fs::path& directory) {
    fs::create_directories(directory);
    WriteFile(directory / "core0_instr_log.dump", "an earlier run's section\n+++++\n");
  };
  const Layout old_kernel = [=](const fs::path& data, const fs::path&) {
    earlier_kernel(data / "alpha_7");
  };
  // A single file with data in the simulator's log directory, which is why the refusal below
  // counts "1 simulator log file". The same state serves three cases: refused by default, emptied
  // with --clear-logs, kept and warned about with --append.
  const Layout stale_log = [](const fs::path&, const fs::path& camodel) {
    WriteFile(camodel / "core0_instr_log.dump", "an earlier run's trace\n");
  };
  // What the first launch of alpha must leave when the log was emptied beforehand. It is compared
  // whole at the end of the loop, so a line of the stale trace in front of it would fail the case.
  const std::string first_trace = StandinTrace("alpha", 0, 0, "core0_instr_log.dump");
  const struct {
    const char* name;
    Layout before;
    Args options;
    Args program;
    // Sent to the launcher once the program said "ready"; each but the last once the program
    // said its next line of `out`.
    std::vector<int> signals;
    bool second_launcher;  // tried while the first runs, before the signals
    int status;
    std::string refused = {};  // the launcher's one line, when it refuses the run
    // Directory names, where the number is the launch's: the two launches of kWaiting give alpha_0
    // and alpha_1. A directory planted by `before` is not listed here, as the --append case shows:
    // alpha_7 is there, yet alpha_0 alone is expected.
    Args kernels = {};         // this run's, from the JSON summary
    Args warnings = {};
    Args out = {};             // lines of the program's output, in order
    std::string stopped = {};  // in the summary's "stopped:" line
  } cases[] = {
      {"a kernel directory of an earlier run",
       old_kernel,
       {},
       kSynced,
       {},
       false,
       125,
       "' already holds collected output (alpha_7); collect into another directory, add to it "
       "with --append, or replace it with -f (--force)"},
      {"a device binary of an earlier run",
       [](const fs::path& data, const fs::path&) { WriteFile(data / "object_12.o", "elf"); },
       {},
       kSynced,
       {},
       false,
       125,
       "already holds collected output (object_12.o)"},
      {"an unnamed launch of an earlier run",
       [=](const fs::path& data, const fs::path&) {
         // Four directories, of which the message names three and counts the rest. The names come
         // sorted, so the directory made first here is the one that ends up in "and 1 more".
         earlier_kernel(data / "unnamed-launch-0");
         earlier_kernel(data / "beta_0");
         earlier_kernel(data / "beta_1");
         earlier_kernel(data / "beta_2");
       },
       {},
       kSynced,
       {},
       false,
       125,
       "already holds collected output (beta_0, beta_1, beta_2 and 1 more)"},
      {"a manifest of an earlier run",
       [](const fs::path& data, const fs::path&) { WriteFile(data / "launches.jsonl", ""); },
       {},
       kSynced,
       {},
       false,
       125,
       "already holds collected output (launches.jsonl)"},
      {"files that are no collected output",
       [](const fs::path& data, const fs::path&) {
         // The run must succeed without a warning beside all of these. A name in the form of a
         // kernel directory's is not enough when it belongs to a file (results_1) or to a
         // directory without kernel logs (backup_1, old_run_2024).
         WriteFile(data / "notes.txt", "mine");
         WriteFile(data / "results_1", "a file, not a kernel directory");
         fs::create_directories(data / "plots");
         // Named as kernel directories are, holding none of a kernel's files.
         fs::create_directories(data / "backup_1");
         fs::create_directories(data / "old_run_2024");
         WriteFile(data / "backup_1" / "notes.txt", "mine");
         WriteFile(data / "old_run_2024" / "results.csv", "1,2\n");
       },
       {},
       kSynced,
       {},
       false,
       0,
       "",
       {"alpha_0"},
       {},
       {"ran"}},
      {"--append to an earlier run's output",
       old_kernel,
       {"--append"},
       kSynced,
       {},
       false,
       0,
       "",
       {"alpha_0"},
       {"earlier_kernels"},
       {"ran"}},
      {"simulator logs that already hold data",
       stale_log,
       {},
       kSynced,
       {},
       false,
       125,
       "1 simulator log file in '"},
      {"--clear-logs empties them first",
       stale_log,
       {"--clear-logs"},
       kSynced,
       {},
       false,
       0,
       "",
       {"alpha_0"},
       {},
       {"ran"}},
      {"--append keeps them",
       stale_log,
       {"--append"},
       kSynced,
       {},
       false,
       0,
       "",
       {"alpha_0"},
       {"logs_before_start"},
       {"ran"}},
      {"a link at the lock's name",
       [](const fs::path& data, const fs::path& camodel) {
         // The link's target does not exist, so opening the lock through it could create a file in
         // the simulator's log directory, outside the data directory. The launcher has to notice
         // the link itself and refuse.
         fs::create_symlink(camodel / "planted", data / layout::kLockFileName);
       },
       {},
       kSynced,
       {},
       false,
       125,
       ".vorkel-collect.lock': it is a symbolic link"},
      {"a second launcher while the first runs, then SIGTERM",
       nothing,
       {},
       kWaiting,
       {SIGTERM},
       true,
       128 + SIGTERM,
       "",
       {"alpha_0", "alpha_1"},
       {"ended_on_sigusr1"},
       {"ran", "ready"},
       "by signal 15 (Terminated) sent to vorkel-collect, which asked the program to collect "
       "and end (SIGUSR1); vorkel-collect exits with status 143"},
      {"SIGINT",
       nothing,
       {},
       kWaiting,
       {SIGINT},
       false,
       128 + SIGINT,
       "",
       {"alpha_0", "alpha_1"},
       {"ended_on_sigusr1"},
       {"ran", "ready"},
       "by signal 2 (Interrupt) sent to vorkel-collect"},
      {"SIGINT twice: the second is passed on",
       nothing,
       {},
       TrapScript("INT"),
       {SIGINT, SIGINT},
       false,
       128 + SIGINT,
       "",
       {},
       {"nothing_collected"},
       {"ready", "usr1", "INT"},
       "by signal 2 (Interrupt) sent to vorkel-collect, which asked"},
      {"--on-interrupt pass",
       nothing,
       {"--on-interrupt", "pass"},
       TrapScript("TERM"),
       {SIGTERM},
       false,
       7,
       "",
       {},
       {"nothing_collected"},
       {"ready", "TERM"},
       "by signal 15 (Terminated) sent to vorkel-collect, passed on to the program as it came"},
      // The script dies of SIGUSR1 at once; the host behind it collects, and the launcher
      // waits for it. The summary counts the runs of the program's first process alone, and
      // so reads the data directory.
      {"a shell script in front of the host",
       nothing,
       {},
       [] {
         // The extra "sh" fills $0, so that "$@" begins with the host. The trailing echo keeps the
         // shell in place as a parent: some shells replace themselves with the last command, and
         // then no second process would exist. "after" is missing from the expected output because
         // the shell is dead before it gets there.
         Args script = {"/bin/sh", "-c", "\"$@\"; echo after", "sh"};
         script.insert(script.end(), kWaiting.begin(), kWaiting.end());
         return script;
       }(),
       {SIGTERM},
       false,
       128 + SIGTERM,
       "",
       {"alpha_0", "alpha_1"},
       {"other_processes"},
       {"ran", "ready"},
       "by signal 15 (Terminated) sent to vorkel-collect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const fs::path data = dir / "data";
    const fs::path camodel = dir / "camodel";
    const fs::path json = dir / "summary.json";
    const fs::path page = dir / "page.html";
    fs::create_directories(data);
    fs::create_directories(camodel);
    // Has to come after the directories are made and before the launcher starts, since the
    // refusals are about what it finds at its start.
    c.before(data, camodel);
    Args args = {"--data-path", data.string(), "--camodel-log", camodel.string(),
                 "--json",      json.string(), "--html",        page.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("--");
    args.insert(args.end(), c.program.begin(), c.program.end());
    RunningLauncher launcher(args);
    // Before "ready" a signal could arrive while the script has no trap yet, or while the host has
    // not made its launches; the expected kernels and lines hold from that word on.
    if (!c.signals.empty()) {
      ASSERT_TRUE(launcher.AwaitOutput("ready")) << launcher.Finish().Describe();
    }
    if (c.second_launcher) {
      // Into the same data directory, with output allowed: the lock alone refuses it.
      const fs::path other_logs = dir / "other-logs";
      fs::create_directories(other_logs);
      const ChildResult second =
          RunLauncher({"--data-path", data.string(), "--camodel-log", other_logs.string(),
                       "--append", "--", kProbe, "env", "HOME"});
      EXPECT_EQ(second.exit_code, 125) << second.Describe();
      EXPECT_EQ(second.out, "");
      // The whole line is compared, including the process id, which has to be that of the first
      // launcher. The empty output above it shows that the probe was not started.
      EXPECT_EQ(SplitLines(second.err),
                Args{"vorkel-collect: another vorkel-collect (pid " +
                     std::to_string(launcher.pid()) + ") is collecting into '" + data.string() +
                     "'; wait for it to end, or collect into another directory"});
    }
    // Index of the line after "ready", the one that proves the first signal has been handled. For
    // the output ready, usr1, INT it starts at 1: after the first SIGINT the loop waits for
    // "usr1", then sends the second. Sent back to back, two equal signals could merge into one
    // pending signal. Where "ready" is absent the index lies past the end, and a case without
    // signals does not use it.
    size_t next_line =
        static_cast<size_t>(std::find(c.out.begin(), c.out.end(), "ready") - c.out.begin()) + 1;
    for (size_t s = 0; s < c.signals.size(); ++s) {
      launcher.Signal(c.signals[s]);
      if (s + 1 < c.signals.size()) {
        ASSERT_LT(next_line, c.out.size());
        ASSERT_TRUE(launcher.AwaitOutput(c.out[next_line++] + "\n"))
            << launcher.Finish().Describe();
      }
    }
    const ChildResult r = launcher.Finish();
    EXPECT_TRUE(r.exited) << r.Describe();
    EXPECT_EQ(r.exit_code, c.status) << r.Describe();
    if (!c.refused.empty()) {
      // One line, and the program never ran.
      const Args lines = SplitLines(r.err);
      ASSERT_EQ(lines.size(), 1u) << r.err;
      EXPECT_EQ(lines[0].rfind("vorkel-collect: ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(c.refused), std::string::npos) << lines[0];
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(json));
      // One case plants an empty launches.jsonl itself, so a manifest may exist here as long as it
      // holds nothing. The existence test comes first because file_size throws for a missing file.
      EXPECT_FALSE(fs::exists(data / layout::kManifestFileName) &&
                   fs::file_size(data / layout::kManifestFileName) > 0);
      continue;
    }
    Args seen;
    for (const std::string& line : SplitLines(r.out)) {
      if (line.find("->") == std::string::npos) {
        seen.push_back(line);  // the program's own words, not the host's runtime calls
      }
    }
    EXPECT_EQ(seen, c.out) << r.out;
    const Json summary = Summary(json);
    EXPECT_EQ(Names(summary.at("kernels"), "directory"), c.kernels);
    EXPECT_EQ(Kinds(summary), c.warnings) << ReadFile(json);
    // The summary gives the status the launcher itself exits with: 143 in the SIGTERM cases, but 7
    // where the signal was passed on and the script chose its own.
    EXPECT_EQ(Unsigned(summary.at("program").at("status")), static_cast<uint64_t>(c.status));
    const std::string text = SummaryText(r);
    // The page says it as the text does.
    const std::string html = ReadFile(page);
    if (c.stopped.empty()) {
      EXPECT_EQ(text.find("  stopped: "), std::string::npos) << text;
      EXPECT_EQ(html.find("Stopped: "), std::string::npos);
      EXPECT_TRUE(summary.at("program").at("stopped_by").is_null());
    } else {
      EXPECT_NE(text.find("  stopped: " + c.stopped), std::string::npos) << text;
      EXPECT_NE(html.find("<p id=\"stopped\">Stopped: " + c.stopped), std::string::npos);
      // Judged by the first signal sent; a further one does not change what stopped the run. The
      // value is the plain number, and null in a run that was not stopped.
      EXPECT_EQ(summary.at("program").at("stopped_by"), c.signals.front());
    }
    // Applies to runs that were signalled and did collect; the trap scripts collect nothing and so
    // have no end record to check. The comparison with a one-element list also demands that
    // exactly one end record was written, whichever process wrote it.
    if (!c.kernels.empty() && !c.signals.empty()) {
      // The end records of whichever process.
      std::string problems;
      Args triggers;
      for (const Json& end : ManifestRecords(data, "end", &problems)) {
        triggers.push_back(Text(end.at("trigger")));
      }
      EXPECT_EQ(problems, "");
      EXPECT_EQ(triggers, Args{"SIGUSR1"});
    }
    // Selected by the case's name: renaming the case in the table without changing it here would
    // silently drop this check.
    if (std::string(c.name) == "--clear-logs empties them first") {
      EXPECT_EQ(ReadFile(data / "alpha_0" / "core0_instr_log.dump"), first_trace);
    }
  }
}

// A run refused after the launcher made the data directory leaves nothing of it behind.
TEST(Launcher, ARefusedRunLeavesNoDirectoryItMade) {
  const TempDir dir;
  fs::create_directories(dir / "camodel");
  // Concerns the second refusal alone, which is given this log directory; the first fails because
  // its summary file's directory does not exist.
  WriteFile(dir / "camodel" / "core0_ccu_log.dump", "stale\n");
  for (const Args& refused : {Args{"--summary-file", (dir / "absent" / "s.txt").string()},
                              Args{"--camodel-log", (dir / "camodel").string()}}) {
    // Three levels are missing, and the check below looks at the topmost, so the parents made on
    // the way to the data directory have to be removed as well.
    Args args = {"--data-path", (dir / "new" / "deep" / "data").string()};
    args.insert(args.end(), refused.begin(), refused.end());
    args.insert(args.end(), {"--", kProbe});
    const ChildResult r = RunLauncher(args);
    EXPECT_EQ(r.exit_code, 125) << r.Describe();
    EXPECT_FALSE(fs::exists(dir / "new")) << r.err;
  }
}

// Each mistake must give status 125 and one line that begins with `said`. As it is a prefix, an
// entry can stop where the rest depends on a library, such as the regex error or the range of zstd
// levels. The count 18446744073709551616 is 2^64, one more than 64 unsigned bits can hold, and
// must be refused, not wrapped round to 0.
TEST(Launcher, OptionMistakesEndInOneLineBeforeTheProgramStarts) {
  const TempDir dir;
  // Once started, the probe prints a line about HOME in either case, set or unset, so empty output
  // proves that it did not run.
  const Args kTalker = {"--", kProbe, "env", "HOME"};
  const struct {
    Args options;
    std::string said;
  } cases[] = {
      {{"--kernel-name", "regex:(alpha"},
       "--kernel-name 'regex:(alpha' is no regular expression: missing ): (alpha"},
      {{"--kernel-exclude", "regex:a{2,1}"},
       "--kernel-exclude 'regex:a{2,1}' is no regular expression: "},
      {{"--kernel-name", "regex:[b-a]"}, "--kernel-name 'regex:[b-a]' is no regular expression: "},
      {{"--kernel-name="}, "--kernel-name needs a non-empty value"},
      {{"--launch-skip", "-1"}, "--launch-skip needs a whole number of launches, not '-1'"},
      {{"--launch-skip", "+1"}, "--launch-skip needs a whole number of launches, not '+1'"},
      {{"--launch-count", "1.5"}, "--launch-count needs a whole number of launches, not '1.5'"},
      {{"--launch-count", " 2"}, "--launch-count needs a whole number of launches, not ' 2'"},
      {{"--launch-count", "18446744073709551616"},
       "--launch-count needs a whole number of launches, not '18446744073709551616'"},
      {{"--launch-count="}, "--launch-count needs a non-empty value"},
      {{"--compress", "gzip"},
       "--compress takes zstd, zstd:LEVEL or zstd:LEVEL:THREADS, not 'gzip'"},
      {{"--compress", "zstd:"}, "--compress takes zstd, zstd:LEVEL or zstd:LEVEL:THREADS"},
      {{"--compress", "zstd:-"}, "--compress takes zstd, zstd:LEVEL or zstd:LEVEL:THREADS"},
      {{"--compress", "zstd:3:"}, "--compress takes zstd, zstd:LEVEL or zstd:LEVEL:THREADS"},
      {{"--compress", "zstd:3:-1"}, "--compress takes zstd, zstd:LEVEL or zstd:LEVEL:THREADS"},
      {{"--compress", "zstd:1:2:3"}, "--compress takes zstd, zstd:LEVEL or zstd:LEVEL:THREADS"},
      {{"--compress", "ZSTD"}, "--compress takes zstd, zstd:LEVEL or zstd:LEVEL:THREADS"},
      {{"--compress", "zstd:23"}, "--compress: zstd has no level 23 (it has "},
      {{"--compress", "zstd:3:100000"}, "--compress: zstd takes at most "},
      {{"--on-interrupt", "ignore"}, "--on-interrupt takes collect or pass, not 'ignore'"},
      {{"--data-path", "out/rank%q{VORKEL_TEST_UNSET}"},
       "--data-path 'out/rank%q{VORKEL_TEST_UNSET}': %q{VORKEL_TEST_UNSET}: the environment "
       "variable VORKEL_TEST_UNSET is not set"},
      {{"--camodel-log", "logs%"}, "--camodel-log 'logs%': a '%' ends it"},
      {{"--summary-file", "s%d.txt"}, "--summary-file 's%d.txt': %d is no placeholder"},
      {{"--json", "s%q.json"}, "--json 's%q.json': %q needs the name of an environment variable"},
  };
  for (const auto& c : cases) {
    Args args = {"--data-path", (dir / "data").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), kTalker.begin(), kTalker.end());
    const ChildResult r = RunLauncher(args);
    const std::string shown = ::testing::PrintToString(c.options);
    EXPECT_EQ(r.exit_code, 125) << shown << "\n" << r.Describe();
    const Args lines = SplitLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << shown << "\n" << r.err;
    EXPECT_EQ(lines[0].rfind("vorkel-collect: " + c.said, 0), 0u) << shown << "\n" << lines[0];
    EXPECT_EQ(r.out, "") << shown;
  }
  // Nothing was made for a run that never started, but by the options read before them.
  EXPECT_FALSE(fs::exists(dir / "out"));
  // A report runs nothing, so the options of a run are refused with it.
  for (const Args& options : {Args{"--append"}, Args{"--clear-logs"}, Args{"--compress", "zstd"},
                              Args{"--kernel-name", "a"}, Args{"--on-interrupt", "pass"}}) {
    Args args = {"--report", dir.str()};
    args.insert(args.end(), options.begin(), options.end());
    const ChildResult r = RunLauncher(args);
    EXPECT_EQ(r.exit_code, 125) << r.Describe();
    EXPECT_NE(r.err.find("--report runs nothing: "), std::string::npos) << r.err;
  }
}

// Four launches: alpha as 0, beta as 1, alpha as 2 and 3. The name filter leaves 0, 2 and 3, the
// skip takes 0, and the count of 1 keeps 2 and drops 3. The directory is called alpha_2, so
// launches are numbered before the selection, not after it.
TEST_F(LauncherRun, SelectionAndCompressionReachTheCollectorAndTheSummaryReadsThemBack) {
  const Args commands = {"func",   "1", "beta", "launch", "0", "0", "launch", "1", "0",
                         "launch", "0", "0",    "launch", "0", "0", "sync",   "0"};
  Args host = kAlpha;
  host.insert(host.end(), commands.begin(), commands.end());
  const ChildResult r = Scenario(host, {}, {},
                                 {"--kernel-name", "regex:^al", "--launch-skip", "1",
                                  "--launch-count", "1", "--compress", "zstd:5"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // beta is left out by name, the first alpha by position, the third by count.
  Json summary = Summary();
  EXPECT_EQ(Names(summary.at("kernels"), "directory"), Args{"alpha_2"});
  EXPECT_EQ(Unsigned(summary.at("totals").at("filtered")), 3u);
  EXPECT_EQ(Unsigned(summary.at("totals").at("launches")), 4u);
  EXPECT_EQ(summary.at("warnings").size(), 0u) << ReadFile(json_);
  ExpectJsonMatchesTree(summary);
  uint64_t trace_bytes = 0;
  std::map<std::string, uint64_t> sizes;
  for (const Json& f : summary.at("kernels").at(0).at("files")) {
    const std::string name = Text(f.at("name"));
    ASSERT_EQ(name.substr(name.size() - 4), ".zst") << name;
    const std::string log = name.substr(0, name.size() - 4);
    // `size` is the length of the trace before compression and `stored` that of the file on disk.
    // The total further down adds up the former, so compressing does not change the trace bytes
    // reported.
    EXPECT_EQ(Unsigned(f.at("size")), StandinTrace("alpha", 2, 0, log).size()) << name;
    EXPECT_LT(Unsigned(f.at("stored")), Unsigned(f.at("size"))) << name;
    trace_bytes += Unsigned(f.at("size"));
    sizes[name] = Unsigned(f.at("size"));
  }
  EXPECT_EQ(Unsigned(summary.at("totals").at("trace_bytes")), trace_bytes);
  EXPECT_NE(SummaryText(r).find(", 1 collected, 3 left out by the selection, 4 log files, "),
            std::string::npos)
      << SummaryText(r);

  // Without the manifest, a report decompresses the files to tell their traces' sizes.
  fs::remove(data_ / layout::kManifestFileName);
  // The JSON file of the earlier run has to go first: an output that exists is refused unless it
  // is forced, and the report would end with 125.
  fs::remove(json_);
  const Args report = {"--report", data_.string(), "--no-summary", "--json", json_.string()};
  ASSERT_EQ(RunLauncher(report).exit_code, 0);
  summary = Summary();
  std::map<std::string, uint64_t> decompressed;
  for (const Json& f : summary.at("kernels").at(0).at("files")) {
    decompressed[Text(f.at("name"))] = Unsigned(f.at("size"));
  }
  EXPECT_EQ(decompressed, sizes);
  EXPECT_EQ(summary.at("warnings").size(), 0u) << ReadFile(json_);

  // A trace that does not end with a marker, compressed, and a frame cut short.
  const fs::path kernel = data_ / "alpha_2";
  // The marker stands in the middle and text follows it, so the trace decompresses without error
  // and still counts as unterminated. The second file lacks the last 3 bytes of its frame and
  // cannot be read to its end. Each has to appear under its own warning and not under the other's.
  const std::string cut_trace = "trace line\n+++++ launch\nmore, cut short";
  const std::string frame = Frame(cut_trace);
  WriteFile(kernel / "core0_instr_log.dump.zst", frame);
  WriteFile(kernel / "core1_ccu_log.dump.zst", frame.substr(0, frame.size() - 3));
  fs::remove(json_);
  ASSERT_EQ(RunLauncher(report).exit_code, 0);
  summary = Summary();
  EXPECT_EQ(Kinds(summary), (Args{"unterminated_traces", "unreadable"})) << ReadFile(json_);
  EXPECT_EQ(Texts(FindWarning(summary, "unterminated_traces")->at("items")),
            Args{"alpha_2/core0_instr_log.dump.zst"});
  EXPECT_EQ(Texts(FindWarning(summary, "unreadable")->at("items")),
            Args{(kernel / "core1_ccu_log.dump.zst").string() + ": cannot be read"});
}

// Four processes of one MPI job, each under a launcher of its own, each collecting into a
// directory named after its rank.
TEST(Launcher, EachRankOfAnMpiJobCollectsIntoItsOwnDirectory) {
  const std::string mpirun = OnPath("mpirun");
  if (mpirun.empty()) {
    GTEST_SKIP() << "mpirun is not installed (scripts/setup.sh installs openmpi-bin)";
  }
  const TempDir dir;
  // Being installed is not enough: in a restricted environment mpirun may fail to start processes.
  // A trial with two of them turns that into a skip, so that a failure of the real run below
  // points to the launcher.
  const std::string probe = mpirun + " --allow-run-as-root --oversubscribe -np 2 /bin/true";
  if (system((probe + " >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "mpirun cannot start processes here: '" << probe << "' fails";
  }
  const std::string rank = "%q{OMPI_COMM_WORLD_RANK}";
  ChildOptions options;
  options.argv = {mpirun, "--allow-run-as-root", "--oversubscribe", "-np", "4"};
  options.preload = false;
  if (!SanitizerPreload().empty()) {
    // For the launchers, whose programs it must come first for, not for mpirun itself.
    options.argv.insert(options.argv.end(), {"-x", "LD_PRELOAD=" + SanitizerPreload()});
  }
  // No shell lies between, so the placeholders reach the launchers unchanged. Each expands them
  // from its own environment, where Open MPI has set the rank: the process of rank 2 gets
  // out/rank2 and out/camodel2. The paths are relative and rely on the working directory set
  // below.
  const Args launcher = {kLauncher,
                         "--data-path",
                         "out/rank" + rank,
                         "--camodel-log",
                         "out/camodel" + rank,
                         "--summary-file",
                         "out/rank" + rank + "/summary.txt",
                         "--json",
                         "out/rank" + rank + "/summary.json",
                         "--"};
  options.argv.insert(options.argv.end(), launcher.begin(), launcher.end());
  const Args host = Host({"launch", "0", "0", "launch", "0", "0", "sync", "0"});
  options.argv.insert(options.argv.end(), host.begin(), host.end());
  options.cwd = dir.str();
  options.timeout_seconds = 120;
  // The simulator's log directories are made beforehand, one for each rank; the out/rank
  // directories are left for the launchers to create.
  for (int i = 0; i < 4; ++i) {
    fs::create_directories(dir / ("out/camodel" + std::to_string(i)));
  }
  const ChildResult r = RunChild(options);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::vector<std::string> pids;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("rank " + std::to_string(i));
    const fs::path data = dir / ("out/rank" + std::to_string(i));
    Args entries;
    for (const fs::directory_entry& e : fs::directory_iterator(data)) {
      const std::string name = e.path().filename().string();
      // Device binaries are left out; the other entries must match exactly, so a file that strayed
      // in from another rank would fail the comparison. Sorting is needed because directory
      // iteration has no fixed order.
      if (!layout::IsBinaryFileName(name)) {
        entries.push_back(name);
      }
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (Args{layout::kLockFileName, "alpha_0", "alpha_1", "launches.jsonl",
                             "summary.json", "summary.txt"}));
    // Its own run alone: one run record, of the process the launcher started.
    std::string error;
    const std::optional<Json> summary = ParseJson(ReadFile(data / "summary.json"), &error);
    ASSERT_TRUE(summary) << error;
    EXPECT_EQ(Unsigned(summary->at("manifest").at("runs")), 1u);
    EXPECT_EQ(summary->at("manifest").at("pid"), summary->at("program").at("pid"));
    EXPECT_EQ(summary->at("warnings").size(), 0u) << summary->dump();
    pids.push_back(summary->at("program").at("pid").dump());
    for (const std::string& file : kCoreFiles) {
      EXPECT_EQ(ReadFile(data / "alpha_1" / file), StandinTrace("alpha", 1, 0, file)) << file;
    }
    EXPECT_EQ(ReadFile(data / "summary.txt").rfind(kSummaryHead + fs::canonical(data).string(), 0),
              0u)
        << ReadFile(data / "summary.txt");
  }
  // unique compares neighbours, so it finds all duplicates in a sorted list alone. It returns the
  // end when there are none: the four ranks recorded four different programs.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(std::unique(pids.begin(), pids.end()), pids.end());
}

// %p is the program's process id: the program sees it in its own directory's name, and the
// summary, made by the launcher, is written where the program collected.
TEST(Launcher, TheProgramsProcessIdNamesItsDirectories) {
  const TempDir dir;
  ChildOptions child;
  child.cwd = dir.str();
  // $$ is the shell's own process id, and the shell is the program. With id 4321 the option
  // data-%p becomes data-4321, and the doubled percent sign of the summary's name becomes a single
  // one.
  const ChildResult r =
      RunLauncher({"--data-path", "data-%p", "--summary-file", "data-%p/summary-%%.txt", "--",
                   "/bin/sh", "-c", "echo pid=$$; echo data=$VORKEL_DATA_PATH"},
                  {}, child);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  const auto seen = Reported(r.out);
  // The option was relative, yet the program must see an absolute path, so that it still holds if
  // the program changes its directory.
  const std::string data = dir.str() + "/data-" + seen.at("pid");
  EXPECT_EQ(seen.at("data"), data);
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(ReadFile(data + "/summary-%.txt").rfind(kSummaryHead, 0), 0u);
}

TEST(Launcher, TheStatusLineIsDrawnOnATerminalAloneAndErasedBeforeTheSummary) {
  const TempDir dir;
  fs::create_directories(dir / "camodel");
  // The sleep of 1.5 s after the kernel leaves time for the line to be redrawn with "1s" before
  // the program ends.
  const Args host = Host({"launch", "0", "0", "sync", "0", "sleep", "1500", "print", "done"});
  // Each run gets a data directory of its own, because a second run into the first one's would be
  // refused for the output already there.
  auto args = [&](const std::string& data, const Args& options) {
    Args a = {"--data-path", (dir / data).string(), "--camodel-log", (dir / "camodel").string()};
    a.insert(a.end(), options.begin(), options.end());
    a.push_back("--");
    a.insert(a.end(), host.begin(), host.end());
    return a;
  };
  int status = 0;
  const std::string shown = RunOnTerminal(args("tty", {}), "", "", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  const size_t line = shown.find("\rvorkel-collect: 1 kernel collected, ");
  ASSERT_NE(line, std::string::npos) << shown;
  // Redrawn as time goes on: the host sleeps for a second and a half after its kernel.
  EXPECT_NE(shown.find(" of traces, last alpha_0, 1s\033[K"), std::string::npos) << shown;
  // Back to the first column, erase to the end of the line, and the summary follows directly:
  // sought as one string, this shows that nothing of the status line is left in front of it.
  const size_t erased = shown.find("\r\033[K" + kSummaryHead);
  EXPECT_NE(erased, std::string::npos) << shown;
  EXPECT_LT(line, erased);

  const std::string quiet = RunOnTerminal(args("quiet", {"--no-progress"}), "", "", &status);
  EXPECT_EQ(quiet.find("kernel collected"), std::string::npos) << quiet;
  EXPECT_NE(quiet.find(kSummaryHead), std::string::npos) << quiet;

  // On a pipe nothing of it is written, not even with a summary file on the terminal's side.
  const ChildResult piped = RunLauncher(args("pipe", {}));
  EXPECT_EQ(piped.exit_code, 0) << piped.Describe();
  EXPECT_EQ(piped.err.find("kernel collected"), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find("\033["), std::string::npos) << piped.err;
}

// \x03 is the byte a terminal turns into SIGINT, so the signal comes from the terminal and not
// from kill. The two launches were never synchronised, and both must still be collected. Two
// statuses are involved: the program ends with 0 through the collector, while the launcher exits
// with 128 + 2 = 130.
TEST(Launcher, ACtrlCAtTheTerminalCollectsWhatIsOutstandingAndEndsTheRun) {
  const TempDir dir;
  fs::create_directories(dir / "camodel");
  Args args = {"--data-path",   (dir / "data").string(),
               "--camodel-log", (dir / "camodel").string(),
               "--no-progress", "--"};
  args.insert(args.end(), kWaiting.begin(), kWaiting.end());
  int status = 0;
  const std::string shown = RunOnTerminal(args, "ready", "\x03", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << shown;
  for (const char* said :
       {"exited with status 0: the collector ended it on SIGUSR1",
        "totals: 2 launches, 2 collected",
        "  stopped: by signal 2 (Interrupt) sent to vorkel-collect, which asked the program to "
        "collect and end (SIGUSR1); vorkel-collect exits with status 130"}) {
    EXPECT_NE(shown.find(said), std::string::npos) << said << "\nin:\n" << shown;
  }
  EXPECT_TRUE(fs::is_directory(dir / "data" / "alpha_1"));
}

// Ctrl-Z stops the program with the launcher; where no shell could continue them (here the
// launcher leads a session of its own), the system discards it and both go on.
TEST(Launcher, ACtrlZThatCannotStopTheLauncherLeavesTheProgramRunning) {
  const TempDir dir;
  int status = 0;
  // \x1a is the byte for Ctrl-Z. It is typed after "one", and the half second of sleep leaves room
  // for it to arrive before "two", so seeing "two" means that the program was not left stopped.
  const std::string shown = RunOnTerminal({"--data-path", (dir / "data").string(), "--no-summary",
                                           "--", "/bin/sh", "-c", "echo one; sleep 0.5; echo two"},
                                          "one", "\x1a", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_NE(shown.find("two"), std::string::npos) << shown;
}

// The program runs in a background group of the terminal: when it reads from it, the system
// stops it, and the launcher hands it the terminal, so that it reads what is typed.
TEST(Launcher, AProgramThatReadsTheTerminalIsHandedIt) {
  const TempDir dir;
  int status = 0;
  const std::string shown =
      RunOnTerminal({"--data-path", (dir / "data").string(), "--no-summary", "--", "/bin/sh", "-c",
                     "echo ask; read line; echo \"got $line\""},
                    "ask", "hello\n", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  // The terminal may echo the typed word by itself, so "hello" alone would prove nothing; "got" in
  // front of it can come from the script alone, after its read has returned.
  EXPECT_NE(shown.find("got hello"), std::string::npos) << shown;
}

}  // namespace
}  // namespace vorkel::test
