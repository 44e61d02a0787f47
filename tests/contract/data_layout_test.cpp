// The names of the data directory's kernel directories as the data layout makes and reads them
// back: a launch's own directory, and one displaced by a later run.
#include <limits.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "contract/data_layout.h"

namespace {

TEST(ParseUniqueName, SplitsAtTheLastUnderscoreIntoNameAndCounter) {
  struct Case {
    const char* name;
    bool valid;
    const char* kernel;
    uint64_t counter;
  } cases[] = {
      {"add_custom_0", true, "add_custom", 0},
      {"matmul_17", true, "matmul", 17},
      {"add_custom_1_2", true, "add_custom_1", 2},       // a tiling-key kernel's own "_1"
      {"ns_op_4294967295", true, "ns_op", 4294967295u},  // the counter's largest value
      {"x_18446744073709551615", true, "x", 18446744073709551615u},
      {"x_18446744073709551616", false, "", 0},  // beyond any counter
      {"_5", true, "", 5},                       // a kernel named ""
      {"abc", false, "", 0},
      {"abc_", false, "", 0},
      {"abc_-1", false, "", 0},
      {"abc_+1", false, "", 0},
      {"abc_1x", false, "", 0},
      {"abc_ 1", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string kernel;
    uint64_t counter = 99;
    EXPECT_EQ(vorkel::layout::ParseUniqueName(c.name, &kernel, &counter), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(kernel, c.kernel) << c.name;
      EXPECT_EQ(counter, c.counter) << c.name;
    }
  }
}

// A displaced directory's name gives back the directory it stands for and the process id, and
// is never a launch's own directory name, however long the kernel name.
TEST(DisplacedDirectoryName, ADisplacedOneStandsForItsLaunchsDirectory) {
  namespace layout = vorkel::layout;
  const std::string longest = layout::KernelDirectoryName(std::string(300, 'k') + "_42");
  struct Case {
    std::string directory;
    uint64_t pid;
    unsigned attempt;
  } cases[] = {
      {"alpha_0", 1234, 0},   {"alpha_0", 1234, 3},
      {"x.pid5_3", 77, 0},  // a kernel whose own name holds the mark
      {"_5", 1, 0},           {"unnamed-launch-7", 4194304, 0},
      {longest, 4194304, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory.substr(0, 40));
    const std::string name = layout::DisplacedDirectoryName(c.directory, c.pid, c.attempt);
    EXPECT_LE(name.size(), static_cast<size_t>(NAME_MAX));
    std::string directory;
    uint64_t pid = 0;
    unsigned attempt = 99;
    ASSERT_TRUE(layout::ParseDisplacedDirectoryName(name, &directory, &pid, &attempt)) << name;
    EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(attempt, c.attempt);
    EXPECT_TRUE(layout::IsKernelDirectoryName(name)) << name;
    if (name.size() < NAME_MAX) {
      EXPECT_EQ(directory, c.directory);
    } else {
      // Cut in the kernel name, before the launch number, which it keeps.
      EXPECT_EQ(directory.substr(directory.rfind('_')), "_42");
    }
    std::string kernel;
    uint64_t counter = 0;
    EXPECT_FALSE(layout::ParseUniqueName(name, &kernel, &counter)) << name;
    EXPECT_FALSE(layout::IsUnnamedDirectoryName(name)) << name;
  }
  for (const char* other : {"alpha_0.pid", "alpha_0.pidx", ".pid5", "alpha_0.pid5-", "alpha.pid5",
                            "alpha_0.pid-3", "alpha_0.pid5-x"}) {
    std::string directory;
    uint64_t pid = 0;
    std::string kernel;
    EXPECT_FALSE(layout::IsKernelDirectoryName(other)) << other;
    if (layout::ParseDisplacedDirectoryName(other, &directory, &pid)) {
      EXPECT_FALSE(layout::ParseUniqueName(directory, &kernel, &pid)) << other;
    }
  }
}

}  // namespace
