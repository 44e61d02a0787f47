// The diagnostic log's line layout, held against the whole standard error of real runs: every
// line is "[HH:MM:SS.mmm][COLLECTOR_<tag>][<unit>.cpp:<line>] <message>" with one of the four
// units that parsers of the log know, or the unload line. The runs are the demo host at the
// highest level in both simulator modes, and runs whose faults (an unusable data directory,
// launches of unregistered stubs, a failing runtime, bad settings, stale and foreign simulator
// logs) make the collection's newer WARNINGs, whose code lives in files of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "base/source_unit.h"
#include "contract/data_layout.h"
#include "tests/support/child.h"
#include "tests/support/hosts.h"

namespace {

namespace fs = std::filesystem;
using vorkel::test::ChildOptions;
using vorkel::test::ChildResult;
using vorkel::test::RunDirs;

// The layout, as a parser reads it. The four units are the log's contract, written out here
// rather than taken from the writer's table, so that a unit added there fails this test.
const std::regex kTaggedLine(
    R"(\[([01][0-9]|2[0-3]):[0-5][0-9]:([0-5][0-9]|60)\.[0-9]{3}\])"
    R"(\[COLLECTOR_(WARNING|INFO|DEBUG)\])"
    R"(\[(sim_runtime|sim_collector|collector|utils)\.cpp:[1-9][0-9]*\] [^ ].*)");
const char kUnloadLine[] = "SimCollector is automatically de-initialized in sim_init.cpp:Unload";

// The catalogued lines keep their catalogued unit, whichever file writes them now.
const struct {
  const char* format;
  const char* unit;
} kCatalogue[] = {
    {"SimCollector debug logging is enabled", "sim_collector"},
    {"Data path is set to: %s", "sim_collector"},
    {"Camodel log path is set to: %s", "sim_collector"},
    {"rtDevBinaryRegister called", "sim_runtime"},
    {"rtFunctionRegister called", "sim_runtime"},
    {"rtFunctionRegister returned error code %d", "sim_runtime"},
    {"rtRegisterAllKernel called", "sim_runtime"},
    {"rtKernelLaunch called", "sim_runtime"},
    {"rtKernelLaunchWithHandleV2 called", "sim_runtime"},
    {"rtKernelLaunchWithFlagV2 called", "sim_runtime"},
    {"rtStreamSynchronize called", "sim_runtime"},
    {"rtDeviceSynchronize called", "sim_runtime"},
    {"rtStreamSynchronizeWithTimeout called", "sim_runtime"},
    {"Kernel name %s added for stub %p", "collector"},
    {"Found kernel %s in binary %p", "collector"},
    {"Kernel handles map already contains handle %p", "collector"},
    {"Make pair %s -> (%p, %p)", "collector"},
    {"Object file %s was dumped", "sim_collector"},
    {"Data directory for the binary does not exist", "utils"},
    {"Data directory for the binary was created in %s", "utils"},
    {"Binary file was written in %s", "utils"},
    {"%s is not regular file", "utils"},
    {"Run command <%s> with status %d", "utils"},
    {"Dumping results for stream %p", "sim_collector"},
    {"Dump results for kernel %s", "sim_collector"},
    {"Nothing to dump for stream %p", "sim_collector"},
};

// A message format as a pattern of the whole message: each placeholder stands for any text.
std::regex FormatPattern(const std::string& format) {
  std::string pattern;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      pattern += ".*";
      ++i;
    } else if (std::string("\\^$.|?*+()[]{}").find(format[i]) != std::string::npos) {
      pattern += std::string("\\") + format[i];
    } else {
      pattern += format[i];
    }
  }
  return std::regex(pattern);
}

// A line that a run must hold: its tag and unit, and a fragment of its message.
struct Expected {
  std::string tag;
  std::string unit;
  std::string fragment;
};

enum class Host { kDemo, kScenario };
enum class Surroundings {
  kClean,
  // The data directory lies beneath a regular file: nothing can be written into it.
  kDataBelowFile,
  // The simulator's log directory holds a log with sections of an earlier run and a
  // directory under a log's name.
  kStaleLogs,
};

struct Run {
  std::string name;
  Host host;
  std::vector<std::string> commands;  // the scenario host's
  std::map<std::string, std::string> env;
  Surroundings surroundings = Surroundings::kClean;
  std::vector<Expected> expected;
};

const std::vector<std::string> kOneLaunch = {"func", "1", "k", "launch", "1", "0", "sync", "0"};

const Run kRuns[] = {
    {"Demo",
     Host::kDemo,
     {},
     {},
     Surroundings::kClean,
     {{"INFO", "sim_runtime", "rtKernelLaunchWithHandleV2 called"},
      {"DEBUG", "collector", "Make pair add_custom_0 -> "},
      {"INFO", "sim_collector", "Object file "},
      {"DEBUG", "utils", "Binary file was written in "},
      {"DEBUG", "sim_collector", "Dumping results for stream "},
      {"DEBUG", "sim_collector", "Dump results for kernel add_custom_0"}}},
    {"DemoWithManifestCompressionAndLaunchOrder",
     Host::kDemo,
     {},
     {{vorkel::layout::kManifestVariable, "1"},
      {vorkel::layout::kCompressVariable, "zstd:1"},
      {vorkel::layout::kSectionOrderVariable, "launch"}},
     Surroundings::kClean,
     {{"DEBUG", "sim_collector", "Manifest is written to: "},
      {"DEBUG", "sim_collector", "Dump results for kernel matmul_3"}}},
    {"DemoIntoAnUnusableDataDirectory",
     Host::kDemo,
     {},
     {{vorkel::layout::kManifestVariable, "1"}},
     Surroundings::kDataBelowFile,
     {{"DEBUG", "utils", "Data directory for the binary does not exist"},
      {"WARNING", "sim_collector", "Device binary was not dumped"},
      {"WARNING", "sim_collector", "Cannot place the section of simulator log "}}},
    {"UnregisteredStubsAndAFailingRuntime",
     Host::kScenario,
     {"func",    "1",    "k",    "result",      "rtFunctionRegister",
      "1",       "7",    "func", "2",           "j",
      "launch",  "3",    "0",    "launch-null", "0",
      "hlaunch", "4",    "9",    "1",           "sync",
      "0",       "sync", "1",    "sync",        "5"},
     {},
     Surroundings::kClean,
     {{"WARNING", "sim_runtime", "rtFunctionRegister returned error code 7"},
      {"WARNING", "collector", "Launch of unregistered stub "},
      {"WARNING", "collector", "Launch of a null stub "},
      {"WARNING", "collector", "with tiling key 9 on stream "},
      {"DEBUG", "sim_collector", "Nothing to dump for stream "}}},
    {"BadSettings",
     Host::kScenario,
     kOneLaunch,
     {{vorkel::layout::kSectionOrderVariable, "bogus"},
      {vorkel::layout::kManifestVariable, "2"},
      {vorkel::layout::kCompressVariable, "bogus"},
      {vorkel::layout::kKernelFilterVariable, "regex:("},
      {vorkel::layout::kLaunchSkipVariable, "x"}},
     Surroundings::kClean,
     {{"WARNING", "sim_collector", "VORKEL_SECTION_ORDER=bogus is none of"},
      {"WARNING", "sim_collector", "VORKEL_MANIFEST=2 is neither"},
      {"WARNING", "sim_collector", "VORKEL_COMPRESS=bogus is not zstd"},
      {"WARNING", "collector", "VORKEL_KERNEL_FILTER=regex:( is no regular expression"},
      {"WARNING", "collector", "VORKEL_LAUNCH_SKIP=x is no count of launches"}}},
    {"StaleAndForeignSimulatorLogs",
     Host::kScenario,
     kOneLaunch,
     {},
     Surroundings::kStaleLogs,
     {{"WARNING", "sim_collector", "is not a regular file; it is not collected"},
      {"WARNING", "sim_collector", "more sections than the 1 kernels collected"}}},
};

void PrintTo(const Run& run, std::ostream* out) {
  *out << run.name;
}

std::string RunName(const ::testing::TestParamInfo<std::tuple<Run, std::string>>& info) {
  const std::string& mode = std::get<1>(info.param);
  return std::get<0>(info.param).name + "_" + (mode == "launch" ? "AtLaunch" : "AtSync");
}

class LogLayout : public ::testing::TestWithParam<std::tuple<Run, std::string>> {};

TEST_P(LogLayout, EveryLineOfStandardErrorFollowsTheLayout) {
  const auto& [run, simulator] = GetParam();
  RunDirs dirs;
  ChildOptions options;
  options.env = dirs.Env("3", simulator);
  for (const auto& [name, value] : run.env) {
    options.env[name] = value;
  }
  if (run.surroundings == Surroundings::kDataBelowFile) {
    vorkel::test::WriteFile(dirs.root() / "file", "");
    options.env[vorkel::layout::kDataPathVariable] = (dirs.root() / "file" / "data").string();
  } else if (run.surroundings == Surroundings::kStaleLogs) {
    const std::vector<std::string>& files = vorkel::test::CoreFiles();
    ASSERT_GE(files.size(), 2u);
    vorkel::test::WriteFile(dirs.camodel() / files[0], "old\n+++++\nolder\n+++++\n");
    fs::create_directory(dirs.camodel() / files[1]);
  }
  if (run.host == Host::kDemo) {
    options.argv = {VORKEL_TEST_DEMO, VORKEL_TEST_DEMO_KERNELS};
  } else {
    options.argv = {vorkel::test::ScenarioHost()};
    options.argv.insert(options.argv.end(), run.commands.begin(), run.commands.end());
  }
  const ChildResult r = vorkel::test::RunChild(options);
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\n') << "the last line is cut short\n" << r.Describe();

  size_t tagged = 0;
  size_t unload = 0;
  for (const std::string& line : vorkel::test::SplitLines(r.err)) {
    if (line == kUnloadLine) {
      ++unload;
      continue;
    }
    EXPECT_TRUE(std::regex_match(line, kTaggedLine)) << "outside the layout: " << line;
    ++tagged;
  }
  EXPECT_EQ(unload, 1u) << r.Describe();
  // Every tagged line is one that the parser of the tests reads too.
  EXPECT_EQ(r.log.size(), tagged) << r.Describe();

  for (const vorkel::test::LogLine& line : r.log) {
    for (const auto& entry : kCatalogue) {
      if (std::regex_match(line.message, FormatPattern(entry.format))) {
        EXPECT_EQ(line.unit, std::string(entry.unit) + ".cpp") << line.message;
      }
    }
  }
  for (const Expected& e : run.expected) {
    bool found = false;
    for (const vorkel::test::LogLine& line : r.log) {
      found = found || (line.tag == e.tag && line.unit == e.unit + ".cpp" &&
                        line.message.find(e.fragment) != std::string::npos);
    }
    EXPECT_TRUE(found) << e.tag << " line of " << e.unit << " with \"" << e.fragment << "\"\n"
                       << r.Describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, LogLayout,
                         ::testing::Combine(::testing::ValuesIn(kRuns),
                                            ::testing::Values("launch", "sync")),
                         RunName);

// The writer's table: every source file of the library belongs to a unit, and a listed file
// exists, so that the table says the truth about the tree it compiles.
TEST(SourceUnits, EveryLibrarySourceFileBelongsToAUnit) {
  const fs::path root = VORKEL_TEST_SOURCE_DIR;
  for (const char* directory : {"collector", "runtime", "elf", "utils"}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(root / directory)) {
      if (entry.path().extension() == ".cpp") {
        const std::string path = std::string(directory) + "/" + entry.path().filename().string();
        EXPECT_NE(vorkel::detail::UnitOf(path.c_str()), vorkel::detail::Unit::kNone) << path;
      }
    }
  }
  for (const vorkel::detail::SourceFile& source : vorkel::detail::kSourceFiles) {
    EXPECT_TRUE(fs::is_regular_file(root / source.path)) << source.path;
  }
}

TEST(SourceUnits, AFileIsKnownByItsDirectoryAndName) {
  using vorkel::detail::Unit;
  const struct {
    const char* path;
    Unit unit;
  } cases[] = {
      {"/src/collector/sim_collector_collections.cpp", Unit::kSimCollector},
      {"/src/sections/log_pass.cpp", Unit::kSimCollector},
      {"/src/collector/collector.cpp", Unit::kCollector},
      {"/src/collector/selection.cpp", Unit::kCollector},
      {"/src/utils/data_directory.cpp", Unit::kUtils},
      {"collector/manifest.cpp", Unit::kSimCollector},
      {"/src/launcher/manifest.cpp", Unit::kNone},       // another program's file
      {"/src/collector/new_file.cpp", Unit::kNone},      // not listed
      {"/src/my_collector/collector.cpp", Unit::kNone},  // a directory only ending alike
      {"manifest.cpp", Unit::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorkel::detail::UnitOf(c.path), c.unit) << c.path;
  }
}

}  // namespace
