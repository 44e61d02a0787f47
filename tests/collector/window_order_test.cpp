// The order of overlapping synchronisations' runs of sections, told from the logs' sizes
// around their runtime calls: one order or none, never a guess.
#include "collector/window_order.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorkel::collect {
namespace {

// `count` sections of 100 bytes each, from offset 0.
std::vector<sections::SectionExtent> Sections(size_t count) {
  std::vector<sections::SectionExtent> sections(count);
  for (size_t i = 0; i < count; ++i) {
    sections[i] = {100 * i, 100 * (i + 1), true, false};
  }
  return sections;
}

struct Case {
  const char* name;
  size_t sections;
  std::vector<RunWindow> runs;
  // The orders found, at most two; `exhausted` when the search gave up.
  std::vector<std::vector<size_t>> orders;
  bool exhausted = false;
};

class FindWindowOrdersTest : public ::testing::TestWithParam<Case> {};

TEST_P(FindWindowOrdersTest, FindsEveryOrderThatFitsUpToTwo) {
  const Case& c = GetParam();
  const WindowOrders found = FindWindowOrders(Sections(c.sections), c.runs, 2);
  EXPECT_EQ(found.orders, c.orders);
  EXPECT_EQ(found.exhausted, c.exhausted);
  for (const std::vector<size_t>& order : found.orders) {
    EXPECT_TRUE(FitsWindows(Sections(c.sections), c.runs, order));
  }
}

// Twenty runs of one section that fit anywhere but the last section, and one that fits only
// the first: no order fits, and finding that out would take 20! steps.
std::vector<RunWindow> Hopeless() {
  std::vector<RunWindow> runs(20, RunWindow{1, 0, 2000});
  runs.push_back({1, 0, 100});
  return runs;
}

// A thousand calls whose windows are apart, listed last first: one order, found in one pass
// (on the search's own stack, not the thread's).
std::vector<RunWindow> ManyApart() {
  std::vector<RunWindow> runs;
  for (size_t i = 1000; i-- > 0;) {
    runs.push_back({1, 100 * i, 100 * (i + 1)});
  }
  return runs;
}
std::vector<size_t> LastFirst() {
  std::vector<size_t> order;
  for (size_t i = 1000; i-- > 0;) {
    order.push_back(i);
  }
  return order;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, FindWindowOrdersTest,
    ::testing::Values(
        // Calls that returned in the order they wrote, windows apart.
        Case{"apart", 4, {{2, 0, 200}, {2, 200, 400}}, {{0, 1}}},
        // The later call in the batch wrote first: its window says so.
        Case{"returned_in_the_other_order", 5, {{3, 200, 500}, {2, 0, 500}}, {{1, 0}}},
        // Both calls inside the runtime from the first byte to the last: either order fits.
        Case{"same_window", 4, {{2, 0, 400}, {2, 0, 400}}, {{0, 1}, {1, 0}}},
        // No window holds just its own count of sections, yet only one order fits: each
        // window's end leaves its run no later place (the staggered windows of a convoy of
        // synchronisations, each entering while the one before was still inside).
        Case{"staggered", 9, {{3, 0, 500}, {3, 100, 700}, {3, 0, 900}}, {{0, 1, 2}}},
        // Runs of one stream's two synchronisations and another stream's, interleaved.
        Case{"three_runs_out_of_order", 6, {{2, 300, 600}, {1, 0, 250}, {3, 0, 500}}, {{1, 2, 0}}},
        // A run without sections stands nowhere.
        Case{"empty_run", 2, {{0, 0, 0}, {2, 0, 200}}, {{1}}},
        // More sections than the runs' kernels, or fewer: no order lays them.
        Case{"sections_no_run_owns", 5, {{2, 0, 500}, {2, 0, 500}}, {}},
        Case{"too_few_sections", 3, {{2, 0, 300}, {2, 0, 300}}, {}},
        // A run whose window holds none of the new sections.
        Case{"window_before_the_sections", 2, {{1, 0, 200}, {1, 0, 50}}, {}},
        Case{"many_apart", 1000, ManyApart(), {LastFirst()}},
        Case{"hopeless", 21, Hopeless(), {}, true}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

TEST(FitsWindows, RefusesAnOrderThatLeavesARunOutOrPlacesOneOutsideItsWindow) {
  const std::vector<RunWindow> runs = {{2, 0, 200}, {2, 200, 400}};
  EXPECT_TRUE(FitsWindows(Sections(4), runs, {0, 1}));
  EXPECT_FALSE(FitsWindows(Sections(4), runs, {1, 0}));
  EXPECT_FALSE(FitsWindows(Sections(4), runs, {0}));
  EXPECT_FALSE(FitsWindows(Sections(4), runs, {0, 0}));
  EXPECT_FALSE(FitsWindows(Sections(4), runs, {0, 2}));
}

}  // namespace
}  // namespace vorkel::collect
