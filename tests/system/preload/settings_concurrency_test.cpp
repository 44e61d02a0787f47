// The collector's creation under threads that make their first calls at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/child.h"

namespace {

using vorkel::test::ChildResult;
using vorkel::test::RunScenario;

TEST(Settings, ThreadsWhoseFirstCallsCoincideShareOneCollector) {
  const int threads = 16;
  const ChildResult r =
      RunScenario({"race-func", std::to_string(threads)}, {{"VORKEL_LOG_LEVEL", "3"}});
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  const auto debug = r.Messages("DEBUG");
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "SimCollector debug logging is enabled"), 1);
  int names = 0;
  for (const std::string& m : debug) {
    names += m.rfind("Kernel name race_", 0) == 0;
  }
  // Every thread's registration reached the one collector, each line whole.
  EXPECT_EQ(names, threads);
  EXPECT_EQ(r.other_err_lines.size(), 1u) << r.err;
  std::printf("[ figures  ] %d threads made their first call at once\n", threads);
}

}  // namespace
