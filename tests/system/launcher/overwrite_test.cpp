// One rule for every output of vorkel-collect: what exists is refused, with status 125 and the
// program not started, unless -f (--force); with it, only what an earlier run made is
// replaced. Real launchers over the scenario host throughout.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "contract/data_layout.h"
#include "tests/support/child.h"
#include "tests/system/launcher/launcher_run.h"

namespace vorkel::test {
namespace {

namespace fs = std::filesystem;

// One kernel, synchronised; the program says it ran.
Args Synced(const char* kernel) {
  Args host = {ScenarioHost(), "bin", "0",      kDemoKernels, "func", "0",    kernel,
               "print",        "ran", "launch", "0",          "0",    "sync", "0"};
  return host;
}

enum class Earlier {
  kNone,    // nothing stands at the output's name
  kOurs,    // what an earlier run of vorkel-collect wrote there
  kUsers,   // a file of the user's
  kEmpty,   // an empty file
  kDevice,  // /dev/null, which replaces nothing
};

struct OutputCase {
  const char* name;
  const char* option;
  Earlier earlier;
  bool force;
  int status;
  const char* said;  // in the launcher's one line when refused
};

class OutputRule : public LauncherRun, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputRule, AnOutputThatExistsIsReplacedOnlyWhenForcedAndOurs) {
  const OutputCase& c = GetParam();
  const fs::path output = c.earlier == Earlier::kDevice ? fs::path("/dev/null") : dir_ / "out";
  const std::string users = "my own notes\n";
  if (c.earlier == Earlier::kOurs) {
    // The earlier run collects elsewhere: only the output is in the way.
    Args earlier = {"-o",
                    (dir_ / "earlier").string(),
                    "--camodel-log",
                    camodel_.string(),
                    c.option,
                    output.string(),
                    "--"};
    const Args program = Synced("alpha");
    earlier.insert(earlier.end(), program.begin(), program.end());
    const ChildResult first = RunLauncher(earlier, kDemoEnvironment);
    ASSERT_EQ(first.exit_code, 0) << first.Describe();
  } else if (c.earlier == Earlier::kUsers) {
    WriteFile(output, users);
  } else if (c.earlier == Earlier::kEmpty) {
    WriteFile(output, "");
  }
  const std::string before = c.earlier == Earlier::kDevice ? "" : ReadFile(output);
  Args args = {"-o", data_.string(), "--camodel-log", camodel_.string(), c.option, output.string()};
  if (c.force) {
    args.push_back("-f");
  }
  args.push_back("--");
  const Args program = Synced("beta");
  args.insert(args.end(), program.begin(), program.end());
  const ChildResult r = RunLauncher(args, kDemoEnvironment);
  EXPECT_EQ(r.exit_code, c.status) << r.Describe();
  if (c.status != 0) {
    // Refused before anything ran: one line, the program never started, the file as it was.
    EXPECT_EQ(SplitLines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("ran"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(output), before);
    EXPECT_FALSE(fs::exists(data_ / "beta_0"));
    return;
  }
  EXPECT_NE(r.out.find("ran"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_directory(data_ / "beta_0"));
  if (c.earlier != Earlier::kDevice) {
    // This run's output, naming its kernel, where the earlier one stood.
    const std::string now = ReadFile(output);
    EXPECT_NE(now, before);
    EXPECT_NE(now.find("beta"), std::string::npos) << now;
  }
}

std::vector<OutputCase> OutputCases() {
  std::vector<OutputCase> cases;
  const char* const options[] = {"--summary-file", "--json", "--trace-events", "--html"};
  const char* const names[] = {"SummaryFile", "Json", "TraceEvents", "Page"};
  for (size_t i = 0; i < 4; ++i) {
    cases.push_back({names[i], options[i], Earlier::kNone, false, 0, ""});
    cases.push_back(
        {names[i], options[i], Earlier::kOurs, false, 125, "exists; replace it with -f"});
    cases.push_back({names[i], options[i], Earlier::kOurs, true, 0, ""});
    cases.push_back({names[i], options[i], Earlier::kUsers, false, 125, "exists; replace it"});
    cases.push_back(
        {names[i], options[i], Earlier::kUsers, true, 125, "vorkel-collect did not write it"});
    cases.push_back({names[i], options[i], Earlier::kEmpty, false, 0, ""});
  }
  cases.push_back({"DevNull", "--json", Earlier::kDevice, false, 0, ""});
  return cases;
}

std::string OutputCaseName(const ::testing::TestParamInfo<OutputCase>& info) {
  const OutputCase& c = info.param;
  const char* const earlier[] = {"Absent", "Ours", "Users", "Empty", "Device"};
  return std::string(c.name) + earlier[static_cast<int>(c.earlier)] + (c.force ? "Forced" : "");
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputRule, ::testing::ValuesIn(OutputCases()), OutputCaseName);

// The data directory: an earlier run's output is refused, replaced with -f, and nothing that
// the collector did not make is ever removed.
struct DataCase {
  const char* name;
  // What stands in the data directory besides the earlier run's alpha_0.
  std::function<void(const fs::path& data)> plant;
  bool force;
  int status;
  const char* said;
  // What stands there that is no collected output by the data layout's rule, and so is left
  // as it is however the run goes; "" for none.
  const char* left_alone = "";
};

class DataDirectoryRule : public LauncherRun, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataDirectoryRule, AnEarlierRunIsReplacedOnlyWhenForcedAndOnlyWhatItMade) {
  const DataCase& c = GetParam();
  ASSERT_EQ(Run(Synced("alpha"), {}, kDemoEnvironment).exit_code, 0);
  ASSERT_TRUE(fs::is_directory(data_ / "alpha_0"));
  // Besides collected output, a file of the user's that no rule concerns: it always stays.
  WriteFile(data_ / "notes.txt", "mine\n");
  c.plant(data_);
  fs::remove(json_);
  Args options;
  if (c.force) {
    options.push_back("--force");
  }
  const ChildResult r = Run(Synced("beta"), options, kDemoEnvironment);
  EXPECT_EQ(r.exit_code, c.status) << r.Describe();
  EXPECT_EQ(ReadFile(data_ / "notes.txt"), "mine\n");
  if (c.status != 0) {
    EXPECT_EQ(SplitLines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    // Nothing of the earlier run is taken away when the run is refused.
    EXPECT_TRUE(fs::is_directory(data_ / "alpha_0"));
    EXPECT_TRUE(fs::exists(data_ / layout::kManifestFileName));
    EXPECT_FALSE(fs::exists(data_ / "beta_0"));
    return;
  }
  // Only this run's output is left, and the summary is this run's alone.
  EXPECT_FALSE(fs::exists(data_ / "alpha_0"));
  EXPECT_TRUE(fs::is_directory(data_ / "beta_0"));
  const Json summary = Summary();
  EXPECT_EQ(summary.at("kernels").size(), 1u);
  EXPECT_EQ(summary.at("earlier_kernels").size(), 0u);
  EXPECT_EQ(summary.at("warnings").size(), 0u) << ReadFile(json_);
  fs::remove(data_ / "notes.txt");  // no collected output: the tree's match leaves it out
  if (*c.left_alone != '\0') {
    const fs::path left = data_ / c.left_alone;
    EXPECT_TRUE(fs::exists(fs::symlink_status(left))) << left;
    fs::remove(left);
  }
  ExpectJsonMatchesTree(summary);
}

void Nothing(const fs::path&) {}

const DataCase kDataCases[] = {
    {"Refused", Nothing, false, 125, "already holds collected output (alpha_0"},
    {"Forced", Nothing, true, 0, ""},
    {"ForcedCompressed",
     [](const fs::path& data) { WriteFile(data / "alpha_0" / "core0_instr_log.dump.zst", "x"); },
     true, 0, ""},
    {"AUsersFileInAKernelDirectory",
     [](const fs::path& data) { WriteFile(data / "alpha_0" / "analysis.txt", "mine\n"); }, true,
     125, "'analysis.txt', which the collector does not write"},
    // A link, or a directory under a dump's name, is no collected output: left alone.
    {"ALinkUnderAKernelDirectorysName",
     [](const fs::path& data) { fs::create_directory_symlink("/", data / "gamma_4"); }, true, 0, "",
     "gamma_4"},
    {"ADirectoryUnderADumpsName",
     [](const fs::path& data) { fs::create_directories(data / "object_9.o"); }, true, 0, "",
     "object_9.o"},
    {"AFileOfTheUsersUnderTheManifestsName",
     [](const fs::path& data) { WriteFile(data / layout::kManifestFileName, "my list\n"); }, true,
     125, "it does not begin with a manifest record"},
};

std::string DataCaseName(const ::testing::TestParamInfo<DataCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(DataDirectory, DataDirectoryRule, ::testing::ValuesIn(kDataCases),
                         DataCaseName);

}  // namespace
}  // namespace vorkel::test
