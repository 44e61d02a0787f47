// Which launches a collection keeps: by kernel name (VORKEL_KERNEL_FILTER, which the name must
// match, and VORKEL_KERNEL_EXCLUDE, which it must not; each a whole kernel name or "regex:" and
// an RE2 expression searched in the name, read by utils/name_pattern.h), then by position among
// the launches whose names pass (skip the first N, keep the next M), counted over the whole
// process in launch order.
//
// A launch that is not kept is still numbered and still takes its section, which the
// collection reads through and drops, so that the kept kernels receive exactly what they would
// without a selection. Opt-in: with none of its settings the collector keeps everything.
// Internal to the library.
#ifndef VORKEL_COLLECTOR_SELECTION_H_
#define VORKEL_COLLECTOR_SELECTION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/name_pattern.h"

namespace vorkel::collect {

// What left a launch out, if anything: the setting that did. A launch whose name fails the
// filter is left out by it, one that passes the filter and matches the exclusion by that, and
// one that passes both by its position.
enum class LeftOutBy : uint8_t {
  kNothing,
  kKernelFilter,
  kKernelExclude,
  kLaunchSkip,
  kLaunchCount
};

class Selection {
 public:
  // From VORKEL_KERNEL_FILTER, VORKEL_KERNEL_EXCLUDE, VORKEL_LAUNCH_SKIP and
  // VORKEL_LAUNCH_COUNT. A setting that cannot be used (an expression that RE2 refuses, a
  // count that is no number) is said in a WARNING line, and then nothing is left out: a
  // mistyped setting must not lose a run's traces.
  static Selection FromEnvironment();

  // Whether any setting is in effect.
  bool active() const { return active_; }

  // What the name filters make of a kernel of this name: kNothing (it passes), kKernelFilter
  // or kKernelExclude. The registry asks once per name and keeps the answer with the name. A
  // name too long to be searched with an expression passes (after a WARNING): nothing is lost.
  // Matching takes time linear in the name, on the calling thread.
  LeftOutBy JudgeName(std::string_view kernel) const;
  // The same for many names at once, as a binary registers them: one answer per name, in order.
  std::vector<LeftOutBy> JudgeNames(const std::vector<std::string_view>& kernels) const;

  // What the position makes of the `ordinal`-th launch (from 0) among those whose names
  // passed: kNothing (it is kept), kLaunchSkip or kLaunchCount.
  LeftOutBy JudgeLaunch(uint64_t ordinal) const {
    const uint64_t skip = skip_.value_or(0);
    if (ordinal < skip) {
      return LeftOutBy::kLaunchSkip;
    }
    return count_ && ordinal - skip >= *count_ ? LeftOutBy::kLaunchCount : LeftOutBy::kNothing;
  }

  // The settings in effect, as given, for the manifest's record of the run.
  const std::optional<select::NamePattern>& filter() const { return filter_; }
  const std::optional<select::NamePattern>& exclude() const { return exclude_; }
  std::optional<uint64_t> skip() const { return skip_; }
  std::optional<uint64_t> count() const { return count_; }

 private:
  bool active_ = false;
  std::optional<select::NamePattern> filter_;
  std::optional<select::NamePattern> exclude_;
  std::optional<uint64_t> skip_;
  std::optional<uint64_t> count_;
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_SELECTION_H_
