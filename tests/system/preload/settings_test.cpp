// The three settings and the level filter, as a host sees them through its diagnostic log.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "tests/support/child.h"

namespace {

using vorkel::test::ChildResult;
using vorkel::test::RunScenario;

// A scenario that writes lines of all three tags at level 3: the collector's creation (DEBUG
// settings), a kernel name (DEBUG), an announced call (INFO) and a failed registration
// (WARNING).
ChildResult RunAtLevel(const std::optional<std::string>& level,
                       std::map<std::string, std::string> env = {}) {
  if (level) {
    env["VORKEL_LOG_LEVEL"] = *level;
  }
  return RunScenario(
      {"func", "1", "k", "result", "rtFunctionRegister", "1", "-5", "func", "2", "j"}, env);
}

std::set<std::string> Tags(const ChildResult& r) {
  std::set<std::string> tags;
  for (const auto& line : r.log) {
    tags.insert(line.tag);
  }
  return tags;
}

TEST(LogLevel, FiltersTagsByTheConvertedLevel) {
  const std::set<std::string> none, w = {"WARNING"}, wi = {"WARNING", "INFO"},
                                    all = {"WARNING", "INFO", "DEBUG"};
  struct Case {
    std::optional<std::string> value;
    std::set<std::string> tags;
  } cases[] = {
      {std::nullopt, none},
      {"0", none},
      {"-1", none},
      {"1", w},
      {"2", wi},
      {"3", all},
      {"9", all},                     // clamped to 3
      {"abc", none},                  // no digits: 0
      {"2xyz", wi},                   // conversion stops at the first non-digit
      {"4294967298", wi},             // 2^32 + 2: the low 32 bits give 2
      {" \t+3", all},                 // leading blanks and one sign
      {"-4294967295", w},             // low 32 bits of -(2^32 - 1) give 1
      {"99999999999999999999", none}  // saturates at LONG_MAX, whose low 32 bits are -1
  };
  for (const Case& c : cases) {
    const ChildResult r = RunAtLevel(c.value);
    const std::string label = c.value ? "'" + *c.value + "'" : "unset";
    ASSERT_TRUE(r.exited && r.exit_code == 0) << label << "\n" << r.Describe();
    EXPECT_EQ(Tags(r), c.tags) << label << "\n" << r.err;
    if (c.tags.count("WARNING")) {
      EXPECT_TRUE(r.Has("WARNING", "rtFunctionRegister returned error code -5")) << label;
    }
    // Whatever the level, the unload line ends the library's output.
    ASSERT_FALSE(r.other_err_lines.empty()) << label;
    EXPECT_EQ(r.other_err_lines.back(),
              "SimCollector is automatically de-initialized in sim_init.cpp:Unload");
  }
}

TEST(Settings, DebugLinesShowThePathsInEffectInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string data_path;
    std::string camodel_path;
  } cases[] = {
      {{}, "/tmp/vorkel", "."},
      {{{"VORKEL_DATA_PATH", "rel/data"}, {"VORKEL_CAMODEL_LOG", "../sim logs"}},
       "rel/data",
       "../sim logs"},
      // An empty setting counts as unset.
      {{{"VORKEL_DATA_PATH", ""}, {"VORKEL_CAMODEL_LOG", ""}}, "/tmp/vorkel", "."},
      {{{"VORKEL_DATA_PATH", "/abs/x/"}}, "/abs/x/", "."},
  };
  for (const Case& c : cases) {
    const ChildResult r = RunAtLevel("3", c.env);
    ASSERT_GE(r.log.size(), 3u) << r.Describe();
    EXPECT_EQ(r.log[0].message, "SimCollector debug logging is enabled");
    EXPECT_EQ(r.log[1].message, "Data path is set to: " + c.data_path);
    EXPECT_EQ(r.log[2].message, "Camodel log path is set to: " + c.camodel_path);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(r.log[i].tag, "DEBUG");
      EXPECT_EQ(r.log[i].unit, "sim_collector.cpp");
    }
  }
}

TEST(Settings, LevelTwoWritesNoDebugLineAtCreation) {
  const ChildResult r = RunAtLevel("2");
  EXPECT_TRUE(r.Messages("DEBUG").empty());
  EXPECT_FALSE(r.Messages("INFO").empty());
}

}  // namespace
