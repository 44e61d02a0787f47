// Runs that never mix, across processes and runs, in real processes: a kernel directory is
// written only by the process that made it, the simulator log directory belongs to one
// collector, the launcher's own lock lets exactly one of many launchers run, a missing log
// directory is refused before the program starts, and the summary's figures agree in every
// view. Each process traces with a number of lines of its own, so that every section tells
// which process and launch it is of; every run launches and synchronises again after what
// it tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "contract/data_layout.h"
#include "tests/support/child.h"
#include "tests/support/hosts.h"
#include "tests/support/read_json.h"
#include "tests/system/launcher/launcher_run.h"
#include "utils/directory_lock.h"

namespace vorkel::test {
namespace {

// Two launches, a synchronisation, a further launch and synchronisation: three kernels,
// alpha_0 to alpha_2, on stream 0.
const Args kThreeLaunches = {"launch", "0",      "0", "launch", "0",    "0", "sync",
                             "0",      "launch", "0", "0",      "sync", "0"};
constexpr uint64_t kLaunchesPerProcess = 3;

Args Host(const Args& commands) {
  Args host = {ScenarioHost()};
  host.insert(host.end(), kAlpha.begin(), kAlpha.end());
  host.insert(host.end(), commands.begin(), commands.end());
  return host;
}

// The words as one shell command line; none of the tests' words needs quoting but the paths,
// which hold no quote.
std::string ShellLine(const Args& words) {
  std::string line;
  for (const std::string& w : words) {
    line += (line.empty() ? "'" : " '") + w + "'";
  }
  return line;
}

// The launcher's command in a shell line, with a sanitizer's runtime preloaded into it (and
// so handed on to its program) but not into the shell around it, which is no program of ours.
std::string LauncherLine(const Args& args) {
  Args words = {kLauncher};
  words.insert(words.end(), args.begin(), args.end());
  const std::string preload = SanitizerPreload();
  return (preload.empty() ? "" : "LD_PRELOAD='" + preload + "' ") + ShellLine(words);
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Every kernel log file in `data` holds exactly one section of one process's own launch (the
// process told by the length of its traces, `lines`), and each section of every process in
// `processes` (by trace length) is in exactly one place: one kernel log file, or still in a
// log of `logs`. Returns the kernel directories found, by name.
std::set<std::string> ExpectEverySectionInOnePlace(const fs::path& data,
                                                   const std::vector<fs::path>& logs,
                                                   const std::set<unsigned>& processes) {
  std::map<std::tuple<unsigned, uint64_t, std::string>, int> placed;
  std::set<std::string> directories;
  for (const fs::directory_entry& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory() || !layout::IsKernelDirectoryName(name)) {
      continue;
    }
    directories.insert(name);
    std::string base = name;
    uint64_t pid = 0;
    layout::ParseDisplacedDirectoryName(name, &base, &pid);
    std::string kernel;
    uint64_t number = 0;
    if (!layout::ParseUniqueName(base, &kernel, &number)) {
      ADD_FAILURE() << name << " is no launch's directory";
      continue;
    }
    for (const fs::directory_entry& file : fs::directory_iterator(entry.path())) {
      const std::string log = file.path().filename().string();
      const std::string content = ReadFile(file.path());
      if (content.empty()) {
        continue;  // its log held no section for it
      }
      const auto lines = static_cast<unsigned>(LineCount(content) - 1);
      EXPECT_EQ(content, StandinTrace(kernel, number, 0, log, lines))
          << file.path() << " holds what is not its own launch's section";
      EXPECT_EQ(processes.count(lines), 1u) << file.path() << ": of no process of the test";
      ++placed[{lines, number, log}];
    }
  }
  std::string left;
  for (const fs::path& dir : logs) {
    for (const std::string& log : kCoreFiles) {
      if (fs::exists(dir / log)) {
        left += ReadFile(dir / log);
      }
    }
  }
  for (const unsigned lines : processes) {
    for (uint64_t n = 0; n < kLaunchesPerProcess; ++n) {
      for (const std::string& log : kCoreFiles) {
        const std::string section = StandinTrace("alpha", n, 0, log, lines);
        const int in_logs = left.find(section) != std::string::npos ? 1 : 0;
        const int places = placed[{lines, n, log}] + in_logs;
        EXPECT_EQ(places, 1) << "the section of launch " << n << " of the process tracing " << lines
                             << " lines in " << log << " is not in exactly one place";
      }
    }
  }
  return directories;
}

// ---- A kernel directory is written only by the process that made it.

enum class Second {
  kScript,      // one launcher runs a script that runs the host twice
  kAppend,      // a second launcher --append into the first's data directory
  kBareAtOnce,  // two bare preloads at once, each with a log directory of its own
};

struct SecondRow {
  const char* name;
  Second second;
  const char* simulator;  // the stand-in's mode, and the section order that suits it
};

class SecondProcess : public LauncherRun, public ::testing::WithParamInterface<SecondRow> {};

TEST_P(SecondProcess, NeverWritesIntoTheKernelDirectoriesOfTheFirst) {
  const SecondRow& row = GetParam();
  const std::string order = std::string(row.simulator) == "launch" ? "launch" : "stream";
  const std::map<std::string, std::string> env = {{"STANDIN_SIMULATOR", row.simulator}};
  const Args options = {"--section-order", order};
  std::vector<fs::path> logs = {camodel_};
  std::optional<Json> summary;
  switch (row.second) {
    case Second::kScript: {
      const std::string line = "STANDIN_TRACE_LINES=3 " + ShellLine(Host(kThreeLaunches)) +
                               " && STANDIN_TRACE_LINES=5 " + ShellLine(Host(kThreeLaunches));
      const ChildResult r = Run({"/bin/sh", "-c", line}, options, env);
      ASSERT_EQ(r.exit_code, 0) << r.Describe();
      summary = Summary();
      EXPECT_EQ(Unsigned(summary->at("totals").at("launches")), 2 * kLaunchesPerProcess);
      EXPECT_EQ(Unsigned(summary->at("totals").at("collected")), 2 * kLaunchesPerProcess);
      break;
    }
    case Second::kAppend: {
      auto with_lines = env;
      with_lines["STANDIN_TRACE_LINES"] = "3";
      Args first = kAlpha;
      first.insert(first.end(), kThreeLaunches.begin(), kThreeLaunches.end());
      ASSERT_EQ(Scenario(first, with_lines, {}, options).exit_code, 0);
      with_lines["STANDIN_TRACE_LINES"] = "5";
      Args appended = options;
      appended.insert(appended.end(), {"--append", "--log-level", "1"});
      const ChildResult r = Scenario(first, with_lines, {}, appended);
      ASSERT_EQ(r.exit_code, 0) << r.Describe();
      summary = Summary();
      const uint64_t pid = Unsigned(summary->at("program").at("pid"));
      Args displaced;
      Args earlier;
      for (uint64_t n = 0; n < kLaunchesPerProcess; ++n) {
        earlier.push_back("alpha_" + std::to_string(n));
        displaced.push_back(layout::DisplacedDirectoryName(earlier.back(), pid, 0));
      }
      // Counted apart: this run's in its totals, the first run's as earlier kernels.
      EXPECT_EQ(Names(summary->at("kernels"), "directory"), displaced);
      EXPECT_EQ(Names(summary->at("earlier_kernels"), "directory"), earlier);
      EXPECT_EQ(Unsigned(summary->at("totals").at("launches")), kLaunchesPerProcess);
      EXPECT_EQ(Kinds(*summary), (Args{"displaced_kernels", "earlier_kernels"}));
      EXPECT_TRUE(r.HasContaining("WARNING", "/alpha_0 was not made by this process"))
          << r.Describe();
      break;
    }
    case Second::kBareAtOnce: {
      logs.push_back(dir_ / "camodel-second");
      fs::create_directories(logs.back());
      std::vector<ChildResult> results(2);
      std::vector<std::thread> processes;
      for (size_t i = 0; i < 2; ++i) {
        processes.emplace_back([&, i] {
          std::map<std::string, std::string> own = env;
          own[layout::kDataPathVariable] = data_.string();
          own[layout::kCamodelLogVariable] = logs[i].string();
          own[layout::kSectionOrderVariable] = order;
          own[layout::kLogLevelVariable] = "1";
          own["STANDIN_TRACE_LINES"] = i == 0 ? "3" : "5";
          Args commands = kAlpha;
          commands.insert(commands.end(), kThreeLaunches.begin(), kThreeLaunches.end());
          results[i] = RunScenario(commands, own);
        });
      }
      for (std::thread& t : processes) {
        t.join();
      }
      for (const ChildResult& r : results) {
        ASSERT_EQ(r.exit_code, 0) << r.Describe();
      }
      break;
    }
  }
  const std::set<std::string> directories = ExpectEverySectionInOnePlace(data_, logs, {3, 5});
  // One directory per launch of each process: the first's own names, the other's beside them.
  EXPECT_EQ(directories.size(), 2 * kLaunchesPerProcess);
  for (uint64_t n = 0; n < kLaunchesPerProcess; ++n) {
    const std::string own = "alpha_" + std::to_string(n);
    EXPECT_EQ(directories.count(own), 1u) << own;
    if (row.second != Second::kBareAtOnce) {
      // The earlier process kept its names, and its files as it wrote them.
      EXPECT_EQ(ReadFile(data_ / own / kCoreFiles[0]), StandinTrace("alpha", n, 0, kCoreFiles[0]));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SecondProcess,
    ::testing::Values(SecondRow{"ScriptRunningTheHostTwiceLaunchOrder", Second::kScript, "launch"},
                      SecondRow{"ScriptRunningTheHostTwiceStreamOrder", Second::kScript, "sync"},
                      SecondRow{"AppendedRunLaunchOrder", Second::kAppend, "launch"},
                      SecondRow{"AppendedRunStreamOrder", Second::kAppend, "sync"},
                      SecondRow{"TwoBarePreloadsAtOnceLaunchOrder", Second::kBareAtOnce, "launch"},
                      SecondRow{"TwoBarePreloadsAtOnceStreamOrder", Second::kBareAtOnce, "sync"}),
    [](const ::testing::TestParamInfo<SecondRow>& row) { return std::string(row.param.name); });

// ---- The simulator log directory belongs to one collector.

// Waits, polling, until `done` holds or a generous limit has passed; false then. Only a
// watchdog: nothing is timed.
template <typename Done>
bool AwaitCondition(Done done, int seconds = 60) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (done()) {
      return true;
    }
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return done();
}

// The process whose collector holds the directory's lock, as the system lists it.
std::optional<pid_t> LockHolder(const fs::path& directory) {
  struct stat st {};
  if (stat(directory.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return utils::DirectoryLockHolder(st);
}

class OneLogDirectory : public LauncherRun {
 protected:
  // A launcher's run into a data directory of its own on this test's log directory.
  Args Launcher(const std::string& data, const Args& program) const {
    Args args = {kLauncher,
                 "--data-path",
                 (dir_ / data).string(),
                 "--camodel-log",
                 camodel_.string(),
                 "--log-level",
                 "1",
                 "--"};
    args.insert(args.end(), program.begin(), program.end());
    return args;
  }
  // The launcher's options for a run of the host alone, as RunLauncher takes them.
  Args Options(const std::string& data) const {
    const Args args = Launcher(data, Host(kThreeLaunches));
    return Args(args.begin() + 1, args.end());
  }
};

// A launcher runs, holding the log directory, until the test lets it end; another launcher on
// the same directory is refused, names the first and says how MPI ranks get their own; once
// the first has ended, a third runs.
TEST_F(OneLogDirectory, OfTwoLaunchersTheSecondIsRefused) {
  const fs::path started = dir_ / "started";
  const fs::path release = dir_ / "release";
  const std::string wait = ": > '" + started.string() + "'; until [ -e '" + release.string() +
                           "' ]; do sleep 0.01; done; ";
  ChildResult first;
  std::thread running([&] {
    ChildOptions options;
    options.argv =
        Launcher("first", {"/bin/sh", "-c",
                           ShellLine(Host(kThreeLaunches)) + "; " + wait +
                               "STANDIN_TRACE_LINES=4 " + ShellLine(Host(kThreeLaunches))});
    options.preload = false;
    options.env = {{"STANDIN_SIMULATOR", "sync"}, {"STANDIN_TRACE_LINES", "3"}};
    if (!SanitizerPreload().empty()) {
      options.env["LD_PRELOAD"] = SanitizerPreload();
    }
    options.timeout_seconds = 120;
    first = RunChild(options);
  });
  if (!AwaitCondition([&] { return fs::exists(started); })) {
    WriteFile(release, "");
    running.join();
    FAIL() << "the first launcher's program never started:\n" << first.Describe();
  }
  const ChildResult second =
      RunLauncher(Options("second"), {{"STANDIN_SIMULATOR", "sync"}, {"STANDIN_TRACE_LINES", "5"}});
  WriteFile(release, "");
  running.join();
  EXPECT_EQ(second.exit_code, 125) << second.Describe();
  const Args lines = SplitLines(second.err);
  ASSERT_EQ(lines.size(), 1u) << second.err;
  EXPECT_NE(lines[0].find("another vorkel-collect (pid "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("'" + camodel_.string() + "'"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("%q{OMPI_COMM_WORLD_RANK}"), std::string::npos) << lines[0];
  EXPECT_EQ(second.out, "");  // the program never ran
  EXPECT_FALSE(fs::exists(dir_ / "second"));
  ASSERT_EQ(first.exit_code, 0) << first.Describe();
  // The first ran its host twice, one after the other: the second host's directories beside
  // the first's, every section in one place.
  ExpectEverySectionInOnePlace(dir_ / "first", {camodel_}, {3, 4});
  const ChildResult third =
      RunLauncher(Options("third"), {{"STANDIN_SIMULATOR", "sync"}, {"STANDIN_TRACE_LINES", "5"}});
  ASSERT_EQ(third.exit_code, 0) << third.Describe();
  ExpectEverySectionInOnePlace(dir_ / "third", {camodel_}, {5});
}

// A bare preload's collector holds its log directory for its life: a launcher is refused it,
// naming that process, and a second bare preload collects nothing from it and says so, naming
// the holder too. The holder goes on collecting its own sections to its end.
TEST_F(OneLogDirectory, ACollectorHoldsItsLogDirectoryForItsLife) {
  ChildResult holder_result;
  const auto env = [&](const std::string& data, const std::string& lines) {
    return std::map<std::string, std::string>{{layout::kDataPathVariable, (dir_ / data).string()},
                                              {layout::kCamodelLogVariable, camodel_.string()},
                                              {layout::kLogLevelVariable, "1"},
                                              {"STANDIN_SIMULATOR", "sync"},
                                              {"STANDIN_TRACE_LINES", lines}};
  };
  std::thread holding([&] {
    Args commands = kAlpha;
    commands.insert(commands.end(), {"launch", "0", "0", "sync", "0", "print", "ready", "sleep",
                                     "100000", "launch", "0", "0", "sync", "0"});
    holder_result = RunScenario(commands, env("holder", "3"));
  });
  std::optional<pid_t> holder;
  if (!AwaitCondition([&] { return (holder = LockHolder(camodel_)).has_value(); })) {
    holding.join();  // it ends by itself, slept out
    FAIL() << "no collector ever held the log directory:\n" << holder_result.Describe();
  }
  const std::string named = "held by the collector of process " + std::to_string(*holder);

  const ChildResult refused =
      RunLauncher({"--data-path", (dir_ / "launched").string(), "--camodel-log", camodel_.string(),
                   "--", Host(kThreeLaunches)[0]});
  EXPECT_EQ(refused.exit_code, 125) << refused.Describe();
  EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("%q{OMPI_COMM_WORLD_RANK}"), std::string::npos) << refused.err;

  Args commands = kAlpha;
  commands.insert(commands.end(), kThreeLaunches.begin(), kThreeLaunches.end());
  const ChildResult second = RunScenario(commands, env("second", "5"));
  EXPECT_EQ(second.exit_code, 0) << second.Describe();
  EXPECT_TRUE(second.HasContaining("WARNING", named)) << second.Describe();
  EXPECT_EQ(ExpectEverySectionInOnePlace(dir_ / "second", {}, {}).size(), 0u);

  // SIGUSR1 ends the holder once it has collected what it owes.
  kill(*holder, SIGUSR1);
  holding.join();
  ASSERT_EQ(holder_result.exit_code, 0) << holder_result.Describe();
  // Its first launch is in its directory; the second host's sections stay in the logs, which
  // it never took for its own.
  EXPECT_EQ(ReadFile(dir_ / "holder" / "alpha_0" / kCoreFiles[0]),
            StandinTrace("alpha", 0, 0, kCoreFiles[0]));
  const std::string log = ReadFile(camodel_ / kCoreFiles[0]);
  for (uint64_t n = 0; n < kLaunchesPerProcess; ++n) {
    EXPECT_NE(log.find(StandinTrace("alpha", n, 0, kCoreFiles[0], 5)), std::string::npos) << n;
  }
}

// mpirun -np 4 with one log directory for all ranks: exactly one rank runs. Each launcher is
// started by a shell that notes its status; the rank that runs waits until the three others
// have noted theirs, so that it holds the directory while each of them tries.
TEST(LogDirectoryOfAnMpiJob, ExactlyOneRankRunsOnOneLogDirectory) {
  const std::string mpirun = OnPath("mpirun");
  if (mpirun.empty()) {
    GTEST_SKIP() << "mpirun is not installed (scripts/setup.sh installs openmpi-bin)";
  }
  const std::string probe = mpirun + " --allow-run-as-root --oversubscribe -np 2 /bin/true";
  if (system((probe + " >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "mpirun cannot start processes here: '" << probe << "' fails";
  }
  const TempDir dir;
  fs::create_directories(dir / "logs");
  fs::create_directories(dir / "status");
  const std::string status = (dir / "status").string();
  const std::string hold = "until [ $(ls '" + status + "' | wc -l) -ge 3 ]; do sleep 0.01; done";
  const std::string program = ShellLine(Host(kThreeLaunches)) + " >/dev/null && " + hold;
  const std::string launcher = LauncherLine(
      {"--data-path", (dir / "out").string() + "/rank%q{OMPI_COMM_WORLD_RANK}", "--camodel-log",
       (dir / "logs").string(), "--no-summary", "--", "/bin/sh", "-c", program});
  const std::string rank_shell =
      launcher + "; echo $? > '" + status + "'/rank$OMPI_COMM_WORLD_RANK";
  ChildOptions options;
  options.argv = {mpirun, "--allow-run-as-root", "--oversubscribe", "-np", "4"};
  options.preload = false;
  options.argv.insert(options.argv.end(),
                      {"-x", "STANDIN_SIMULATOR=sync", "/bin/sh", "-c", rank_shell});
  options.timeout_seconds = 120;
  const ChildResult r = RunChild(options);
  ASSERT_FALSE(r.timed_out) << r.Describe();
  std::map<std::string, int> statuses;
  for (int i = 0; i < 4; ++i) {
    const std::string text = ReadFile(dir / "status" / ("rank" + std::to_string(i)));
    ++statuses[text.substr(0, text.find('\n'))];
  }
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"0", 1}, {"125", 3}})) << r.Describe();
  EXPECT_EQ(Occurrences(r.err, "%q{OMPI_COMM_WORLD_RANK}"), 3u) << r.err;
  size_t ran = 0;
  for (int i = 0; i < 4; ++i) {
    const fs::path data = dir / "out" / ("rank" + std::to_string(i));
    if (fs::exists(data / "alpha_0")) {
      ++ran;
      ExpectEverySectionInOnePlace(data, {dir / "logs"}, {3});
    }
  }
  EXPECT_EQ(ran, 1u);
}

// ---- The launcher's own lock: of eight launchers started together into one data directory,
// exactly one runs, every time. Each launcher is started by a shell that notes its status; the
// program of the one that runs waits until seven have noted theirs, so it holds the lock while
// each of the others tries, and two running at once would wait for ever (and fail by the
// watchdog).
TEST(LauncherLock, OfEightLaunchersStartedTogetherExactlyOneRuns) {
  constexpr int kLaunchers = 8;
  constexpr int kRounds = 20;
  const TempDir dir;
  fs::create_directories(dir / "logs");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path status = dir / ("status" + std::to_string(round));
    fs::create_directories(status);
    // A data directory that none made yet: each launcher may be the one that makes it.
    const fs::path data = dir / ("data" + std::to_string(round));
    const std::string hold = "until [ $(ls '" + status.string() + "' | wc -l) -ge " +
                             std::to_string(kLaunchers - 1) + " ]; do sleep 0.01; done";
    std::vector<ChildResult> results(kLaunchers);
    std::vector<std::thread> launchers;
    for (int i = 0; i < kLaunchers; ++i) {
      launchers.emplace_back([&, i] {
        const std::string launcher =
            LauncherLine({"--data-path", data.string(), "--camodel-log", (dir / "logs").string(),
                          "--no-summary", "--", "/bin/sh", "-c", hold});
        ChildOptions options;
        options.argv = {
            "/bin/sh", "-c",
            launcher + "; echo $? > '" + status.string() + "/" + std::to_string(i) + "'"};
        options.preload = false;
        options.timeout_seconds = 60;
        results[i] = RunChild(options);
      });
    }
    for (std::thread& t : launchers) {
      t.join();
    }
    std::map<std::string, int> statuses;
    for (int i = 0; i < kLaunchers; ++i) {
      ASSERT_FALSE(results[i].timed_out) << results[i].Describe();
      const std::string text = ReadFile(status / std::to_string(i));
      ++statuses[text.substr(0, text.find('\n'))];
    }
    ASSERT_EQ(statuses, (std::map<std::string, int>{{"0", 1}, {"125", kLaunchers - 1}}))
        << results[0].Describe();
    // The lock file stays, where the one that ran left it.
    EXPECT_TRUE(fs::exists(data / layout::kLockFileName));
  }
}

// ---- A missing simulator log directory is refused before the program starts, unless the
// user says the simulator makes it when it starts.
TEST_F(LauncherRun, AMissingLogDirectoryIsRefusedUnlessTheSimulatorMakesIt) {
  const fs::path missing = dir_ / "made-later";
  const Args args = {"--data-path",    data_.string(), "--camodel-log",
                     missing.string(), "--json",       json_.string()};
  Args program = Host({"mkdir", missing.string()});
  program.insert(program.end(), kThreeLaunches.begin(), kThreeLaunches.end());
  Args refused = args;
  refused.push_back("--");
  refused.insert(refused.end(), program.begin(), program.end());
  const ChildResult r = RunLauncher(refused, kDemoEnvironment);
  EXPECT_EQ(r.exit_code, 125) << r.Describe();
  const Args lines = SplitLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0], "vorkel-collect: the simulator log directory '" + missing.string() +
                          "' does not exist: make it before the run, or give "
                          "--camodel-log-made-at-start when the simulator makes it when it "
                          "starts");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(data_));

  // The host makes it before its first launch, as such a simulator would.
  Args made = args;
  made.push_back("--camodel-log-made-at-start");
  made.push_back("--");
  made.insert(made.end(), program.begin(), program.end());
  const ChildResult ran = RunLauncher(made, kDemoEnvironment);
  ASSERT_EQ(ran.exit_code, 0) << ran.Describe();
  const Json summary = Summary();
  EXPECT_EQ(Unsigned(summary.at("totals").at("collected")), kLaunchesPerProcess);
  EXPECT_EQ(Kinds(summary), Args{});
  ExpectEverySectionInOnePlace(data_, {missing}, {3});
}

// ---- The summary's figures agree with each other in every view: the launches of the totals
// are those of the kernel names and those of the streams, however many were never collected
// or left out.
struct FiguresRow {
  const char* name;
  Args options;
  Args commands;
  uint64_t launches;
  uint64_t collected;
};

class SummaryFigures : public LauncherRun, public ::testing::WithParamInterface<FiguresRow> {};

TEST_P(SummaryFigures, AgreeInEveryView) {
  const FiguresRow& row = GetParam();
  Args commands = kAlpha;
  commands.insert(commands.end(), {"func", "1", "beta"});
  commands.insert(commands.end(), row.commands.begin(), row.commands.end());
  Args options = row.options;
  for (std::string& o : options) {
    if (o == "MISSING") {
      o = (dir_ / "missing").string();
    }
  }
  const ChildResult r = Scenario(commands, kDemoEnvironment, {}, options);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  const Json summary = Summary();
  const Json& totals = summary.at("totals");
  EXPECT_EQ(Unsigned(totals.at("launches")), row.launches) << summary.dump(1);
  EXPECT_EQ(Unsigned(totals.at("collected")), row.collected);
  for (const char* view : {"kernel_names", "streams"}) {
    SCOPED_TRACE(view);
    uint64_t launches = 0;
    uint64_t collected = 0;
    for (const Json& group : summary.at(view)) {
      launches += Unsigned(group.at("launches"));
      collected += Unsigned(group.at("collected"));
    }
    EXPECT_EQ(launches, row.launches) << summary.at(view).dump(1);
    EXPECT_EQ(collected, row.collected);
  }
  // The text's lines say the same as the JSON.
  const std::string text = SummaryText(r);
  EXPECT_NE(text.find("  totals: " + std::to_string(row.launches) + " launch"), std::string::npos)
      << text;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SummaryFigures,
    ::testing::Values(FiguresRow{"LogDirectoryMissing",
                                 {"--camodel-log", "MISSING", "--camodel-log-made-at-start"},
                                 {"launch", "0", "0", "launch", "1", "1", "sync", "0", "sync", "1"},
                                 2,
                                 0},
                      FiguresRow{
                          "NeverSynchronised",
                          {},
                          {"launch", "0", "0", "sync", "0", "launch", "1", "1", "launch", "0", "0"},
                          3,
                          1},
                      FiguresRow{"LeftOutBySelection",
                                 {"--kernel-name", "beta"},
                                 {"launch", "0", "0", "launch", "1", "1", "sync", "0", "sync", "1"},
                                 2,
                                 1}),
    [](const ::testing::TestParamInfo<FiguresRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vorkel::test
