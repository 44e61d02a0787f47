// Every trace in its own kernel's directory, in real processes: the attribution host runs with
// the collector preloaded in front of the stand-in runtime and simulator, and the data
// directory, the simulator's logs and the manifest (VORKEL_MANIFEST=1) are read back.
//
// One row per way in which a collection once handed a launch another launch's trace, or none:
// each row makes its situation and goes on launching and synchronising after it. For every
// row: every kernel log file holds exactly its own launch's section or nothing, every section
// the simulator wrote stands in exactly one place (its kernel's file, an unnamed launch's
// directory, or still in its log), the WARNING lines are the row's own, and the manifest says
// what the data directory holds.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/data_layout.h"
#include "contract/manifest_format.h"
#include "tests/support/child.h"
#include "tests/support/hosts.h"
#include "tests/system/attribution/attribution_support.h"
#include "tests/system/support/robust_support.h"

namespace fs = std::filesystem;
using vorkel::test::ChildResult;
using vorkel::test::ReadFile;
using vorkel::test::RunDirs;

namespace vorkel::attribution {
namespace {

const std::vector<std::string>& kCoreFiles = vorkel::test::CoreFiles();
const std::string kObject = VORKEL_TEST_ATTRIBUTION_OBJECT;
// The kernels of kObject, each built for the tiling key after its last "_".
const std::vector<std::string> kObjectKernels = {"w_1", "w_2", "oddnam_3"};

// The collector's settings for a run: the row's directories, WARNING lines, the manifest,
// the simulator's mode and, for launch order, the section order that matches it.
std::map<std::string, std::string> Env(const RunDirs& dirs, Simulator simulator,
                                       bool launch_order) {
  auto env = dirs.Env("1", SimulatorName(simulator));
  env["VORKEL_MANIFEST"] = "1";
  if (launch_order) {
    env["VORKEL_SECTION_ORDER"] = "launch";
  }
  return env;
}

// What one row ran, for its own further checks.
struct RowRun {
  const RunDirs& dirs;
  const ChildResult& result;
  const std::vector<ExpectedLaunch>& launches;
  const ManifestFacts& manifest;
};

struct Row {
  // The row's test name, and its situation in words for failure messages.
  const char* name;
  const char* situation;
  Simulator simulator;
  bool launch_order;
  std::function<void(Script&)> script;
  // Each must stand in some WARNING line, and every WARNING line must hold one of them; none
  // at all: the row must write no WARNING line.
  std::vector<std::string> warnings = {};
  std::function<void(const RunDirs&)> setup = {};
  // False when the simulator's order is not the section order: its launches cannot all get
  // their own sections, and only what the collector says about it is checked.
  bool sections_follow_launches = true;
  ManifestExpectation manifest = {};
  // Kernel log files that must be empty: their launches' traces were never written.
  size_t empty_files = 0;
  std::function<void(const RowRun&)> after = {};
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.situation;
}

class AttributionRow : public testing::TestWithParam<Row> {};

TEST_P(AttributionRow, EveryTraceLandsInItsOwnKernelsDirectory) {
  const Row& row = GetParam();
  RunDirs dirs;
  if (row.setup) {
    row.setup(dirs);
  }
  Script script(row.simulator);
  row.script(script);

  auto env = Env(dirs, row.simulator, row.launch_order);
  for (const auto& [name, value] : script.env()) {
    env[name] = value;
  }
  const ChildResult r = RunHost(script.steps(), env, dirs.root().str());

  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  std::string problem;
  const std::vector<ExpectedLaunch> launches = script.Expected(r, &problem);
  ASSERT_EQ(launches.size(), script.launches()) << problem;

  const std::vector<std::string> warnings = r.Messages("WARNING");
  for (const std::string& warning : warnings) {
    EXPECT_TRUE(std::any_of(row.warnings.begin(), row.warnings.end(),
                            [&](const std::string& f) { return warning.find(f) != warning.npos; }))
        << "a WARNING the row does not explain: " << warning;
  }
  for (const std::string& fragment : row.warnings) {
    EXPECT_TRUE(r.HasContaining("WARNING", fragment)) << fragment << "\n" << r.Describe();
  }

  const Placement placement = CheckPlacement(dirs.data(), dirs.camodel(), launches);
  if (row.sections_follow_launches) {
    EXPECT_TRUE(placement.problems.empty()) << Describe(placement.problems) << r.Describe();
    EXPECT_EQ(placement.in_logs, 0u) << "every launch was synchronised";
    EXPECT_EQ(placement.empty, row.empty_files);
  }
  const ManifestFacts manifest = CheckManifest(dirs.data(), launches, row.manifest);
  EXPECT_TRUE(manifest.problems.empty())
      << Describe(manifest.problems) << ReadFile(dirs.data() / layout::kManifestFileName);
  EXPECT_EQ(manifest.kernels, launches.size()) << "every launch was handed over and settled";
  if (!manifest.lines.empty()) {
    EXPECT_EQ(manifest.lines.front().value(manifest::key::kSectionOrder, ""),
              row.launch_order ? "launch" : "stream");
  }
  if (row.after) {
    row.after({dirs, r, launches, manifest});
  }
  vorkel::robust::Figures(
      "%s: %zu launches, %zu kernel log files with their own section, %zu "
      "empty, %zu collections, %zu WARNING lines",
      row.name, launches.size(), placement.written, placement.empty, manifest.collections,
      warnings.size());
}

std::string RowName(const testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

// The kernel object of `dir` in the manifest.
const Json& KernelObject(const ManifestFacts& manifest, const std::string& dir) {
  static const Json kNone;
  for (const Json& object : manifest.lines) {
    if (manifest::TypeOf(object) == manifest::RecordType::kKernel &&
        object.value(manifest::key::kDir, "") == dir) {
      return object;
    }
  }
  return kNone;
}

// The scripts that rows play in both section orders.

// Two streams launching alternately, each synchronised on its own.
void AlternatingStreams(Script& s) {
  s.Func(0, "a").Func(1, "b").Launch(0, 1).Launch(1, 2).Launch(0, 1).Launch(1, 2);
  s.Sync(1).Sync(2).Launch(1, 2).Launch(0, 1).Sync(2).Sync(1);
}

// Three streams and the null stream with launches pending at each device synchronisation,
// stream 2's first.
void SeveralStreamsSynchronisedByTheDevice(Script& s) {
  s.Func(0, "a").Func(1, "b").Func(2, "c");
  s.Launch(0, 2).Launch(1, 1).Launch(2, 3).Launch(0, -1).Launch(0, 1).SyncDevice();
  s.Launch(1, 3).Launch(0, 2).Launch(2, -1).Launch(2, 1).SyncDevice().Launch(2, 1).Sync(1);
}

// 200 launches on stream 1 while another thread synchronises it, then launches on two streams.
void LaunchesWhileAnotherThreadSynchronises(Script& s) {
  s.Func(0, "k").Func(1, "j").Race(200, 0, 1).Launch(1, 2).Launch(0, 1).Sync(2).Sync(1);
}

// A synchronisation of stream 1 whose work waits for an event that another thread records
// with a launch on stream 3, after that thread's own launch on stream 2 and its
// synchronisation; then more launches and synchronisations on all three streams.
void SynchronisationWaitingForAnotherThreadsLaunch(Script& s) {
  s.Func(0, "a").Func(1, "b").Launch(0, 1).Launch(0, 1).Cross(1, 1, 2, 3);
  s.Launch(0, 1).Launch(1, 2).Sync(2).Sync(1).Sync(3).Launch(1, 3).Sync(3);
}

// A device synchronisation whose work waits for another thread's launch on stream 2; then
// more launches and synchronisations.
void DeviceSynchronisationWaitingForALaunch(Script& s) {
  s.Func(0, "a").Func(1, "b").Launch(0, 1).Launch(1, 3).Cross(Script::kDevice, 1, Script::kNone, 2);
  s.Launch(0, 1).Launch(1, 2).Sync(1).SyncDevice().Launch(0, 2).Sync(2);
}

// One stream synchronised, then launches on three streams pending when SIGUSR1 comes.
void SeveralStreamsEndedBySigusr1(Script& s) {
  s.Func(0, "a").Func(1, "b").Func(2, "c").Launch(0, 2).Launch(1, 1).Sync(1);
  s.Launch(2, 3).Launch(0, 1).Launch(1, 2).Launch(2, 3).Usr1();
}

// Launches by every kind of launch the collector cannot name, between named ones.
const char* const kUnnamed = "its trace is kept in unnamed-launch-";

const std::vector<Row>& ProcessRows() {
  static const std::vector<Row> rows = {
      // The kernel directory of the second launch cannot be made: its section stays in the
      // logs, which therefore cannot be emptied. The next collection must read on after what
      // was handed out, not hand launch 0's section to launch 3 again; once the obstacle has
      // gone, the kept section is placed.
      {"AfterAFaultTheNextLaunchesKeepTheirOwnSections",
       "a regular file in the place of k_1",
       Simulator::kSync,
       false,
       [](Script& s) {
         s.Func(0, "k").Launch(0, 1).Launch(0, 1).Launch(0, 1).Sync(1);
         s.Launch(0, 1).Sync(1);
         s.Rename("data/k_1", "obstacle").Launch(0, 1).Sync(1);
       },
       {"Cannot place the section of simulator log"},
       [](const RunDirs& dirs) { vorkel::test::WriteFile(dirs.data() / "k_1", "obstacle\n"); },
       true,
       {},
       0,
       [](const RowRun& run) {
         EXPECT_EQ(ReadFile(run.dirs.root() / "obstacle"), "obstacle\n");
         // Said once per log when it was first kept; kept through the second collection
         // and placed by the third.
         EXPECT_EQ(run.result.Messages("WARNING").size(), kCoreFiles.size());
         for (const std::string& warning : run.result.Messages("WARNING")) {
           EXPECT_NE(warning.find("for k_1: "), std::string::npos) << warning;
           EXPECT_NE(warning.find("it stays in the log for the next collection"), std::string::npos)
               << warning;
         }
         EXPECT_EQ(run.manifest.settled_in.at("k_0"), 0u);
         EXPECT_EQ(run.manifest.settled_in.at("k_2"), 0u);
         EXPECT_EQ(run.manifest.settled_in.at("k_3"), 1u);
         EXPECT_EQ(run.manifest.settled_in.at("k_1"), 2u);
         EXPECT_EQ(run.manifest.settled_in.at("k_4"), 2u);
       }},
      {"AnUnregisteredStubKeepsItsPlace",
       "a launch of a stub that was never registered",
       Simulator::kSync,
       false,
       [](Script& s) {
         s.Func(0, "add").Func(1, "mul").Launch(0, 1).Launch(7, 1).Launch(1, 1).Sync(1);
         s.Launch(7, 2).Launch(0, 2).Sync(2).Launch(1, 1).Sync(1);
       },
       {kUnnamed}},
      {"AnUnknownHandleKeepsItsPlace",
       "a launch by a handle whose kernels the collector never learned",
       Simulator::kSync,
       false,
       [](Script& s) {
         s.RegisterAll(0, kObject, kObjectKernels).RegisterBinary(1, kObject).Func(0, "add");
         s.Launch(0, 1).LaunchByHandle(1, 1, 1).LaunchByHandle(0, 2, 1).Sync(1);
         s.LaunchByHandle(1, 2, 1).Launch(0, 1).Sync(1);
       },
       {kUnnamed, "(the handle has no registered kernels)"}},
      {"ATilingKeyWithoutAKernelKeepsItsPlace",
       "a launch by a tiling key that matches no kernel of its binary",
       Simulator::kSync,
       false,
       [](Script& s) {
         s.RegisterAll(0, kObject, kObjectKernels);
         s.LaunchByHandle(0, 1, 1).LaunchByHandle(0, 9, 1).LaunchByHandle(0, 2, 1).Sync(1);
         s.LaunchByHandle(0, 9, 2).LaunchByHandle(0, 1, 2).Sync(2);
       },
       {kUnnamed, "(no kernel of the binary matches the key)"}},
      {"NullStubsAndHandlesKeepTheirPlace",
       "launches of a null stub and a null handle that the runtime accepted",
       Simulator::kSync,
       false,
       [](Script& s) {
         s.Func(0, "add").RegisterAll(0, kObject, kObjectKernels);
         s.Launch(0, 1).LaunchNullStub(1).LaunchByHandle(0, 1, 1).LaunchNullHandle(2, 1).Sync(1);
         s.Launch(0, 1).Sync(1);
       },
       {kUnnamed}},
      // A simulator that writes each launch's section during the launch call interleaves the
      // streams' sections in the shared logs: only launch order hands them out right.
      {"AlternatingStreamsInLaunchOrder",
       "two streams launching alternately, synchronised one by one, in launch order",
       Simulator::kLaunch, true, AlternatingStreams},
      // The same in the default order, stream order, which is for a simulator that writes a
      // stream's sections when the stream is synchronised. With one that writes at launch,
      // the first stream's collection meets the other stream's sections among its own and
      // cannot tell them apart; what it can do is say that the logs held more sections than
      // it had kernels, and count them in the manifest.
      {"AlternatingStreamsInStreamOrderSayWhatIsLeftOver",
       "two streams launching alternately with a simulator that writes at launch, stream order",
       Simulator::kLaunch,
       false,
       AlternatingStreams,
       {"held 2 more sections than the 2 kernels collected; they are emptied away",
        "held 1 more sections than the 1 kernels collected; they are emptied away"},
       {},
       false,
       {std::vector<size_t>{2, 0, 1, 0}},
       0,
       [](const RowRun& run) {
         // Still, no section goes unaccounted for: each log's sections are in kernel log
         // files or counted as emptied away, and the logs are empty.
         for (const std::string& log : kCoreFiles) {
           size_t placed = 0;
           for (const ExpectedLaunch& launch : run.launches) {
             placed += ReadFile(run.dirs.data() / launch.dir / log).empty() ? 0 : 1;
           }
           size_t left_over = 0;
           for (const Json& object : run.manifest.lines) {
             if (manifest::TypeOf(object) == manifest::RecordType::kCollection) {
               left_over +=
                   object.value(manifest::key::kLeftOver, Json::object()).value(log, size_t{0});
             }
           }
           EXPECT_EQ(placed + left_over, run.launches.size()) << log;
           EXPECT_EQ(ReadFile(run.dirs.camodel() / log), "") << log;
         }
       }},
      // A device synchronisation collects every stream at once: the second stream's kernels
      // must not find logs the first stream's collection has emptied.
      {"DeviceSyncOfSeveralStreamsInStreamOrder",
       "a device synchronisation with three streams pending, stream order", Simulator::kSync, false,
       SeveralStreamsSynchronisedByTheDevice},
      {"DeviceSyncOfSeveralStreamsInLaunchOrder",
       "a device synchronisation with three streams pending, launch order", Simulator::kLaunch,
       true, SeveralStreamsSynchronisedByTheDevice},
  };
  return rows;
}

// Rows whose host runs threads, or whose collection the collector's SIGUSR1 thread makes.
const std::vector<Row>& ThreadRows() {
  static const std::vector<Row> rows = {
      // No entry point may wait for another thread's runtime call: without the collector
      // these programs end at once, and with it they must too. The first row's two
      // synchronisations overlap, each with kernels of its own: the logs' sizes around each
      // call still tell whose sections are whose.
      {"SyncWaitingForAnotherThreadsLaunchInStreamOrder",
       "a synchronisation waiting for another thread's launch after its own synchronisation, "
       "stream order",
       Simulator::kSync, false, SynchronisationWaitingForAnotherThreadsLaunch},
      {"SyncWaitingForAnotherThreadsLaunchInLaunchOrder",
       "a synchronisation waiting for another thread's launch after its own synchronisation, "
       "launch order",
       Simulator::kLaunch, true, SynchronisationWaitingForAnotherThreadsLaunch},
      {"DeviceSyncWaitingForALaunchInStreamOrder",
       "a device synchronisation waiting for another thread's launch, stream order",
       Simulator::kSync, false, DeviceSynchronisationWaitingForALaunch},
      {"DeviceSyncWaitingForALaunchInLaunchOrder",
       "a device synchronisation waiting for another thread's launch, launch order",
       Simulator::kLaunch, true, DeviceSynchronisationWaitingForALaunch},
      // One thread launches while another synchronises the same stream: each collection
      // must hand out exactly the launches whose sections the logs hold.
      {"LaunchesDuringCollectionsInLaunchOrder",
       "a thread launching while another synchronises the stream, launch order", Simulator::kLaunch,
       true, LaunchesWhileAnotherThreadSynchronises},
      {"LaunchesDuringCollectionsInStreamOrder",
       "a thread launching while another synchronises the stream, stream order", Simulator::kSync,
       false, LaunchesWhileAnotherThreadSynchronises},
      {"Sigusr1WithSeveralStreamsInLaunchOrder",
       "SIGUSR1 with three streams pending, launch order",
       Simulator::kLaunch,
       true,
       SeveralStreamsEndedBySigusr1,
       {},
       {},
       true,
       {std::nullopt, "SIGUSR1"},
       0,
       [](const RowRun& run) {
         for (const ExpectedLaunch& launch : run.launches) {
           EXPECT_EQ(KernelObject(run.manifest, launch.dir).value(manifest::key::kCollectedBy, ""),
                     launch.sequence < 2 ? "rtStreamSynchronize" : "SIGUSR1")
               << launch.dir;
         }
       }},
      // A simulator that writes at synchronisation has written nothing for the launches of a
      // stream that was never synchronised: SIGUSR1 hands them empty files, and every launch
      // of a synchronised stream has its own section.
      {"Sigusr1WithSeveralStreamsInStreamOrder",
       "SIGUSR1 with three streams pending, stream order",
       Simulator::kSync,
       false,
       SeveralStreamsEndedBySigusr1,
       {},
       {},
       true,
       {std::nullopt, "SIGUSR1"},
       5 * 4},
  };
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Process, AttributionRow, testing::ValuesIn(ProcessRows()), RowName);
INSTANTIATE_TEST_SUITE_P(Threads, AttributionRow, testing::ValuesIn(ThreadRows()), RowName);

// Names come from the application and from device binaries and need not be UTF-8, nor free of
// control characters. Their directories keep the bytes as they are; the manifest stays valid
// JSON on every line, with U+FFFD for each byte that is not UTF-8.
TEST(OddNames, EveryManifestLineIsValidJson) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  std::string kLong;
  for (int i = 0; i < 150; ++i) {
    kLong += "\xc3\xbc";
  }
  RunDirs dirs;
  // The compiler takes no symbol name that is not UTF-8: the device binary's kernel for key 3
  // gets one by overwriting its name in the symbol string table, byte for byte.
  const std::string placeholder = std::string("oddnam_3") + '\0';
  const std::string odd_kernel = "o\xff\xfe\x01\x1bm_3";
  std::string image = ReadFile(kObject);
  const size_t at = image.find(placeholder);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(image.find(placeholder, at + 1), std::string::npos);
  image.replace(at, odd_kernel.size(), odd_kernel);
  const fs::path odd_object = dirs.root() / "odd.o";
  vorkel::test::WriteFile(odd_object, image);

  const struct {
    std::string name;
    // What the manifest must say; empty: some U+FFFD in place of the bytes that are not UTF-8.
    std::string in_manifest;
  } names[] = {
      {"k\xff\xfe", "k" + kReplacement + kReplacement},
      {"c\x01\t\x1b[31m\x7f", "c\x01\t\x1b[31m\x7f"},  // control characters, valid UTF-8
      {"t\xe2\x82", ""},                               // a sequence cut short
      {"s\xed\xa0\x80", ""},                           // a surrogate
      {"o\xc0\xaf", ""},                               // an overlong "/"
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},    // valid UTF-8 beyond ASCII
      {"a/b", "a/b"},                                  // a directory "a_b_<N>"
      // Too long for a file name: the directory keeps its first 253 bytes, which cut the
      // 127th two-byte character in half.
      {kLong, kLong},
  };
  Script script(Simulator::kSync);
  script.RegisterAll(0, odd_object.string(), {"w_1", "w_2", odd_kernel});
  int stub = 0;
  for (const auto& n : names) {
    script.Func(stub, n.name).Launch(stub, 1);
    ++stub;
  }
  script.LaunchByHandle(0, 3, 1).LaunchByHandle(0, 1, 1).Sync(1);

  const ChildResult r =
      RunHost(script.steps(), Env(dirs, Simulator::kSync, false), dirs.root().str());

  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  EXPECT_TRUE(r.Messages("WARNING").empty()) << r.Describe();
  std::string problem;
  const std::vector<ExpectedLaunch> launches = script.Expected(r, &problem);
  ASSERT_EQ(launches.size(), script.launches()) << problem;
  const Placement placement = CheckPlacement(dirs.data(), dirs.camodel(), launches);
  EXPECT_TRUE(placement.problems.empty()) << Describe(placement.problems);
  EXPECT_EQ(placement.written, launches.size() * kCoreFiles.size());
  // Every line parses, strictly: CheckManifest reads each one on its own.
  const ManifestFacts manifest = CheckManifest(dirs.data(), launches, {});
  ASSERT_TRUE(manifest.problems.empty()) << Describe(manifest.problems);
  ASSERT_EQ(manifest.kernels, launches.size());

  std::vector<std::string> expected_kernels;
  for (const auto& n : names) {
    expected_kernels.push_back(n.in_manifest);
  }
  expected_kernels.push_back("o" + kReplacement + kReplacement + "\x01\x1bm_3");
  expected_kernels.push_back("w_1");
  for (size_t i = 0; i < launches.size(); ++i) {
    SCOPED_TRACE("launch " + std::to_string(i));
    EXPECT_TRUE(fs::is_directory(dirs.data() / launches[i].dir));
    const Json& object = KernelObject(manifest, ManifestText(launches[i].dir));
    ASSERT_TRUE(object.is_object());
    const std::string kernel = object.value(manifest::key::kKernel, "");
    if (!expected_kernels[i].empty()) {
      EXPECT_EQ(kernel, expected_kernels[i]);
    } else {
      EXPECT_EQ(kernel[0], names[i].name[0]);
      EXPECT_NE(kernel.find(kReplacement), std::string::npos) << kernel;
    }
  }
  // Where the directory's name is not the kernel's, the manifest says both as they are.
  EXPECT_EQ(KernelObject(manifest, "a_b_6").value(manifest::key::kKernel, ""), "a/b");
  const std::string long_dir =
      KernelObject(manifest, ManifestText(launches[7].dir)).value(manifest::key::kDir, "");
  EXPECT_EQ(long_dir, kLong.substr(0, 252) + kReplacement + "_7");
  // The command line, which holds the names too, is written the same way.
  const Json& run = manifest.lines.front();
  const std::vector<std::string> argv = run.value(manifest::key::kArgv, std::vector<std::string>());
  EXPECT_NE(std::find(argv.begin(), argv.end(), names[0].in_manifest), argv.end());
  vorkel::robust::Figures("odd names: %zu launches, %zu manifest lines parsed", launches.size(),
                          manifest.lines.size());
}

}  // namespace
}  // namespace vorkel::attribution
