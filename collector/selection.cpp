#include "collector/selection.h"

#include <cerrno>
#include <cstdlib>

#include "collector/log.h"
#include "utils/data_layout.h"

namespace vorkel::collect {
namespace {

// An ECMAScript expression, or nothing (with a WARNING) when it does not compile.
std::optional<std::regex> Expression(const char* variable, bool* failed) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  try {
    return std::regex(text, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    VORKEL_WARNING("%s=%s is no regular expression (%s); every kernel is collected", variable, text,
                   e.what());
    *failed = true;
    return std::nullopt;
  }
}

// A count of launches, or nothing (with a WARNING) when it is no whole number.
std::optional<uint64_t> Count(const char* variable, bool* failed) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || *text == '-' || *text == '+' || *text == ' ') {
    VORKEL_WARNING("%s=%s is no count of launches; every kernel is collected", variable, text);
    *failed = true;
    return std::nullopt;
  }
  return value;
}

}  // namespace

Selection Selection::FromEnvironment() {
  bool failed = false;
  Selection s;
  s.filter_ = Expression(layout::kKernelFilterVariable, &failed);
  s.exclude_ = Expression(layout::kKernelExcludeVariable, &failed);
  const std::optional<uint64_t> skip = Count(layout::kLaunchSkipVariable, &failed);
  s.count_ = Count(layout::kLaunchCountVariable, &failed);
  s.skip_ = skip.value_or(0);
  if (failed) {
    return Selection();
  }
  s.active_ = s.filter_ || s.exclude_ || s.skip_ != 0 || s.count_;
  return s;
}

bool Selection::PassesNames(std::string_view kernel) const {
  if (filter_ && !std::regex_search(kernel.begin(), kernel.end(), *filter_)) {
    return false;
  }
  return !(exclude_ && std::regex_search(kernel.begin(), kernel.end(), *exclude_));
}

}  // namespace vorkel::collect
