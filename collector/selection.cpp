#include "collector/selection.h"

#include <cstdlib>

#include "base/log.h"
#include "contract/data_layout.h"

namespace vorkel::collect {
namespace {

// A kernel name or expression, or nothing (with a WARNING) when RE2 refuses the expression.
std::optional<select::NamePattern> Pattern(const char* variable, bool* failed) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  std::string error;
  std::optional<select::NamePattern> pattern = select::NamePattern::Parse(text, &error);
  if (!pattern) {
    VORKEL_WARNING("%s=%s %s; every kernel is collected", variable, text, error.c_str());
    *failed = true;
  }
  return pattern;
}

// A count of launches, or nothing (with a WARNING) when it is no whole number.
std::optional<uint64_t> Count(const char* variable, bool* failed) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  const std::optional<uint64_t> value = layout::ParseLaunchCount(text);
  if (!value) {
    VORKEL_WARNING("%s=%s is no count of launches; every kernel is collected", variable, text);
    *failed = true;
  }
  return value;
}

}  // namespace

Selection Selection::FromEnvironment() {
  bool failed = false;
  Selection s;
  s.filter_ = Pattern(layout::kKernelFilterVariable, &failed);
  s.exclude_ = Pattern(layout::kKernelExcludeVariable, &failed);
  s.skip_ = Count(layout::kLaunchSkipVariable, &failed);
  s.count_ = Count(layout::kLaunchCountVariable, &failed);
  if (failed) {
    return Selection();
  }
  s.active_ = s.filter_ || s.exclude_ || s.skip_ || s.count_;
  return s;
}

LeftOutBy Selection::JudgeName(std::string_view kernel) const {
  // The exclusion applies to what the filter lets through. A name too long to be searched is
  // let through, by the filter and by the exclusion.
  const std::optional<bool> kept = filter_ ? filter_->Matches(kernel) : true;
  if (kept == false) {
    return LeftOutBy::kKernelFilter;
  }
  const std::optional<bool> left_out = exclude_ ? exclude_->Matches(kernel) : false;
  if (left_out == true) {
    return LeftOutBy::kKernelExclude;
  }
  if (!kept || !left_out) {
    VORKEL_WARNING(
        "A kernel name of %zu characters is too long to be matched against %s and %s "
        "(at most %zu are searched with an expression); its launches are collected",
        kernel.size(), layout::kKernelFilterVariable, layout::kKernelExcludeVariable,
        select::kLongestSearchedName);
  }
  return LeftOutBy::kNothing;
}

std::vector<LeftOutBy> Selection::JudgeNames(const std::vector<std::string_view>& kernels) const {
  std::vector<LeftOutBy> verdicts;
  verdicts.reserve(kernels.size());
  for (const std::string_view kernel : kernels) {
    verdicts.push_back(JudgeName(kernel));
  }
  return verdicts;
}

}  // namespace vorkel::collect
