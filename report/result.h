// How vorkel-collect's steps fail, in running a program (launcher/) as in reading runs back
// (report/, which the running room links): a value or a failure that says why, in one line for
// the user, and with which exit status the launcher then ends.
#ifndef VORKEL_REPORT_RESULT_H_
#define VORKEL_REPORT_RESULT_H_

#include <cstdio>
#include <string>
#include <utility>
#include <variant>

#include "report/words.h"

namespace vorkel::launcher {

// The launcher's exit statuses for what goes wrong before the program runs, apart from the
// program's own statuses, as a shell and other launchers give them.
inline constexpr int kLauncherFailure = 125;  // bad usage, library not found, output not writable
inline constexpr int kCannotRun = 126;        // the program is there but cannot be run
inline constexpr int kNotFound = 127;         // there is no such program

struct Failure {
  std::string message;  // one line, without the "vorkel-collect: " in front
  int status = kLauncherFailure;
};

// Tells the user what went wrong, in one line on standard error. The line names paths, files
// and programs as the file system, the command line and the environment give them, and a
// lock file as another process wrote it: it is shown as the summary shows names
// (report/words.h), so that none of them can break the line, move the cursor or recolour
// the terminal. Printed here, once for every message, rather than where each name is put in.
inline void PrintError(const std::string& message) {
  std::fprintf(stderr, "vorkel-collect: %s\n", Printable(message).c_str());
}

// A step's value, or the failure that stopped it.
template <typename T>
class Result {
 public:
  // Implicit both ways, so that a step returns either as it is.
  Result(T value) : outcome_(std::move(value)) {}
  Result(Failure failure) : outcome_(std::move(failure)) {}

  explicit operator bool() const { return std::holds_alternative<T>(outcome_); }
  const T& operator*() const { return std::get<T>(outcome_); }
  const T* operator->() const { return &std::get<T>(outcome_); }
  const Failure& failure() const { return std::get<Failure>(outcome_); }

 private:
  std::variant<T, Failure> outcome_;
};

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_RESULT_H_
