#include "utils/name_pattern.h"

#include <re2/re2.h>

#include <cstdint>
#include <memory>

namespace vorkel::select {
namespace {

// The memory an expression may take, compiled and while it searches: enough for an
// alternation of a thousand kernel names, and a bound on what one search can cost (see
// kLongestSearchedName). An expression larger than this is refused.
constexpr int64_t kExpressionMemory = int64_t{1} << 20;

re2::RE2::Options ExpressionOptions() {
  re2::RE2::Options options;  // RE2's own syntax, on UTF-8 text, case-sensitive
  // RE2 would otherwise write its own lines about a refused expression to standard error,
  // which is the program's; the refusal is told by the caller, in the log line layout.
  options.set_log_errors(false);
  // Only whether the expression is found matters: groups capture nothing, which keeps the
  // compiled form small.
  options.set_never_capture(true);
  options.set_max_mem(kExpressionMemory);
  return options;
}

}  // namespace

NamePattern::NamePattern(NamePattern&&) noexcept = default;
NamePattern& NamePattern::operator=(NamePattern&&) noexcept = default;
NamePattern::~NamePattern() = default;

std::optional<NamePattern> NamePattern::Parse(std::string_view text, std::string* error) {
  if (text.empty()) {
    *error = std::string("is empty: a kernel name or ") + kExpressionPrefix + "EXPR is needed";
    return std::nullopt;
  }
  NamePattern pattern;
  pattern.text_ = std::string(text);
  const std::string_view prefix(kExpressionPrefix);
  if (text.substr(0, prefix.size()) != prefix) {
    pattern.name_ = pattern.text_;
    return pattern;
  }
  const std::string_view expression = text.substr(prefix.size());
  auto compiled = std::make_unique<const re2::RE2>(
      re2::StringPiece(expression.data(), expression.size()), ExpressionOptions());
  if (!compiled->ok()) {
    *error = "is no regular expression: " + compiled->error();
    return std::nullopt;
  }
  pattern.expression_ = std::move(compiled);
  return pattern;
}

std::optional<bool> NamePattern::Matches(std::string_view name) const {
  if (expression_ == nullptr) {
    return name == name_;
  }
  if (name.size() > kLongestSearchedName) {
    return std::nullopt;
  }
  return re2::RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *expression_);
}

}  // namespace vorkel::select
