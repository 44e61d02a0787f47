// SIGUSR1 and the end of the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/child.h"

namespace {

using vorkel::test::ChildOptions;
using vorkel::test::ChildResult;
using vorkel::test::RunChild;
using vorkel::test::RunScenario;

// Compared both as a substring of stderr and as a whole line, so it holds the exact text with no
// newline.
const char kUnloadLine[] = "SimCollector is automatically de-initialized in sim_init.cpp:Unload";

// No runtime call comes before the raise, so SIGUSR1 keeps its default action: the child is killed
// by the signal, which shows as term_signal with exited false.
TEST(Signal, BeforeTheCollectorExistsTheApplicationsDispositionStands) {
  const ChildResult r = RunScenario({"raise", "USR1", "print", "after"});
  EXPECT_FALSE(r.exited) << r.Describe();
  EXPECT_EQ(r.term_signal, SIGUSR1);
  EXPECT_EQ(r.out.find("after"), std::string::npos);
}

TEST(Signal, AfterCreationEndsTheProcessWithStatusZeroAndNoUnload) {
  // The func call creates the collector before the raise. The sleep gives the exit time to happen,
  // so "after" in the output would mean the host outlived the signal.
  const ChildResult r =
      RunScenario({"func", "1", "a", "raise", "USR1", "sleep", "5000", "print", "after"},
                  {{"VORKEL_LOG_LEVEL", "3"}, {"STANDIN_SIMULATOR", "off"}});
  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.find("after"), std::string::npos);
  // The unload line is written even at level 0, so its absence means the unload was skipped, not
  // filtered out.
  EXPECT_EQ(r.err.find(kUnloadLine), std::string::npos) << r.err;
}

TEST(Signal, SentFromOutsideWhileTheHostWaits) {
  ChildOptions options;
  options.argv = {vorkel::test::ScenarioHost(),
                  "func",
                  "1",
                  "a",
                  "print",
                  "ready",
                  "sleep",
                  "20000",
                  "print",
                  "after"};
  options.env = {{"STANDIN_SIMULATOR", "off"}};
  // "ready" is printed after func, so the signal cannot arrive before the collector exists, when
  // it would kill the child as in the first test.
  options.usr1_after_output = "ready";
  options.usr1_after_ms = 50;
  options.timeout_seconds = 10;
  const ChildResult r = RunChild(options);
  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out.find("after"), std::string::npos);
}

TEST(Unload, UnloadLineIsTheLastLineAtNormalExit) {
  struct Case {
    std::vector<std::string> scenario;
    const char* level;
  } cases[] = {
      {{"print", "no runtime call at all"}, "3"},
      {{"launch", "1", "0"}, "3"},  // a call that creates no collector (unknown stub)
      {{"func", "1", "a", "launch", "1", "0", "sync", "0"}, "3"},
      {{"func", "1", "a", "exit", "3"}, "0"},
  };
  for (const auto& c : cases) {
    const ChildResult r =
        RunScenario(c.scenario, {{"VORKEL_LOG_LEVEL", c.level},
                                 {"STANDIN_SIMULATOR", "off"},
                                 {"VORKEL_CAMODEL_LOG", "/nonexistent-camodel-dir"}});
    // Only a normal exit is required, not status 0, because the last scenario exits with 3.
    ASSERT_TRUE(r.exited) << r.Describe();
    const auto lines = vorkel::test::SplitLines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kUnloadLine) << r.err;
    // Together with the check of the last line, this rules out a second unload line earlier in the
    // output.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kUnloadLine), 1);
  }
}

}  // namespace
