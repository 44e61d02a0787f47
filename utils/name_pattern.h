// One setting of the kernel selection by name, as VORKEL_KERNEL_FILTER and
// VORKEL_KERNEL_EXCLUDE hold it and --kernel-name and --kernel-exclude give it: a kernel name,
// which must be the whole name, or "regex:" and an RE2 expression, which is searched in it.
//
// The collector selects with it and the launcher checks the options and the selection's
// outcome with it, so that both read a setting the same way on the same engine. RE2 matches
// in time linear in the name and never recurses on the stack as it goes: no expression and no
// name can hang or crash the process that matches.
#ifndef VORKEL_UTILS_NAME_PATTERN_H_
#define VORKEL_UTILS_NAME_PATTERN_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace vorkel::select {

// What makes a setting an expression rather than a name.
inline constexpr char kExpressionPrefix[] = "regex:";

// Names longer than this are not searched with an expression: searching costs up to the name's
// length times the expression's compiled size, and so a long name against a large expression
// could hold up the registration. The caller collects such a name, after saying so.
// Kernel names are rarely longer than a few hundred characters.
inline constexpr size_t kLongestSearchedName = 1024;

class NamePattern {
 public:
  // The setting's text read, or nullopt with `*error` telling why, as a predicate of the text
  // ("is no regular expression: ..."): an expression that RE2 refuses (also one whose
  // compiled form would take more memory than an expression is allowed), or an empty text,
  // which names no kernel (the collector reads an empty variable as an unset one).
  static std::optional<NamePattern> Parse(std::string_view text, std::string* error);

  NamePattern(NamePattern&&) noexcept;
  NamePattern& operator=(NamePattern&&) noexcept;
  ~NamePattern();

  // Whether `name` is the name, or the expression is found in it; nullopt for a name too long
  // to be searched (only ever for an expression).
  std::optional<bool> Matches(std::string_view name) const;

  // The setting as given.
  const std::string& text() const { return text_; }

 private:
  NamePattern() = default;

  std::string text_;
  std::string name_;                            // the whole name, when no expression
  std::unique_ptr<const re2::RE2> expression_;  // the expression after the prefix, compiled
};

}  // namespace vorkel::select

#endif  // VORKEL_UTILS_NAME_PATTERN_H_
