#include "collector/selection.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "collector/log.h"
#include "utils/data_layout.h"

namespace vorkel::collect {
namespace {

// The matcher needs a few hundred bytes of stack per character of the name, and some
// expressions take time that grows with the square of its length or worse: names up to this
// length are matched on a stack of this size, with room to spare and in little time. Kernel
// names are rarely longer than a few hundred characters. The stack's pages are taken only as
// used.
constexpr size_t kMatchStackBytes = size_t{64} << 20;
constexpr size_t kLongestMatchedName = 1024;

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

bool Selection::Matches(std::string_view kernel) const {
  if (filter_ && !std::regex_search(kernel.begin(), kernel.end(), *filter_)) {
    return false;
  }
  return !(exclude_ && std::regex_search(kernel.begin(), kernel.end(), *exclude_));
}

bool Selection::PassesNames(std::string_view kernel) const {
  return PassesNames(std::vector<std::string_view>{kernel}).front();
}

std::vector<bool> Selection::PassesNames(const std::vector<std::string_view>& kernels) const {
  std::vector<bool> passes(kernels.size(), true);
  if (!filter_ && !exclude_) {
    return passes;
  }
  // The expression matcher recurses once or more per character: on a long name it would run
  // off the end of a thread's stack, whichever thread registered the name. So names are
  // matched on a thread of known stack, all of a binary's on one, and one too long even for
  // that is collected.
  for (const std::string_view kernel : kernels) {
    if (kernel.size() > kLongestMatchedName) {
      VORKEL_WARNING(
          "A kernel name of %zu characters is too long to be matched against %s and %s; "
          "its launches are collected",
          kernel.size(), layout::kKernelFilterVariable, layout::kKernelExcludeVariable);
    }
  }
  struct Job {
    const Selection* selection;
    const std::vector<std::string_view>& kernels;
    std::vector<bool>& passes;
  } job{this, kernels, passes};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kMatchStackBytes);
  pthread_t thread;
  const int error = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto* j = static_cast<Job*>(argument);
        for (size_t i = 0; i < j->kernels.size(); ++i) {
          if (j->kernels[i].size() > kLongestMatchedName) {
            continue;
          }
          try {
            j->passes[i] = j->selection->Matches(j->kernels[i]);
          } catch (const std::exception&) {
            // The matcher gave up (its own limit of complexity): the kernel is collected.
            j->passes[i] = true;
          }
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    VORKEL_WARNING(
        "Cannot match kernel names against the filters (%s); their launches are "
        "collected",
        std::strerror(error));
    return std::vector<bool>(kernels.size(), true);
  }
  pthread_join(thread, nullptr);
  return passes;
}

}  // namespace vorkel::collect
