// vorkel-collect given what others made: data directories, manifests, names and terminals laid
// out to hang it, to lead it outside the data directory, to write on the user's terminal, or to
// make it take its own run for another's; and its output read by scripts. Real processes,
// except where only a rule is tested.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "contract/data_layout.h"
#include "tests/support/child.h"
#include "tests/support/compare_runs.h"
#include "tests/support/manifest_records.h"
#include "tests/support/read_json.h"
#include "tests/support/run_launcher.h"
#include "tests/support/synthetic_run.h"
#include "tests/system/launcher/launcher_run.h"

namespace vorkel::test {
namespace {

namespace fs = std::filesystem;

// A run with one launch and two device binaries, "object_1000.o" and "object_1001.o".
SyntheticRun TwoBinaries() {
  SyntheticRun run;
  run.launches = {{"add", false, 0, {{"core0_instr_log.dump", 100}}}};
  run.binaries = {"device binary one", "device binary two"};
  return run;
}

// The manifest's records rewritten by `edit`, one line at a time.
void EditManifest(const fs::path& data, const std::function<void(Json&)>& edit) {
  std::string text;
  for (const std::string& line : SplitLines(ReadFile(data / layout::kManifestFileName))) {
    Json record = Json::parse(line);
    edit(record);
    text += record.dump() + "\n";
  }
  WriteFile(data / layout::kManifestFileName, text);
}

// The manifest's run record made one of format `version`.
void OfFormat(const fs::path& data, const std::string& version) {
  EditManifest(data, [&](Json& r) {
    if (manifest::TypeOf(r) == manifest::RecordType::kRun) {
      r[manifest::key::kVersion] = version;
    }
  });
}

TEST(HostileInput, TheDiffHashesOnlyTheDumpsThatStandInTheDataDirectory) {
  const struct {
    const char* name;
    std::function<void(const fs::path& b, const fs::path& outside)> damage;
    int status;
    std::vector<std::string> only_in_a;  // binaries
    std::string said = {};               // on standard error, when it fails
  } cases[] = {
      // Before: the comparison waited for a writer of the pipe for ever.
      {"a named pipe in place of a dump",
       [](const fs::path& b, const fs::path&) {
         fs::remove(b / "object_1001.o");
         ASSERT_EQ(mkfifo((b / "object_1001.o").c_str(), 0600), 0);
       },
       1,
       {"object_1001.o"}},
      // Before: the comparison failed with status 2, as if B could not be read.
      {"a dump the manifest lists, deleted since",
       [](const fs::path& b, const fs::path&) { fs::remove(b / "object_1001.o"); },
       1,
       {"object_1001.o"}},
      // Before: the file outside was read and hashed as one of B's binaries.
      {"a binary record naming a file outside the data directory",
       [](const fs::path& b, const fs::path& outside) {
         EditManifest(b, [&](Json& r) {
           if (manifest::TypeOf(r) == manifest::RecordType::kBinary &&
               r.at(manifest::key::kFile) == "object_1001.o") {
             r[manifest::key::kFile] = outside.string();
           }
         });
       },
       2,
       {},
       ": 1 line is not a record it can read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    TwoBinaries().Write(dir / "a");
    TwoBinaries().Write(dir / "b");
    // A pipe outside, which no one ever writes: opening it would wait for ever.
    const fs::path outside = dir / "outside";
    ASSERT_EQ(mkfifo(outside.c_str(), 0600), 0);
    c.damage(dir / "b", outside);
    const Compared d = Diff(dir / "a", dir / "b");
    EXPECT_FALSE(d.result.timed_out) << d.result.Describe();
    EXPECT_EQ(d.result.exit_code, c.status) << d.result.Describe();
    if (c.status == 2) {
      EXPECT_NE(d.result.err.find(c.said), std::string::npos) << d.result.err;
      EXPECT_EQ(SplitLines(d.result.err).size(), 1u) << d.result.err;
      continue;
    }
    EXPECT_EQ(d.result.err, "");
    if (!d.json.is_object()) {
      ADD_FAILURE() << "no comparison in JSON";
      continue;
    }
    EXPECT_EQ(BinaryNames(d.json.at("binaries").at("only_in_a")), c.only_in_a);
    EXPECT_EQ(BinaryNames(d.json.at("binaries").at("only_in_b")), std::vector<std::string>{});
    EXPECT_EQ(Unsigned(d.json.at("binaries").at("same")), 1u);
  }
}

// Every refusal and every failure of a comparison is one line on standard error that names
// what it is about: names from the file system, the lock file's text and the command line, any
// of which may hold control bytes and escape sequences.
TEST(HostileInput, ARefusalNamesWhatItFoundPrintableOnOneLine) {
  const std::string red = "\x1b[31m";
  const struct {
    const char* name;
    // Lays out the directory and gives the launcher's arguments.
    std::function<Args(const fs::path& dir)> make;
    int status;
    std::string said;
  } cases[] = {
      {"a data directory holding an earlier run's kernel",
       [&](const fs::path& dir) {
         const fs::path data = dir / "data\nline";
         fs::create_directories(data / ("esc" + red + "_0"));
         WriteFile(data / ("esc" + red + "_0") / "core0_instr_log.dump", "+++++\n");
         return Args{"--data-path", data.string(), "--camodel-log", (dir / "camodel").string(),
                     "--",          kProbe};
       },
       125, "data\\nline' already holds collected output (esc\\x1b[31m_0)"},
      {"a simulator log holding data",
       [&](const fs::path& dir) {
         WriteFile(dir / "camodel" / "core0_instr_log.dump\x1b]0;owned\x07", "trace\n");
         return Args{"--data-path",
                     (dir / "data").string(),
                     "--camodel-log",
                     (dir / "camodel").string(),
                     "--",
                     kProbe};
       },
       125, "already holds data (core0_instr_log.dump\\x1b]0;owned\\x07), which the first kernels"},
      {"a lock whose holder wrote something else than its pid",
       [&](const fs::path& dir) {
         fs::create_directories(dir / "data");
         WriteFile(dir / "data" / layout::kLockFileName, red + "66\x1b[2J\n");
         return Args{"--data-path",
                     (dir / "data").string(),
                     "--camodel-log",
                     (dir / "camodel").string(),
                     "--",
                     kProbe};
       },
       125, "another vorkel-collect (pid \\x1b[31m66\\x1b[2J) is collecting into '"},
      {"a program that is not there",
       [&](const fs::path&) {
         return Args{"--", "no" + red + "program"};
       },
       127, "cannot find 'no\\x1b[31mprogram' in PATH"},
      {"--diff of a directory that is not there",
       [&](const fs::path& dir) {
         TwoBinaries().Write(dir / "a");
         return Args{"--diff", (dir / "a").string(), (dir / ("gone" + red)).string()};
       },
       2, "no data directory at '"},
      {"--diff of a directory whose manifest cannot be read whole",
       [&](const fs::path& dir) {
         TwoBinaries().Write(dir / "a");
         TwoBinaries().Write(dir / ("b" + red));
         fs::remove(dir / ("b" + red) / layout::kManifestFileName);
         fs::create_directories(dir / ("b" + red) / layout::kManifestFileName);
         return Args{"--diff", (dir / "a").string(), (dir / ("b" + red)).string()};
       },
       2, "b\\x1b[31m' cannot be read whole: "},
      {"--diff of a directory whose manifest is a symbolic link loop",
       [&](const fs::path& dir) {
         TwoBinaries().Write(dir / "a");
         TwoBinaries().Write(dir / "b");
         fs::remove(dir / "b" / layout::kManifestFileName);
         fs::create_symlink(layout::kManifestFileName, dir / "b" / layout::kManifestFileName);
         return Args{"--diff", (dir / "a").string(), (dir / "b").string()};
       },
       2, "launches.jsonl: Too many levels of symbolic links"},
      // A manifest of a format the launcher does not know could mean anything by its words.
      {"--report of a directory whose manifest is of a format it does not read",
       [&](const fs::path& dir) {
         TwoBinaries().Write(dir / "data");
         OfFormat(dir / "data", "9.0.0");
         return Args{"--report", (dir / "data").string()};
       },
       125, "launches.jsonl: its format, version '9.0.0', is not one this launcher reads"},
      {"a page of a directory whose manifest is of a format it does not read",
       [&](const fs::path& dir) {
         TwoBinaries().Write(dir / "data");
         OfFormat(dir / "data", "9.0.0");
         return Args{"--report", (dir / "data").string(), "--html", (dir / "page.html").string()};
       },
       125, "launches.jsonl: its format, version '9.0.0', is not one this launcher reads"},
      {"--diff of a directory whose manifest is of a format it does not read",
       [&](const fs::path& dir) {
         TwoBinaries().Write(dir / "a");
         TwoBinaries().Write(dir / "b");
         OfFormat(dir / "b", "2");
         return Args{"--diff", (dir / "a").string(), (dir / "b").string()};
       },
       2,
       "b/launches.jsonl: its format, version '2', is not one this launcher reads (it reads "
       "version '0.1.0')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    fs::create_directories(dir / "camodel");
    const Args args = c.make(dir.path());
    // The lock is held as another launcher holds it, for as long as this launcher runs.
    const int lock = open((dir / "data" / layout::kLockFileName).c_str(), O_RDWR | O_CLOEXEC);
    if (lock >= 0) {
      ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    }
    const ChildResult r = RunLauncher(args);
    if (lock >= 0) {
      close(lock);
    }
    EXPECT_EQ(r.exit_code, c.status) << r.Describe();
    EXPECT_EQ(r.out, "");
    const Args lines = SplitLines(r.err);
    EXPECT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("vorkel-collect: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    for (const std::string& line : lines) {
      for (const char ch : line) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "byte " << int(byte) << " in " << line;
      }
    }
  }
}

// A kernel name that is not UTF-8: the collector's manifest names its directory with U+FFFD
// for each bad byte, while the directory on disk keeps the bytes. The summary of the run, and
// a report on its data directory, take the directory for the manifest's all the same.
TEST_F(LauncherRun, AKernelNameThatIsNotUtf8IsTheRunsOwn) {
  const std::string odd = "k\xff\xfeodd";
  const ChildResult r = Scenario({"bin", "0", kDemoKernels, "func", "0", odd, "func", "1", "plain",
                                  "launch", "0", "0", "launch", "1", "0", "sync", "0"},
                                 {}, {}, {"--summary=full"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  ASSERT_TRUE(fs::is_directory(data_ / (odd + "_0")));
  const std::string in_json = "k\xef\xbf\xbd\xef\xbf\xbdodd_0";  // as the JSON names it
  const TempDir out;
  const ChildResult report =
      RunLauncher({"--report", data_.string(), "--json", (out / "report.json").string()});
  ASSERT_EQ(report.exit_code, 0) << report.Describe();
  for (const Json& summary : {Summary(), Summary(out / "report.json")}) {
    EXPECT_EQ(Kinds(summary), Args{}) << summary.dump(1);
    EXPECT_EQ(Names(summary.at("kernels"), "directory"), (Args{in_json, "plain_1"}));
    EXPECT_TRUE(summary.at("earlier_kernels").empty());
    EXPECT_TRUE(summary.at("unrecorded_kernels").empty());
    EXPECT_EQ(Unsigned(summary.at("totals").at("collected")), 2u);
    // Its space on disk is counted: the directory and its log files.
    const Json& kernel = summary.at("kernels").at(0);
    EXPECT_GT(Unsigned(kernel.at("disk_bytes")), Unsigned(kernel.at("size")));
  }
  // The text names the directory as it stands on disk.
  EXPECT_NE(SummaryText(r).find("k\\xff\\xfeodd_0"), std::string::npos) << SummaryText(r);
}

// Runs the launcher on a pseudo-terminal as a shell with job control runs "vorkel-collect
// ARGS &" and then "fg": in a process group of its own in the terminal's background until the
// terminal has shown `fg_after`, and a moment longer, when the shell gives that group the
// terminal's foreground and continues it; then types `keys`. Returns what the terminal showed,
// and sets `status` to the launcher's wait status (-1 when it had to be killed).
std::string RunInTheBackgroundThenFg(const Args& args, const std::string& fg_after,
                                     const std::string& keys, int* status) {
  *status = -1;
  const Terminal terminal = OpenTerminal();
  int go[2];
  int told[2];  // the launcher's pid, then its wait status
  if (terminal.master < 0 || pipe2(go, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pseudo-terminal or pipe";
    return "";
  }
  std::vector<std::string> text;
  std::vector<char*> argv = LauncherArgv(args, &text);
  // A working directory of its own: the simulator log directory defaults to it, and a log
  // directory belongs to one run at a time.
  const TempDir scratch;
  const pid_t shell = fork();
  if (shell == 0) {
    // The shell leads a session on the terminal, whose foreground is the shell's group.
    setsid();
    if (chdir(scratch.str().c_str()) != 0) {
      _exit(121);
    }
    UseTerminal(terminal.slave);
    signal(SIGTTOU, SIG_IGN);
    const pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      signal(SIGTTOU, SIG_DFL);
      ExecLauncher(argv);
    }
    setpgid(job, job);
    (void)!write(told[1], &job, sizeof job);
    char fg = 0;
    if (read(go[0], &fg, 1) == 1) {
      tcsetpgrp(0, job);
      kill(-job, SIGCONT);
    }
    int job_status = 0;
    while (waitpid(job, &job_status, 0) < 0 && errno == EINTR) {
    }
    (void)!write(told[1], &job_status, sizeof job_status);
    _exit(0);
  }
  close(go[0]);
  close(told[1]);
  pid_t job = -1;
  if (read(told[0], &job, sizeof job) != sizeof job) {
    ADD_FAILURE() << "the shell did not start the launcher";
  }
  bool brought = false;
  const std::string shown = ReadTerminal(terminal.master, 200, [&](const std::string& so_far) {
    if (!brought && so_far.find(fg_after) != std::string::npos) {
      // Time for the program to try the terminal and be stopped for it, in the background.
      usleep(300 * 1000);
      brought = write(go[1], "f", 1) == 1 && write(terminal.master, keys.data(), keys.size()) ==
                                                 static_cast<ssize_t>(keys.size());
    }
  });
  close(go[1]);
  if (job > 0 && kill(job, 0) == 0) {
    kill(-job, SIGKILL);  // it hung: its program goes with it
    ADD_FAILURE() << "the launcher never ended";
  }
  int job_status = 0;
  if (read(told[0], &job_status, sizeof job_status) == sizeof job_status) {
    *status = job_status;
  }
  close(told[0]);
  close(terminal.master);
  while (waitpid(shell, nullptr, 0) < 0 && errno == EINTR) {
  }
  return shown;
}

// Started in the background, the launcher has no terminal whose foreground it holds; brought
// to the foreground, it hands the terminal to a program that waits, stopped, to read from it.
TEST(HostileInput, ALauncherStartedInTheBackgroundHandsTheTerminalOverOnceBroughtToTheFront) {
  const TempDir dir;
  int status = 0;
  const std::string shown = RunInTheBackgroundThenFg(
      {"--data-path", (dir / "data").string(), "--no-summary", "--no-progress", "--", "/bin/sh",
       "-c", "echo ask; read line; echo \"got $line\""},
      "ask", "hello\n", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << shown;
  EXPECT_NE(shown.find("got hello"), std::string::npos) << shown;
}

// "--json -" puts the JSON on standard output, which then holds it alone, for a report as
// for a comparison: a script reads it whole. A summary file takes the text all the same.
TEST(HostileInput, WithTheJsonOnStandardOutputNothingElseIsThere) {
  const TempDir dir;
  TwoBinaries().Write(dir / "data");
  TwoBinaries().Write(dir / "other");
  const struct {
    Args args;
    int status;
    bool text_in_file;
  } cases[] = {
      {{"--report", (dir / "data").string(), "--json", "-"}, 0, false},
      {{"--report", (dir / "data").string(), "--summary=full", "--json", "-"}, 0, false},
      {{"--report", (dir / "data").string(), "--json", "-", "--summary-file",
        (dir / "summary.txt").string()},
       0,
       true},
      {{"--diff", (dir / "data").string(), (dir / "other").string(), "--json", "-"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::remove(dir / "summary.txt");
    const ChildResult r = RunLauncher(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.Describe();
    std::string error;
    EXPECT_TRUE(ParseJson(r.out, &error)) << error << "\n" << r.out;
    EXPECT_EQ(fs::exists(dir / "summary.txt"), c.text_in_file);
    if (c.text_in_file) {
      EXPECT_EQ(ReadFile(dir / "summary.txt").rfind("vorkel-collect: summary of ", 0), 0u);
    }
  }
}

// A symbolic link loop in the data directory, at the manifest's name or at a kernel
// directory's, is a path that cannot be read, told with its reason: never taken for a
// directory without a manifest, nor passed over.
TEST(HostileInput, ALinkLoopInTheDataDirectoryIsUnreadableWithItsReason) {
  const struct {
    const char* name;
    std::string link;
  } cases[] = {
      {"the manifest", layout::kManifestFileName},
      {"a kernel directory", "alpha_7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    TwoBinaries().Write(dir / "data");
    fs::remove(dir / "data" / c.link);
    fs::create_symlink(c.link, dir / "data" / c.link);
    const ChildResult r = RunLauncher(
        {"--report", (dir / "data").string(), "--json", (dir / "summary.json").string()});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    std::string error;
    const Json summary = ParseJson(ReadFile(dir / "summary.json"), &error).value_or(Json());
    ASSERT_TRUE(summary.is_object()) << error;
    const Json* unreadable = FindWarning(summary, "unreadable");
    ASSERT_NE(unreadable, nullptr) << summary.dump(1);
    EXPECT_EQ(Texts(unreadable->at("items")),
              Args{(dir / "data" / c.link).string() + ": Too many levels of symbolic links"});
  }
}

// Standard output that cannot be written (a full disk, here /dev/full) is a failure told in
// one line on standard error, for a report as for a comparison, never a silent status.
TEST(HostileInput, StandardOutputThatCannotBeWrittenIsSaidInOneLine) {
  const TempDir dir;
  TwoBinaries().Write(dir / "data");
  TwoBinaries().Write(dir / "other");
  const std::string data = (dir / "data").string();
  const std::string other = (dir / "other").string();
  const struct {
    Args args;
    int status;
  } cases[] = {
      {{"--report", data}, 125},
      {{"--report", data, "--json", "-"}, 125},
      {{"--diff", data, other}, 2},
      {{"--diff", data, other, "--json", "-"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ChildOptions child;
    child.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", kLauncher};
    child.argv.insert(child.argv.end(), c.args.begin(), c.args.end());
    child.preload = false;
    if (!SanitizerPreload().empty()) {
      child.env["LD_PRELOAD"] = SanitizerPreload();
    }
    const ChildResult r = RunChild(child);
    EXPECT_EQ(r.exit_code, c.status) << r.Describe();
    EXPECT_EQ(SplitLines(r.err), (Args{"vorkel-collect: cannot write to standard output: No "
                                       "space left on device"}));
  }
}

// A simulator log directory that is not there, or is no directory, was never looked at: the
// summary says so, in the text and the JSON and among the warnings, and never that its logs
// were all collected. In a run the launcher does not refuse it, as the program may make it.
TEST(HostileInput, ASimulatorLogDirectoryThatCannotBeLookedAtIsNeverAllCollected) {
  const TempDir dir;
  TwoBinaries().Write(dir / "data");
  WriteFile(dir / "plain", "x");
  fs::create_symlink("loop", dir / "loop");
  const struct {
    const char* name;
    fs::path camodel;
    bool run;
    std::string said;
  } cases[] = {
      {"not there", dir / "absent", false, "the directory does not exist"},
      {"a regular file", dir / "plain", false, "not a directory"},
      {"a symbolic link loop", dir / "loop", false, "cannot be read: Too many levels"},
      {"not there in a run", "nosuchdir", true, "the directory does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path json = dir / "summary.json";
    fs::remove(json);  // the case before this one's
    // A run is refused a log directory that is not there, unless the simulator makes it.
    const Args args = c.run ? Args{"--data-path",
                                   (dir / "run").string(),
                                   "--camodel-log",
                                   c.camodel.string(),
                                   "--camodel-log-made-at-start",
                                   "--json",
                                   json.string(),
                                   "--",
                                   kProbe}
                            : Args{"--report",      (dir / "data").string(),
                                   "--camodel-log", c.camodel.string(),
                                   "--json",        json.string()};
    const ChildResult r = RunLauncher(args, {}, [&] {
      ChildOptions child;
      child.cwd = dir.path().string();
      return child;
    }());
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    // A run's summary is on standard error, a report's on standard output.
    const std::string text = c.run ? SummaryText(r) : r.out;
    EXPECT_EQ(text.find(": all collected"), std::string::npos) << text;
    EXPECT_NE(text.find(": " + c.said), std::string::npos) << text;
    std::string error;
    const Json summary = ParseJson(ReadFile(json), &error).value_or(Json());
    ASSERT_TRUE(summary.is_object()) << error;
    EXPECT_NE(Text(summary.at("camodel_log_problem")).find(c.said), std::string::npos);
    const Json* warning = FindWarning(summary, "camodel_log_missing");
    ASSERT_NE(warning, nullptr) << summary.dump(1);
    EXPECT_NE(Text(warning->at("message")).find(c.said), std::string::npos);
  }
}

// A damaged manifest whose run record starts far before its calls: the run spans nearly all
// that 64 bits of nanoseconds hold. The page's time line is drawn all the same.
TEST(HostileInput, AManifestSpanningCenturiesStillGivesAPage) {
  const TempDir dir;
  TwoBinaries().Write(dir / "data");  // its calls near 1.7e18 ns on the collector's clock
  EditManifest(dir / "data", [](Json& r) {
    if (manifest::TypeOf(r) == manifest::RecordType::kRun) {
      r[manifest::key::kStartNs] = -7500000000000000000;
    }
  });
  ChildOptions child;
  child.timeout_seconds = 20;
  const ChildResult r = RunLauncher(
      {"--report", (dir / "data").string(), "--no-summary", "--html", (dir / "page.html").string()},
      {}, child);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  const std::string page = fs::exists(dir / "page.html") ? ReadFile(dir / "page.html") : "";
  EXPECT_NE(page.find("<svg id=\"timeline-svg\""), std::string::npos);
  // Ticks of a billion seconds, from 0 to 9.
  EXPECT_NE(page.find(">9000000000.0 s</text>"), std::string::npos) << page;
  EXPECT_EQ(page.find(">10000000000.0 s</text>"), std::string::npos);
}

// A manifest whose numbers are as large as its types hold: every sum and difference made of
// them stops at the limit, never wraps round (nor, signed, overflows into undefined behaviour).
TEST(HostileInput, HugeNumbersInAManifestSaturateAndNeverWrap) {
  constexpr uint64_t kMost = UINT64_MAX;
  constexpr int64_t kLongest = INT64_MAX;
  const TempDir dir;
  const fs::path data = dir / "data";
  for (const char* kernel : {"alpha_0", "alpha_1"}) {
    fs::create_directories(data / kernel);
    WriteFile(data / kernel / kLog0, kSection);
  }
  Json run = RunLine(4242);
  run[manifest::key::kStartNs] = kLongest;
  Json first = KernelLine("alpha_0", "alpha", 0, 0, "0x5000",
                          {Written(kLog0, kMost), Written(kLog1, 5)}, kLongest);
  first[manifest::key::kStartNs] = INT64_MIN;  // long before the run's start
  const Json second = KernelLine("alpha_1", "alpha", 1, 1, "0x5000", {Written(kLog0)}, kLongest);
  WriteFile(data / layout::kManifestFileName,
            Lines({run, first, second, CollectionLine({{kLog0, kMost}, {kLog1, 5}}),
                   CollectionLine({{kLog0, 5}}), SyncLine("0x5000", kLongest),
                   SyncLine("", kLongest), EndLine("unload", kMost)}));
  const ChildResult r = RunLauncher({"--report", data.string(), "--json", (dir / "s.json").string(),
                                     "--trace-events", (dir / "t.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::string error;
  const Json summary = ParseJson(ReadFile(dir / "s.json"), &error).value_or(Json());
  ASSERT_TRUE(summary.is_object()) << error;
  const struct {
    std::string pointer;
    Json value;
  } cases[] = {
      {"/totals/launches", kMost},         {"/totals/trace_bytes", kMost},
      {"/totals/launch_ns", kLongest},     {"/totals/synchronisation_ns", kLongest},
      {"/kernel_names/0/bytes", kMost},    {"/kernel_names/0/launch_ns", kLongest},
      {"/streams/0/bytes", kMost},         {"/manifest/left_over/" + kLog0, kMost},
      {"/manifest/left_over/" + kLog1, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary.at(Json::json_pointer(c.pointer)), c.value) << c.pointer;
  }
  for (const auto& [kind, count] :
       {std::pair<std::string, std::string>{"left_over_sections",
                                            "18446744073709551615 "
                                            "sections were"},
        {"uncollected_launches", "18446744073709551615 launches were"}}) {
    const Json* warning = FindWarning(summary, kind);
    ASSERT_NE(warning, nullptr) << kind;
    EXPECT_EQ(Text(warning->at("message")).rfind(count, 0), 0u) << warning->dump();
  }
  // The launch before the run's start stays before it.
  const Json events = ParseJson(ReadFile(dir / "t.json"), &error).value_or(Json());
  ASSERT_TRUE(events.is_object()) << error;
  bool seen = false;
  for (const Json& event : events.at("traceEvents")) {
    if (event.at("ph") == "X" && event.at("args").value("directory", "") == "alpha_0") {
      seen = true;
      EXPECT_LT(event.at("ts").get<double>(), 0) << event.dump();
    }
  }
  EXPECT_TRUE(seen);

  // Compared with a run of ordinary sizes, the change of a size beyond any signed number
  // stops at the least one, and the changes are still ordered by how large they are.
  const fs::path plain = dir / "plain";
  fs::copy(data, plain, fs::copy_options::recursive);
  WriteFile(plain / layout::kManifestFileName,
            Lines({RunLine(4243), KernelLine("alpha_0", "alpha", 0, 0, "0x5000", {Written(kLog0)}),
                   KernelLine("alpha_1", "alpha", 1, 1, "0x5000", {Written(kLog0, 7)}),
                   EndLine("unload")}));
  const ChildResult compared =
      RunLauncher({"--diff", data.string(), plain.string(), "--json", (dir / "d.json").string()});
  ASSERT_EQ(compared.exit_code, 1) << compared.Describe();
  const Json diff = ParseJson(ReadFile(dir / "d.json"), &error).value_or(Json());
  ASSERT_TRUE(diff.is_object()) << error;
  const Json& changed = diff.at("changed");
  ASSERT_GE(changed.size(), 2u) << diff.dump();
  EXPECT_EQ(changed.at(0).at("delta"), INT64_MIN) << changed.dump();
  EXPECT_EQ(changed.at(0).at("a_bytes"), kMost) << changed.dump();
}

// The user's default data directory, /tmp/vorkel, as others can leave it: the launcher uses it
// only where the collector would, so that it neither locks nor summarises a directory the
// collector refuses. Run in a child with a mount namespace of its own and a fresh file system
// on /tmp, so that the machine's /tmp/vorkel is never touched; each case gives back the
// launcher's status, its standard error and whether it locked the directory.
Json SharedDefaultRuns() {
  const fs::path shared = layout::kDefaultDataPath;
  const fs::path target = "/tmp/vorkel-target";
  const struct {
    const char* name;
    std::function<bool()> make;
  } cases[] = {
      {"world-writable without the sticky bit",
       [&] { return fs::create_directory(shared) && chmod(shared.c_str(), 0777) == 0; }},
      {"another user's",
       [&] { return fs::create_directory(shared) && chown(shared.c_str(), 65534, 65534) == 0; }},
      {"a symbolic link to a directory of the user's",
       [&] {
         fs::create_directory(target);
         fs::create_directory_symlink(target, shared);
         return true;
       }},
      {"the user's, mode 0755",
       [&] { return fs::create_directory(shared) && chmod(shared.c_str(), 0755) == 0; }},
      {"the user's, world-writable with the sticky bit",
       [&] { return fs::create_directory(shared) && chmod(shared.c_str(), 01777) == 0; }},
      {"not there: the launcher makes it", [] { return true; }},
      // Made by the launcher under a umask that lets everyone write what it makes.
      {"not there, and a umask of 0",
       [] {
         umask(0);
         return true;
       }},
  };
  Json results = Json::object();
  for (const auto& c : cases) {
    umask(022);
    fs::remove_all(shared);
    fs::remove_all(target);
    if (!c.make()) {
      results[c.name] = "cannot lay it out";
      continue;
    }
    const TempDir dir;
    fs::create_directories(dir / "camodel");
    const ChildResult r = RunLauncher(
        {"--camodel-log", (dir / "camodel").string(), "--no-summary", "--", kProbe, "env", "HOME"});
    results[c.name] = {{"status", r.exit_code},
                       {"err", r.err},
                       {"ran", !r.out.empty()},
                       {"locked", fs::exists(shared / layout::kLockFileName)}};
  }
  return results;
}

TEST(HostileInput, TheSharedDefaultDataDirectoryIsRefusedWhereTheCollectorWouldRefuseIt) {
  if (const std::string why = PrivateTmpUnavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (std::string(VORKEL_TEST_LAUNCHER).rfind("/tmp/", 0) == 0) {
    GTEST_SKIP() << "the launcher lies under /tmp, which a private /tmp would hide";
  }
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    std::string text;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=16m") != 0) {
      text = std::string("no private /tmp: ") + std::strerror(errno);
    } else {
      text = SharedDefaultRuns().dump();
    }
    (void)!write(report[1], text.data(), text.size());
    _exit(0);
  }
  close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(report[0]);
  waitpid(child, nullptr, 0);
  if (text.rfind("no private /tmp", 0) == 0) {
    GTEST_SKIP() << text;
  }
  std::string error;
  const std::optional<Json> results = ParseJson(text, &error);
  ASSERT_TRUE(results) << error << "\n" << text;
  const std::string refused = "vorkel-collect: the shared default data directory '" +
                              std::string(layout::kDefaultDataPath) + "' is not used: ";
  const std::string choose = "; choose a directory of your own with --data-path or " +
                             std::string(layout::kDataPathVariable) + "\n";
  const std::pair<const char*, std::string> expected[] = {
      {"world-writable without the sticky bit",
       refused + "other users may write it and it has no sticky bit" + choose},
      {"another user's", refused + "it belongs to another user (uid 65534)" + choose},
      {"a symbolic link to a directory of the user's", refused + "it is a symbolic link" + choose},
      {"the user's, mode 0755", ""},
      {"the user's, world-writable with the sticky bit", ""},
      {"not there: the launcher makes it", ""},
      {"not there, and a umask of 0", ""},
  };
  for (const auto& [name, err] : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(results->contains(name) && results->at(name).is_object()) << text;
    const Json& r = results->at(name);
    if (err.empty()) {
      // Only the collector's own lines: none from the launcher.
      EXPECT_EQ(Text(r.at("err")).find("vorkel-collect:"), std::string::npos) << Text(r.at("err"));
    } else {
      EXPECT_EQ(Text(r.at("err")), err);
    }
    EXPECT_EQ(r.at("status"), err.empty() ? 0 : 125);
    // Refused: nothing of the run there, and the program never started.
    EXPECT_EQ(r.at("ran").get<bool>(), err.empty());
    EXPECT_EQ(r.at("locked").get<bool>(), err.empty());
  }
}

}  // namespace
}  // namespace vorkel::test
