// Which launches a collection keeps, at the scale of a real run: the selection host launches
// three kernels 200 times each on two streams (selection_plan.h) with the collector preloaded
// in front of the stand-in runtime and simulator, once per row of settings, and the data
// directory, the simulator's logs and the manifest (VORKEL_MANIFEST=1) are read back.
//
// For every row, in launch order with a simulator that writes at the launch and in stream
// order with one that writes at the synchronisation: exactly the selected launches have a
// directory, each holding its own launch's section of every log; every other launch is
// "filtered" in the manifest, with no directory; every section was handed out, none left in
// the logs; and the kernel files are exactly those of the unfiltered run for the launches
// kept, so that the disk use falls by what was left out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/data_layout.h"
#include "contract/manifest_format.h"
#include "tests/support/child.h"
#include "tests/support/hosts.h"
#include "tests/system/selection/selection_plan.h"
#include "tests/system/support/scale_support.h"
#include "utils/name_pattern.h"

namespace fs = std::filesystem;
using vorkel::test::ChildResult;
using vorkel::test::Json;
using vorkel::test::ReadFile;

namespace vorkel::scale {
namespace {

const std::vector<std::string>& kCoreFiles = vorkel::test::CoreFiles();

std::string Directory(size_t launch) {
  return layout::KernelDirectoryName(
      layout::UniqueName(kKernelNames[KernelOf(launch)], static_cast<uint32_t>(launch)));
}

// One run of the host in fresh directories.
struct HostRun {
  vorkel::test::RunDirs dirs;
  const fs::path& data = dirs.data();
  const fs::path& camodel = dirs.camodel();
  ChildResult result;

  HostRun(const Mode& mode, const std::map<std::string, std::string>& settings) {
    std::map<std::string, std::string> env = dirs.Env("1", mode.simulator);
    env[layout::kManifestVariable] = "1";
    env[layout::kSectionOrderVariable] = mode.section_order;
    for (const auto& [name, value] : settings) {
      env[name] = value;
    }
    vorkel::test::ChildOptions options;
    options.argv = {VORKEL_TEST_SELECTION_HOST};
    options.env = env;
    options.timeout_seconds = 240;
    result = vorkel::test::RunChild(options);
  }
};

// The kernel files of the run without any selection, once per mode and test process: what a
// selection's run is compared with.
const std::map<std::string, uintmax_t>& Unfiltered(const Mode& mode) {
  static std::map<std::string, std::map<std::string, uintmax_t>> runs;
  auto it = runs.find(mode.name);
  if (it == runs.end()) {
    HostRun run(mode, {});
    EXPECT_TRUE(run.result.exited && run.result.exit_code == 0) << run.result.Describe();
    it = runs.emplace(mode.name, KernelFiles(run.data)).first;
    EXPECT_EQ(it->second.size(), kLaunches * kCoreFiles.size());
  }
  return it->second;
}

// Launches kept by a selection by name and position, as its settings define it: the names
// that pass, then of the launches with such a name (in launch order) the `skip` first left out
// and the `count` next kept.
std::function<bool(size_t)> ByPosition(std::function<bool(const std::string&)> passes, size_t skip,
                                       size_t count) {
  std::vector<bool> kept(kLaunches, false);
  size_t ordinal = 0;
  for (size_t i = 0; i < kLaunches; ++i) {
    if (passes(kKernelNames[KernelOf(i)])) {
      kept[i] = ordinal >= skip && ordinal - skip < count;
      ++ordinal;
    }
  }
  return [kept](size_t i) { return kept[i]; };
}

const auto kAnyName = [](const std::string&) { return true; };
constexpr size_t kNoLimit = SIZE_MAX;

struct Row {
  const char* name;
  std::map<std::string, std::string> settings;
  std::function<bool(size_t)> selected;
  // A fragment of the WARNING line the row must give; empty: the row gives none.
  std::string warning;
};

const Row kRows[] = {
    {"NoSelection", {}, [](size_t) { return true; }, ""},
    // A name is the whole name; an expression is searched in the name.
    {"FilterAlone",
     {{layout::kKernelFilterVariable, "softmax"}},
     [](size_t i) { return KernelOf(i) == 2; },
     ""},
    {"FilterNameIsNoPart",
     {{layout::kKernelFilterVariable, "matmul"}},
     [](size_t) { return false; },
     ""},
    {"FilterExpressionSearched",
     {{layout::kKernelFilterVariable, "regex:max"}},
     [](size_t i) { return KernelOf(i) == 2; },
     ""},
    {"ExcludeAlone",
     {{layout::kKernelExcludeVariable, "matmul_f32"}},
     [](size_t i) { return KernelOf(i) != 1; },
     ""},
    {"ExcludeNameIsNoPart",
     {{layout::kKernelExcludeVariable, "f32"}},
     [](size_t) { return true; },
     ""},
    {"ExcludeExpressionSearched",
     {{layout::kKernelExcludeVariable, "regex:f32$"}},
     [](size_t i) { return KernelOf(i) != 1; },
     ""},
    {"SkipAlone", {{layout::kLaunchSkipVariable, "250"}}, [](size_t i) { return i >= 250; }, ""},
    {"CountAlone", {{layout::kLaunchCountVariable, "7"}}, [](size_t i) { return i < 7; }, ""},
    // The exclusion applies to what the filter let through, and the positions count only the
    // launches whose names passed both, across every collection of the run.
    {"Combined",
     {{layout::kKernelFilterVariable, "regex:^(matmul|soft)"},
      {layout::kKernelExcludeVariable, "regex:f32"},
      {layout::kLaunchSkipVariable, "150"},
      {layout::kLaunchCountVariable, "100"}},
     ByPosition([](const std::string& n) { return n != "matmul_f32"; }, 150, 100),
     ""},
    // One launch in six hundred: the last one of the run.
    {"LastLaunchOfOneKernel",
     {{layout::kKernelFilterVariable, "softmax"}, {layout::kLaunchSkipVariable, "199"}},
     [](size_t i) { return i == kLaunches - 1; },
     ""},
    {"SkipPastTheEnd",
     {{layout::kLaunchSkipVariable, std::to_string(kLaunches)}},
     [](size_t) { return false; },
     ""},
    {"CountPastTheEnd",
     {{layout::kLaunchSkipVariable, "590"}, {layout::kLaunchCountVariable, "1000"}},
     ByPosition(kAnyName, 590, kNoLimit),
     ""},
    // A setting that cannot be used leaves none of the others in force: everything is
    // collected, so that a typing error loses no traces.
    {"BadExpression",
     {{layout::kKernelFilterVariable, "regex:matmul_(f16"}, {layout::kLaunchSkipVariable, "5"}},
     [](size_t) { return true; },
     "VORKEL_KERNEL_FILTER=regex:matmul_(f16 is no regular expression: missing ): matmul_(f16"},
    // The same text without the prefix is a name, which no kernel has.
    {"NameWithExpressionSyntax",
     {{layout::kKernelFilterVariable, "matmul_(f16"}, {layout::kLaunchSkipVariable, "5"}},
     [](size_t) { return false; },
     ""},
    {"BadCount",
     {{layout::kKernelFilterVariable, "max"}, {layout::kLaunchCountVariable, "12x"}},
     [](size_t) { return true; },
     "VORKEL_LAUNCH_COUNT=12x is no count of launches"},
    {"NegativeSkip",
     {{layout::kKernelExcludeVariable, "f16"}, {layout::kLaunchSkipVariable, "-1"}},
     [](size_t) { return true; },
     "VORKEL_LAUNCH_SKIP=-1 is no count of launches"},
    // A blank before the digits is no part of a count, as the launcher reads its options.
    {"TabBeforeCount",
     {{layout::kLaunchCountVariable, "\t5"}},
     [](size_t) { return true; },
     "is no count of launches"},
};

class SelectionTest : public testing::TestWithParam<std::tuple<Row, Mode>> {};

TEST_P(SelectionTest, KeepsExactlyTheSelectedLaunchesWithTheirOwnSections) {
  const auto& [row, mode] = GetParam();
  const std::map<std::string, uintmax_t>& unfiltered = Unfiltered(mode);
  HostRun run(mode, row.settings);
  const ChildResult& result = run.result;
  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.Describe();

  if (row.warning.empty()) {
    EXPECT_TRUE(result.Messages("WARNING").empty()) << result.err;
  } else {
    EXPECT_TRUE(result.HasContaining("WARNING", row.warning)) << result.err;
  }

  // Exactly the selected directories, each with its own launch's section of every log, and
  // each file as large as in the unfiltered run.
  std::set<std::string> expected_dirs;
  std::map<std::string, uintmax_t> expected_files;
  size_t kept = 0;
  for (size_t i = 0; i < kLaunches; ++i) {
    if (!row.selected(i)) {
      continue;
    }
    ++kept;
    const std::string dir = Directory(i);
    expected_dirs.insert(dir);
    for (const std::string& file : kCoreFiles) {
      const std::string name = dir + "/" + file;
      expected_files[name] = unfiltered.count(name) != 0 ? unfiltered.at(name) : 0;
      EXPECT_EQ(ReadFile(run.data / dir / file),
                vorkel::test::StandinTrace(kKernelNames[KernelOf(i)], i, StreamOf(i), file))
          << name;
    }
  }
  const std::map<std::string, uintmax_t> files = KernelFiles(run.data);
  std::set<std::string> dirs;
  for (const auto& [name, size] : files) {
    dirs.insert(name.substr(0, name.find('/')));
  }
  EXPECT_EQ(dirs, expected_dirs);
  EXPECT_EQ(files, expected_files);

  // The disk use falls by what was left out.
  const uintmax_t use = DiskUse(files);
  EXPECT_EQ(use, DiskUse(expected_files));
  if (kept < kLaunches) {
    EXPECT_LT(use, DiskUse(unfiltered));
  }
  RecordProperty("kept_launches", static_cast<int>(kept));
  RecordProperty("kernel_file_bytes", std::to_string(use));
  RecordProperty("unfiltered_bytes", std::to_string(DiskUse(unfiltered)));

  // Every section was handed out: a launch left out still took its own.
  for (const std::string& file : kCoreFiles) {
    EXPECT_EQ(fs::file_size(run.camodel / file), 0u) << file;
  }

  // One kernel record per launch, "filtered" for each launch left out.
  std::string problems;
  const std::vector<Json> records = ManifestRecords(run.data, &problems);
  const std::map<std::string, Json> kernels = KernelRecords(records, &problems);
  EXPECT_EQ(problems, "");
  EXPECT_EQ(kernels.size(), kLaunches);
  uint64_t collected_bytes = 0;
  for (const Json& record : records) {
    if (manifest::TypeOf(record) == manifest::RecordType::kCollection) {
      collected_bytes += vorkel::test::Unsigned(record.at(manifest::key::kBytes));
    }
    if (manifest::TypeOf(record) == manifest::RecordType::kEnd) {
      EXPECT_EQ(record.at(manifest::key::kUncollected), 0) << record.dump();
    }
  }
  EXPECT_EQ(collected_bytes, use);
  for (size_t i = 0; i < kLaunches; ++i) {
    const std::string dir = Directory(i);
    const auto it = kernels.find(dir);
    if (it == kernels.end()) {
      ADD_FAILURE() << "no kernel record for " << dir;
      continue;
    }
    const Json& k = it->second;
    SCOPED_TRACE(k.dump());
    const bool selected = row.selected(i);
    EXPECT_EQ(k.at(manifest::key::kKernel), kKernelNames[KernelOf(i)]);
    EXPECT_EQ(k.at(manifest::key::kLaunch), i);
    EXPECT_EQ(k.at(manifest::key::kSequence), i);
    EXPECT_EQ(k.at(manifest::key::kStream), vorkel::test::StreamText(StreamOf(i)));
    EXPECT_EQ(k.at(manifest::key::kStatus),
              manifest::Text(selected ? manifest::LaunchStatus::kCollected
                                      : manifest::LaunchStatus::kFiltered));
    std::set<std::string> names;
    for (const Json& f : k.at(manifest::key::kFiles)) {
      const std::string name = vorkel::test::Text(f.at(manifest::key::kName));
      names.insert(name);
      EXPECT_EQ(
          f.at(manifest::key::kState),
          manifest::Text(selected ? manifest::FileState::kWritten : manifest::FileState::kFiltered))
          << name;
      EXPECT_FALSE(f.contains(manifest::key::kFile) || f.contains(manifest::key::kStored)) << name;
      if (selected) {
        EXPECT_EQ(vorkel::test::Unsigned(f.at(manifest::key::kBytes)),
                  expected_files[dir + "/" + name]);
      }
    }
    EXPECT_EQ(names, std::set<std::string>(kCoreFiles.begin(), kCoreFiles.end()));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SelectionTest,
                         testing::Combine(testing::ValuesIn(kRows), testing::ValuesIn(kModes)),
                         [](const testing::TestParamInfo<SelectionTest::ParamType>& row) {
                           return std::string(std::get<0>(row.param).name) + "_" +
                                  std::get<1>(row.param).name;
                         });

// A name filter is no way to end the program: however long a kernel name the application
// registers, the process runs on. A name too long to be searched with an expression (the
// search costs up to the name's length times the expression's size) is collected, with a
// WARNING that says so; a long name within the limit is searched as any, and a whole name is
// compared at any length.
TEST(SelectionLongName, ANameTooLongToSearchIsCollectedAndTheProcessRunsOn) {
  const std::string kLong(30000, 'a');
  const struct {
    const char* filter;
    size_t length;
    bool collected;
    bool warned;
  } cases[] = {{"regex:.*matmul.*", 30000, true, true},
               {"regex:.*matmul.*", 1000, false, false},
               {"regex:.*matmul.*", vorkel::select::kLongestSearchedName, false, false},
               {"regex:.*matmul.*", vorkel::select::kLongestSearchedName + 1, true, true},
               {"matmul_x", 30000, false, false},
               {kLong.c_str(), 30000, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter).substr(0, 20) + " " + std::to_string(c.length));
    const vorkel::test::RunDirs dirs;
    const fs::path& data = dirs.data();
    // The stand-in's default mode.
    std::map<std::string, std::string> env = dirs.Env("1", "launch");
    env[layout::kKernelFilterVariable] = c.filter;
    const std::string long_name(c.length, 'a');
    const bool matmul_kept = std::string(c.filter) != kLong;
    const ChildResult result =
        vorkel::test::RunScenario({"func", "0", long_name, "func", "1", "matmul_x", "launch", "0",
                                   "0", "launch", "1", "0", "sync", "0"},
                                  env);
    ASSERT_TRUE(result.exited && result.exit_code == 0)
        << result.exit_code << " " << result.term_signal << "\n"
        << result.err.substr(0, 2000);
    EXPECT_EQ(fs::is_directory(data / "matmul_x_1"), matmul_kept);
    EXPECT_EQ(KernelFiles(data).size(),
              kCoreFiles.size() * ((c.collected ? 1 : 0) + (matmul_kept ? 1 : 0)));
    EXPECT_EQ(result.HasContaining("WARNING", "too long to be matched"), c.warned)
        << result.err.substr(0, 2000);
  }
}

}  // namespace
}  // namespace vorkel::scale
