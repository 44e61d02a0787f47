#include "collector/window_order.h"

namespace vorkel::collect {
namespace {

// Runs looked at: a collection's worth of overlapping synchronisations whose windows leave a
// handful of choices each stays far below it; at the bound the search has spent a few
// milliseconds, and a batch of up to some two thousand calls is searched whole. Past it the
// order is not told.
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
  // Depth first, from the first section on, on a stack of its own: a batch may hold more
  // runs than the calling thread's stack has frames for. A run whose window ends before the
  // next free section can stand nowhere any more: that branch is given up at once, which
  // keeps the search close to one pass when the windows are apart.
  struct Step {
    size_t first;     // the first section not yet laid
    size_t next = 0;  // the next run to try there
    bool seen = false;
  };
  std::vector<bool> used(runs.size(), false);
  std::vector<size_t> order;
  std::vector<Step> steps{{0}};
  size_t spent = 0;
  const auto back = [&] {  // leaves the position, and takes back the run that led to it
    steps.pop_back();
    if (!steps.empty()) {
      used[order.back()] = false;
      order.pop_back();
    }
  };
  while (!steps.empty()) {
    Step& step = steps.back();
    if (!step.seen) {
      step.seen = true;
      spent += runs.size();
      if (spent > kSearchSteps) {
        found.exhausted = true;
        break;
      }
      if (step.first == sections.size()) {
        found.orders.push_back(order);
        if (found.orders.size() >= limit) {
          break;
        }
        back();
        continue;
      }
      bool stranded = false;
      for (size_t r = 0; r < runs.size() && !stranded; ++r) {
        stranded = !used[r] && runs[r].sections != 0 && runs[r].to < sections[step.first].end;
      }
      if (stranded) {
        back();
        continue;
      }
    }
    size_t r = step.next;
    while (r < runs.size() && (used[r] || !Fits(sections, runs[r], step.first))) {
      ++r;
    }
    if (r == runs.size()) {
      back();
      continue;
    }
    step.next = r + 1;
    used[r] = true;
    order.push_back(r);
    steps.push_back({step.first + runs[r].sections});
  }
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
