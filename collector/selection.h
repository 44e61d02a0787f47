// Which launches a collection keeps: by kernel name (a regular expression that must be found in
// it, another that must not), then by position among the launches whose names pass (skip the
// first N, keep the next M), counted over the whole process in launch order.
//
// A launch that is not kept is still numbered and still takes its section, which the
// collection reads through and drops, so that the kept kernels receive exactly what they would
// without a selection. Opt-in: with none of its settings the collector keeps everything.
// Internal to the library.
#ifndef VORKEL_COLLECTOR_SELECTION_H_
#define VORKEL_COLLECTOR_SELECTION_H_

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace vorkel::collect {

class Selection {
 public:
  // From VORKEL_KERNEL_FILTER, VORKEL_KERNEL_EXCLUDE, VORKEL_LAUNCH_SKIP and
  // VORKEL_LAUNCH_COUNT. A setting that cannot be used (an expression that does not compile,
  // a count that is no number) is said in a WARNING line, and then nothing is left out: a
  // mistyped setting must not lose a run's traces.
  static Selection FromEnvironment();

  // Whether any setting is in effect.
  bool active() const { return active_; }

  // Whether a kernel of this name passes the name filters. The registry asks once per name and
  // keeps the answer with the name. A name too long to be matched passes (after a WARNING):
  // nothing is lost.
  bool PassesNames(std::string_view kernel) const;
  // The same for many names at once, as a binary registers them: one answer per name, in order.
  std::vector<bool> PassesNames(const std::vector<std::string_view>& kernels) const;

  // Whether the `ordinal`-th launch (from 0) among those whose names passed is kept.
  bool KeepsLaunch(uint64_t ordinal) const {
    return ordinal >= skip_ && (!count_ || ordinal - skip_ < *count_);
  }

 private:
  bool Matches(std::string_view kernel) const;

  bool active_ = false;
  std::optional<std::regex> filter_;
  std::optional<std::regex> exclude_;
  uint64_t skip_ = 0;
  std::optional<uint64_t> count_;
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_SELECTION_H_
