// Test support for tests that call the collector's units in this process: what they write on
// standard error, at the level that shows warnings. Header-only.
#ifndef VORKEL_TESTS_SUPPORT_WARNING_CAPTURE_H_
#define VORKEL_TESTS_SUPPORT_WARNING_CAPTURE_H_

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"

namespace vorkel::test {

// The collector's WARNING lines written on standard error while it lives, at level 1 whatever
// the level was; the level is given back when they are taken.
class WarningCapture {
 public:
  WarningCapture() : level_(vorkel_log_level.exchange(1)) { testing::internal::CaptureStderr(); }
  ~WarningCapture() {
    if (!taken_) {
      Take();
    }
  }
  std::string Take() {
    taken_ = true;
    vorkel_log_level.store(level_);
    return testing::internal::GetCapturedStderr();
  }

 private:
  int32_t level_;
  bool taken_ = false;
};

}  // namespace vorkel::test

#endif  // VORKEL_TESTS_SUPPORT_WARNING_CAPTURE_H_
