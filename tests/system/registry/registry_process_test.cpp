// Kernel names and launch records through real host processes with the collector preloaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child.h"

namespace {

using vorkel::test::ChildResult;
using vorkel::test::RunScenario;
using vorkel::test::TempDir;

// The unique names recorded, in order, as the DEBUG lines "Make pair <name> -> (<stream>, ...)"
// show them, each with its stream.
std::vector<std::string> Recorded(const ChildResult& r) {
  std::vector<std::string> recorded;
  for (const std::string& m : r.Messages("DEBUG")) {
    if (m.rfind("Make pair ", 0) == 0) {
      const size_t arrow = m.find(" -> (");
      const size_t comma = m.find(',', arrow);
      recorded.push_back(m.substr(10, arrow - 10) + "@" + m.substr(arrow + 5, comma - arrow - 5));
    }
  }
  return recorded;
}

ChildResult RunHost(const std::vector<std::string>& scenario, const std::string& level = "3") {
  static TempDir dir;
  return RunScenario(scenario, {{"VORKEL_LOG_LEVEL", level},
                                {"STANDIN_SIMULATOR", "off"},
                                {"VORKEL_DATA_PATH", (dir / "data").string()},
                                {"VORKEL_CAMODEL_LOG", dir.str()}});
}

TEST(RegistryProcess, LaunchesByStubAreNumberedAcrossStreamsInLaunchOrder) {
  struct Case {
    std::vector<std::string> scenario;
    std::vector<std::string> recorded;
  } cases[] = {
      {{"func", "1", "a", "func", "2", "b", "launch", "1", "0", "launch", "2", "0", "launch", "1",
        "0"},
       {"a_0@0x5000", "b_1@0x5000", "a_2@0x5000"}},
      // Streams share one counter.
      {{"func", "1", "k", "launch", "1", "0", "flaunch", "1", "1", "launch", "1", "0"},
       {"k_0@0x5000", "k_1@0x5100", "k_2@0x5000"}},
      // A launch the runtime rejects leaves no trace and takes no number.
      {{"func", "1", "k", "result", "rtKernelLaunch", "1", "7", "launch", "1", "0", "launch", "1",
        "0"},
       {"k_0@0x5000"}},
      // A failed registration records no name: the launch finds none.
      {{"result", "rtFunctionRegister", "1", "3", "func", "1", "k", "launch", "1", "0"}, {}},
      // Numbering goes on across a collection of the stream.
      {{"func", "1", "a", "launch", "1", "0", "sync", "0", "launch", "1", "0"},
       {"a_0@0x5000", "a_1@0x5000"}},
  };
  for (const Case& c : cases) {
    const ChildResult r = RunHost(c.scenario);
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
    EXPECT_EQ(Recorded(r), c.recorded) << r.err;
  }
}

TEST(RegistryProcess, UnnamedOrNullLaunchesKeepTheProcessRunning) {
  const ChildResult r = RunHost({"launch",  "3",
                                 "0",       "launch-null",
                                 "0",       "func-null",
                                 "x",       "func-nullname",
                                 "4",       "hlaunch-null",
                                 "1",       "0",
                                 "hlaunch", "9",
                                 "1",       "0",
                                 "func",    "1",
                                 "k",       "launch",
                                 "1",       "0",
                                 "print",   "alive"},
                                "1");
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  EXPECT_NE(r.out.find("alive"), std::string::npos);
  EXPECT_TRUE(r.HasContaining("WARNING", "null stub")) << r.err;
  EXPECT_TRUE(r.HasContaining("WARNING", "null handle")) << r.err;
  EXPECT_TRUE(r.HasContaining("WARNING", "no kernel name recorded")) << r.err;
}

// Kernel names come from the application and the device binaries: in the collector's own
// lines a control byte or an escape sequence in one is shown escaped, so that it neither
// drives the terminal nor ends the line to fake one of its own.
TEST(RegistryProcess, NamesInTheCollectorsLinesAreShownEscaped) {
  const std::string forged = "[00:00:00.000][COLLECTOR_WARNING][fake:1] forged";
  const std::string first = "x\x1b[31my\n" + forged;
  const std::string second =
      "plain\x9b"
      "2J";  // a lone C1 byte, which is no UTF-8
  const ChildResult r =
      RunHost({"func", "1", first, "func", "1", second, "launch", "1", "0", "print", "alive"});
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  EXPECT_NE(r.out.find("alive"), std::string::npos);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x9b'), std::string::npos) << r.err;
  for (const std::string& line : vorkel::test::SplitLines(r.err)) {
    EXPECT_NE(line.rfind(forged, 0), 0u) << "a line of its own: " << line;
  }
  // One WARNING, for the stub named again, with both names escaped in it.
  const std::vector<std::string> warnings = r.Messages("WARNING");
  ASSERT_EQ(warnings.size(), 1u) << r.err;
  EXPECT_NE(warnings[0].find("kernel name plain\\x9b2J replaces x\\x1b[31my\\n" + forged),
            std::string::npos)
      << warnings[0];
}

}  // namespace
