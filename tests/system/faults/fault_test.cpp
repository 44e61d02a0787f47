// Faults of the file system and of the application's names, each met by a real process: the
// scenario host registers binaries and kernels, launches on three streams and synchronises a
// stream, the device and a stream with a time-out, with the collector preloaded in front of
// the stand-in runtime, whose simulator writes each stream's traces when it is synchronised.
// After the fault the host goes on: more launches on two streams, another stream
// synchronisation and another device synchronisation, so that every row shows what the
// collector does with the kernels that come after a section it could not place.
//
// One row per fault, each its own test: the row makes the fault, the host plays the script,
// and the checks follow. For every row: the program keeps running to its last step, every
// runtime result that it printed is the one that the stand-in returned (its call log), a
// WARNING line says what went wrong (rows where nothing may go wrong must have none), and the
// promise of the collection holds: every kernel log file holds its own launch's section or
// nothing, and every section the simulator wrote is in its own kernel's file or still in its
// log. A row whose obstacle can be taken away has a variant that takes it away before the last
// synchronisation: then every kept section must have reached its own kernel's file.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "contract/data_layout.h"
#include "tests/support/child.h"
#include "tests/system/support/robust_support.h"

namespace fs = std::filesystem;
namespace layout = vorkel::layout;
const std::vector<std::string>& kCoreFiles = vorkel::test::CoreFiles();
using vorkel::test::ChildResult;
using vorkel::test::ReadFile;
using vorkel::test::WriteFile;

namespace {

// The user that runs the rows whose fault is a missing permission when the test runs as root.
constexpr unsigned kUnprivilegedUid = 65534;

// One launch of a host script. Its place among the script's launches is the stand-in's
// sequence number, which its traces carry.
struct KernelLaunch {
  enum class By { kStub, kHandle, kUnregisteredStub };
  By by = By::kStub;
  // The kernel's registered name, for a launch by a registered stub; the stand-in names the
  // others after the handle and the key, or after the stub.
  std::string kernel;
  uint64_t key = 0;
  int stream = 0;
  // The place of the launch's call among the script's runtime calls.
  size_t call = 0;
  // The collector's launch number (a named launch), or the place of an unnamed launch among
  // the unnamed ones: its directory is "unnamed-launch-<ordinal>".
  uint32_t number = 0;
  // The synchronisation (counted from 1) at which the stand-in, writing a stream's traces when
  // it is synchronised, writes this launch's trace.
  size_t written_at = 0;
};

// Places in the script where a row adds what it needs: changes of the host's surroundings
// (a fault made late, or taken away) or launches of its own.
enum class Step {
  kBeforeFirstSync,  // after the first three launches
  kAfterFirstSync,
  kBeforeLastSync,  // where a row's variant takes its obstacle away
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
    Add(KernelLaunch::By::kStub, names_.at(stub), 0, stream);
    return Call({"launch", std::to_string(stub), std::to_string(stream)});
  }
  HostScript& LaunchWithFlag(int stub, int stream) {
    Add(KernelLaunch::By::kStub, names_.at(stub), 0, stream);
    return Call({"flaunch", std::to_string(stub), std::to_string(stream)});
  }
  HostScript& LaunchWithHandle(int slot, uint64_t key, int stream) {
    Add(KernelLaunch::By::kHandle, "", key, stream);
    return Call({"hlaunch", std::to_string(slot), std::to_string(key), std::to_string(stream)});
  }
  // A launch of a stub that was never registered: the collector cannot name it.
  HostScript& LaunchUnregistered(int stub, int stream) {
    Add(KernelLaunch::By::kUnregisteredStub, "", 0, stream);
    return Call({"launch", std::to_string(stub), std::to_string(stream)});
  }
  HostScript& Sync(int stream) {
    Flush(stream);
    return Call({"sync", std::to_string(stream)});
  }
  HostScript& SyncDevice() {
    Flush(-1);
    return Call({"devsync"});
  }
  HostScript& SyncWithTimeout(int stream, int milliseconds) {
    Flush(stream);
    return Call({"tsync", std::to_string(stream), std::to_string(milliseconds)});
  }
  HostScript& Print(const std::string& text) { return Commands({"print", text}); }
  // Commands that make no runtime call.
  HostScript& Commands(const std::vector<std::string>& words) {
    commands_.insert(commands_.end(), words.begin(), words.end());
    return *this;
  }
  // Marks the place of `step`, at which a row's additions are being played.
  HostScript& Mark(Step step) {
    syncs_at_[step] = syncs_;
    return *this;
  }

  const std::vector<std::string>& commands() const { return commands_; }
  // The runtime calls that the script makes, each of which the host reports.
  size_t calls() const { return calls_; }
  const std::vector<KernelLaunch>& launches() const { return launches_; }
  // True when the stand-in writes launch `n`'s trace at a synchronisation after `step`.
  bool WrittenAfter(size_t n, Step step) const {
    return launches_.at(n).written_at > syncs_at_.at(step);
  }

  // The kernel of each launch as the stand-in names it in its traces; a launch by handle or by
  // an unregistered stub takes the handle or the stub from the host's own report of the call.
  std::vector<std::string> StandinNames(const ChildResult& r) const {
    const std::vector<std::string> reported = vorkel::robust::CallLines(r.out);
    std::vector<std::string> names;
    for (const KernelLaunch& launch : launches_) {
      if (launch.by == KernelLaunch::By::kStub) {
        names.push_back(launch.kernel);
        continue;
      }
      std::string argument = "0";
      if (launch.call < reported.size()) {
        const std::string& line = reported[launch.call];
        const size_t start = line.find(' ') + 1;
        argument = line.substr(start, line.find(' ', start) - start);
      }
      const auto address =
          reinterpret_cast<const void*>(static_cast<uintptr_t>(std::stoull(argument, nullptr, 16)));
      if (launch.by == KernelLaunch::By::kHandle) {
        names.push_back(vorkel::standin::HandleKernelName(address, launch.key));
      } else {
        names.push_back(vorkel::standin::StubKernelName(address));
      }
    }
    return names;
  }

 private:
  HostScript& Call(std::vector<std::string> words) {
    commands_.insert(commands_.end(), words.begin(), words.end());
    ++calls_;
    return *this;
  }
  void Add(KernelLaunch::By by, std::string kernel, uint64_t key, int stream) {
    const bool named = by != KernelLaunch::By::kUnregisteredStub;
    KernelLaunch launch{
        by, std::move(kernel), key, stream, calls_, named ? named_launches_++ : unnamed_launches_++,
        0};
    pending_[stream].push_back(launches_.size());
    launches_.push_back(std::move(launch));
  }
  // The stand-in writes the pending traces of `stream` (of every stream: -1) when it is
  // synchronised.
  void Flush(int stream) {
    ++syncs_;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (stream >= 0 && it->first != stream) {
        ++it;
        continue;
      }
      for (const size_t n : it->second) {
        launches_[n].written_at = syncs_;
      }
      it = pending_.erase(it);
    }
  }

  std::vector<std::string> commands_;
  size_t calls_ = 0;
  std::vector<KernelLaunch> launches_;
  std::map<int, std::string> names_;
  uint32_t named_launches_ = 0;
  uint32_t unnamed_launches_ = 0;
  size_t syncs_ = 0;
  std::map<int, std::vector<size_t>> pending_;
  std::map<Step, size_t> syncs_at_;
};

using Additions = std::map<Step, std::vector<std::function<void(HostScript&)>>>;

// The script of every row: the second kernel's name is the one a row may change, and a row's
// additions go to their steps.
HostScript Scenario(const std::string& second_kernel, const Additions& additions) {
  const std::string object = vorkel::robust::StreamObject(0);
  HostScript script;
  const auto step = [&](Step at) -> HostScript& {
    script.Mark(at);
    if (const auto it = additions.find(at); it != additions.end()) {
      for (const auto& add : it->second) {
        add(script);
      }
    }
    return script;
  };
  script.RegisterAll(0, object)
      .RegisterBinary(1, object)
      .RegisterFunction(0, "add")
      .RegisterFunction(1, second_kernel)
      .Launch(0, 1)
      .LaunchWithFlag(1, 1)
      .LaunchWithHandle(0, 1, 2);
  step(Step::kBeforeFirstSync).Sync(1);
  step(Step::kAfterFirstSync)
      .Print("after-stream-sync")
      .Launch(1, 2)
      .SyncDevice()
      .Print("after-device-sync")
      .Launch(0, 3)
      .SyncWithTimeout(3, 100)
      .Print("after-timed-sync")
      // After the fault: the kernels that follow, on two streams.
      .Launch(0, 1)
      .LaunchWithHandle(0, 1, 2)
      .Sync(1)
      .Print("after-second-stream-sync")
      .Launch(1, 3)
      .Launch(0, 2);
  step(Step::kBeforeLastSync).SyncDevice().Print("done");
  return script;
}

// Everything one row works with.
struct FaultCase {
  vorkel::test::RunDirs dirs;
  fs::path call_log = dirs.root() / "calls.log";
  std::map<std::string, std::string> env;
  vorkel::test::ChildOptions options;
  std::string second_kernel = "mul";
  unsigned trace_lines = 3;
  // Sections that stand in a log file before the run, in place of the simulator's traces:
  // the i-th goes to the i-th launch the collections take (the first stream synchronisation
  // takes launches 0 and 1).
  std::map<std::string, std::vector<std::string>> prewritten;
  // Log files into which the simulator cannot write: their traces never exist.
  std::set<std::string> unwritable;
  // Log files into which the simulator cannot write until the row's variant takes the
  // obstacle away (in the row itself: never).
  std::set<std::string> unwritable_until_removed;
  // Things the row put into the data directory (paths relative to it), which are not the
  // collector's to check while they stand there.
  std::set<fs::path> planted;
  // Files that must be left byte for byte as they were.
  std::map<fs::path, std::string> untouched;
  // Where the test reads the data directory (the data path may be too long for the test to
  // use).
  fs::path data_view = dirs.data();
  Additions additions;
  // The row's variant that takes the obstacle away before the last synchronisation.
  bool removed = false;
  // Every section must reach its own kernel's file by the end of the run.
  bool all_placed = false;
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

  // Host commands played at `step`.
  void At(Step step, std::vector<std::string> commands) {
    additions[step].push_back(
        [commands = std::move(commands)](HostScript& script) { script.Commands(commands); });
  }
  void Plant(const fs::path& path) { planted.insert(path.lexically_relative(dirs.data())); }
  // A kernel directory that someone else made before the run, at a launch's name: the
  // collector leaves it as it is, also once what was planted in it is removed, and puts that
  // launch's files into a displaced directory (layout::DisplacedDirectoryName).
  std::set<fs::path> foreign;
  void Foreign(const fs::path& path) { foreign.insert(path.lexically_relative(dirs.data())); }
  // The directory of the second launch of the script (launch 1, the row's second kernel).
  fs::path SecondDirectory() const {
    return dirs.data() / layout::KernelDirectoryName(layout::UniqueName(second_kernel, 1));
  }
};

// A row's setup: makes the fault, or returns why it cannot be made here.
using Setup = std::function<std::string(FaultCase&)>;

// How a row's variant takes its obstacle away: host commands played before the last
// synchronisation.
struct Removal {
  std::string name;
  std::string fault;
  std::function<std::vector<std::string>(const FaultCase&)> commands;
};

struct FaultRow {
  // The row's test name (letters and digits), and its fault in words for failure messages.
  std::string name;
  std::string fault;
  Setup setup;
  // Each must stand in some WARNING line; none at all: the row must write no WARNING line.
  std::vector<std::string> warnings;
  // Each must stand in the host's standard output.
  std::vector<std::string> out = {};
  // Further checks of the row, after the common ones.
  std::function<void(const FaultCase&)> after = {};
  // When set, the row has a variant that takes the obstacle away.
  Removal removal = {};
  // This is that variant.
  bool removed = false;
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
    if (it->is_symlink(ec)) {
      continue;
    }
    const bool directory = it->is_directory(ec);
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

// Mounts a tmpfs with `options` on the data directory, for the life of the row.
std::string MountDataFileSystem(FaultCase& c, const std::string& options) {
  if (geteuid() != 0) {
    return "mounting a small file system for the data directory needs root";
  }
  if (mount("tmpfs", c.dirs.data().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return std::string("cannot mount a small file system for the data directory: ") +
           std::strerror(errno);
  }
  const fs::path data = c.dirs.data();
  c.cleanup = [data] { umount2(data.c_str(), MNT_DETACH); };
  return "";
}

std::string MountSmallFileSystem(FaultCase& c) {
  if (std::string cannot = MountDataFileSystem(c, "size=64k,mode=0755"); !cannot.empty()) {
    return cannot;
  }
  // Traces of some 25 KiB per launch and log file fill 64 KiB within the first collection.
  c.trace_lines = 300;
  c.env["STANDIN_TRACE_LINES"] = "300";
  return "";
}

// Uses up every inode of a small data file system with empty files in data/fill.
std::string MountFileSystemWithoutInodes(FaultCase& c) {
  if (std::string cannot = MountDataFileSystem(c, "size=1m,nr_inodes=64,mode=0755");
      !cannot.empty()) {
    return cannot;
  }
  const fs::path fill = c.dirs.data() / "fill";
  if (mkdir(fill.c_str(), 0755) != 0) {
    return "cannot make " + fill.string() + ": " + std::strerror(errno);
  }
  for (int i = 0;; ++i) {
    const int fd = open((fill / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      if (errno != ENOSPC) {
        return "cannot use up the inodes of the data file system: " +
               std::string(std::strerror(errno));
      }
      break;
    }
    close(fd);
  }
  c.Plant(fill);
  return "";
}

// A read-only data file system on which the second launch's kernel directory already stands.
std::string MountReadOnlyFileSystem(FaultCase& c) {
  if (std::string cannot = MountDataFileSystem(c, "size=1m,mode=0755"); !cannot.empty()) {
    return cannot;
  }
  fs::create_directory(c.SecondDirectory());
  c.Foreign(c.SecondDirectory());  // made before the program ran, not by its collector
  if (mount("tmpfs", c.dirs.data().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
            "size=1m,mode=0755") != 0) {
    return std::string("cannot make the data file system read-only: ") + std::strerror(errno);
  }
  return "";
}

// A directory outside the data directory, holding a file under each log file's name.
fs::path Outside(FaultCase& c) {
  const fs::path outside = c.dirs.root() / "outside";
  fs::create_directory(outside);
  for (const std::string& file : kCoreFiles) {
    c.untouched[outside / file] = "outside the data directory: " + file + "\n";
    WriteFile(outside / file, c.untouched[outside / file]);
  }
  return outside;
}

// Leaves the program `spare` free descriptors from the first synchronisation on.
std::string FewFreeDescriptors(FaultCase& c, int spare) {
  if (std::string(VORKEL_TEST_SANITIZE).find("undefined") != std::string::npos) {
    // Its check of an object with virtual functions reads the object's type through a pipe
    // of its own.
    return "the undefined-behaviour sanitizer needs two free descriptors for its checks: with "
           "fewer it reports faults that are not there and ends the program";
  }
  c.At(Step::kBeforeFirstSync, {"nofile", std::to_string(spare)});
  return "";
}

// Makes the log file `log` append-only, so that nobody can empty it, for the life of the row.
std::string AppendOnly(FaultCase& c, const std::string& log) {
  if (geteuid() != 0) {
    return "making a file append-only needs root";
  }
  const fs::path path = c.dirs.camodel() / log;
  WriteFile(path, "");
  const int fd = open(path.c_str(), O_RDONLY);
  int flags = 0;
  bool made = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (made) {
    flags |= FS_APPEND_FL;
    made = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  const std::string why = std::strerror(errno);
  if (fd >= 0) {
    close(fd);
  }
  if (!made) {
    return "cannot make a file append-only here: " + why;
  }
  c.cleanup = [path] {
    const int restore = open(path.c_str(), O_RDONLY);
    int attributes = 0;
    if (restore >= 0 && ioctl(restore, FS_IOC_GETFLAGS, &attributes) == 0) {
      attributes &= ~FS_APPEND_FL;
      ioctl(restore, FS_IOC_SETFLAGS, &attributes);
    }
    if (restore >= 0) {
      close(restore);
    }
  };
  return "";
}

// A data path so deep that the data path, a kernel directory's name and a log file's name
// together are longer than a path may be, though the data path itself is not: the shortest,
// "/add_0/core1_ccu_log.dump", is 25 bytes.
constexpr size_t kDeepDataPathLength = PATH_MAX - 20;

std::string DeepDataPath(FaultCase& c) {
  constexpr size_t kLength = kDeepDataPathLength;
  std::string deep = c.dirs.root().str();
  while (deep.size() + 1 + NAME_MAX < kLength) {
    deep += "/" + std::string(NAME_MAX - 55, 'd');
  }
  deep += "/" + std::string(kLength - deep.size() - 1, 'e');
  std::error_code ec;
  fs::create_directories(deep, ec);
  if (ec) {
    return "cannot make a data directory " + std::to_string(deep.size()) +
           " bytes long: " + ec.message();
  }
  const fs::path view = c.dirs.root() / "data-view";
  fs::create_directory_symlink(deep, view);
  c.env["VORKEL_DATA_PATH"] = deep;
  c.data_view = view;
  // The kernel directories go through the short view first: their paths are too long to
  // remove the whole tree by name.
  c.cleanup = [view] {
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(view, ignored)) {
      fs::remove_all(entry.path(), ignored);
    }
  };
  return "";
}

// Built on first use: the rows name the log files of another unit. A row with a removal comes
// twice: as it is, and as its variant that takes the obstacle away.
const std::vector<FaultRow>& Rows() {
  static const std::vector<FaultRow> rows = [] {
    const std::vector<FaultRow> table = {
        {"DataDirectoryReadOnly",
         "data directory read-only",
         [](FaultCase& c) {
           return Unreadable(c, c.dirs.data(), fs::perms::owner_read | fs::perms::owner_exec);
         },
         {"Device binary was not dumped", "Cannot place the section", "Permission denied"},
         {},
         {},
         {"DataDirectoryReadOnlyThenWritable", "data directory read-only, then writable",
          [](const FaultCase& c) {
            return std::vector<std::string>{"chmod", "755", c.dirs.data().string()};
          }}},
        {"DataDirectoryParentMissing",
         "data directory's parent missing",
         [](FaultCase& c) {
           c.env["VORKEL_DATA_PATH"] = (c.dirs.root() / "missing" / "data").string();
           c.data_view = c.dirs.root() / "missing" / "data";
           return std::string();
         },
         {"Device binary was not dumped", "Cannot place the section", "No such file or directory"},
         {"File creation has failed: 2: No such file or directory"},
         {},
         {"DataDirectoryParentMissingThenMade", "data directory's parent missing, then made",
          [](const FaultCase& c) {
            return std::vector<std::string>{"mkdir", (c.dirs.root() / "missing").string(), "mkdir",
                                            c.data_view.string()};
          }}},
        {"RegularFileInPlaceOfTheDataDirectory",
         "regular file in the data directory's place",
         [](FaultCase& c) {
           fs::remove(c.dirs.data());
           WriteFile(c.dirs.data(), "not a directory\n");
           return std::string();
         },
         {"Device binary was not dumped", "Cannot place the section", "Not a directory"},
         {"File creation has failed: 17: File exists"},
         [](const FaultCase& c) {
           if (!c.removed) {
             EXPECT_EQ(ReadFile(c.dirs.data()), "not a directory\n");
           }
         },
         {"RegularFileInPlaceOfTheDataDirectoryThenADirectory",
          "regular file in the data directory's place, then a directory there",
          [](const FaultCase& c) {
            return std::vector<std::string>{"remove", c.dirs.data().string(), "mkdir",
                                            c.dirs.data().string()};
          }}},
        {"LogDirectoryMissing",
         "simulator log directory missing",
         [](FaultCase& c) {
           fs::remove(c.dirs.camodel());
           c.unwritable_until_removed.insert(kCoreFiles.begin(), kCoreFiles.end());
           return std::string();
         },
         {"DumpSimulatorLogs failed", "DumpAllLogs failed", "No such file or directory"},
         {},
         {},
         {"LogDirectoryMissingThenMade", "simulator log directory missing, then made",
          [](const FaultCase& c) {
            return std::vector<std::string>{"mkdir", c.dirs.camodel().string()};
          }}},
        {"LogDirectoryUnreadable",
         "simulator log directory unreadable",
         [](FaultCase& c) {
           // The simulator can still write its logs there, the collection cannot list them.
           return Unreadable(c, c.dirs.camodel(), fs::perms::owner_write | fs::perms::owner_exec);
         },
         {"DumpSimulatorLogs failed", "DumpAllLogs failed", "Permission denied"},
         {},
         {},
         {"LogDirectoryUnreadableThenReadable", "simulator log directory unreadable, then readable",
          [](const FaultCase& c) {
            return std::vector<std::string>{"chmod", "755", c.dirs.camodel().string()};
          }}},
        {"DirectoryWithALogFileName",
         "directory with a log file's name in the simulator log directory",
         [](FaultCase& c) {
           fs::create_directory(c.dirs.camodel() / kCoreFiles[0]);
           WriteFile(c.dirs.camodel() / kCoreFiles[0] / "inside", "left alone\n");
           c.unwritable_until_removed.insert(kCoreFiles[0]);
           return std::string();
         },
         {kCoreFiles[0] + " is not a regular file"},
         {},
         [](const FaultCase& c) {
           if (!c.removed) {
             EXPECT_EQ(ReadFile(c.dirs.camodel() / kCoreFiles[0] / "inside"), "left alone\n");
           }
         },
         {"DirectoryWithALogFileNameThenRemoved",
          "directory with a log file's name in the simulator log directory, then removed",
          [](const FaultCase& c) {
            return std::vector<std::string>{"remove", (c.dirs.camodel() / kCoreFiles[0]).string()};
          }}},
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
         {kCoreFiles[2], "Permission denied"},
         {},
         {},
         {"LogFileUnreadableThenReadable", "simulator log file unreadable, then readable",
          [](const FaultCase& c) {
            return std::vector<std::string>{"chmod", "644",
                                            (c.dirs.camodel() / kCoreFiles[2]).string()};
          }}},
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
           return std::string();
         },
         {"Cannot place the section", "File too large"}},
        {"KernelNameWithASlash",
         "kernel name with \"/\"",
         [](FaultCase& c) {
           c.second_kernel = "group/mul";
           c.all_placed = true;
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
           c.all_placed = true;
           return std::string();
         },
         {},
         {},
         [](const FaultCase& c) {
           // The longest file name: the kernel name cut, the launch number kept.
           EXPECT_TRUE(fs::is_directory(c.dirs.data() / (std::string(253, 'k') + "_1")));
           EXPECT_TRUE(fs::is_directory(c.dirs.data() / (std::string(253, 'k') + "_3")));
         }},
        {"RegularFileAtAKernelDirectory",
         "regular file at the second launch's kernel directory",
         [](FaultCase& c) {
           WriteFile(c.SecondDirectory(), "not a kernel directory\n");
           c.Plant(c.SecondDirectory());
           if (!c.removed) {
             c.untouched[c.SecondDirectory()] = "not a kernel directory\n";
           }
           return std::string();
         },
         {"Cannot place the section", "Not a directory", "it stays in the log"},
         {},
         {},
         {"RegularFileAtAKernelDirectoryThenRemoved",
          "regular file at the second launch's kernel directory, then removed",
          [](const FaultCase& c) {
            return std::vector<std::string>{"remove", c.SecondDirectory().string()};
          }}},
        {"DirectoryAtAKernelLogFile",
         "directory at a kernel log file's path",
         [](FaultCase& c) {
           const fs::path planted = c.SecondDirectory() / kCoreFiles[0];
           fs::create_directories(planted);
           WriteFile(planted / "inside", "left alone\n");
           c.Plant(planted);
           c.Foreign(c.SecondDirectory());
           if (!c.removed) {
             c.untouched[planted / "inside"] = "left alone\n";
           }
           return std::string();
         },
         {"was not made by this process", "the files of this launch go to"},
         {},
         {},
         {"DirectoryAtAKernelLogFileThenRemoved",
          "directory at a kernel log file's path, then removed",
          [](const FaultCase& c) {
            return std::vector<std::string>{"remove",
                                            (c.SecondDirectory() / kCoreFiles[0]).string()};
          }}},
        {"SymbolicLinkAtAKernelDirectory",
         "symbolic link at the second launch's kernel directory, to a directory outside",
         [](FaultCase& c) {
           fs::create_directory_symlink(Outside(c), c.SecondDirectory());
           c.Plant(c.SecondDirectory());
           return std::string();
         },
         {"Cannot place the section", "a symbolic link stands where a kernel directory belongs"},
         {},
         {},
         {"SymbolicLinkAtAKernelDirectoryThenRemoved",
          "symbolic link at the second launch's kernel directory, then removed",
          [](const FaultCase& c) {
            return std::vector<std::string>{"remove", c.SecondDirectory().string()};
          }}},
        {"SymbolicLinkAtAKernelLogFile",
         "symbolic link at a kernel log file's path, to a file outside",
         [](FaultCase& c) {
           fs::create_directory(c.SecondDirectory());
           const fs::path link = c.SecondDirectory() / kCoreFiles[1];
           fs::create_symlink(Outside(c) / kCoreFiles[1], link);
           c.Plant(link);
           c.Foreign(c.SecondDirectory());
           return std::string();
         },
         {"was not made by this process", "the files of this launch go to"},
         {},
         {},
         {"SymbolicLinkAtAKernelLogFileThenRemoved",
          "symbolic link at a kernel log file's path, then removed",
          [](const FaultCase& c) {
            return std::vector<std::string>{"remove",
                                            (c.SecondDirectory() / kCoreFiles[1]).string()};
          }}},
        {"OneFreeDescriptor",
         "one free file descriptor at the synchronisations",
         [](FaultCase& c) { return FewFreeDescriptors(c, 1); },
         {"Cannot open simulator log", "Too many open files", "kernels wait for their sections"},
         {},
         {},
         {"OneFreeDescriptorThenMore", "one free file descriptor, then the usual limit",
          [](const FaultCase&) {
            return std::vector<std::string>{"nofile", "max"};
          }}},
        {"TwoFreeDescriptors",
         "two free file descriptors at the synchronisations",
         [](FaultCase& c) { return FewFreeDescriptors(c, 2); },
         {"Cannot place the section", "Too many open files"},
         {},
         {},
         {"TwoFreeDescriptorsThenMore", "two free file descriptors, then the usual limit",
          [](const FaultCase&) {
            return std::vector<std::string>{"nofile", "max"};
          }}},
        {"NoFreeInodes",
         "no free inodes on the data file system",
         MountFileSystemWithoutInodes,
         {"Device binary was not dumped", "Cannot place the section", "No space left on device"},
         {},
         {},
         {"NoFreeInodesThenFreed", "no free inodes on the data file system, then some freed",
          [](const FaultCase& c) {
            return std::vector<std::string>{"remove", (c.dirs.data() / "fill").string()};
          }}},
        {"ReadOnlyDataFileSystem",
         "read-only data file system, the second launch's kernel directory on it",
         MountReadOnlyFileSystem,
         {"Device binary was not dumped", "Cannot place the section", "Read-only file system"},
         {},
         {},
         {"ReadOnlyDataFileSystemThenWritable", "read-only data file system, then writable",
          [](const FaultCase& c) {
            return std::vector<std::string>{"remount-rw", c.dirs.data().string()};
          }}},
        {"KernelLogPathLongerThanAPathMayBe",
         "data path, kernel directory and log file name longer than a path may be",
         [](FaultCase& c) {
           // The collector places sections and dumps binaries relative to the data directory it
           // opened, so the length of the whole path does not matter to it: every section is
           // placed and every binary dumped.
           c.all_placed = true;
           return DeepDataPath(c);
         },
         {},
         {},
         [](const FaultCase& c) {
           EXPECT_EQ(c.env.at(layout::kDataPathVariable).size(), kDeepDataPathLength);
           std::error_code ec;
           for (const fs::directory_entry& entry :
                fs::recursive_directory_iterator(c.data_view, ec)) {
             if (entry.is_regular_file()) {
               EXPECT_GT(kDeepDataPathLength + 1 +
                             entry.path().lexically_relative(c.data_view).string().size(),
                         size_t{PATH_MAX})
                   << entry.path();
             }
           }
         }},
        {"AppendOnlyLog",
         "simulator log file append-only",
         [](FaultCase& c) {
           c.all_placed = true;
           return AppendOnly(c, kCoreFiles[2]);
         },
         {"Cannot empty simulator log", kCoreFiles[2], "Operation not permitted",
          "is not handed out again"},
         {},
         [](const FaultCase& c) {
           // Never emptied: every section the simulator wrote is still in it.
           EXPECT_EQ(
               vorkel::robust::SplitSections(ReadFile(c.dirs.camodel() / kCoreFiles[2])).size(),
               9u);
         }},
        {"LogReadOnlyForTheProgram",
         "simulator log file written by the simulator, then read-only for the program",
         [](FaultCase& c) {
           // The stand-in writes each trace during the launch call, as a simulator that
           // keeps pace with the program does; the log is read-only while the first
           // synchronisation collects it, writable again for the simulator's later traces.
           c.env["STANDIN_SIMULATOR"] = "launch";
           c.env["VORKEL_SECTION_ORDER"] = "launch";
           c.all_placed = true;
           AsUnprivilegedUser(c);
           const std::string log = (c.dirs.camodel() / kCoreFiles[1]).string();
           c.At(Step::kBeforeFirstSync, {"chmod", "444", log});
           c.At(Step::kAfterFirstSync, {"chmod", "644", log});
           return std::string();
         },
         {"Cannot empty simulator log", kCoreFiles[1], "Permission denied",
          "is not handed out again"}},
        {"LaunchOfAnUnregisteredStub",
         "launch of a stub never registered, among the others",
         [](FaultCase& c) {
           c.all_placed = true;
           c.additions[Step::kBeforeFirstSync].push_back(
               [](HostScript& script) { script.LaunchUnregistered(9, 1); });
           return std::string();
         },
         {"has no kernel name; its trace is kept in " + layout::UnnamedDirectoryName(0)}},
    };
    std::vector<FaultRow> expanded;
    for (const FaultRow& row : table) {
      expanded.push_back(row);
      if (row.removal.commands) {
        FaultRow variant = row;
        variant.name = row.removal.name;
        variant.fault = row.removal.fault;
        variant.removed = true;
        expanded.push_back(std::move(variant));
      }
    }
    return expanded;
  }();
  return rows;
}

// One row: SetUp makes the row's fault and plays the host script, the test checks what the
// run left. A row whose fault cannot be made here, or whose host cannot take the row's user,
// is skipped with the reason.
class Fault : public testing::TestWithParam<FaultRow> {
 protected:
  void SetUp() override {
    const FaultRow& row = GetParam();
    c_.removed = row.removed;
    if (const std::string cannot = row.setup(c_); !cannot.empty()) {
      GTEST_SKIP() << cannot;
    }
    if (row.removed) {
      c_.At(Step::kBeforeLastSync, row.removal.commands(c_));
      c_.all_placed = true;
    }
    script_ = Scenario(c_.second_kernel, c_.additions);
    Play();
    if (const std::string cannot = UserNotTaken(); !cannot.empty()) {
      GTEST_SKIP() << cannot;
    }
    if (c_.as_user) {
      vorkel::robust::Figures("permission fault made for uid %u (the test runs as root)",
                              kUnprivilegedUid);
    }
    names_ = script_.StandinNames(r_);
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

  // The section that launch `n` (its place in the script) has in log `log`, or nothing when
  // the log never held one for it.
  std::optional<std::string> Expected(size_t n, const std::string& log) const {
    if (c_.env.at("STANDIN_SIMULATOR") == "off") {
      const auto pre = c_.prewritten.find(log);
      if (pre == c_.prewritten.end() || n >= pre->second.size()) {
        return std::nullopt;
      }
      return pre->second[n];
    }
    const bool written = c_.unwritable.count(log) == 0 &&
                         (c_.unwritable_until_removed.count(log) == 0 ||
                          (c_.removed && script_.WrittenAfter(n, Step::kBeforeLastSync)));
    if (!written) {
      return std::nullopt;
    }
    const KernelLaunch& launch = script_.launches()[n];
    return vorkel::test::StandinTrace(names_[n], n, launch.stream, log, c_.trace_lines);
  }

  // The launch whose directory `name` in the data directory is, or nothing when no launch of
  // the script has a directory of that name.
  std::optional<size_t> Owner(std::string name) const {
    // A displaced directory is its launch's as the directory it stands in for is.
    std::string base;
    uint64_t pid = 0;
    if (layout::ParseDisplacedDirectoryName(name, &base, &pid)) {
      name = base;
    }
    const std::vector<KernelLaunch>& launches = script_.launches();
    const bool unnamed = layout::IsUnnamedDirectoryName(name);
    for (size_t n = 0; n < launches.size(); ++n) {
      const KernelLaunch& launch = launches[n];
      if ((launch.by == KernelLaunch::By::kUnregisteredStub) != unnamed) {
        continue;
      }
      if (unnamed) {
        if (name == layout::UnnamedDirectoryName(launch.number)) {
          return n;
        }
        continue;
      }
      std::string kernel;
      uint64_t number = 0;
      if (!layout::ParseUniqueName(name, &kernel, &number) || number != launch.number) {
        continue;
      }
      // A launch by handle takes its name from the binary, which the script does not know.
      if (launch.by == KernelLaunch::By::kHandle ||
          name == layout::KernelDirectoryName(layout::UniqueName(launch.kernel, launch.number))) {
        return n;
      }
    }
    return std::nullopt;
  }

  // The promise of the collection. Every kernel log file in the data directory holds exactly
  // its own launch's section, or nothing (empty, when its log held no section for it), and
  // each section the simulator wrote is in exactly one place: its own kernel's file (an
  // unnamed launch's directory for a launch the collector could not name), or, kept, still in
  // its log. A log keeps what was handed out from it until it can be emptied as a whole, so a
  // placed section may stand in its log too; the collector never hands it out again, which the
  // first half shows. With `all_placed`, no section may be left kept.
  void ExpectEverySectionInItsOwnPlace() const {
    const std::vector<KernelLaunch>& launches = script_.launches();
    const auto planted = [&](const fs::path& path) {
      return !c_.removed && c_.planted.count(path.lexically_relative(c_.data_view)) != 0;
    };
    std::set<size_t> owners;
    std::set<std::pair<size_t, std::string>> placed;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(c_.data_view, ec)) {
      const std::string name = entry.path().filename().string();
      if (planted(entry.path()) || layout::IsBinaryFileName(name) ||
          name == layout::kManifestFileName ||
          c_.foreign.count(entry.path().lexically_relative(c_.data_view)) != 0) {
        continue;
      }
      const std::optional<size_t> owner = Owner(name);
      if (!owner || !fs::is_directory(fs::symlink_status(entry))) {
        ADD_FAILURE() << entry.path() << " is no kernel directory of the script's launches";
        continue;
      }
      const size_t n = *owner;
      EXPECT_TRUE(owners.insert(n).second)
          << "a second directory for launch " << n << ": " << entry.path();
      for (const fs::directory_entry& file : fs::directory_iterator(entry.path(), ec)) {
        const std::string log = file.path().filename().string();
        if (planted(file.path())) {
          continue;
        }
        if (!fs::is_regular_file(fs::symlink_status(file))) {
          ADD_FAILURE() << file.path() << " is no kernel log file";
          continue;
        }
        const std::string content = ReadFile(file.path());
        const std::optional<std::string> expected = Expected(n, log);
        const std::string first = content.substr(0, content.find('\n'));
        if (!expected) {
          EXPECT_EQ(content, "") << file.path() << ": its log never held a section of launch " << n
                                 << " (" << names_[n] << "), yet it holds \"" << first << "\"";
          continue;
        }
        EXPECT_EQ(content, *expected) << file.path() << " holds what is not launch " << n
                                      << "'s section (" << names_[n] << "): \"" << first << "\"";
        if (content == *expected) {
          placed.insert({n, log});
        }
      }
    }
    for (const std::string& file : kCoreFiles) {
      SCOPED_TRACE(file);
      // Only files: reading a pipe would wait for a writer.
      const fs::path log_path = c_.dirs.camodel() / file;
      const std::string log = fs::is_regular_file(log_path) ? ReadFile(log_path) : std::string();
      // What the log still holds: sections of the script's launches, each once.
      std::set<std::string> expected_here;
      for (size_t n = 0; n < launches.size(); ++n) {
        if (const auto expected = Expected(n, file)) {
          expected_here.insert(*expected);
        }
      }
      std::set<std::string> seen;
      for (const std::string& section : vorkel::robust::SplitSections(log)) {
        EXPECT_TRUE(expected_here.count(section) != 0) << "the log holds a section of no launch:\n"
                                                       << section;
        EXPECT_TRUE(seen.insert(section).second) << "the log holds a section twice:\n" << section;
      }
      for (size_t n = 0; n < launches.size(); ++n) {
        const std::optional<std::string> expected = Expected(n, file);
        if (!expected || placed.count({n, file}) != 0) {
          continue;
        }
        EXPECT_FALSE(c_.all_placed) << "the section of launch " << n << " (" << names_[n]
                                    << ") did not reach its kernel's file";
        EXPECT_NE(log.find(*expected), std::string::npos)
            << "the section of launch " << n << " (" << names_[n]
            << ") is neither in its kernel's file nor in its log";
      }
    }
  }

  FaultCase c_;
  HostScript script_;
  ChildResult r_;
  std::vector<std::string> names_;
};

TEST_P(Fault, ProgramKeepsRunningResultsUnchangedAndEverySectionInItsOwnPlace) {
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
  ExpectEverySectionInItsOwnPlace();
  for (const auto& [path, content] : c_.untouched) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    EXPECT_EQ(ReadFile(path), content) << path << " was changed";
  }
  if (row.after) {
    row.after(c_);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, Fault, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<FaultRow>& row) {
                           return row.param.name;
                         });

}  // namespace
