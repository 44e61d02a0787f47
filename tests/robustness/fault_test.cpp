// Faults of the file system and of the application's names, each met by a real process: the
// scenario host registers binaries and kernels, launches on three streams and synchronises a
// stream, the device and a stream with a time-out, with the collector preloaded in front of
// the stand-in runtime, whose simulator writes each stream's traces when it is synchronised.
//
// One row per fault, each its own test: the row makes the fault, the host plays the script,
// and the checks follow. For every row: the program keeps running to its last step, every
// runtime result that it printed is the one that the stand-in returned (its call log), a
// WARNING line says what went wrong (rows where nothing may go wrong must have none), and no
// simulator trace is destroyed before it has been written somewhere: a trace that is no longer
// in its log file stands byte for byte in its own launch's kernel directory (a section written
// into a log before the run, in some kernel's directory).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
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

// One launch of a host script. Its place among the script's launches is the stand-in's
// sequence number and the collector's launch counter.
struct KernelLaunch {
  // The kernel's registered name; empty for a launch by handle, which the stand-in names after
  // the handle and the key.
  std::string kernel;
  uint64_t key = 0;
  int stream = 0;
};

// What the host of a row plays, as data: the scenario host's commands, and what they make of
// the runtime, so that the checks follow from the script itself.
class HostScript {
 public:
  HostScript& RegisterAll(int slot, const std::string& object) {
    return Call({"all", std::to_string(slot), object});
  }
  HostScript& RegisterBinary(int slot, const std::string& object) {
    return Call({"bin", std::to_string(slot), object});
  }
  // Registers `name` for stub `stub` under the binary of slot 0.
  HostScript& RegisterFunction(int stub, const std::string& name) {
    names_[stub] = name;
    return Call({"func", std::to_string(stub), name});
  }
  HostScript& Launch(int stub, int stream) {
    launches_.push_back({names_.at(stub), 0, stream});
    return Call({"launch", std::to_string(stub), std::to_string(stream)});
  }
  HostScript& LaunchWithFlag(int stub, int stream) {
    launches_.push_back({names_.at(stub), 0, stream});
    return Call({"flaunch", std::to_string(stub), std::to_string(stream)});
  }
  HostScript& LaunchWithHandle(int slot, uint64_t key, int stream) {
    launches_.push_back({"", key, stream});
    return Call({"hlaunch", std::to_string(slot), std::to_string(key), std::to_string(stream)});
  }
  HostScript& Sync(int stream) { return Call({"sync", std::to_string(stream)}); }
  HostScript& SyncDevice() { return Call({"devsync"}); }
  HostScript& SyncWithTimeout(int stream, int milliseconds) {
    return Call({"tsync", std::to_string(stream), std::to_string(milliseconds)});
  }
  HostScript& Print(const std::string& text) {
    commands_.insert(commands_.end(), {"print", text});
    return *this;
  }

  const std::vector<std::string>& commands() const { return commands_; }
  // The runtime calls that the script makes, each of which the host reports.
  size_t calls() const { return calls_; }
  const std::vector<KernelLaunch>& launches() const { return launches_; }

  // The kernel of each launch as the stand-in names it in its traces; a launch by handle takes
  // the handle from the host's own report of that call.
  std::vector<std::string> StandinNames(const ChildResult& r) const {
    std::vector<std::string> handles;
    static const std::string kCall = "rtKernelLaunchWithHandleV2 ";
    for (const std::string& line : vorkel::robust::CallLines(r.out)) {
      if (line.rfind(kCall, 0) == 0) {
        handles.push_back(line.substr(kCall.size(), line.find(' ', kCall.size()) - kCall.size()));
      }
    }
    std::vector<std::string> names;
    size_t by_handle = 0;
    for (const KernelLaunch& launch : launches_) {
      if (!launch.kernel.empty()) {
        names.push_back(launch.kernel);
        continue;
      }
      const std::string handle = by_handle < handles.size() ? handles[by_handle] : "0";
      ++by_handle;
      names.push_back(vorkel::standin::HandleKernelName(
          reinterpret_cast<const void*>(static_cast<uintptr_t>(std::stoull(handle, nullptr, 16))),
          launch.key));
    }
    return names;
  }

 private:
  HostScript& Call(std::vector<std::string> words) {
    commands_.insert(commands_.end(), words.begin(), words.end());
    ++calls_;
    return *this;
  }

  std::vector<std::string> commands_;
  size_t calls_ = 0;
  std::vector<KernelLaunch> launches_;
  std::map<int, std::string> names_;
};

// The script of every row: the second kernel's name is the one a row may change.
HostScript Scenario(const std::string& second_kernel) {
  const std::string object = vorkel::robust::StreamObject(0);
  HostScript script;
  script.RegisterAll(0, object)
      .RegisterBinary(1, object)
      .RegisterFunction(0, "add")
      .RegisterFunction(1, second_kernel)
      .Launch(0, 1)
      .LaunchWithFlag(1, 1)
      .LaunchWithHandle(0, 1, 2)
      .Sync(1)
      .Print("after-stream-sync")
      .Launch(1, 2)
      .SyncDevice()
      .Print("after-device-sync")
      .Launch(0, 3)
      .SyncWithTimeout(3, 100)
      .Print("done");
  return script;
}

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
  FaultCase(const FaultCase&) = delete;
  FaultCase& operator=(const FaultCase&) = delete;
};

// A row's setup: makes the fault, or returns why it cannot be made here.
using Setup = std::function<std::string(FaultCase&)>;

struct FaultRow {
  // The row's test name (letters and digits), and its fault in words for failure messages.
  const char* name;
  const char* fault;
  Setup setup;
  // Each must stand in some WARNING line; none at all: the row must write no WARNING line.
  std::vector<std::string> warnings;
  // Each must stand in the host's standard output.
  std::vector<std::string> out = {};
  // Further checks of the row, after the common ones.
  std::function<void(const FaultCase&)> after = {};
};

void PrintTo(const FaultRow& row, std::ostream* out) {
  *out << row.fault;
}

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

std::string Unreadable(FaultCase& c, const fs::path& path, fs::perms perms) {
  AsUnprivilegedUser(c);
  fs::permissions(path, perms);
  return "";
}

std::string MountSmallFileSystem(FaultCase& c) {
  if (geteuid() != 0) {
    return "mounting a small file system for the data directory needs root";
  }
  if (mount("tmpfs", c.dirs.data().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") !=
      0) {
    return std::string("cannot mount a small file system for the data directory: ") +
           std::strerror(errno);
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
      {"DataDirectoryReadOnly",
       "data directory read-only",
       [](FaultCase& c) {
         return Unreadable(c, c.dirs.data(), fs::perms::owner_read | fs::perms::owner_exec);
       },
       {"Device binary was not dumped", "Cannot place the section", "Permission denied"}},
      {"DataDirectoryParentMissing",
       "data directory's parent missing",
       [](FaultCase& c) {
         c.env["VORKEL_DATA_PATH"] = (c.dirs.root() / "missing" / "data").string();
         return std::string();
       },
       {"Device binary was not dumped", "Cannot place the section", "No such file or directory"},
       {"File creation has failed: 2: No such file or directory"}},
      {"RegularFileInPlaceOfTheDataDirectory",
       "regular file in the data directory's place",
       [](FaultCase& c) {
         fs::remove(c.dirs.data());
         WriteFile(c.dirs.data(), "not a directory\n");
         return std::string();
       },
       {"Device binary was not dumped", "Cannot place the section", "Not a directory"},
       {"File creation has failed: 17: File exists"},
       [](const FaultCase& c) { EXPECT_EQ(ReadFile(c.dirs.data()), "not a directory\n"); }},
      {"LogDirectoryMissing",
       "simulator log directory missing",
       [](FaultCase& c) {
         fs::remove(c.dirs.camodel());
         c.unwritable.insert(kCoreFiles.begin(), kCoreFiles.end());
         return std::string();
       },
       {"DumpSimulatorLogs failed", "DumpAllLogs failed", "No such file or directory"}},
      {"LogDirectoryUnreadable",
       "simulator log directory unreadable",
       [](FaultCase& c) {
         // The simulator can still write its logs there, the collection cannot list them.
         return Unreadable(c, c.dirs.camodel(), fs::perms::owner_write | fs::perms::owner_exec);
       },
       {"DumpSimulatorLogs failed", "DumpAllLogs failed", "Permission denied"}},
      {"DirectoryWithALogFileName",
       "directory with a log file's name in the simulator log directory",
       [](FaultCase& c) {
         fs::create_directory(c.dirs.camodel() / kCoreFiles[0]);
         WriteFile(c.dirs.camodel() / kCoreFiles[0] / "inside", "left alone\n");
         c.unwritable.insert(kCoreFiles[0]);
         return std::string();
       },
       {kCoreFiles[0] + " is not a regular file"},
       {},
       [](const FaultCase& c) {
         EXPECT_EQ(ReadFile(c.dirs.camodel() / kCoreFiles[0] / "inside"), "left alone\n");
       }},
      {"NamedPipeWithALogFileName",
       "named pipe with a log file's name in the simulator log directory",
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
      {"LogFileUnreadable",
       "simulator log file unreadable",
       [](FaultCase& c) {
         WriteFile(c.dirs.camodel() / kCoreFiles[2], "");
         return Unreadable(c, c.dirs.camodel() / kCoreFiles[2], fs::perms::owner_write);
       },
       {kCoreFiles[2], "Permission denied"}},
      {"FullDiskDuringTheSplit",
       "full disk during the split",
       MountSmallFileSystem,
       {"Cannot place the section", "No space left on device"}},
      {"FileSizeLimitDuringTheSplit",
       "file size limit during the split",
       [](FaultCase& c) {
         // The limit holds for the simulator too, so the logs are written before the run, their
         // first section longer than the limit, one section for each launch the first stream
         // synchronisation collects.
         c.env["STANDIN_SIMULATOR"] = "off";
         for (const std::string& file : kCoreFiles) {
           c.prewritten[file] = {LongSection(file + " first", 400),
                                 LongSection(file + " second", 2)};
           WriteFile(c.dirs.camodel() / file, Sections(c.prewritten[file]));
         }
         c.options.file_size_limit = 16384;
         c.options.ignore_sigxfsz = true;
         return std::string();
       },
       {"Cannot place the section", "File too large"}},
      {"KernelNameWithASlash",
       "kernel name with \"/\"",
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
      {"KernelNameLongerThanAFileName",
       "kernel name longer than a file name may be",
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

// One row: SetUp makes the row's fault and plays the host script, the test checks what the
// run left. A row whose fault cannot be made here, or whose host cannot take the row's user,
// is skipped with the reason.
class Fault : public testing::TestWithParam<FaultRow> {
 protected:
  void SetUp() override {
    if (const std::string cannot = GetParam().setup(c_); !cannot.empty()) {
      GTEST_SKIP() << cannot;
    }
    script_ = Scenario(c_.second_kernel);
    Play();
    if (const std::string cannot = UserNotTaken(); !cannot.empty()) {
      GTEST_SKIP() << cannot;
    }
    if (c_.as_user) {
      vorkel::robust::Figures("permission fault made for uid %u (the test runs as root)",
                              kUnprivilegedUid);
    }
  }

  // Runs the scenario host with the script, as the row's user, and gives the test back access
  // to everything it left.
  void Play() {
    c_.options.argv = {vorkel::test::ScenarioHost()};
    if (c_.as_user) {
      c_.options.argv = {VORKEL_TEST_AS_USER, std::to_string(kUnprivilegedUid),
                         vorkel::test::ScenarioHost()};
    }
    c_.options.argv.insert(c_.options.argv.end(), script_.commands().begin(),
                           script_.commands().end());
    c_.options.env = c_.env;
    r_ = vorkel::test::RunChild(c_.options);
    RestoreAccess(c_.dirs.root().path());
  }

  // Why the host could not run as the row's user, or "" when it did.
  std::string UserNotTaken() const {
    if (!c_.as_user || !r_.exited || r_.exit_code != 77) {
      return "";
    }
    std::string why =
        "the permission fault needs the host to run as uid " + std::to_string(kUnprivilegedUid);
    for (const std::string& line : r_.other_err_lines) {
      if (line.rfind("vorkel_as_user:", 0) == 0) {
        why += "; " + line;
      }
    }
    return why;
  }

  // No trace destroyed before it was written somewhere: each section that the simulator wrote
  // (or that stood in a log before the run) is still in its log file, or is the whole content
  // of that log's kernel log file in its own kernel's directory.
  void ExpectNoTraceLost() const {
    const auto directories = vorkel::robust::KernelDirectories(c_.dirs.data());
    std::map<uint32_t, fs::path> by_number;
    for (const auto& [name, directory] : directories) {
      by_number[directory.number] = directory.path;
    }
    const std::vector<KernelLaunch>& launches = script_.launches();
    const std::vector<std::string> names = script_.StandinNames(r_);
    const bool simulating = c_.env.at("STANDIN_SIMULATOR") != "off";
    for (const std::string& file : kCoreFiles) {
      SCOPED_TRACE(file);
      // Only files: reading a pipe would wait for a writer.
      const fs::path log_path = c_.dirs.camodel() / file;
      const std::string log = fs::is_regular_file(log_path) ? ReadFile(log_path) : std::string();
      if (auto pre = c_.prewritten.find(file); pre != c_.prewritten.end()) {
        for (size_t i = 0; i < pre->second.size(); ++i) {
          const std::string& section = pre->second[i];
          bool kept = log.find(section) != std::string::npos;
          for (const auto& [name, directory] : directories) {
            kept = kept || ReadFile(directory.path / file) == section;
          }
          EXPECT_TRUE(kept) << "section " << i << " written before the run was destroyed";
        }
      }
      if (!simulating || c_.unwritable.count(file) != 0) {
        continue;
      }
      for (size_t n = 0; n < launches.size(); ++n) {
        const std::string trace =
            vorkel::test::StandinTrace(names[n], n, launches[n].stream, file, c_.trace_lines);
        const auto own = by_number.find(static_cast<uint32_t>(n));
        EXPECT_TRUE(log.find(trace) != std::string::npos ||
                    (own != by_number.end() && ReadFile(own->second / file) == trace))
            << "the trace of launch " << n << " (" << names[n] << ") was destroyed";
      }
    }
  }

  FaultCase c_;
  HostScript script_;
  ChildResult r_;
};

TEST_P(Fault, ProgramKeepsRunningResultsUnchangedAndNoTraceLost) {
  const FaultRow& row = GetParam();
  SCOPED_TRACE(row.fault);
  ASSERT_TRUE(r_.exited && r_.exit_code == 0 && !r_.timed_out) << r_.Describe();
  const std::vector<std::string> out = vorkel::test::SplitLines(r_.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "done") << r_.Describe();
  const std::vector<std::string> calls = vorkel::robust::CallLines(r_.out);
  EXPECT_EQ(calls.size(), script_.calls()) << r_.Describe();
  EXPECT_EQ(calls, vorkel::robust::CallLines(ReadFile(c_.call_log)));
  if (row.warnings.empty()) {
    EXPECT_EQ(r_.Messages("WARNING"), std::vector<std::string>{});
  }
  for (const std::string& fragment : row.warnings) {
    EXPECT_TRUE(r_.HasContaining("WARNING", fragment)) << fragment << "\n" << r_.Describe();
  }
  for (const std::string& fragment : row.out) {
    EXPECT_NE(r_.out.find(fragment), std::string::npos) << fragment << "\n" << r_.Describe();
  }
  EXPECT_EQ(vorkel::robust::SanitizerReports(r_.err), std::vector<std::string>{});
  ExpectNoTraceLost();
  if (row.after) {
    row.after(c_);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, Fault, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<FaultRow>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
