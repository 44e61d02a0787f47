// vorkel-collect as users run it: real processes, the collector preloaded ahead of the
// stand-in runtime, real data directories, and the summary read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "contract/data_layout.h"
#include "tests/support/child.h"
#include "tests/support/hosts.h"
#include "tests/support/read_json.h"
#include "tests/system/launcher/launcher_run.h"

namespace vorkel::test {
namespace {

namespace fs = std::filesystem;

// These tests start the launcher as a child process and judge it from outside: by its exit code,
// the text on its two output streams, the JSON summary and the files left in the data directory. A
// test drives a probe program with a list of commands such as "launch" and "sync", then reads the
// summary back through the fixture. The fixture's directories are shared by the runs within one
// test, so a later run sees what an earlier one left unless the test clears it. The last group
// repeats one test over a table of launch counts.
TEST_F(LauncherRun, TheDemoGivesOneDirectoryPerLaunchAndASummaryOfThem) {
  const ChildResult r = Run({kDemo, kDemoKernels}, {"--log-level", "2"}, kDemoEnvironment);
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  // The program's own output stays its own; the collector's lines come before the summary.
  EXPECT_NE(r.out.find("registering the device binary"), std::string::npos);
  EXPECT_EQ(r.out.find("vorkel-collect"), std::string::npos);
  EXPECT_TRUE(r.HasContaining("INFO", "rtKernelLaunch")) << r.err;
  const std::string text = SummaryText(r);
  ASSERT_NE(text, "") << r.err;
  // This also demands that the "de-initialized" line is there: if it were missing, find would give
  // npos, the largest size_t, and no position can be greater than that.
  EXPECT_GT(r.err.find(kSummaryHead), r.err.find("de-initialized"));

  // A directory is named by the kernel name, an underscore and the launch counter, and kernel
  // names may themselves end in a number. So "add_custom_1" is launch 1 of add_custom, while
  // "add_custom_1_2" is launch 2 of the kernel add_custom_1. The counter runs over the whole
  // program, not per kernel: add_custom is launched as 0, 1 and 5.
  const Args in_order = {"add_custom_0", "add_custom_1",   "add_custom_1_2",
                         "matmul_3",     "add_custom_2_4", "add_custom_5"};
  Args on_disk;
  size_t binaries = 0;
  // The data directory also holds plain files, so directories are gathered as kernels, and files
  // count only if their names have the form of a binary dump.
  for (const fs::directory_entry& e : fs::directory_iterator(data_)) {
    if (e.is_directory()) {
      on_disk.push_back(e.path().filename().string());
    } else if (layout::IsBinaryFileName(e.path().filename().string())) {
      ++binaries;
    }
  }
  // A directory iterator promises no order, so both lists are sorted before they are compared. The
  // launch order itself is checked against the JSON below, where in_order is used unsorted.
  std::sort(on_disk.begin(), on_disk.end());
  Args sorted = in_order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(on_disk, sorted);
  EXPECT_EQ(binaries, 2u);  // one by rtDevBinaryRegister, one by rtRegisterAllKernel

  // Every kernel received its own trace: the stand-in numbers its launches as the collector
  // does, and closes each trace with that number.
  const Json summary = Summary();
  const Json& kernels = summary.at("kernels");
  ASSERT_EQ(kernels.size(), 6u);
  EXPECT_EQ(Names(kernels, "directory"), in_order);
  // Not used in the loop that follows: it carries the position of the previous directory through
  // the check of the full report at the end of the test.
  size_t last = 0;
  for (size_t i = 0; i < in_order.size(); ++i) {
    EXPECT_EQ(Unsigned(kernels.at(i).at("counter")), i);
    EXPECT_EQ(Names(kernels.at(i).at("files"), "name"), kCoreFiles);
    for (const std::string& file : kCoreFiles) {
      const Args lines = SplitLines(ReadFile(data_ / in_order[i] / file));
      // An assertion rather than an expectation, because lines.back() on an empty vector is
      // undefined.
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().find("+++++"), std::string::npos);
      EXPECT_NE(lines.back().find(" launch " + std::to_string(i) + " end"), std::string::npos)
          << in_order[i] << "/" << file << ": " << lines.back();
    }
  }
  ExpectJsonMatchesTree(summary);
  EXPECT_EQ(summary.at("warnings").size(), 0u);
  EXPECT_EQ(summary.at("uncollected_logs").size(), 0u);
  EXPECT_EQ(Unsigned(summary.at("program").at("status")), 0u);

  // The summary is the manifest's record of the program's own process.
  const Json& manifest = summary.at("manifest");
  EXPECT_EQ(manifest.at("pid"), summary.at("program").at("pid"));
  EXPECT_EQ(Text(manifest.at("end").at("trigger")), "unload");
  EXPECT_EQ(Unsigned(summary.at("totals").at("launches")), 6u);
  // Four core log files for each of the six launches: 6 x 4 = 24.
  EXPECT_EQ(Unsigned(summary.at("totals").at("files")), 24u);
  // Names stand in the order of their first launch and are not repeated: add_custom comes back as
  // the sixth launch but keeps its first place, so six launches give four names.
  EXPECT_EQ(Names(summary.at("kernel_names"), "kernel"),
            (Args{"add_custom", "add_custom_1", "matmul", "add_custom_2"}));
  EXPECT_EQ(Names(summary.at("streams"), "stream"), (Args{"0x5000", "0x5100"}));
  for (const Json& k : kernels) {
    EXPECT_TRUE(k.at("duration_ns").is_number_integer()) << k.dump();
  }

  // Compact: totals, one line per kernel name and one per stream.
  for (const char* line :
       {"  totals: 6 launches, 6 collected, 24 log files, ",
        "  simulation time: ", "  device binaries: 2 dumped, 3.0 KiB\n", "  kernel names: 4\n",
        "    add_custom    3 launches  3 collected  ",
        "    matmul        1 launch    1 collected  ",
        "  streams: 2, and 1 synchronisation of the whole device\n",
        "    0x5000  4 launches  4 collected  ", "    0x5100  2 launches  2 collected  ",
        ": all collected\n", "  warnings: none\n"}) {
    // The leading spaces and line ends in the expected pieces are part of the check, as they pin
    // the indentation and the padding that lines up "1 launch" with "3 launches". The per-stream
    // counts, 4 and 2, add up to the six launches.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // No kernel is called add_custom_0, so this text could come only from a listing of single
  // directories, which the compact form leaves out.
  EXPECT_EQ(text.find("add_custom_0"), std::string::npos) << text;

  // Full, as a report on the data directory makes it: every kernel directory in launch order.
  const ChildResult report = RunLauncher({"--report", data_.string(), "--summary=full"});
  ASSERT_EQ(report.exit_code, 0) << report.Describe();
  EXPECT_NE(report.out.find("kernels: 6 collected, in launch order"), std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find("device binaries: 2 dumped\n"), std::string::npos) << report.out;
  for (const std::string& directory : in_order) {
    // The spaces on both sides keep one name from matching inside another: without the last one,
    // "add_custom_1" would also be found at the start of "add_custom_1_2".
    const size_t at = report.out.find("    " + directory + " ");
    ASSERT_NE(at, std::string::npos) << report.out;
    // Strictly growing positions prove the order of the listing. Starting from 0 is enough for the
    // first directory, as the report's heading lines stand before it.
    EXPECT_GT(at, last);
    last = at;
  }
}

// The launcher turns a death by signal into an ordinary exit with 128 plus the signal's number, as
// shells do: TERM is 15 and gives 143, KILL is 9 and gives 137. The summary must still be written
// in both cases, since the launcher outlives the program.
TEST_F(LauncherRun, TheProgramsStatusAndDeathBySignalPassThrough) {
  const struct {
    Args commands;
    int status;
    const char* said;
  } cases[] = {
      {{"exit", "0"}, 0, "exited with status 0"},
      {{"exit", "3"}, 3, "exited with status 3"},
      {{"exit", "255"}, 255, "exited with status 255"},
      {{"raise", "TERM"}, 128 + SIGTERM, "was ended by signal 15"},
      {{"raise", "KILL"}, 128 + SIGKILL, "was ended by signal 9"},
  };
  for (const auto& c : cases) {
    const ChildResult r = Scenario(c.commands);
    // Tells the two deaths apart: the program may be killed by a signal, but the launcher itself
    // has to exit normally with the translated status.
    EXPECT_TRUE(r.exited) << r.Describe();
    EXPECT_EQ(r.exit_code, c.status) << r.Describe();
    EXPECT_NE(SummaryText(r).find(c.said), std::string::npos) << r.err;
    // The JSON carries the translated status, so a program killed by TERM is recorded with 143,
    // the same number the launcher exits with.
    EXPECT_EQ(Unsigned(Summary().at("program").at("status")), static_cast<uint64_t>(c.status));
  }
}

TEST_F(LauncherRun, SignalsSentToTheLauncherReachTheProgramAsTheyCameWhenAskedTo) {
  // The probe signals its parent, the launcher, and waits for the signal to come back to it.
  // SIGUSR1 ends it too, as no collector exists in a process that made no runtime call.
  for (const auto& [name, number] : std::vector<std::pair<std::string, int>>{
           {"INT", SIGINT}, {"TERM", SIGTERM}, {"USR1", SIGUSR1}}) {
    // The probe takes the signal's name without its SIG prefix, while the checks use the number
    // from the system header, as the number of SIGUSR1 differs between platforms.
    const ChildResult r = Run({kProbe, "signal-parent", name}, {"--on-interrupt", "pass"});
    EXPECT_TRUE(r.exited) << name << ": the launcher itself died\n" << r.Describe();
    EXPECT_EQ(r.exit_code, 128 + number) << name << "\n" << r.Describe();
    EXPECT_NE(SummaryText(r).find("was ended by signal " + std::to_string(number)),
              std::string::npos)
        << r.err;
  }
}

TEST_F(LauncherRun, UserSignalMakesTheCollectorGatherOutstandingLaunches) {
  ChildOptions options;
  // The signal is tied to the program's output and not to a delay. "ready" is printed after both
  // launches, so they have been made when the signal arrives, and the command list holds no
  // "sync", so nothing has collected them yet. The long sleep keeps the program alive until then.
  options.usr1_after_output = "ready";
  options.usr1_after_ms = 0;
  const ChildResult r = Scenario({"bin", "0", kDemoKernels, "func", "0", "alpha", "launch", "0",
                                  "0", "launch", "0", "0", "print", "ready", "sleep", "30000"},
                                 {}, options);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  const Json summary = Summary();
  EXPECT_EQ(Names(summary.at("kernels"), "directory"), (Args{"alpha_0", "alpha_1"}));
  // Its status says 0, but the program never ran to its end, and the summary says so.
  EXPECT_EQ(Text(summary.at("manifest").at("end").at("trigger")), "SIGUSR1");
  // The list must hold this one kind and no other: the two launches count as collected, so no
  // warning about uncollected launches or logs may stand beside it.
  EXPECT_EQ(Kinds(summary), Args{"ended_on_sigusr1"}) << ReadFile(json_);
  const Json& warning = *FindWarning(summary, "ended_on_sigusr1");
  EXPECT_EQ(Texts(warning.at("items")), (Args{"alpha_0", "alpha_1"}));
  const std::string text = SummaryText(r);
  for (const char* line :
       {"exited with status 0: the collector ended it on SIGUSR1\n", ", ended on SIGUSR1\n",
        "    warning: 2 launches were collected on SIGUSR1, after which the collector ended the "
        "program: it did not run to its end:\n      alpha_0\n      alpha_1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
}

TEST_F(LauncherRun, AUsersOwnPreloadIsKeptBehindTheCollector) {
  for (const bool user_preload : {false, true}) {
    std::map<std::string, std::string> env;
    if (user_preload) {
      env["LD_PRELOAD"] = kUserPreload;
    }
    // The probe reports the variable as the program sees it and whether two symbols can be found
    // in the process. The symbols show that the libraries were really loaded, which the text of
    // LD_PRELOAD alone would not.
    const ChildResult r = Run({kProbe, "env", "LD_PRELOAD", "symbol", "vorkel_log_level", "symbol",
                               "vorkel_test_user_preload"},
                              {"--no-summary"}, env);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    const auto seen = Reported(r.out);
    EXPECT_EQ(seen.at("vorkel_log_level"), "present");
    EXPECT_EQ(seen.at("vorkel_test_user_preload"), user_preload ? "present" : "absent");

    // The collector beside the launcher comes first, the user's list after it, as it was.
    const std::string collector =
        (fs::canonical(kLauncher).parent_path() / "libvorkel_simcollector.so").string();
    // In a build with a sanitizer its runtime has to be loaded ahead of other libraries, so it
    // heads the expected list. For example, with a user's preload the list reads sanitizer,
    // collector, user's library, separated by colons.
    std::string expected = SanitizerPreload().empty() ? "" : SanitizerPreload() + ":";
    expected += collector + (user_preload ? ":" + kUserPreload : "");
    EXPECT_EQ(seen.at("LD_PRELOAD"), expected);
  }
}

// Each case gives the launcher some options and a user environment, and compares the five
// variables as the program receives them. An option wins over the user's value, a variable without
// an option passes through, and an empty value stays distinct from an unset one.
TEST_F(LauncherRun, AnOptionSetsItsVariableAndAMissingOneLeavesTheUsersAlone) {
  const std::string here = dir_.str();  // the launcher's working directory
  const std::string users_data = here + "/users-data";
  const std::map<std::string, std::string> users = {{"VORKEL_DATA_PATH", users_data},
                                                    {"VORKEL_CAMODEL_LOG", "/users/logs"},
                                                    {"VORKEL_LOG_LEVEL", "1"},
                                                    {"VORKEL_SECTION_ORDER", "stream"},
                                                    {"VORKEL_MANIFEST", "0"}};
  const struct {
    const char* name;
    Args options;
    std::map<std::string, std::string> env;
    // One line for each "env" command given to the probe, in the same order. The whole list is
    // compared at once, so a variable that is unset must be reported as such and cannot just be
    // left out.
    Args seen;
    std::string data_path;  // made before the program started
  } cases[] = {
      // Directories given as options reach the program absolute, so that one that changes
      // its working directory still collects where the user asked.
      {"options over the user's",
       {"--data-path", "d", "--camodel-log", "c/../logs", "--log-level", "3", "--section-order",
        "launch"},
       users,
       {"VORKEL_DATA_PATH=" + here + "/d", "VORKEL_CAMODEL_LOG=" + here + "/c/../logs",
        "VORKEL_LOG_LEVEL=3", "VORKEL_SECTION_ORDER=launch", "VORKEL_MANIFEST=1"},
       here + "/d"},
      // The manifest is the launcher's own business: it is kept whatever the user set.
      {"the user's kept",
       {},
       users,
       {"VORKEL_DATA_PATH=" + users_data, "VORKEL_CAMODEL_LOG=/users/logs", "VORKEL_LOG_LEVEL=1",
        "VORKEL_SECTION_ORDER=stream", "VORKEL_MANIFEST=1"},
       users_data},
      // The default data directory is shared with other tests and with users: the launcher
      // would make it, so every case names one.
      {"one option",
       {"--log-level", "-2", "--no-manifest"},
       {{"VORKEL_DATA_PATH", users_data}, {"VORKEL_CAMODEL_LOG", ""}, {"VORKEL_MANIFEST", "1"}},
       {"VORKEL_DATA_PATH=" + users_data, "VORKEL_CAMODEL_LOG=", "VORKEL_LOG_LEVEL=-2",
        "VORKEL_SECTION_ORDER=auto", "VORKEL_MANIFEST unset"},
       users_data},
      // The section order unset anywhere: the collector finds it.
      {"none",
       {},
       {{"VORKEL_DATA_PATH", users_data}},
       {"VORKEL_DATA_PATH=" + users_data, "VORKEL_CAMODEL_LOG unset", "VORKEL_LOG_LEVEL unset",
        "VORKEL_SECTION_ORDER=auto", "VORKEL_MANIFEST=1"},
       users_data},
  };
  // The expected "c/../logs" shows that a relative directory is only prefixed with the working
  // directory and not tidied. Folding "c/.." away as text could name another place if c were a
  // symbolic link.
  for (const auto& c : cases) {
    Args args = c.options;
    // None of the simulator log directories named is there: the probe runs no simulator.
    args.insert(args.end(),
                {"--camodel-log-made-at-start", "--no-summary", "--", kProbe, "env",
                 "VORKEL_DATA_PATH", "env", "VORKEL_CAMODEL_LOG", "env", "VORKEL_LOG_LEVEL", "env",
                 "VORKEL_SECTION_ORDER", "env", "VORKEL_MANIFEST"});
    ChildOptions child;
    // Relative options are resolved against the launcher's working directory, so it is set to the
    // directory from which the expected absolute paths were built: "d" becomes here + "/d".
    child.cwd = here;
    const ChildResult r = RunLauncher(args, c.env, child);
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.Describe();
    EXPECT_EQ(SplitLines(r.out), c.seen) << c.name;
    EXPECT_EQ(r.err.find("vorkel-collect"), std::string::npos) << c.name << "\n" << r.err;
    // The probe makes no runtime call in these cases, so the directory cannot come from a
    // collector: the launcher made it from the option or, without one, from the user's variable.
    EXPECT_TRUE(fs::is_directory(c.data_path)) << c.name;
  }
}

// Each case brings launches, synchronisations and log contents out of step in a different way. The
// test then checks the collected kernels, the full list of warning kinds in order, and the items
// of one chosen warning.
TEST_F(LauncherRun, WarningsShowWhereTracesAndLaunchesDoNotLineUp) {
  // Registers two functions from one binary, so that handle 0 launches alpha and handle 1 launches
  // beta. Each case's own commands are appended to this.
  const Args kBinary = {"bin", "0", kDemoKernels, "func", "0", "alpha", "func", "1", "beta"};
  const struct {
    const char* name;
    Args commands;
    std::map<std::string, std::string> env;
    // Being non-empty also adds --append to the run further down, so that the launcher keeps the
    // old log for the collector to come upon.
    std::string log_before;  // left in core0_instr_log.dump before the run
    Args kernels;
    Args kinds;
    std::string kind;
    Args items;  // without the sizes that follow some of them
  } cases[] = {
      {"a launch never synchronised",
       {"launch", "0", "0", "sync", "0", "launch", "0", "0"},
       {},
       "",
       {"alpha_0"},
       {"uncollected_launches", "uncollected_logs"},
       "uncollected_logs",
       kCoreFiles},
      // The simulator writes both streams' traces into the same files, in launch order, and
      // the user asked for stream order: the first stream's collection takes the first trace
      // and empties the files.
      {"two streams interleaved",
       {"launch", "0", "0", "launch", "1", "1", "sync", "0", "sync", "1"},
       {{"VORKEL_SECTION_ORDER", "stream"}},
       "",
       {"alpha_0", "beta_1"},
       {"empty_kernels", "left_over_sections"},
       "empty_kernels",
       {"beta_1"}},
      {"a simulator log with a stale, unclosed trace and none of this run's",
       {"launch", "0", "0", "launch", "0", "0", "sync", "0"},
       {{"STANDIN_SIMULATOR", "off"}},
       "stale trace\n",
       {"alpha_0", "alpha_1"},
       {"empty_kernels", "unterminated_traces", "logs_before_start"},
       "unterminated_traces",
       {"alpha_0/core0_instr_log.dump"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's directories. Kernel directories of the previous case would be
    // reported as an earlier run's, and its logs would change what the collector finds, so both
    // trees start afresh. The log directory is made again at once because a stale log may be
    // written into it before the run.
    fs::remove_all(data_);
    fs::remove_all(camodel_);
    fs::create_directories(camodel_);
    if (!c.log_before.empty()) {
      WriteFile(camodel_ / "core0_instr_log.dump", c.log_before);
    }
    Args commands = kBinary;
    commands.insert(commands.end(), c.commands.begin(), c.commands.end());
    // In full, which lists all of a warning's items; a stale log is kept on purpose.
    const ChildResult r = Scenario(
        commands, c.env, {},
        c.log_before.empty() ? Args{"--summary=full"} : Args{"--summary=full", "--append"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    const Json summary = Summary();
    EXPECT_EQ(Names(summary.at("kernels"), "directory"), c.kernels);
    EXPECT_EQ(Kinds(summary), c.kinds) << ReadFile(json_);
    const Json* warning = FindWarning(summary, c.kind);
    // The pointer is followed on the next line, so a summary without the warning has to stop the
    // test here.
    ASSERT_NE(warning, nullptr);
    const Args items = Texts(warning->at("items"));
    Args unsized;
    for (const std::string& item : items) {
      // Cuts an item at its first " (", so "name (size)" becomes "name". An item without that mark
      // gives npos, and substr then keeps it whole.
      unsized.push_back(item.substr(0, item.find(" (")));
    }
    EXPECT_EQ(unsized, c.items);
    // The text says the same, item by item.
    const std::string text = SummaryText(r);
    EXPECT_NE(text.find("warning: " + Text(warning->at("message"))), std::string::npos) << text;
    // Here the items are used with their sizes, exactly as the JSON has them, so the text and the
    // JSON must agree on these as well. Six spaces are the indentation of an item below its
    // warning.
    for (const std::string& item : items) {
      EXPECT_NE(text.find("      " + item + "\n"), std::string::npos) << text;
    }
    ExpectJsonMatchesTree(summary);
  }
}

// Without a manifest, as the data directory alone tells it.
TEST_F(LauncherRun, KernelDirectoriesOfAnEarlierRunAreToldApart) {
  // Runs one program into the same data directory as before, which nothing clears between the
  // calls. That is how the directories of an earlier run come to lie there when the next one
  // starts.
  auto run = [&](const Args& launches) {
    Args commands = kAlpha;
    commands.insert(commands.end(), launches.begin(), launches.end());
    return Scenario(commands, {}, {}, {"--no-manifest", "--append"});
  };
  ASSERT_EQ(run({"launch", "0", "0", "launch", "0", "0", "sync", "0"}).exit_code, 0);
  // The second run leaves alpha_0 and alpha_1 as the first run wrote them: its own alpha_0
  // goes beside, with its process id added.
  const ChildResult second = run({"launch", "0", "0", "sync", "0"});
  ASSERT_EQ(second.exit_code, 0) << second.Describe();
  const Json summary = Summary();
  const std::string displaced =
      layout::DisplacedDirectoryName("alpha_0", Unsigned(summary.at("program").at("pid")), 0);
  EXPECT_EQ(Names(summary.at("kernels"), "directory"), Args{displaced});
  EXPECT_EQ(Names(summary.at("earlier_kernels"), "directory"), (Args{"alpha_0", "alpha_1"}));
  // Both runs dump a device binary. The summary lists the one of its own run and gives the other
  // only as a number, which is the "1 from an earlier run, not listed" in the text.
  EXPECT_EQ(summary.at("binaries").size(), 1u);
  EXPECT_EQ(Unsigned(summary.at("earlier_binaries")), 1u);
  EXPECT_EQ(Kinds(summary), (Args{"displaced_kernels", "earlier_kernels"}));
  EXPECT_NE(SummaryText(second).find("(and 1 from an earlier run, not listed)"), std::string::npos)
      << second.err;
  EXPECT_NE(SummaryText(second).find("\n  manifest: none; "), std::string::npos) << second.err;
  EXPECT_TRUE(summary.at("manifest").is_null());

  // On its own, a report sees every kernel directory; a third run of another kernel then
  // shares launch counter 0 with the first, which tells of more than one run.
  Args report = {"--report", data_.string(), "--json", json_.string()};
  // Without this, Summary() could read the file the last run wrote and the checks would pass even
  // if the report wrote nothing.
  fs::remove(json_);
  ChildResult r = RunLauncher(report);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  // A report has no program whose output it could disturb, so its summary goes to standard output,
  // and standard error stays empty.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind(kSummaryHead, 0), 0u) << r.out;
  // The report knows of no run of its own, so nothing is set apart as earlier. The directories
  // come sorted by launch counter, 0, 0 and 1, with the displaced one taken as counter 0 like the
  // directory it stands beside.
  EXPECT_EQ(Names(Summary().at("kernels"), "directory"), (Args{"alpha_0", displaced, "alpha_1"}));
  EXPECT_EQ(Kinds(Summary()), (Args{"displaced_kernels", "shared_counters"}));

  // The commands start from an empty list and register no binary, unlike the first two runs. No
  // beta_0 exists yet, so this directory gets its plain name and is not displaced.
  ASSERT_EQ(Scenario({"func", "0", "beta", "launch", "0", "0", "sync", "0"}, {}, {},
                     {"--no-manifest", "--append"})
                .exit_code,
            0);
  EXPECT_FALSE(fs::exists(data_ / layout::kManifestFileName));
  fs::remove(json_);
  r = RunLauncher(report);
  EXPECT_EQ(Names(Summary().at("kernels"), "directory"),
            (Args{"alpha_0", displaced, "beta_0", "alpha_1"}));
  EXPECT_EQ(Kinds(Summary()), (Args{"displaced_kernels", "shared_counters"}));
  // The warning gathers the directories under the counter they share: three runs each had a launch
  // 0, and their directories stand on one line.
  EXPECT_NE(r.out.find("0: alpha_0 " + displaced + " beta_0"), std::string::npos) << r.out;
}

// With the manifest: each run's summary is that run's, although the data directory and the
// manifest hold what earlier runs left.
TEST_F(LauncherRun, ARunsSummaryIsItsOwnInASharedManifest) {
  // The same pair of runs as in the test before, but without --no-manifest, so the two runs append
  // to one manifest file.
  auto run = [&](const Args& launches) {
    Args commands = kAlpha;
    commands.insert(commands.end(), launches.begin(), launches.end());
    return Scenario(commands, {}, {}, {"--append"});
  };
  ASSERT_EQ(run({"launch", "0", "0", "launch", "0", "0", "sync", "0"}).exit_code, 0);
  const ChildResult second = run({"launch", "0", "0", "sync", "0"});
  ASSERT_EQ(second.exit_code, 0) << second.Describe();
  Json summary = Summary();
  // The second run's alpha_0 goes beside the first run's, with its process id added.
  const std::string displaced =
      layout::DisplacedDirectoryName("alpha_0", Unsigned(summary.at("program").at("pid")), 0);
  EXPECT_EQ(Names(summary.at("kernels"), "directory"), Args{displaced});
  EXPECT_EQ(Names(summary.at("earlier_kernels"), "directory"), (Args{"alpha_0", "alpha_1"}));
  EXPECT_EQ(Unsigned(summary.at("manifest").at("runs")), 1u);  // only what this run appended
  EXPECT_EQ(summary.at("manifest").at("pid"), summary.at("program").at("pid"));
  EXPECT_EQ(Kinds(summary), (Args{"displaced_kernels", "earlier_kernels"}));
  const std::vector<Json> kernels = ManifestRecords(data_, "kernel", nullptr);
  // Two launches of the first run and one of the second. Records are appended, so the front one
  // belongs to the first run and the back one to the second.
  ASSERT_EQ(kernels.size(), 3u);
  EXPECT_EQ(Text(kernels.back().at("dir")), displaced);
  EXPECT_EQ(Text(kernels.back().at("instead_of")), "alpha_0");
  // The field is written just for a displaced directory. The first run found alpha_0 free, so its
  // record has no such key, rather than an empty value.
  EXPECT_EQ(kernels.front().count("instead_of"), 0u);
  std::string problems;
  EXPECT_EQ(ManifestRecords(data_, "run", &problems).size(), 2u);  // the file holds both runs
  EXPECT_EQ(problems, "");

  // A report makes the summary of the manifest's last run; its JSON may go to standard
  // output, as no program's output is there to be mixed with it.
  const ChildResult report =
      RunLauncher({"--report", data_.string(), "--no-summary", "--json", "-"});
  ASSERT_EQ(report.exit_code, 0) << report.Describe();
  std::string error;
  // The whole of standard output is parsed as one JSON value, which is why the report is run with
  // --no-summary: the summary text would otherwise go to the same stream.
  const std::optional<Json> reported = ParseJson(report.out, &error);
  ASSERT_TRUE(reported) << error << "\n" << report.out;
  EXPECT_EQ(reported->at("manifest").at("pid"), summary.at("program").at("pid"));
  // Compare the 1 above: the launcher counts what its own run appended, whereas a report reads the
  // whole file and finds both runs. The kernels are nevertheless those of the last run in both.
  EXPECT_EQ(Unsigned(reported->at("manifest").at("runs")), 2u);
  EXPECT_EQ(Names(reported->at("kernels"), "directory"), Args{displaced});
  EXPECT_EQ(Names(reported->at("earlier_kernels"), "directory"), (Args{"alpha_0", "alpha_1"}));
}

// Handles 5 and 6 were never registered with "func", so their launches have no name. They still
// take a section each from the logs, and the checks make sure that the launch after them is not
// given one of theirs.
TEST_F(LauncherRun, UnnamedLaunchesKeepTheirPlaceAndAreCounted) {
  const ChildResult r =
      Scenario({"bin", "0", kDemoKernels, "func", "0", "alpha",  "launch", "0", "0",    "launch",
                "5",   "0", "launch",     "6",    "0", "launch", "0",      "0", "sync", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  const Json summary = Summary();
  // Unnamed launches count on their own, from 0, and use up no number of the named ones. So the
  // fourth launch is alpha_1, not alpha_3, although it keeps its fourth place in the list.
  EXPECT_EQ(Names(summary.at("kernels"), "directory"),
            (Args{"alpha_0", "unnamed-launch-0", "unnamed-launch-1", "alpha_1"}));
  EXPECT_EQ(Kinds(summary), Args{"unnamed_launches"}) << ReadFile(json_);
  EXPECT_EQ(Texts(FindWarning(summary, "unnamed_launches")->at("items")),
            (Args{"unnamed-launch-0", "unnamed-launch-1"}));
  EXPECT_EQ(Unsigned(summary.at("totals").at("unnamed")), 2u);
  // The kernel after them has its own trace: the stand-in's fourth launch.
  for (const std::string& file : kCoreFiles) {
    // Two numberings meet here: the directory has the collector's counter 1, while the trace
    // inside carries launch number 3, counted from 0 over the unnamed launches too. A trace with
    // number 1 or 2 would be that of an unnamed launch.
    EXPECT_EQ(ReadFile(data_ / "alpha_1" / file), StandinTrace("alpha", 3, 0, file)) << file;
  }
  const std::string text = SummaryText(r);
  for (const char* line : {"    warning: 2 launches could not be named (",
                           "\n    (unnamed)  2 launches  2 collected  "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  ExpectJsonMatchesTree(summary);
}

// Runs the same commands three times, with stream order, launch order and the default. What
// changes is how the sections in the shared log files are dealt out to the two launches.
TEST_F(LauncherRun, SectionsLeftOverAreCountedAndTheRightOrderLeavesNone) {
  // The stand-in writes each section during the launch call: in stream order the first
  // stream's collection finds both streams' sections, takes the first and empties the rest.
  const Args commands = {"bin", "0",    kDemoKernels, "func", "0", "alpha",  "func",
                         "1",   "beta", "launch",     "0",    "0", "launch", "1",
                         "1",   "sync", "0",          "sync", "1"};
  const ChildResult stream_order = Scenario(commands, {}, {}, {"--section-order", "stream"});
  ASSERT_EQ(stream_order.exit_code, 0) << stream_order.Describe();
  Json summary = Summary();
  // Both warnings have one cause. The first synchronisation keeps alpha's section and empties
  // beta's away, which is the left-over one. The second then finds nothing for beta_1, which makes
  // it the empty kernel.
  EXPECT_EQ(Kinds(summary), (Args{"empty_kernels", "left_over_sections"})) << ReadFile(json_);
  Args expected;
  for (const std::string& file : kCoreFiles) {
    // One section is left over in each file, beta's, and with four files this gives the "4
    // sections" of the message.
    expected.push_back(file + " (1 section)");
  }
  const Json& left_over = *FindWarning(summary, "left_over_sections");
  EXPECT_EQ(Texts(left_over.at("items")), expected);
  EXPECT_EQ(Text(left_over.at("message")).rfind("4 sections were left over", 0), 0u);
  const std::string text = SummaryText(stream_order);
  EXPECT_NE(text.find("    warning: 4 sections were left over in the simulator logs, more than "
                      "the launches collected, and emptied away: if the simulator writes each "
                      "section during the launch call, run with --section-order launch:\n"),
            std::string::npos)
      << text;

  // The kernel directories of the previous run have to go, or this run would find alpha_0 and
  // beta_1 taken, displace its own and warn about it, and the check for no warnings would fail.
  fs::remove_all(data_);
  const ChildResult launch_order = Scenario(commands, {}, {}, {"--section-order", "launch"});
  ASSERT_EQ(launch_order.exit_code, 0) << launch_order.Describe();
  summary = Summary();
  EXPECT_EQ(Text(summary.at("manifest").at("section_order")), "launch");
  EXPECT_EQ(summary.at("warnings").size(), 0u) << ReadFile(json_);
  for (const std::string& file : kCoreFiles) {
    // The absence of warnings would not show that the sections went to the right launches, so the
    // contents are compared with beta's own trace: launch 1 on stream 1.
    EXPECT_EQ(ReadFile(data_ / "beta_1" / file), StandinTrace("beta", 1, 1, file)) << file;
  }

  // The launcher's default finds the order from the logs, and says so.
  fs::remove_all(data_);
  // No --section-order is given, so the launcher passes "auto". The manifest keeps this setting
  // apart from the order that was found, and also names the call at which it was found.
  const ChildResult found = Scenario(commands);
  ASSERT_EQ(found.exit_code, 0) << found.Describe();
  summary = Summary();
  EXPECT_EQ(Text(summary.at("manifest").at("section_order")), "auto");
  EXPECT_EQ(Text(summary.at("manifest").at("found_order").at("order")), "launch");
  EXPECT_EQ(Text(summary.at("manifest").at("found_order").at("found_by")), "rtStreamSynchronize");
  EXPECT_EQ(summary.at("warnings").size(), 0u) << ReadFile(json_);
  EXPECT_NE(SummaryText(found).find("auto section order (found launch at rtStreamSynchronize)"),
            std::string::npos)
      << SummaryText(found);
  for (const std::string& file : kCoreFiles) {
    EXPECT_EQ(ReadFile(data_ / "beta_1" / file), StandinTrace("beta", 1, 1, file)) << file;
  }
}

// The compact summary must grow with the number of kernel names and streams and not with the
// number of launches, while the JSON still lists each kernel.
TEST_F(LauncherRun, TenThousandLaunchesGiveASummaryThatFitsOnOneScreen) {
  Args commands = {"bin", "0", kDemoKernels, "func", "0", "alpha", "func", "1", "beta"};
  for (int i = 0; i < 5000; ++i) {
    // Two launches a turn, on different streams: 5000 turns make 10000 launches, 5000 for each
    // name and stream, and with four log files each, 40000 files.
    commands.insert(commands.end(), {"launch", "0", "0", "launch", "1", "1"});
  }
  // One synchronisation of the whole device collects both streams, so the summary speaks of a
  // single one. Launch order is asked for in the run because the launches of the two streams
  // alternate in the logs.
  commands.push_back("devsync");
  const ChildResult r = Scenario(commands, {}, {}, {"--section-order", "launch"});
  // The description is cut short because a failure would otherwise print a command line with ten
  // thousand launches in it.
  ASSERT_EQ(r.exit_code, 0) << r.Describe().substr(0, 4000);
  const std::string text = SummaryText(r);
  EXPECT_LE(SplitLines(text).size(), 40u) << text;
  for (const char* line : {"  totals: 10000 launches, 10000 collected, 40000 log files, ",
                           "  kernel names: 2\n    alpha  5000 launches  5000 collected  ",
                           "\n    beta   5000 launches  5000 collected  ",
                           "  streams: 2, and 1 synchronisation of the whole device\n",
                           "\n    0x5000  5000 launches  5000 collected  ",
                           "\n    0x5100  5000 launches  5000 collected  ", "  warnings: none\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  const Json summary = Summary();
  EXPECT_EQ(summary.at("kernels").size(), 10000u);
  EXPECT_EQ(Unsigned(summary.at("totals").at("timed_launches")), 10000u);
}

TEST_F(LauncherRun, TheDataDirectoryIsMadeBeforeTheProgramStarts) {
  // A program that registers no device binary: only the dump would have made the directory.
  data_ = dir_ / "deep" / "er" / "data";
  ChildResult r = Scenario({"func", "0", "alpha", "launch", "0", "0", "sync", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  Json summary = Summary();
  EXPECT_EQ(Names(summary.at("kernels"), "directory"), Args{"alpha_0"});
  EXPECT_TRUE(summary.at("manifest").is_object());
  EXPECT_EQ(summary.at("warnings").size(), 0u) << ReadFile(json_);

  // A program that never calls the runtime starts no collector and keeps no manifest.
  data_ = dir_ / "other" / "data";
  // The probe gets no commands and so makes no runtime call. The summary then has a single
  // warning, and the launcher's directory is there although nothing was put in it.
  r = Run({kProbe});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(fs::is_directory(data_));
  summary = Summary();
  EXPECT_EQ(Kinds(summary), Args{"nothing_collected"});
  EXPECT_NE(SummaryText(r).find("  manifest: none; "), std::string::npos) << r.err;
}

TEST_F(LauncherRun, TheSummaryGoesWhereItIsAskedTo) {
  const fs::path file = dir_ / "summary.txt";
  ChildResult r = Run({kProbe}, {"--summary-file", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  // With a file named, the summary must be moved and not copied: standard error no longer has it,
  // and the file begins with its heading.
  EXPECT_EQ(SummaryText(r), "");
  EXPECT_EQ(ReadFile(file).rfind(kSummaryHead, 0), 0u);

  // The run above left a JSON summary, which would make the check for its absence below fail.
  fs::remove(json_);
  // The options are spelled out for RunLauncher, without --json among them, so that the run is
  // asked for neither form of the summary.
  r = RunLauncher({"--data-path", data_.string(), "--no-summary", "--", kProbe});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.err.find("vorkel-collect"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(json_));
}

// Three statuses tell the mistakes apart: 125 when the launcher refuses its own options or
// surroundings, 126 when the program is there but cannot be run, and 127 when it is not found. In
// each case the launcher must say so in one line of its own.
TEST_F(LauncherRun, MistakesEndInOneLineAndTheProgramNeverRuns) {
  WriteFile(dir_ / "plain.txt", "not a program");
  const fs::path missing_dir = dir_ / "missing" / "s.json";
  const fs::path in_a_file = dir_ / "plain.txt" / "s.json";
  const fs::path summary = dir_ / "summary.txt";
  // A program that would say something, were it run.
  const Args kTalker = {"--", kProbe, "env", "HOME"};
  // Takes its argument by value and appends the talking program, so a case that is wrongly
  // accepted would show on standard output.
  auto with = [&](Args args) {
    args.insert(args.end(), kTalker.begin(), kTalker.end());
    return args;
  };
  // A run into this test's directories, whose own files no output may overwrite.
  auto into = [&](const Args& args) {
    Args run = {"--data-path", data_.string(), "--camodel-log", camodel_.string()};
    run.insert(run.end(), args.begin(), args.end());
    return with(run);
  };
  // A data directory made by hand, with an empty manifest and one kernel directory, for the
  // reports that are asked to write over its contents. The manifest is read again after the loop
  // to show that it was left as it was.
  const fs::path collected = dir_ / "collected";
  fs::create_directories(collected / "alpha_0");
  WriteFile(collected / layout::kManifestFileName, "");
  const std::string own = "would overwrite the run's own file '";
  const fs::path no_interpreter = dir_ / "no-interpreter";
  WriteFile(no_interpreter, "#!/nonexistent/interp\n");
  // The execute permission matters: without it the file would be refused like plain.txt, as not
  // executable. With it, starting the program fails with "no such file" because of the
  // interpreter, and the launcher must not report the script itself as absent.
  fs::permissions(no_interpreter, fs::perms::owner_all);
  const struct {
    Args args;
    int status;
    std::string said;
    // The default lets most cases leave the environment out. Those with the placeholder set its
    // variable to an empty string, which is not the same as leaving it unset.
    std::map<std::string, std::string> env = {};
  } cases[] = {
      {with({"--json", "-"}), 125, "--json - would mix the summary into the program's own"},
      {with({"--section-order", "sideways"}), 125,
       "--section-order takes auto, launch or stream, not 'sideways'"},
      {with({"--summary=long"}), 125, "--summary takes compact or full, not 'long'"},
      {with({"--summary-file", missing_dir.string()}), 125,
       "cannot write to '" + missing_dir.string() + "': there is no directory '"},
      {with({"--json", in_a_file.string()}), 125,
       "cannot write to '" + in_a_file.string() + "': there is no directory '"},
      {with({"--json", dir_.str()}), 125,
       "cannot write to '" + dir_.str() + "': it is a directory"},
      {with({"--summary-file", summary.string(), "--json", summary.string()}), 125,
       "--summary-file and --json name the same file"},
      {with({"--html", summary.string(), "--trace-events", summary.string()}), 125,
       "--trace-events and --html name the same file"},
      {with({"--html", missing_dir.string()}), 125,
       "cannot write to '" + missing_dir.string() + "': there is no directory '"},
      {with({"--data-path", (dir_ / "plain.txt" / "data").string()}), 125,
       "cannot make the data directory '" + (dir_ / "plain.txt" / "data").string() + "'"},
      {{"--report", dir_.str(), "--json", missing_dir.string()},
       125,
       "cannot write to '" + missing_dir.string() + "'"},
      {{}, 125, "no program given"},
      {{"--bogus", kProbe}, 125, "unknown option '--bogus'"},
      {{"--library", "/nonexistent/libx.so", kProbe},
       125,
       "no collector library at '/nonexistent/libx.so'"},
      {{"--json", missing_dir.string(), kProbe},
       125,
       "cannot write to '" + missing_dir.string() + "'"},
      {{"vorkel-no-such-program"}, 127, "cannot find 'vorkel-no-such-program' in PATH"},
      {{(dir_ / "absent").string()}, 127, "No such file or directory"},
      {{(dir_ / "plain.txt").string()}, 126, "it is not an executable file"},
      {{dir_.str()}, 126, "it is a directory"},
      {{"--data-path", data_.string(), "--camodel-log", camodel_.string(), "--",
        no_interpreter.string()},
       126,
       "cannot run '" + no_interpreter.string() + "': its interpreter is not there"},
      {{"--report", (dir_ / "absent").string()}, 125, "no data directory at"},
      {{"--report", collected.string(), "--no-summary", "--html",
        (collected / layout::kManifestFileName).string()},
       125,
       "--html " + own + (collected / layout::kManifestFileName).string() +
           "': it is the data directory's manifest"},
      {{"--report", collected.string(), "--json", (collected / "alpha_0" / "s.json").string()},
       125,
       "': it lies in the kernel directory 'alpha_0'"},
      {into({"--json", (data_ / layout::kManifestFileName).string()}), 125,
       "--json " + own + (data_ / layout::kManifestFileName).string() +
           "': it is the data "
           "directory's manifest"},
      {into({"--trace-events", (data_ / layout::BinaryFileName(7)).string()}), 125,
       "': it is a device binary dump"},
      {into({"--summary-file", (data_ / "unnamed-launch-0" / "s.txt").string()}), 125,
       "': it lies in the kernel directory 'unnamed-launch-0'"},
      {into({"--html", (camodel_ / kCoreFiles.front()).string()}), 125,
       "': it is a simulator log file in the simulator log directory"},
      // A placeholder that expands to nothing, as an empty value is refused.
      {into({"--camodel-log", "%q{VORKEL_TEST_EMPTY}"}),
       125,
       "--camodel-log '%q{VORKEL_TEST_EMPTY}' expands to an empty value",
       {{"VORKEL_TEST_EMPTY", ""}}},
      {{"--report", collected.string(), "--json", "%q{VORKEL_TEST_EMPTY}"},
       125,
       "--json '%q{VORKEL_TEST_EMPTY}' expands to an empty value",
       {{"VORKEL_TEST_EMPTY", ""}}},
      {{"--report", collected.string(), "--json", "-", "--summary-file", "-"},
       125,
       "--summary-file and --json both write to standard output"},
  };
  for (const auto& c : cases) {
    const ChildResult r = RunLauncher(c.args, c.env);
    const std::string args = ::testing::PrintToString(c.args);
    EXPECT_TRUE(r.exited) << args;
    EXPECT_EQ(r.exit_code, c.status) << args << "\n" << r.Describe();
    const Args lines = SplitLines(r.err);
    // This stops the test if the count is wrong, since lines[0] below needs a line to exist.
    ASSERT_EQ(lines.size(), 1u) << args << "\n" << r.err;
    EXPECT_EQ(lines[0].rfind("vorkel-collect: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
    // The launcher's complaints belong on standard error. An empty standard output shows as well
    // that the talking program was not started.
    EXPECT_EQ(r.out, "") << args;
  }
  EXPECT_EQ(ReadFile(collected / layout::kManifestFileName), "");
  EXPECT_FALSE(fs::exists(data_));  // made for a run, and taken away when it was refused
}

// Works on a copy of the launcher in a bare directory, because the built one has the collector
// beside it and would find it there. The library is then put into each of the two places in turn.
TEST_F(LauncherRun, TheLibraryIsFoundBesideTheLauncherOrInItsPrefix) {
  const fs::path bin = dir_ / "prefix" / "bin";
  fs::create_directories(bin);
  fs::copy_file(kLauncher, bin / "vorkel-collect");
  const fs::path copied_launcher = bin / "vorkel-collect";
  // Starts the copy through RunChild, as RunLauncher would use the built launcher. The fixed
  // preload is switched off and a sanitizer's runtime, if there is one, is set by hand, so that
  // LD_PRELOAD holds nothing else before the launcher adds the collector.
  auto probe = [&] {
    ChildOptions options;
    options.argv = {copied_launcher.string(),
                    "--data-path",
                    data_.string(),
                    "--no-summary",
                    kProbe,
                    "env",
                    "LD_PRELOAD"};
    options.preload = false;
    if (!SanitizerPreload().empty()) {
      options.env["LD_PRELOAD"] = SanitizerPreload();
    }
    return RunChild(options);
  };
  ChildResult r = probe();
  // With no library in either place the launcher must refuse with its own status, not run the
  // program without a collector.
  EXPECT_EQ(r.exit_code, 125) << r.Describe();
  EXPECT_NE(r.err.find("cannot find libvorkel_simcollector.so beside vorkel-collect"),
            std::string::npos)
      << r.err;

  // The copy from the first turn stays where it is, so the second turn also shows which one is
  // taken when both are there: the one beside the launcher. The first path is normalised as text
  // so that it compares equal to the one the launcher reports.
  for (const fs::path& place : {(bin / VORKEL_RELATIVE_LIBDIR).lexically_normal(), bin}) {
    fs::create_directories(place);
    fs::copy_file(CollectorLibrary(), place / "libvorkel_simcollector.so");
    r = probe();
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    // The program prints its LD_PRELOAD, so the path found in its output is the one the launcher
    // really handed on.
    EXPECT_NE(r.out.find((place / "libvorkel_simcollector.so").string()), std::string::npos)
        << r.out;
  }
}

TEST(Launcher, HelpAndVersion) {
  ChildResult r = RunLauncher({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("Usage: vorkel-collect", 0), 0u) << r.out;
  for (const char* option :
       {"--data-path", "--camodel-log", "--log-level",      "--section-order", "--no-manifest",
        "--library",   "--summary",     "--summary=full",   "--no-summary",    "--json",
        "--report",    "--kernel-name", "--kernel-exclude", "--launch-skip",   "--launch-count",
        "--compress",  "--append",      "--clear-logs",     "--on-interrupt",  "--no-progress",
        "%q{VAR}"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  r = RunLauncher({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  // Compared as a whole, so the version line must be the entire output, with a single line end.
  EXPECT_EQ(r.out, std::string("vorkel-collect ") + VORKEL_VERSION + "\n");
}

// The collector's own cost beside the program's: the collections' time, and its part of the
// launch calls, measured on one call in 64 of each thread and scaled up to all of them.
struct CostCase {
  // Becomes part of the test's name through the generator at the end, so it has to be made of
  // letters, digits and underscores, without spaces, and be unique in the table.
  const char* name;
  int launches;      // on one thread, then one synchronisation
  // One call in 64 is measured, with the remainder dropped: 63 launches give 0, 64 give 1, and 200
  // give 3, since 3 x 64 = 192 and the last 8 do not reach another sample.
  uint64_t sampled;  // launch calls measured
};

class CollectorCost : public LauncherRun, public ::testing::WithParamInterface<CostCase> {};

TEST_P(CollectorCost, TheSummaryTellsWhatTheCollectorCostBesideTheProgram) {
  const CostCase& c = GetParam();
  Args commands = kAlpha;
  for (int i = 0; i < c.launches; ++i) {
    commands.insert(commands.end(), {"launch", "0", "0"});
  }
  commands.insert(commands.end(), {"sync", "0"});
  const ChildResult r = Scenario(commands, kDemoEnvironment);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Copied and not bound as a reference, as Summary() returns a temporary that is gone at the end
  // of this statement.
  const Json totals = Summary().at("totals");
  // The launches are followed by one "sync", so there is one collection, whatever the number of
  // launches.
  EXPECT_EQ(Unsigned(totals.at("collections")), 1u);
  EXPECT_GT(Unsigned(totals.at("collection_ns")), 0u);
  EXPECT_EQ(Unsigned(totals.at("launch_path_sampled")), c.sampled);
  // The rate is reported even if no call was measured, so that a reader can tell why there is no
  // time.
  EXPECT_EQ(Unsigned(totals.at("launch_path_one_in")), 64u);
  // A null here could not be read as a number in the comparison below, so the test stops first.
  ASSERT_FALSE(totals.at("program_ns").is_null());
  // The program ran at least as long as the collections it made.
  EXPECT_GE(Unsigned(totals.at("program_ns")), Unsigned(totals.at("collection_ns")));
  const std::string text = SummaryText(r);
  EXPECT_NE(text.find("\n  collector's own time: "), std::string::npos) << text;
  EXPECT_NE(text.find(" in 1 collection; "), std::string::npos) << text;
  EXPECT_NE(text.find(" with the collector\n"), std::string::npos) << text;
  if (c.sampled == 0) {
    // With no sample the time is unknown, and null says so where 0 would claim that the launch
    // calls cost nothing. The text likewise says "not measured" and gives the reason.
    EXPECT_TRUE(totals.at("launch_path_ns").is_null());
    EXPECT_NE(text.find("; the launch calls not measured (one in 64 of each thread is"),
              std::string::npos)
        << text;
  } else {
    EXPECT_FALSE(totals.at("launch_path_ns").is_null());
    EXPECT_NE(
        text.find(" in the launch calls (measured on " +
                  std::string(c.sampled == 1 ? "1 call" : std::to_string(c.sampled) + " calls") +
                  ", one in 64 of each thread)"),
        std::string::npos)
        << text;
  }
}

// The counts lie around the sampling step: one launch short of a sample, exactly at the first, and
// well past several.
INSTANTIATE_TEST_SUITE_P(Launches, CollectorCost,
                         ::testing::Values(CostCase{"FewerThanOneSample", 63, 0},
                                           CostCase{"OneSample", 64, 1},
                                           CostCase{"ThreeSamples", 200, 3}),
                         [](const ::testing::TestParamInfo<CostCase>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace vorkel::test
