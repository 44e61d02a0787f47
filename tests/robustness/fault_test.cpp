// Faults of the file system and of the application's names, each met by a real process: the
// scenario host registers binaries and kernels, launches on three streams and synchronises a
// stream, the device and a stream with a time-out, with the collector preloaded in front of
// the stand-in runtime, whose simulator writes each stream's traces when it is synchronised.
//
// For every row: the program keeps running to its last step, every runtime result that it
// printed is the one that the stand-in returned (its call log), a WARNING line says what went
// wrong (rows where nothing may go wrong must have none), and no simulator trace is destroyed
// before it has been written somewhere: a trace that is no longer in its log file stands byte
// for byte in its own launch's kernel directory (a section written into a log before the run,
// in some kernel's directory).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/robustness/robust_support.h"
#include "tests/support/child.h"

namespace fs = std::filesystem;
const std::vector<std::string>& kCoreFiles = vorkel::test::CoreFiles();
using vorkel::test::ChildResult;
using vorkel::test::ReadFile;
using vorkel::test::WriteFile;

namespace {

// The user that runs the rows whose fault is a missing permission when the test runs as root.
constexpr unsigned kUnprivilegedUid = 65534;

// One launch of the scenario, as the stand-in names it in its trace.
struct Launch {
  std::string standin_name;
  int stream;
};

// Everything one row works with.
struct FaultCase {
  vorkel::robust::RunDirs dirs;
  fs::path call_log = dirs.root() / "calls.log";
  std::map<std::string, std::string> env;
  vorkel::test::ChildOptions options;
  std::string second_kernel = "mul";
  unsigned trace_lines = 3;
  // Sections that stand in a log file before the run, in place of the simulator's traces.
  std::map<std::string, std::vector<std::string>> prewritten;
  // Log files into which the simulator cannot write: their traces never exist.
  std::set<std::string> unwritable;
  bool as_user = false;
  std::function<void()> cleanup;

  FaultCase() {
    env = dirs.Env("1", "sync");
    env["STANDIN_CALL_LOG"] = call_log.string();
  }
  ~FaultCase() {
    if (cleanup) {
      cleanup();
    }
  }
};

// A row's setup: makes the fault, or returns why it cannot be made here.
using Setup = std::function<std::string(FaultCase&)>;

struct FaultRow {
  const char* name;
  Setup setup;
  // Each must stand in some WARNING line; none at all: the row must write no WARNING line.
  std::vector<std::string> warnings;
  // Each must stand in the host's standard output.
  std::vector<std::string> out = {};
  // Further checks of the row, after the common ones.
  std::function<void(const FaultCase&)> after = {};
};

// Gives the row's whole tree to the unprivileged user, when the test runs as root, so that
// missing permissions hold for the program.
void AsUnprivilegedUser(FaultCase& c) {
  if (geteuid() != 0) {
    return;
  }
  c.as_user = true;
  chmod(c.dirs.root().path().c_str(), 0755);
  WriteFile(c.call_log, "");
  const auto give = [](const fs::path& path) {
    lchown(path.c_str(), kUnprivilegedUid, kUnprivilegedUid);
  };
  give(c.dirs.root().path());
  for (const auto& entry : fs::recursive_directory_iterator(c.dirs.root().path())) {
    give(entry.path());
  }
}

// Gives owner access back to everything of the row, so that the test can read what the
// program left (a test that does not run as root needs it).
void RestoreAccess(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const bool directory = it->is_directory(ec) && !it->is_symlink(ec);
    fs::permissions(
        it->path(),
        directory ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
        fs::perm_options::add, ec);
  }
}

std::string Sections(const std::vector<std::string>& sections) {
  std::string text;
  for (const std::string& section : sections) {
    text += section;
  }
  return text;
}

std::string LongSection(const std::string& tag, size_t lines) {
  std::string section;
  for (size_t i = 0; i < lines; ++i) {
    section += tag + " written before the run, line " + std::to_string(i) + "\n";
  }
  return section + "+++++ " + tag + " end\n";
}

// The scenario of every row, and the launches it makes in the stand-in's order.
std::vector<std::string> Scenario(const FaultCase& c) {
  const std::string object = vorkel::robust::StreamObject(0);
  return {"all",     "0",
          object,    "bin",
          "1",       object,
          "func",    "0",
          "add",     "func",
          "1",       c.second_kernel,
          "launch",  "0",
          "1",       "flaunch",
          "1",       "1",
          "hlaunch", "0",
          "1",       "2",
          "sync",    "1",
          "print",   "after-stream-sync",
          "launch",  "1",
          "2",       "devsync",
          "print",   "after-device-sync",
          "launch",  "0",
          "3",       "tsync",
          "3",       "100",
          "print",   "done"};
}

// The launches of the scenario; the handle of the launch by handle comes from the host's own
// report of that call.
std::vector<Launch> Launches(const FaultCase& c, const ChildResult& r) {
  std::string handle = "?";
  for (const std::string& line : vorkel::robust::CallLines(r.out)) {
    if (line.rfind("rtKernelLaunchWithHandleV2 ", 0) == 0) {
      handle = line.substr(27, line.find(' ', 27) - 27);
    }
  }
  return {{"add", 1},
          {c.second_kernel, 1},
          {"handle:" + handle + ":key:1", 2},
          {c.second_kernel, 2},
          {"add", 3}};
}

// No trace destroyed before it was written somewhere: each section that the simulator wrote
// (or that stood in a log before the run) is still in its log file, or is the whole content of
// that log's kernel log file in its own kernel's directory.
void ExpectNoTraceLost(const FaultCase& c, const ChildResult& r) {
  const auto directories = vorkel::robust::KernelDirectories(c.dirs.data());
  std::map<uint32_t, fs::path> by_number;
  for (const auto& [name, directory] : directories) {
    by_number[directory.number] = directory.path;
  }
  const std::vector<Launch> launches = Launches(c, r);
  const bool simulating = c.env.at("STANDIN_SIMULATOR") != "off";
  for (const std::string& file : kCoreFiles) {
    SCOPED_TRACE(file);
    // Only files: reading a pipe would wait for a writer.
    const fs::path log_path = c.dirs.camodel() / file;
    const std::string log = fs::is_regular_file(log_path) ? ReadFile(log_path) : std::string();
    if (auto pre = c.prewritten.find(file); pre != c.prewritten.end()) {
      for (size_t i = 0; i < pre->second.size(); ++i) {
        const std::string& section = pre->second[i];
        bool kept = log.find(section) != std::string::npos;
        for (const auto& [name, directory] : directories) {
          kept = kept || ReadFile(directory.path / file) == section;
        }
        EXPECT_TRUE(kept) << "section " << i << " written before the run was destroyed";
      }
    }
    if (!simulating || c.unwritable.count(file) != 0) {
      continue;
    }
    for (size_t n = 0; n < launches.size(); ++n) {
      const std::string trace = vorkel::test::StandinTrace(launches[n].standin_name, n,
                                                           launches[n].stream, file, c.trace_lines);
      const auto own = by_number.find(static_cast<uint32_t>(n));
      EXPECT_TRUE(log.find(trace) != std::string::npos ||
                  (own != by_number.end() && ReadFile(own->second / file) == trace))
          << "the trace of launch " << n << " (" << launches[n].standin_name << ") was destroyed";
    }
  }
}

std::string Unreadable(FaultCase& c, const fs::path& path, fs::perms perms) {
  AsUnprivilegedUser(c);
  fs::permissions(path, perms);
  return "";
}

std::string MountSmallFileSystem(FaultCase& c) {
  if (geteuid() != 0) {
    return "mounting a small file system needs root";
  }
  if (mount("tmpfs", c.dirs.data().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") !=
      0) {
    return std::string("cannot mount a small file system: ") + std::strerror(errno);
  }
  const fs::path data = c.dirs.data();
  c.cleanup = [data] { umount2(data.c_str(), MNT_DETACH); };
  // Traces of some 25 KiB per launch and log file fill 64 KiB within the first collection.
  c.trace_lines = 300;
  c.env["STANDIN_TRACE_LINES"] = "300";
  return "";
}

// Built on first use: the rows name the log files of another unit.
const std::vector<FaultRow>& Rows() {
  static const std::vector<FaultRow> rows = {
      {"data directory read-only",
       [](FaultCase& c) {
         return Unreadable(c, c.dirs.data(), fs::perms::owner_read | fs::perms::owner_exec);
       },
       {"Device binary was not dumped", "DumpSimulatorLogs failed", "DumpAllLogs failed",
        "Permission denied"}},
      {"data directory's parent missing",
       [](FaultCase& c) {
         c.env["VORKEL_DATA_PATH"] = (c.dirs.root() / "missing" / "data").string();
         return std::string();
       },
       {"Device binary was not dumped", "DumpSimulatorLogs failed", "No such file or directory"},
       {"File creation has failed: 2: No such file or directory"}},
      {"regular file in the data directory's place",
       [](FaultCase& c) {
         fs::remove(c.dirs.data());
         WriteFile(c.dirs.data(), "not a directory\n");
         return std::string();
       },
       {"Device binary was not dumped", "DumpSimulatorLogs failed", "Not a directory"},
       {"File creation has failed: 17: File exists"},
       [](const FaultCase& c) { EXPECT_EQ(ReadFile(c.dirs.data()), "not a directory\n"); }},
      {"simulator log directory missing",
       [](FaultCase& c) {
         fs::remove(c.dirs.camodel());
         c.unwritable.insert(kCoreFiles.begin(), kCoreFiles.end());
         return std::string();
       },
       {"DumpSimulatorLogs failed", "DumpAllLogs failed", "No such file or directory"}},
      {"simulator log directory unreadable",
       [](FaultCase& c) {
         // The simulator can still write its logs there, the collection cannot list them.
         return Unreadable(c, c.dirs.camodel(), fs::perms::owner_write | fs::perms::owner_exec);
       },
       {"DumpSimulatorLogs failed", "DumpAllLogs failed", "Permission denied"}},
      {"directory with a log file's name in the simulator log directory",
       [](FaultCase& c) {
         fs::create_directory(c.dirs.camodel() / kCoreFiles[0]);
         WriteFile(c.dirs.camodel() / kCoreFiles[0] / "inside", "left alone\n");
         c.unwritable.insert(kCoreFiles[0]);
         return std::string();
       },
       {kCoreFiles[0], "Is a directory"},
       {},
       [](const FaultCase& c) {
         EXPECT_EQ(ReadFile(c.dirs.camodel() / kCoreFiles[0] / "inside"), "left alone\n");
       }},
      {"named pipe with a log file's name in the simulator log directory",
       [](FaultCase& c) {
         // Nothing ever writes into it: a collection that waited for a writer would never end.
         mkfifo((c.dirs.camodel() / kCoreFiles[3]).c_str(), 0644);
         c.env["STANDIN_CORE_FILES"] = kCoreFiles[0] + "," + kCoreFiles[1] + "," + kCoreFiles[2];
         c.unwritable.insert(kCoreFiles[3]);
         return std::string();
       },
       {kCoreFiles[3]},
       {},
       [](const FaultCase& c) { EXPECT_TRUE(fs::is_fifo(c.dirs.camodel() / kCoreFiles[3])); }},
      {"simulator log file unreadable",
       [](FaultCase& c) {
         WriteFile(c.dirs.camodel() / kCoreFiles[2], "");
         return Unreadable(c, c.dirs.camodel() / kCoreFiles[2], fs::perms::owner_write);
       },
       {kCoreFiles[2], "Permission denied"}},
      {"full disk during the split",
       MountSmallFileSystem,
       {"DumpSimulatorLogs failed", "No space left on device"}},
      {"file size limit during the split",
       [](FaultCase& c) {
         // The limit holds for the simulator too, so the logs are written before the run, their
         // first section longer than the limit.
         c.env["STANDIN_SIMULATOR"] = "off";
         for (const std::string& file : kCoreFiles) {
           c.prewritten[file] = {LongSection(file + " first", 400),
                                 LongSection(file + " second", 2), LongSection(file + " third", 2)};
           WriteFile(c.dirs.camodel() / file, Sections(c.prewritten[file]));
         }
         c.options.file_size_limit = 16384;
         c.options.ignore_sigxfsz = true;
         return std::string();
       },
       {"DumpSimulatorLogs failed", "File too large"}},
      {"kernel name with \"/\"",
       [](FaultCase& c) {
         c.second_kernel = "group/mul";
         return std::string();
       },
       {},
       {},
       [](const FaultCase& c) {
         EXPECT_TRUE(fs::is_directory(c.dirs.data() / "group_mul_1"));
         EXPECT_FALSE(fs::exists(c.dirs.data() / "group"));
       }},
      {"kernel name longer than a file name may be",
       [](FaultCase& c) {
         c.second_kernel = std::string(300, 'k');
         return std::string();
       },
       {},
       {},
       [](const FaultCase& c) {
         // The longest file name: the kernel name cut, the launch number kept.
         EXPECT_TRUE(fs::is_directory(c.dirs.data() / (std::string(253, 'k') + "_1")));
         EXPECT_TRUE(fs::is_directory(c.dirs.data() / (std::string(253, 'k') + "_3")));
       }},
  };
  return rows;
}

TEST(Faults, ProgramKeepsRunningResultsUnchangedAndNoTraceLost) {
  int tried = 0;
  std::vector<std::string> held;
  std::vector<std::string> skipped;
  for (const FaultRow& row : Rows()) {
    SCOPED_TRACE(row.name);
    const int failures_before =
        testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    FaultCase c;
    const std::string cannot = row.setup(c);
    if (!cannot.empty()) {
      skipped.push_back(std::string(row.name) + " (" + cannot + ")");
      continue;
    }
    c.options.argv = {vorkel::test::ScenarioHost()};
    if (c.as_user) {
      c.options.argv = {VORKEL_TEST_AS_USER, std::to_string(kUnprivilegedUid),
                        vorkel::test::ScenarioHost()};
    }
    for (const std::string& step : Scenario(c)) {
      c.options.argv.push_back(step);
    }
    c.options.env = c.env;

    const ChildResult r = vorkel::test::RunChild(c.options);
    RestoreAccess(c.dirs.root().path());

    if (c.as_user && r.exited && r.exit_code == 77) {
      skipped.push_back(std::string(row.name) + " (" + r.err + ")");
      continue;
    }
    ++tried;
    ASSERT_TRUE(r.exited && r.exit_code == 0 && !r.timed_out) << r.Describe();
    const std::vector<std::string> out = vorkel::test::SplitLines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "done") << r.Describe();
    const std::vector<std::string> calls = vorkel::robust::CallLines(r.out);
    EXPECT_EQ(calls.size(), 12u) << r.Describe();
    EXPECT_EQ(calls, vorkel::robust::CallLines(ReadFile(c.call_log)));
    if (row.warnings.empty()) {
      EXPECT_EQ(r.Messages("WARNING"), std::vector<std::string>{});
    }
    for (const std::string& fragment : row.warnings) {
      EXPECT_TRUE(r.HasContaining("WARNING", fragment)) << fragment << "\n" << r.Describe();
    }
    for (const std::string& fragment : row.out) {
      EXPECT_NE(r.out.find(fragment), std::string::npos) << fragment << "\n" << r.Describe();
    }
    EXPECT_EQ(vorkel::robust::SanitizerReports(r.err), std::vector<std::string>{});
    ExpectNoTraceLost(c, r);
    if (row.after) {
      row.after(c);
    }
    if (testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() ==
        failures_before) {
      held.push_back(row.name);
    }
  }
  vorkel::robust::Figures("faults: %d of %zu tried%s", tried, Rows().size(),
                          geteuid() == 0 ? ", permission faults as uid 65534" : "");
  for (const std::string& row : held) {
    std::printf("[ fault    ] held: %s\n", row.c_str());
  }
  for (const std::string& row : skipped) {
    std::printf("[ skipped  ] fault row %s\n", row.c_str());
  }
}

}  // namespace
