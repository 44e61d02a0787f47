// The kernel selection against expressions and names made to hurt a matcher: each row is run
// in a real process of the scenario host with the collector preloaded in front of the stand-in
// runtime and simulator (in both section orders), and through vorkel-collect, whose check of
// the options reads the setting with the same engine.
//
// Every run ends by itself (the child's watchdog only catches a hang, no time is asserted),
// the program's calls return what they return without the collector, exactly the selected
// launches have directories, each holding its own launch's section, every other launch is in
// the manifest as left out by the setting, and no section is left in the simulator's logs. An
// expression RE2 refuses is a WARNING and everything collected in the preloaded process, and
// status 125 with one line, before the program starts, from the launcher.
#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/data_layout.h"
#include "contract/manifest_format.h"
#include "tests/support/child.h"
#include "tests/support/hosts.h"
#include "tests/support/read_json.h"
#include "tests/support/run_launcher.h"
#include "tests/system/support/scale_support.h"
#include "utils/name_pattern.h"

namespace fs = std::filesystem;
using vorkel::test::ChildResult;
using vorkel::test::Json;
using vorkel::test::ReadFile;

namespace vorkel::scale {
namespace {

const std::vector<std::string>& kCoreFiles = vorkel::test::CoreFiles();

// Which of the two name settings a row gives.
enum class Setting { kFilter, kExclude };

struct Row {
  const char* name;
  Setting setting;
  std::string text;
  // Registered as stubs 0, 1, ... and launched once each, in that order, on one stream.
  std::vector<std::string> kernels;
  // The kernels whose launches are collected; for a refused setting, all of them.
  std::set<size_t> selected;
  // A fragment of the collector's one WARNING line; empty: it gives none.
  std::string warning;
  bool refused = false;
};

const std::string k40a(40, 'a');
const std::string kDeep = std::string(20000, '(') + "a" + std::string(20000, ')');

std::string Repeated(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) {
    text += piece;
  }
  return text;
}

const char kRefused[] = "is no regular expression";

const Row kRows[] = {
    // Expressions that make a backtracking matcher take exponential time or run off its stack.
    {"AlternationOfRepeats", Setting::kFilter, "regex:(a|aa)*b", {k40a, "aab", "b"}, {1, 2}, ""},
    {"NestedPlusAtEnd", Setting::kFilter, "regex:^(a+)+$", {k40a + "!", k40a}, {1}, ""},
    {"StarOfStar", Setting::kExclude, "regex:(a*)*b", {k40a, k40a + "b"}, {0}, ""},
    {"TwentyThousandNestedGroups", Setting::kFilter, "regex:" + kDeep, {"xa", "xyz"}, {0}, ""},
    {"TwentyThousandUnclosedGroups",
     Setting::kFilter,
     "regex:" + std::string(20000, '(') + "a",
     {"xa", "xyz"},
     {0, 1},
     kRefused,
     true},
    {"LongestRepetition",
     Setting::kFilter,
     "regex:^a{1000}$",
     {std::string(1000, 'a'), std::string(999, 'a')},
     {0},
     ""},
    {"HugeRepetition", Setting::kFilter, "regex:a{1000000}", {"a", "b"}, {0, 1}, kRefused, true},
    {"NestedRepetitions",
     Setting::kFilter,
     "regex:(a{1000}){1000}",
     {"a", "b"},
     {0, 1},
     kRefused,
     true},
    {"CompiledFormTooLarge",
     Setting::kExclude,
     "regex:" + Repeated("[ab]{1000}", 200),
     {"a", "b"},
     {0, 1},
     "pattern too large",
     true},
    {"BackReference", Setting::kFilter, "regex:(a)\\1", {"aa", "b"}, {0, 1}, kRefused, true},
    {"LookAhead", Setting::kExclude, "regex:a(?=b)", {"ab", "b"}, {0, 1}, kRefused, true},
    {"InvalidUtf8Expression",
     Setting::kFilter,
     "regex:k\xff",
     {"k\xff", "k"},
     {0, 1},
     kRefused,
     true},
    // Names that are not UTF-8: a whole name is compared byte for byte; an expression reads
    // the name as UTF-8, where \C takes any one byte.
    {"InvalidUtf8Name", Setting::kFilter, "k\xff", {"k\xff", "k", "k\xfe"}, {0}, ""},
    {"InvalidUtf8NameSearched", Setting::kFilter, "regex:^k\\C$", {"k\xff", "k", "kkk"}, {0}, ""},
    // The empty expression is found in every name.
    {"EmptyExpressionFilter", Setting::kFilter, "regex:", {"a", "b"}, {0, 1}, ""},
    {"EmptyExpressionExclude", Setting::kExclude, "regex:", {"a", "b"}, {}, ""},
    // A name is the whole name, and its characters are its own.
    {"WholeName",
     Setting::kFilter,
     "add_custom",
     {"add_custom", "add_custom_1", "add_custom_2"},
     {0},
     ""},
    {"WholeNameExcluded",
     Setting::kExclude,
     "add_custom",
     {"add_custom", "add_custom_1", "add_custom_2"},
     {1, 2},
     ""},
    {"ExpressionSearched",
     Setting::kFilter,
     "regex:add_custom",
     {"add_custom", "add_custom_1", "add_custom_2"},
     {0, 1, 2},
     ""},
    {"ExpressionAnchored",
     Setting::kFilter,
     "regex:^add_custom$",
     {"add_custom", "add_custom_1", "add_custom_2"},
     {0},
     ""},
    {"NameIsNoExpression", Setting::kFilter, "a.b", {"a.b", "axb"}, {0}, ""},
    {"PartOfANameMatchesNothing", Setting::kFilter, "add", {"add_custom", "add_custom_1"}, {}, ""},
    {"ExcludedPartLeavesNothingOut", Setting::kExclude, "custom", {"add_custom"}, {0}, ""},
    // A name too long to be searched with an expression is collected, with a WARNING.
    {"LongNameAgainstAlternation",
     Setting::kFilter,
     "regex:(a|aa)*b",
     {std::string(30000, 'a'), "aab", "a"},
     {0, 1},
     "too long to be matched"},
};

std::string Variable(const Row& row) {
  return row.setting == Setting::kFilter ? layout::kKernelFilterVariable
                                         : layout::kKernelExcludeVariable;
}

std::string Option(const Row& row) {
  return row.setting == Setting::kFilter ? "--kernel-name" : "--kernel-exclude";
}

std::vector<std::string> Commands(const Row& row) {
  std::vector<std::string> commands;
  for (size_t i = 0; i < row.kernels.size(); ++i) {
    commands.insert(commands.end(), {"func", std::to_string(i), row.kernels[i]});
  }
  for (size_t i = 0; i < row.kernels.size(); ++i) {
    commands.insert(commands.end(), {"launch", std::to_string(i), "0"});
  }
  commands.insert(commands.end(), {"sync", "0"});
  return commands;
}

std::string Directory(const Row& row, size_t i) {
  return layout::KernelDirectoryName(layout::UniqueName(row.kernels[i], static_cast<uint32_t>(i)));
}

// Each call the host made and what it returned, without the addresses it printed (which
// differ from run to run).
std::vector<std::string> Calls(const std::string& out) {
  std::vector<std::string> calls;
  for (const std::string& line : vorkel::test::SplitLines(out)) {
    const size_t result = line.rfind(" -> ");
    calls.push_back(line.substr(0, line.find(' ')) +
                    (result == std::string::npos ? "" : line.substr(result)));
  }
  return calls;
}

// Exactly the selected launches have directories, each with its own launch's section of
// every log, and the simulator's logs were emptied.
void ExpectCollectedAsSelected(const Row& row, const fs::path& data, const fs::path& camodel) {
  std::map<std::string, uintmax_t> expected;
  for (const size_t i : row.selected) {
    for (const std::string& file : kCoreFiles) {
      const std::string trace = vorkel::test::StandinTrace(row.kernels[i], i, 0, file);
      expected[Directory(row, i) + "/" + file] = trace.size();
      EXPECT_EQ(ReadFile(data / Directory(row, i) / file), trace) << i << " " << file;
    }
  }
  EXPECT_EQ(KernelFiles(data), expected);
  for (const std::string& file : kCoreFiles) {
    EXPECT_EQ(fs::file_size(camodel / file), 0u) << file;
  }
}

class HostileSelectionTest : public testing::TestWithParam<std::tuple<Row, Mode>> {};

TEST_P(HostileSelectionTest, EndsWithTheProgramsResultsAndCollectsAsTheSelectionSays) {
  const auto& [row, mode] = GetParam();
  // The program on its own, in directories of its own, gives the results to compare with.
  const vorkel::test::RunDirs bare_dirs;
  const ChildResult bare =
      vorkel::test::RunScenario(Commands(row), bare_dirs.Env("1", mode.simulator), false);
  ASSERT_TRUE(bare.exited && bare.exit_code == 0) << bare.Describe();

  const vorkel::test::RunDirs dirs;
  std::map<std::string, std::string> env = dirs.Env("1", mode.simulator);
  env[layout::kSectionOrderVariable] = mode.section_order;
  env[layout::kManifestVariable] = "1";
  env[Variable(row)] = row.text;
  const ChildResult result = vorkel::test::RunScenario(Commands(row), env);
  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.Describe().substr(0, 4000);
  EXPECT_EQ(Calls(result.out), Calls(bare.out));

  const std::vector<std::string> warnings = result.Messages("WARNING");
  if (row.warning.empty()) {
    EXPECT_TRUE(warnings.empty()) << result.err.substr(0, 4000);
  } else {
    ASSERT_EQ(warnings.size(), 1u) << result.err.substr(0, 4000);
    EXPECT_NE(warnings[0].find(row.warning), std::string::npos) << warnings[0].substr(0, 400);
    if (row.refused) {
      EXPECT_NE(warnings[0].find("every kernel is collected"), std::string::npos)
          << warnings[0].substr(0, 400);
    }
  }
  ExpectCollectedAsSelected(row, dirs.data(), dirs.camodel());

  // One kernel record per launch; a launch left out says by which setting.
  std::string problems;
  const std::map<std::string, Json> kernels =
      KernelRecords(ManifestRecords(dirs.data(), &problems), &problems);
  EXPECT_EQ(problems, "");
  EXPECT_EQ(kernels.size(), row.kernels.size());
  const std::string key = row.setting == Setting::kFilter
                              ? manifest::Text(manifest::FilteredBy::kKernelFilter)
                              : manifest::Text(manifest::FilteredBy::kKernelExclude);
  for (const auto& [dir, record] : kernels) {
    SCOPED_TRACE(record.dump().substr(0, 300));
    const bool selected =
        record.at(manifest::key::kStatus) == manifest::Text(manifest::LaunchStatus::kCollected);
    EXPECT_TRUE(selected || record.at(manifest::key::kStatus) ==
                                manifest::Text(manifest::LaunchStatus::kFiltered));
    EXPECT_EQ(record.contains(manifest::key::kFilteredBy), !selected);
    if (!selected) {
      EXPECT_EQ(record.at(manifest::key::kFilteredBy), key);
    }
  }
}

// The launcher reads the setting as the collector does: what RE2 refuses is refused before
// the program starts, and what it takes is collected as in the preloaded process, with a
// warning in the summary when the setting matched no launch.
TEST_P(HostileSelectionTest, TheLauncherChecksTheSettingWithTheSameEngine) {
  const auto& [row, mode] = GetParam();
  const vorkel::test::RunDirs dirs;
  const fs::path json = dirs.root() / "summary.json";
  std::vector<std::string> args = {"--data-path",
                                   dirs.data().string(),
                                   "--camodel-log",
                                   dirs.camodel().string(),
                                   "--section-order",
                                   mode.section_order,
                                   "--json",
                                   json.string(),
                                   Option(row),
                                   row.text,
                                   "--",
                                   vorkel::test::ScenarioHost()};
  const std::vector<std::string> commands = Commands(row);
  args.insert(args.end(), commands.begin(), commands.end());
  const ChildResult r = vorkel::test::RunLauncher(args, {{"STANDIN_SIMULATOR", mode.simulator}});
  if (row.refused) {
    EXPECT_TRUE(r.exited && r.exit_code == 125) << r.Describe().substr(0, 4000);
    const std::vector<std::string> lines = vorkel::test::SplitLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err.substr(0, 4000);
    EXPECT_EQ(lines[0].rfind("vorkel-collect: " + Option(row) + " '", 0), 0u)
        << lines[0].substr(0, 400);
    EXPECT_NE(lines[0].find(kRefused), std::string::npos) << lines[0].substr(0, 400);
    EXPECT_NE(lines[0].find(row.warning), std::string::npos) << lines[0].substr(0, 400);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(json));
    return;
  }
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe().substr(0, 4000);
  ExpectCollectedAsSelected(row, dirs.data(), dirs.camodel());
  std::string error;
  const std::optional<Json> summary = vorkel::test::ParseJson(ReadFile(json), &error);
  ASSERT_TRUE(summary) << error;
  EXPECT_EQ(vorkel::test::Unsigned(summary->at("totals").at("filtered")),
            row.kernels.size() - row.selected.size());
  // The filter matched a launch when it selected any, the exclusion when it left any out.
  const bool matched = row.setting == Setting::kFilter ? !row.selected.empty()
                                                       : row.selected.size() < row.kernels.size();
  const Json* unmatched = nullptr;
  for (const Json& w : summary->at("warnings")) {
    if (w.at("kind") == "unmatched_selection") {
      unmatched = &w;
    }
  }
  ASSERT_EQ(unmatched != nullptr, !matched) << summary->at("warnings").dump();
  // Launches there were, and the summary does not say otherwise when all were left out.
  if (row.selected.empty()) {
    EXPECT_NE(r.err.find("    warning: nothing was collected in this run: the selection left "
                         "out all " +
                         std::to_string(row.kernels.size()) + " launch"),
              std::string::npos)
        << r.err;
  }
  if (unmatched != nullptr) {
    const std::string message = vorkel::test::Text(unmatched->at("message"));
    EXPECT_EQ(message.rfind(Option(row) + " '" + row.text + "' (" + Variable(row) + ")", 0), 0u)
        << message;
    std::vector<std::string> items;
    for (const Json& item : unmatched->at("items")) {
      items.push_back(vorkel::test::Text(item));
    }
    std::set<std::string> launched(row.kernels.begin(), row.kernels.end());
    EXPECT_EQ(items, std::vector<std::string>(launched.begin(), launched.end()));
    // The text summary says it as it says the other warnings.
    EXPECT_NE(r.err.find("    warning: " + message + ":\n"), std::string::npos) << r.err;
    // The manifest keeps what it takes: a report on the data directory alone says it too.
    const ChildResult report = vorkel::test::RunLauncher(
        {"--report", dirs.data().string(), "--no-summary", "--json", "-"});
    ASSERT_EQ(report.exit_code, 0) << report.Describe();
    const std::optional<Json> reported = vorkel::test::ParseJson(report.out, &error);
    ASSERT_TRUE(reported) << error;
    EXPECT_NE(reported->at("warnings").dump().find("unmatched_selection"), std::string::npos)
        << report.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileSelectionTest,
                         testing::Combine(testing::ValuesIn(kRows), testing::ValuesIn(kModes)),
                         [](const testing::TestParamInfo<HostileSelectionTest::ParamType>& row) {
                           return std::string(std::get<0>(row.param).name) + "_" +
                                  std::get<1>(row.param).name;
                         });

// Stubs registered by many threads at once are each judged by their own name, with none of
// the threads waiting on another's matching: under ThreadSanitizer too.
class SelectionConcurrency : public testing::TestWithParam<Mode> {};

TEST_P(SelectionConcurrency, StubsRegisteredAtOnceAreSelectedByTheirOwnNames) {
  constexpr size_t kThreads = 32;
  Row row{"Race", Setting::kFilter, "regex:^race_1", {}, {}, ""};
  std::vector<std::string> commands = {"race-func", std::to_string(kThreads)};
  for (size_t i = 0; i < kThreads; ++i) {
    row.kernels.push_back("race_" + std::to_string(i));
    if (row.kernels.back().rfind("race_1", 0) == 0) {
      row.selected.insert(i);
    }
    commands.insert(commands.end(), {"launch", std::to_string(i), "0"});
  }
  commands.insert(commands.end(), {"sync", "0"});
  const vorkel::test::RunDirs dirs;
  std::map<std::string, std::string> env = dirs.Env("1", GetParam().simulator);
  env[layout::kSectionOrderVariable] = GetParam().section_order;
  env[layout::kKernelFilterVariable] = row.text;
  const ChildResult result = vorkel::test::RunScenario(commands, env);
  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.Describe().substr(0, 4000);
  EXPECT_TRUE(result.Messages("WARNING").empty()) << result.err.substr(0, 4000);
  ExpectCollectedAsSelected(row, dirs.data(), dirs.camodel());
}

INSTANTIATE_TEST_SUITE_P(Modes, SelectionConcurrency, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<Mode>& mode) {
                           return std::string(mode.param.name);
                         });

}  // namespace
}  // namespace vorkel::scale
