#include "collector/window_order.h"

#include <functional>

namespace vorkel::collect {
namespace {

// Looks at runs: a collection's worth of overlapping synchronisations whose windows leave a
// handful of choices each stays far below it (a few milliseconds at most). Past it the order
// is not told.
constexpr size_t kSearchSteps = 4000000;

// Whether `run` may stand at sections [first, first + run.sections).
bool Fits(const std::vector<sections::SectionExtent>& sections, const RunWindow& run,
          size_t first) {
  if (run.sections == 0 || first + run.sections > sections.size()) {
    return false;
  }
  return sections[first].begin >= run.from && sections[first + run.sections - 1].end <= run.to;
}

}  // namespace

WindowOrders FindWindowOrders(const std::vector<sections::SectionExtent>& sections,
                              const std::vector<RunWindow>& runs, size_t limit) {
  WindowOrders found;
  size_t total = 0;
  for (const RunWindow& run : runs) {
    total += run.sections;
  }
  if (total != sections.size() || limit == 0) {
    return found;  // sections no run owns, or runs without theirs: no order lays them so
  }
  std::vector<bool> used(runs.size(), false);
  std::vector<size_t> order;
  size_t steps = 0;
  // Depth first, from the first section on. A run whose window ends before the next free
  // section can stand nowhere any more: that branch is given up at once, which keeps the
  // search close to one pass when the windows are apart.
  std::function<void(size_t)> search = [&](size_t first) {
    if (found.exhausted || found.orders.size() >= limit) {
      return;
    }
    steps += runs.size();
    if (steps > kSearchSteps) {
      found.exhausted = true;
      return;
    }
    if (first == sections.size()) {
      found.orders.push_back(order);
      return;
    }
    for (size_t r = 0; r < runs.size(); ++r) {
      if (!used[r] && runs[r].sections != 0 && runs[r].to < sections[first].end) {
        return;
      }
    }
    for (size_t r = 0; r < runs.size(); ++r) {
      if (used[r] || !Fits(sections, runs[r], first)) {
        continue;
      }
      used[r] = true;
      order.push_back(r);
      search(first + runs[r].sections);
      order.pop_back();
      used[r] = false;
    }
  };
  search(0);
  return found;
}

bool FitsWindows(const std::vector<sections::SectionExtent>& sections,
                 const std::vector<RunWindow>& runs, const std::vector<size_t>& order) {
  size_t first = 0;
  std::vector<bool> used(runs.size(), false);
  for (const size_t r : order) {
    if (r >= runs.size() || used[r] || !Fits(sections, runs[r], first)) {
      return false;
    }
    used[r] = true;
    first += runs[r].sections;
  }
  for (size_t r = 0; r < runs.size(); ++r) {
    if (!used[r] && runs[r].sections != 0) {
      return false;
    }
  }
  return first == sections.size();
}

}  // namespace vorkel::collect
