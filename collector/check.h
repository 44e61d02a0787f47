// Precondition checks. A broken precondition is a programming error inside the library or of
// a caller of its exported functions; it stops the process with the failed condition, the
// source unit, the line and the function's prototype. Input that reaches the library from
// outside (the application's calls, device binaries, settings, log files) is handled before
// it reaches such a check.
#ifndef VORKEL_COLLECTOR_CHECK_H_
#define VORKEL_COLLECTOR_CHECK_H_

#include <cstdio>
#include <cstdlib>

#include "collector/source_name.h"

namespace vorkel::detail {

[[noreturn]] inline void CheckFailed(const char* condition, const char* unit, int line,
                                     const char* prototype) {
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", unit, line, prototype, condition);
  std::abort();
}

}  // namespace vorkel::detail

#define VORKEL_CHECK(condition)                                               \
  do {                                                                        \
    if (!(condition)) {                                                       \
      ::vorkel::detail::CheckFailed(#condition, VORKEL_SOURCE_NAME, __LINE__, \
                                    __PRETTY_FUNCTION__);                     \
    }                                                                         \
  } while (0)

#endif  // VORKEL_COLLECTOR_CHECK_H_
