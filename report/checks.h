// The health checks of a collection: from the data read back, the warnings that tell a user
// where the traces do not line up with the launches, or the data directory holds more than
// this run wrote.
#ifndef VORKEL_REPORT_CHECKS_H_
#define VORKEL_REPORT_CHECKS_H_

#include <vector>

#include "report/summary.h"

namespace vorkel::launcher {

// The warnings about `summary` (its own `warnings` aside), in the order they are shown.
std::vector<Warning> Check(const Summary& summary);

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_CHECKS_H_
