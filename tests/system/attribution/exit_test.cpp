// The process ends, by exit() on its main thread, while another thread's synchronisation is
// collecting: the collection either completes, with its kernel files and manifest records, or
// leaves no partial file. Run many times, the moment of the exit spread over the collection,
// with kernel files written plain and compressed.
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/data_layout.h"
#include "contract/manifest_format.h"
#include "tests/support/child.h"
#include "tests/system/attribution/attribution_support.h"
#include "tests/system/support/robust_support.h"

namespace fs = std::filesystem;
using vorkel::test::ChildResult;
using vorkel::test::RunDirs;

namespace vorkel::attribution {
namespace {

constexpr int kRuns = 50;
constexpr int kLaunches = 40;

struct Mode {
  const char* name;
  const char* compress;  // VORKEL_COMPRESS, or null
};

class ExitWhileCollecting : public testing::TestWithParam<Mode> {};

TEST_P(ExitWhileCollecting, EveryKernelDirectoryHasItsRecordAndEveryFileIsWhole) {
  const Mode& mode = GetParam();
  const std::string zstd = vorkel::test::OnPath("zstd");
  if (const std::string why = vorkel::test::WhyNotOnPath("zstd");
      mode.compress != nullptr && !why.empty()) {
    GTEST_SKIP() << why;
  }
  size_t directories = 0;
  size_t files = 0;
  int runs_with_collection = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    RunDirs dirs;
    auto env = dirs.Env("1", "sync");
    env["VORKEL_MANIFEST"] = "1";
    // Long traces make a collection long enough for the exit to meet it; the exits are spread
    // over it, from the moment its first kernel directory appears.
    env["STANDIN_TRACE_LINES"] = "3000";
    if (mode.compress != nullptr) {
      env["VORKEL_COMPRESS"] = mode.compress;
    }
    const std::vector<std::string> steps = {"func",
                                            "0",
                                            "k",
                                            "exit-syncing",
                                            std::to_string(kLaunches),
                                            "0",
                                            "1",
                                            (dirs.data() / "k_0").string(),
                                            std::to_string((run % 10) * 300)};

    const ChildResult r = RunHost(steps, env, dirs.root().str());

    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
    // Every kernel directory on disk has its kernel record.
    std::set<std::string> recorded;
    std::istringstream manifest(vorkel::test::ReadFile(dirs.data() / layout::kManifestFileName));
    for (std::string line; std::getline(manifest, line);) {
      const Json object = Json::parse(line, nullptr, false);
      ASSERT_TRUE(object.is_object()) << "a cut line in the manifest: " << line;
      if (manifest::TypeOf(object) == manifest::RecordType::kKernel) {
        recorded.insert(object.value(manifest::key::kDir, ""));
      }
    }
    const auto kernels = vorkel::robust::KernelDirectories(dirs.data());
    runs_with_collection += kernels.empty() ? 0 : 1;
    for (const auto& [name, directory] : kernels) {
      ++directories;
      EXPECT_EQ(recorded.count(name), 1u) << name << " has no manifest record\n" << r.Describe();
      for (const auto& entry : fs::directory_iterator(directory.path)) {
        ++files;
        if (mode.compress != nullptr) {
          const ChildResult d = vorkel::test::Decompress(zstd, entry.path());
          EXPECT_TRUE(d.exited && d.exit_code == 0) << entry.path() << " is cut short";
        }
      }
    }
  }
  // Every exit met a collection under way.
  EXPECT_EQ(runs_with_collection, kRuns);
  vorkel::robust::Figures(
      "exit while collecting, %s: %d runs, %d with a collection, %zu kernel "
      "directories, %zu kernel log files checked",
      mode.name, kRuns, runs_with_collection, directories, files);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExitWhileCollecting,
                         testing::Values(Mode{"plain", nullptr}, Mode{"zstd", "zstd:1:4"}),
                         [](const testing::TestParamInfo<Mode>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace vorkel::attribution
