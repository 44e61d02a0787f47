// The status line that vorkel-collect shows while the program runs.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "launcher/progress.h"

namespace vorkel::launcher {
namespace {

// The status line names the last kernel directory the manifest told of: a name from the
// program, printed on the terminal while the program runs.
TEST(ProgressLine, TheLastKernelIsShownAsTheSummaryShowsNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"add_custom_0", "add_custom_0"},
      {"esc\x1b[2J\x1b[31mred_1", "esc\\x1b[2J\\x1b[31mred_1"},  // would clear the screen raw
      {"line\nfeed\rreturn_2", "line\\nfeed\\rreturn_2"},
      {"csi\xc2\x9b"
       "2J_3",
       "csi\\u009b2J_3"},
      {"bad\xff_4", "bad\\xff_4"},
  };
  for (const auto& [last, shown] : cases) {
    ProgressCounts counts;
    counts.kernels = 1;
    counts.bytes = 10;
    counts.last = last;
    EXPECT_EQ(ProgressLine(counts, 0, true, 0),
              "vorkel-collect: 1 kernel collected, 10 bytes of traces, last " + shown + ", 0s");
  }
}

}  // namespace
}  // namespace vorkel::launcher
