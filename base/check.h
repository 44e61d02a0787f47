// Precondition checks, and the library's error policy, which every unit follows:
//
// - VORKEL_CHECK is for our own broken preconditions only: a programming error inside the
//   library, or a caller of an exported function passing what its contract forbids. It stops
//   the process with the failed condition, the source unit, the line and the function's
//   prototype.
// - Nothing that reaches the library from outside (the application's calls, device binaries,
//   settings, log files, the file system) may reach such a check or end the process. Inside
//   the library such failures travel as exceptions (std::filesystem::filesystem_error for the
//   file system, std::bad_alloc for memory) or as results, up to the code that can decide.
// - Exceptions never leave the library: the entry points and the SIGUSR1 thread catch them
//   and write a WARNING line, and the application still gets the runtime's result unchanged.
#ifndef VORKEL_BASE_CHECK_H_
#define VORKEL_BASE_CHECK_H_

#include <cstdio>
#include <cstdlib>

#include "base/source_unit.h"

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
      ::vorkel::detail::CheckFailed(#condition, VORKEL_SOURCE_UNIT, __LINE__, \
                                    __PRETTY_FUNCTION__);                     \
    }                                                                         \
  } while (0)

#endif  // VORKEL_BASE_CHECK_H_
