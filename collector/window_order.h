// Which synchronisation wrote which sections, when several were inside the runtime at once.
//
// A simulator that writes at synchronisation writes a synchronisation's kernels one after
// another while the call is inside the runtime, so its sections are one run of the log that
// lies between the log's sizes just before and just after the call (its window). When calls
// overlapped, their runs stand in an order nobody saw; the windows often leave only one order
// in which every run fits inside its own call's window. That order is taken only when it is
// the only one: any doubt, and the caller hands the kernels out as unsure.
#ifndef VORKEL_COLLECTOR_WINDOW_ORDER_H_
#define VORKEL_COLLECTOR_WINDOW_ORDER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sections/section_reader.h"

namespace vorkel::collect {

// One call's run: how many sections it wrote and the log's sizes around its runtime call.
struct RunWindow {
  size_t sections = 0;
  uint64_t from = 0;
  uint64_t to = 0;
};

// The orders (of indices into `runs`; runs of no section stand nowhere) in which the runs,
// laid one after another from the log's first new section, cover all of `sections` with every
// section of a run inside its run's window. At most `limit` of them, and none when the search
// grows beyond what a collection may spend on it (then the order is not told).
struct WindowOrders {
  std::vector<std::vector<size_t>> orders;
  bool exhausted = false;  // the search ended before it had looked at every order
};
WindowOrders FindWindowOrders(const std::vector<sections::SectionExtent>& sections,
                              const std::vector<RunWindow>& runs, size_t limit);

// Whether `order` lays the runs over `sections` so, as FindWindowOrders' orders do.
bool FitsWindows(const std::vector<sections::SectionExtent>& sections,
                 const std::vector<RunWindow>& runs, const std::vector<size_t>& order);

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_WINDOW_ORDER_H_
